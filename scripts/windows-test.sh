#!/usr/bin/env bash
# Runs the tests of the Windows build (build/windows, made by
# scripts/windows.sh) under wine: every unit, net and ui test with the
# offscreen platform, and the fuzz seed corpora through the cross-built
# readers; then the installer, where there is one, is installed and
# uninstalled silently. The tests that the Windows build leaves out are
# listed with their reasons in the README. Uses a fresh wine prefix in
# build/wine.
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

# The installer that scripts/windows.sh made, where makensis was there:
# a silent install puts every file of the package, the uninstaller and the
# start-menu entries in place, and the silent uninstall takes them away.
version=$(sed -n 's/^project(Quorrin VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
name=Quorrin-$version-windows-x64
setup=$root/dist/$name-setup.exe
if [ -f "$setup" ]; then
  echo "Installer: silent install and uninstall of $(basename "$setup")"
  installed="$WINEPREFIX/drive_c/Program Files/Quorrin"
  menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Quorrin"
  /usr/lib/wine/wine64 "$setup" /S
  /usr/lib/wine/wineserver -w
  problems=0
  while IFS= read -r -d '' file; do
    [ -f "$installed/$file" ] || { echo "installer: $file not installed"; problems=1; }
  done < <(cd "$root/dist/$name" && find . -type f -printf '%P\0')
  for file in "$installed/uninstall.exe" "$menu/Quorrin.lnk" "$menu/卸载 Quorrin.lnk"; do
    [ -f "$file" ] || { echo "installer: ${file#"$WINEPREFIX/"} missing"; problems=1; }
  done
  if [ -f "$installed/uninstall.exe" ]; then
    /usr/lib/wine/wine64 "$installed/uninstall.exe" /S
    # The uninstaller runs on from a copy of itself; wait for it.
    /usr/lib/wine/wineserver -w
    for left in "$installed" "$menu"; do
      [ ! -e "$left" ] || { echo "uninstaller: ${left#"$WINEPREFIX/"} is still there"; problems=1; }
    done
  fi
  [ "$problems" -eq 0 ] || exit 1
  echo "Installer: installed and removed"
fi
