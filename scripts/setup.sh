#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Quorrin need.
# Idempotent: only missing packages are installed; uses sudo when not root.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config
  qt6-base-dev qt6-multimedia-dev libqt6svg6 qt6-translations-l10n
  libsqlite3-dev nlohmann-json3-dev
  fonts-noto-cjk fonts-noto-color-emoji
  clang libclang-rt-14-dev libbenchmark-dev
  xvfb xauth imagemagick
  nftables
  mold
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
