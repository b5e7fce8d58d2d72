#!/usr/bin/env bash
# Runs the update sequence's property test for as many seeded runs as asked (the test command runs 300).
#   scripts/property.sh [RUNS] [SEED]   RUNS defaults to 2000; SEED to a fresh random one, printed
# Runs SEED, SEED+1, ... SEED+RUNS-1 each draw one fault; a broken invariant names the run's own seed, which
# replays that run alone: scripts/property.sh 1 <seed>. Builds in build/property (QUENTARIS_PROPERTY_BUILD
# chooses another build folder); QUENTARIS_PROPERTY_REPLAY_EVERY sets how often a run is repeated to check
# that its seed gives the same outcome (default every 8th).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-2000}
seed=${2:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
[[ "$runs" =~ ^[0-9]+$ && "$seed" =~ ^[0-9]+$ ]] || { echo "usage: $0 [RUNS] [SEED]" >&2; exit 2; }

scripts/install-deps.sh

build=${QUENTARIS_PROPERTY_BUILD:-build/property}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENTARIS_GUI=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target update_property_test

echo "== $runs runs from seed $seed"
QUENTARIS_PROPERTY_RUNS=$runs QUENTARIS_PROPERTY_SEED=$seed \
  "$build/tests/property/update_property_test" --gtest_brief=1
