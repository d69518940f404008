#!/usr/bin/env bash
# Runs the tests of the Windows build (build/windows, made by
# scripts/windows.sh) under wine: every unit, net and ui test with the
# offscreen platform, and the fuzz seed corpora through the cross-built
# readers. The tests that the Windows build leaves out are listed with
# their reasons in the README. Uses a fresh wine prefix in build/wine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/windows
deps=$root/build/windows-deps
[ -f "$build/CTestTestfile.cmake" ] || { echo "no Windows build in $build: run scripts/windows.sh first"; exit 1; }

winpath() { echo "Z:${1//\//\\}"; }
export WINEPREFIX=$root/build/wine/prefix
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko prompts in a fresh prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="
# Qt's DLLs and the mingw runtime straight from where they are, without a
# deploy folder.
export WINEPATH="$(winpath "$deps/qt6-mingw-v/bin");$(winpath /usr/lib/gcc/x86_64-w64-mingw32/12-posix);$(winpath /usr/x86_64-w64-mingw32/lib)"

rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
/usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
# Ends this prefix's wine server (and nothing else) however the run ends.
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true' EXIT

ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
