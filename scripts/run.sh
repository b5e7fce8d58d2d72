#!/usr/bin/env bash
# Sets up, builds and starts the updater against the built-in simulated device.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENTARIS_TESTS=OFF -DQUENTARIS_BENCH=OFF >/dev/null
cmake --build build/release -j"$(nproc)" --target quentaris
exec build/release/app/quentaris --simulate "$@"
