#!/usr/bin/env bash
# Installs what is missing, then builds and tests four configurations, each
# in its own build folder:
#   release      build/release  every test
#   ASan+UBSan   build/asan     every test; the first report fails it
#   TSan         build/tsan     every test; the first report fails it
#   fuzz         build/fuzz     every libFuzzer target over its seed corpus
#                               plus a short bounded run
#   Windows      build/windows  cross-built with mingw-w64 (scripts/windows.sh,
#                               which also packs dist/), its tests and the
#                               seed corpora run under wine
#                               (scripts/windows-test.sh)
# Any failure stops the script with a non-zero status.
# QUORRIN_FUZZ_SECONDS sets the length of each short fuzz run (default 15).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/setup.sh

jobs=$(nproc)
# Most tests spend their time waiting (reconnect pauses, time-outs, child
# programs), so twice as many run at once as there are cores.
test_jobs=$((jobs * 2))
fuzz_seconds=${QUORRIN_FUZZ_SECONDS:-15}
supp=$root/tests/sanitizers
script_start=$SECONDS

# Sanitizer runtimes of the gcc/clang versions in Debian 12 cannot map their
# shadow memory when the kernel randomises mmap with more than 28 bits; a
# run without address-space randomisation avoids that where the kernel
# lets us turn it off.
norand=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  norand=(setarch "$(uname -m)" -R)
fi

asan_env=(
  "ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=1:suppressions=$supp/asan.supp"
  "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp"
  "LSAN_OPTIONS=suppressions=$supp/lsan.supp:print_suppressions=0"
)
tsan_env=(
  "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:suppressions=$supp/tsan.supp"
)

stage_start=0
stage() {
  stage_start=$SECONDS
  printf '\n======== %s ========\n' "$*"
}
stage_done() {
  echo "======== $1: passed in $((SECONDS - stage_start)) s"
}

stage "release build and tests"
# Line tables are all a failing test's backtrace needs; full debug info
# would make this build a fifth slower. The benchmarks are built too (run
# only by scripts/bench.sh), so that none stops building unnoticed.
scripts/build.sh build/release "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DQUORRIN_BUILD_BENCH=ON
ctest --test-dir build/release --output-on-failure -j "$test_jobs"
stage_done release

stage "ASan+UBSan build and tests"
# -O1, as the sanitizers advise: reports as good, and the build a fifth
# faster than at -O2.
sanitizer_flags="-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
scripts/build.sh build/asan -DQUORRIN_SANITIZE=address "$sanitizer_flags"
env "${asan_env[@]}" "${norand[@]}" ctest --test-dir build/asan --output-on-failure -j "$test_jobs"
stage_done "ASan+UBSan"

stage "TSan build and tests"
scripts/build.sh build/tsan -DQUORRIN_SANITIZE=thread "$sanitizer_flags"
env "${tsan_env[@]}" "${norand[@]}" ctest --test-dir build/tsan --output-on-failure -j "$test_jobs"
stage_done TSan

stage "fuzz build and short runs (${fuzz_seconds} s per target)"
# Only the fuzz targets: the programs themselves are built and tested above.
QUORRIN_BUILD_TARGET=quorrin_fuzzers \
  scripts/build.sh build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DQUORRIN_BUILD_FUZZ=ON -DQUORRIN_BUILD_TESTS=OFF
# clang 14's leak checker can crash in its own tracer at exit ("Tracer
# caught signal 11") while it scans thread-local storage, depending on how
# the binary happens to be laid out. A target whose only failure is that
# crash runs again with thread-local storage left unscanned, which can
# only make more blocks look leaked, never fewer.
no_tls_lsan="LSAN_OPTIONS=suppressions=$supp/lsan.supp:print_suppressions=0:use_tls=0"
checker_crashed_alone() {
  grep -q "Tracer caught signal" "$1" \
    && ! grep -qE "ERROR: (AddressSanitizer|LeakSanitizer: detected|libFuzzer)|runtime error|fuzz check failed" "$1"
}
run_fuzzer() {   # exe, its folder, seeds, then extra environment
  local exe=$1 dir=$2 seeds=$3
  shift 3
  env "${asan_env[@]}" "$@" TMPDIR="$dir" "${norand[@]}" timeout --signal=KILL $((fuzz_seconds + 300)) \
    "$exe" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" "$seeds"
}
work=$(mktemp -d "${TMPDIR:-/tmp}/quorrin-fuzz-run.XXXXXX")
trap 'rm -rf "$work"' EXIT
found=0
for exe in build/fuzz/fuzz/fuzz_*; do
  [ -x "$exe" ] && [ -f "$exe" ] || continue
  name=${exe##*/fuzz_}
  seeds=fuzz/corpus/$name
  # New inputs go to a scratch copy so that the repository never changes;
  # the seed folder is only read.
  mkdir -p "$work/$name/corpus"
  log=$work/$name/log
  t0=$SECONDS
  ok=0
  if run_fuzzer "$exe" "$work/$name" "$seeds" >"$log" 2>&1; then
    ok=1
  elif checker_crashed_alone "$log"; then
    echo "fuzz_$name: the leak checker crashed in its tracer; again with thread-local storage unscanned"
    rm -f "$work/$name"/crash-*
    run_fuzzer "$exe" "$work/$name" "$seeds" "$no_tls_lsan" >"$log" 2>&1 && ok=1
  fi
  if [ "$ok" -eq 1 ]; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz_$name: ${runs:-?} runs in $((SECONDS - t0)) s, no finding"
  else
    found=1
    echo "fuzz_$name: FAILED after $((SECONDS - t0)) s; last lines of its log:"
    tail -n 60 "$log"
    for a in "$work/$name"/crash-* "$work/$name"/leak-* "$work/$name"/timeout-* "$work/$name"/oom-*; do
      [ -f "$a" ] || continue
      mkdir -p build/fuzz/artifacts
      cp "$a" build/fuzz/artifacts/
      echo "input kept as build/fuzz/artifacts/${a##*/} (replay: $exe build/fuzz/artifacts/${a##*/})"
    done
  fi
done
[ "$found" -eq 0 ] || { echo "fuzz stage failed"; exit 1; }
stage_done fuzz

stage "Windows cross build and tests under wine"
scripts/windows.sh
scripts/windows-test.sh
stage_done Windows

echo
echo "All stages passed in $((SECONDS - script_start)) s."
