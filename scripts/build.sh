#!/usr/bin/env bash
# Configures and builds one configuration.
#   scripts/build.sh [BUILD_DIR] [extra cmake arguments...]
# QUORRIN_BUILD_TARGET, when set, builds that target only.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/release}
shift || true
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$dir" ${QUORRIN_BUILD_TARGET:+--target "$QUORRIN_BUILD_TARGET"}
