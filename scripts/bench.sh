#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks (Release, build/bench) and
# runs every scenario, printing one table. Everything runs on loopback (some
# members connect from other 127.x addresses, which are this machine too).
#   scripts/bench.sh [scenario...]   scenarios: fanout join idle storage live_log draw view desktop_host picture host_load
#     idle_flood stalled_reader slow_readers garbage
# QUORRIN_BENCH_RUNS sets the runs per figure (default 5); QUORRIN_BENCH_GARBAGE_SECONDS
# how long garbage is sent (default 10, 60 for the full figure), QUORRIN_BENCH_SLOW_TEXTS
# the 1 MB texts sent beside slow readers (default 150), QUORRIN_BENCH_SILENT the
# connections that never send (default 1000).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

dir=build/bench
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORRIN_BUILD_BENCH=ON \
  -DQUORRIN_BUILD_TESTS=OFF >/dev/null

# 500 idle members need more than 1024 open files on both ends.
ulimit -n 4096 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

scenarios=("$@")
if [ ${#scenarios[@]} -eq 0 ]; then
  scenarios=(fanout join idle storage live_log draw view desktop_host picture host_load idle_flood stalled_reader slow_readers garbage)
fi

# Each scenario is built on its own, so that one that does not build still
# leaves the others to run.
built=()
for s in "${scenarios[@]}"; do
  targets="bench_$s"
  [ "$s" = idle ] && targets="bench_idle bench_idle_host"
  # shellcheck disable=SC2086
  if cmake --build "$dir" --target $targets >"$dir/bench-build-$s.log" 2>&1; then
    built+=("$s")
  else
    echo "$s: does not build, skipped (see $dir/bench-build-$s.log)" >&2
  fi
done

echo "Quorrin benchmarks: $(nproc) cores, $(uname -m), $(date -u +%Y-%m-%dT%H:%MZ), load average $(cut -d" " -f1-3 /proc/loadavg), runs per figure: ${QUORRIN_BENCH_RUNS:-5}"
echo "ratio: the program's speed over its baseline's (1.00x = as fast); for picture steps, the share of the whole send"
first=1
for s in "${built[@]}"; do
  # Bounded: no scenario may hang the run.
  if [ $first -eq 1 ]; then header=""; else header=1; fi
  QUORRIN_BENCH_NO_HEADER=$header QT_QPA_PLATFORM=offscreen \
    timeout 600 "$dir/bench/bench_$s" 2> >(grep -v -e propagateSizeHints -e XDG_RUNTIME_DIR >&2) \
    || echo "$s: failed or timed out (exit $?)"
  first=0
done
