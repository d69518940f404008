#!/usr/bin/env bash
# Installs what is missing, builds and starts Quorrin.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build/release
exec build/release/main/quorrin "$@"
