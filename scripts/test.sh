#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)

echo "== release build"
scripts/build.sh build/release
ctest --test-dir build/release --output-on-failure -j "$jobs"
