#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang 14 (build/fuzz) and runs each one in turn.
#   scripts/fuzz.sh [SECONDS]   each harness for SECONDS (default 60)
#   scripts/fuzz.sh --runs N    each harness for N inputs: the bounded form the test command uses
# Options after "--" go to every harness (e.g. -- -max_len=8192). Each harness works on a copy of its seeds
# in build/fuzz/corpus/NAME, so new inputs never land in the repository by themselves; findings are written
# to build/fuzz/findings/NAME/ and make the script fail. Keep a finding by fixing it and copying its input to
# fuzz/corpus/NAME/crash-WHAT, where the replay tests of the normal build run it from then on.
set -euo pipefail
cd "$(dirname "$0")/.."

limit=(-max_total_time=60)
case "${1:-}" in
  --runs)
    [[ "${2:-}" =~ ^[0-9]+$ ]] || { echo "usage: $0 [SECONDS | --runs N] [-- libFuzzer options]" >&2; exit 2; }
    # A fixed seed makes the bounded run the same on every machine, so a finding in CI can be replayed.
    limit=(-runs="$2" -seed=1)
    shift 2
    ;;
  ''|--) ;;
  *)
    [[ "$1" =~ ^[0-9]+$ ]] || { echo "usage: $0 [SECONDS | --runs N] [-- libFuzzer options]" >&2; exit 2; }
    limit=(-max_total_time="$1")
    shift
    ;;
esac
[ "${1:-}" = "--" ] && shift
extra=("$@")

scripts/install-deps.sh

build=build/fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUENTARIS_FUZZ=ON -DQUENTARIS_GUI=OFF -DQUENTARIS_TESTS=OFF -DQUENTARIS_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" >/dev/null
cmake --build "$build" -j"$(nproc)" --target quentaris_fuzzers

# A smaller quarantine than ASan's 256 MiB keeps freed memory in reuse: on this kind of machine fresh pages
# cost more than the harnesses themselves. The sysfs harness builds its tree in memory where it can.
export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=16}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi

failed=()
summary=()
for fuzzer in $(find "$build/fuzz" -maxdepth 1 -type f -name '*_fuzzer' -perm -u+x | sort); do
  name=$(basename "$fuzzer" _fuzzer)
  corpus="$build/corpus/$name"
  findings="$build/findings/$name/"
  log="$build/logs/$name.log"
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  if [ -d "fuzz/corpus/$name" ]; then
    cp -n "fuzz/corpus/$name"/* "$corpus"/ 2>/dev/null || true
  fi
  echo "== fuzz $name (${limit[*]})"
  rc=0
  start=$(date +%s.%N)
  "$fuzzer" "${limit[@]}" -timeout=30 -print_final_stats=1 -artifact_prefix="$findings" \
    "${extra[@]}" "$corpus" >"$log" 2>&1 || rc=$?
  seconds=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  # libFuzzer's own rate counts whole seconds only; short bounded runs would show 0.
  rate=$(awk -v n="${runs:-0}" -v s="$seconds" 'BEGIN { printf "%d", (s > 0 ? n / s : 0) }')
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' "$log" | tail -1 || true)
  line="$name: ${runs:-?} runs in ${seconds} s (${rate} exec/s), ${cov:-no coverage line}"
  if [ "$rc" -ne 0 ]; then
    line="$line, FAILED (exit $rc, log $log)"
    failed+=("$name")
    grep -E 'ERROR|runtime error|fuzz property failed|SUMMARY|Test unit written' "$log" | head -20 || true
  fi
  echo "$line"
  summary+=("$line")
done

echo "== Fuzzing summary"
printf '%s\n' "${summary[@]}"
if [ ${#summary[@]} -eq 0 ]; then
  echo "no harness was built" >&2
  exit 1
fi
if [ ${#failed[@]} -ne 0 ]; then
  echo "findings in: ${failed[*]} (inputs under $build/findings/)" >&2
  exit 1
fi
