# One interface target that carries the language standard, warnings and Qt
# defines; every target of the project links it.
add_library(quorrin_common_cfg INTERFACE)
target_compile_features(quorrin_common_cfg INTERFACE cxx_std_20)
target_compile_options(quorrin_common_cfg INTERFACE -Wall -Wextra -Wpedantic)
target_compile_definitions(quorrin_common_cfg INTERFACE
  QT_NO_FOREACH
)

# Sanitizer builds. Every target links quorrin_common_cfg, so the whole
# project (libraries, tests, programs) is instrumented alike; Qt, SQLite and
# the C library are not, which is why the suppression files in
# tests/sanitizers/ may name frames inside them and nothing else.
#   QUORRIN_SANITIZE=address  ASan + UBSan, first report ends the process
#   QUORRIN_SANITIZE=thread   TSan
#   QUORRIN_BUILD_FUZZ=ON     clang only: everything with fuzzer coverage
#                             hooks plus ASan + UBSan; the fuzz targets add
#                             libFuzzer's main (fuzz/CMakeLists.txt)
# float-cast-overflow is not part of gcc's "undefined" set, and outside
# input turns numbers into integers often enough to want it.
set(_quorrin_asan_flags -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all)
# Bounds checks of the standard library and of Qt's inline containers
# (QList::at, QString::operator[]), which ASan cannot see inside capacity.
set(_quorrin_checked_defs _GLIBCXX_ASSERTIONS QT_FORCE_ASSERTS)
if(QUORRIN_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUORRIN_BUILD_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  if(NOT QUORRIN_SANITIZE STREQUAL "" AND NOT QUORRIN_SANITIZE STREQUAL "address")
    message(FATAL_ERROR "QUORRIN_BUILD_FUZZ implies ASan + UBSan; leave QUORRIN_SANITIZE empty")
  endif()
  target_compile_options(quorrin_common_cfg INTERFACE
    -fsanitize=fuzzer-no-link ${_quorrin_asan_flags} -fno-omit-frame-pointer)
  target_link_options(quorrin_common_cfg INTERFACE
    -fsanitize=fuzzer-no-link ${_quorrin_asan_flags})
  target_compile_definitions(quorrin_common_cfg INTERFACE ${_quorrin_checked_defs})
elseif(QUORRIN_SANITIZE STREQUAL "address")
  target_compile_options(quorrin_common_cfg INTERFACE
    ${_quorrin_asan_flags} -fno-omit-frame-pointer)
  target_link_options(quorrin_common_cfg INTERFACE ${_quorrin_asan_flags})
  target_compile_definitions(quorrin_common_cfg INTERFACE ${_quorrin_checked_defs})
elseif(QUORRIN_SANITIZE STREQUAL "thread")
  target_compile_options(quorrin_common_cfg INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(quorrin_common_cfg INTERFACE -fsanitize=thread)
elseif(NOT QUORRIN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUORRIN_SANITIZE must be empty, 'address' or 'thread'")
endif()
# Sanitizer reports need file and line, not variables and types: line
# tables only make those builds compile and link markedly faster.
if(QUORRIN_BUILD_FUZZ OR NOT QUORRIN_SANITIZE STREQUAL "")
  target_compile_options(quorrin_common_cfg INTERFACE -g1)
endif()

# Linking dozens of test programs against Qt takes a good part of a build;
# mold (or else gold) does it several times faster than the default linker.
# ELF targets only; the Windows cross build keeps its own linker.
option(QUORRIN_FAST_LINKER "Link with mold or gold where the compiler can" ON)
if(QUORRIN_FAST_LINKER AND NOT WIN32 AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=mold QUORRIN_LINKER_MOLD)
  if(QUORRIN_LINKER_MOLD)
    target_link_options(quorrin_common_cfg INTERFACE -fuse-ld=mold)
  else()
    check_linker_flag(CXX -fuse-ld=gold QUORRIN_LINKER_GOLD)
    if(QUORRIN_LINKER_GOLD)
      target_link_options(quorrin_common_cfg INTERFACE -fuse-ld=gold)
    endif()
  endif()
endif()

# Precompiled headers: Qt's and the JSON library's headers are most of what
# each source file costs to compile. quorrin_precompile(<target> <headers>...)
# gives a target its own; the tests share one (tests/CMakeLists.txt).
option(QUORRIN_PCH "Precompile the heavy third-party headers" ON)
function(quorrin_precompile target)
  if(QUORRIN_PCH)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()
