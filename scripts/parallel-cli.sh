#!/usr/bin/env bash
# Runs the several-programs-at-once test of quentaris-cli for more rounds than the test command does.
#   scripts/parallel-cli.sh [ROUNDS] [PROCESSES] [DEVICES]   defaults 50, 4 and 8
# Each round starts PROCESSES programs together, each updating DEVICES simulated devices at once, all sharing
# one temporary folder; every device reported updated must hold both images and no load may fail. Builds in
# build/parallel (QUENTARIS_PARALLEL_BUILD chooses another build folder).
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-50}
processes=${2:-4}
devices=${3:-8}
for n in "$rounds" "$processes" "$devices"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [ROUNDS] [PROCESSES] [DEVICES]" >&2; exit 2; }
done

scripts/install-deps.sh

build=${QUENTARIS_PARALLEL_BUILD:-build/parallel}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENTARIS_GUI=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target cli_processes_test quentaris-cli

echo "== $rounds rounds of $processes programs with $devices devices each"
QUENTARIS_CLI_ROUNDS=$rounds QUENTARIS_CLI_PROCESSES=$processes QUENTARIS_CLI_DEVICES=$devices \
  "$build/tests/cli/cli_processes_test" --gtest_brief=1
