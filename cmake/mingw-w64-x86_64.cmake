# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads).
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DQUORRIN_WINDOWS_ROOTS="<Qt for mingw>;<SQLite and JSON prefix>" \
#         -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
# (scripts/windows.sh does all of it.)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_quorrin_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_quorrin_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_quorrin_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_quorrin_triple}-windres)
set(CMAKE_AR ${_quorrin_triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_quorrin_triple}-ranlib CACHE FILEPATH "")

# Libraries, headers and CMake packages only from the target's folders (the
# compiler's own and the prefixes in QUORRIN_WINDOWS_ROOTS: Qt, SQLite and
# the JSON headers built for Windows); programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${_quorrin_triple} ${QUORRIN_WINDOWS_ROOTS})
# try_compile projects load this file again and need the same roots.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORRIN_WINDOWS_ROOTS)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
