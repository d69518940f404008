#!/usr/bin/env bash
# Installs what is missing, cross-builds Quorrin for 64-bit Windows with
# mingw-w64 and packs dist/Quorrin-<version>-windows-x64.zip (and, where
# makensis is installed, an installer beside it).
#
#   build/windows-deps/qt6-mingw-v  Qt 6.4.2 (qtbase) for mingw: unpacked from
#                                   ../shared/windows/ when that archive is
#                                   there and its checksum matches, otherwise
#                                   built from Debian's qt6-base source
#   build/windows-deps/prefix       SQLite (from Debian's sqlite3 source) and
#                                   the JSON headers, for the cross build
#   build/windows                   the project, with its tests (run under
#                                   wine by scripts/windows-test.sh)
# Everything under build/windows-deps is kept between runs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

PACKAGES=(
  g++-mingw-w64-x86-64-posix mingw-w64-tools wine64
  cmake ninja-build perl tcl dpkg-dev xz-utils nsis
  qt6-base-dev qt6-base-dev-tools qt6-translations-l10n nlohmann-json3-dev
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

deps=$root/build/windows-deps
qt=$deps/qt6-mingw-v
prefix=$deps/prefix
toolchain=$root/cmake/mingw-w64-x86_64.cmake
shared=$root/../shared/windows
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
mkdir -p "$deps" "$prefix/include" "$prefix/lib" "$prefix/share/cmake"

# `apt-get source` needs deb-src entries; add them beside the deb entries
# the machine already has, once.
ensure_deb_src() {
  if grep -rqs -e '^deb-src ' -e '^Types:.*deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return
  fi
  # Everything here goes to stderr: debian_source's output is a path.
  echo "Enabling Debian source packages (deb-src)" >&2
  local list=/etc/apt/sources.list.d/quorrin-deb-src
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$list.sources" >/dev/null
  else
    grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $SUDO tee "$list.list" >/dev/null
  fi
  $SUDO apt-get update -qq >&2
}

# Unpacks Debian's source package $1 into $2 (patches applied) once.
debian_source() {
  local package=$1 dir=$2
  if [ -z "$(find "$dir" -maxdepth 1 -mindepth 1 -type d 2>/dev/null | head -n 1)" ]; then
    ensure_deb_src
    mkdir -p "$dir"
    (cd "$dir" && apt-get source -qq "$package") >&2
  fi
  find "$dir" -maxdepth 1 -mindepth 1 -type d | head -n 1
}

# ---- Qt for mingw ----------------------------------------------------------
if [ ! -f "$qt/lib/cmake/Qt6/Qt6Config.cmake" ]; then
  archive=$shared/qt6.4.2-mingw64-posix.tar.xz
  if [ -f "$archive" ] && [ -f "$shared/SHA256SUMS" ] \
     && (cd "$shared" && grep ' qt6.4.2-mingw64-posix.tar.xz$' SHA256SUMS | sha256sum -c --quiet -); then
    echo "Unpacking the prebuilt Qt for mingw from $archive"
    rm -rf "$qt"
    tar -xJf "$archive" -C "$deps"
  else
    echo "Building Qt for mingw from Debian's qt6-base source (about 25 minutes on 2 cores)"
    src=$(debian_source qt6-base "$deps/qt-src")
    qt_build=$deps/qt-build
    rm -rf "$qt_build" "$qt"
    mkdir -p "$qt_build"
    # Debian's tarball lacks wintab.h (so no tablet events); with direct2d
    # off, directwrite3 must go too or the windows platform plug-in does
    # not link; the offscreen plug-in needs freetype on Windows.
    (cd "$qt_build" && "$src/configure" -prefix "$qt" \
       -xplatform win32-g++ -qt-host-path /usr -release -shared -opensource -confirm-license \
       -nomake examples -nomake tests -no-opengl -no-dbus -no-icu -no-openssl -schannel \
       -qt-zlib -qt-pcre -qt-libpng -qt-libjpeg -qt-freetype -qt-harfbuzz -gif -ico \
       -no-feature-sql -no-feature-concurrent -no-feature-xml -no-feature-printsupport \
       -no-feature-tabletevent -no-feature-direct2d -no-feature-directwrite3 -no-feature-vulkan \
       -- -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
       -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake)
    cmake --build "$qt_build" --parallel "$jobs"
    cmake --install "$qt_build" --strip
  fi
fi

# ---- SQLite for mingw ------------------------------------------------------
if [ ! -f "$prefix/lib/libsqlite3.a" ] || [ ! -f "$prefix/include/sqlite3.h" ]; then
  echo "Building SQLite for mingw from Debian's sqlite3 source"
  src=$(debian_source sqlite3 "$deps/sqlite-src")
  gen=$deps/sqlite-gen
  rm -rf "$gen"
  mkdir -p "$gen"
  # Debian's source has no amalgamation: make it with the host's tools.
  (cd "$gen" && "$src/configure" --disable-tcl >/dev/null && make -s sqlite3.c sqlite3.h >/dev/null)
  x86_64-w64-mingw32-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -c "$gen/sqlite3.c" -o "$gen/sqlite3.o"
  rm -f "$prefix/lib/libsqlite3.a"
  x86_64-w64-mingw32-ar rcs "$prefix/lib/libsqlite3.a" "$gen/sqlite3.o"
  cp "$gen/sqlite3.h" "$prefix/include/"
fi

# ---- JSON headers (header-only, the same files as the Linux build) ---------
if [ ! -f "$prefix/share/cmake/nlohmann_json/nlohmann_jsonConfig.cmake" ]; then
  cp -r /usr/include/nlohmann "$prefix/include/"
  cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
fi

# ---- The project -----------------------------------------------------------
build=$root/build/windows
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" "-DQUORRIN_WINDOWS_ROOTS=$qt;$prefix" \
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
  -DCMAKE_CROSSCOMPILING_EMULATOR=/usr/lib/wine/wine64 >/dev/null
cmake --build "$build" --parallel "$jobs"

# ---- The package -----------------------------------------------------------
# The programs speak plain TCP, so Qt's TLS plug-ins stay out.
version=$(sed -n 's/^project(Quorrin VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
name=Quorrin-$version-windows-x64
stage=$root/dist/$name
rm -rf "$stage" "$root/dist/$name.zip"
mkdir -p "$stage"/{platforms,imageformats,styles,translations}
cp "$build/main/quorrin.exe" "$build/main/quorrin-host.exe" "$stage/"
x86_64-w64-mingw32-strip "$stage/quorrin.exe" "$stage/quorrin-host.exe"
for dll in Qt6Core Qt6Gui Qt6Widgets Qt6Network; do
  cp "$qt/bin/$dll.dll" "$stage/"
done
cp "$qt/plugins/platforms/qwindows.dll" "$stage/platforms/"
cp "$qt/plugins/imageformats/"*.dll "$stage/imageformats/"
cp "$qt/plugins/styles/"*.dll "$stage/styles/"
cp /usr/lib/gcc/x86_64-w64-mingw32/12-posix/libgcc_s_seh-1.dll \
   /usr/lib/gcc/x86_64-w64-mingw32/12-posix/libstdc++-6.dll \
   /usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll "$stage/"
x86_64-w64-mingw32-strip --strip-unneeded "$stage/libgcc_s_seh-1.dll" "$stage/libstdc++-6.dll" \
  "$stage/libwinpthread-1.dll"
# Qt's own dialogs in Chinese; the .qm files serve every platform.
cp /usr/share/qt6/translations/qtbase_zh_CN.qm "$stage/translations/"
# Qt looks for plug-ins beside the program; the translations are named here.
printf '[Paths]\r\nPrefix = .\r\nPlugins = .\r\nTranslations = translations\r\n' >"$stage/qt.conf"
sed 's/$/\r/' "$root/scripts/windows/README.txt" >"$stage/README.txt"
(cd "$root/dist" && cmake -E tar cf "$name.zip" --format=zip "$name")
echo "Windows package: dist/$name.zip ($(du -h "$root/dist/$name.zip" | cut -f1))"

# ---- The installer, where NSIS is installed --------------------------------
if command -v makensis >/dev/null 2>&1; then
  makensis -V2 -DVERSION="$version" -DSTAGE="$stage" -DOUTFILE="$root/dist/$name-setup.exe" \
    "$root/scripts/windows/installer.nsi"
  echo "Windows installer: dist/$name-setup.exe"
fi
