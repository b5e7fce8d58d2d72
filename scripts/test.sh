#!/usr/bin/env bash
# Sets up, builds and runs every test: a warnings-as-errors build, then AddressSanitizer+UBSan, then ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

echo "== Build with warnings as errors"
cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENTARIS_WERROR=ON >/dev/null
cmake --build build/ci -j"$jobs"

echo "== Static analysis (clang-tidy on the core and the threads)"
run-clang-tidy -p build/ci -quiet '/(texts|usb|device|sim|discovery|resources|tools|update|cli)/[^/]*\.cpp$' >build/ci/clang-tidy.log 2>&1 || {
  grep -E 'warning:|error:' build/ci/clang-tidy.log | head -50
  echo "clang-tidy found problems" >&2
  exit 1
}

echo "== Sanitizer build (address, undefined)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUENTARIS_WERROR=ON \
  -DQUENTARIS_SANITIZE="address;undefined" -DQUENTARIS_BENCH=OFF >/dev/null
cmake --build build/asan -j"$jobs"

echo "== ThreadSanitizer build (threaded parts)"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUENTARIS_WERROR=ON \
  -DQUENTARIS_SANITIZE=thread -DQUENTARIS_GUI=OFF -DQUENTARIS_BENCH=OFF >/dev/null
cmake --build build/tsan -j"$jobs"

echo "== Tests under AddressSanitizer + UBSan"
# umockdev's preload cannot share the process with the sanitizer runtime; those tests run in the plain build.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j"$jobs" -LE umockdev --timeout 600

echo "== Tests under ThreadSanitizer"
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build/tsan --output-on-failure -j"$jobs" -L threads --no-tests=ignore --timeout 600

echo "== Fuzzers (clang, a bounded number of runs each)"
scripts/fuzz.sh --runs 20000

echo "== All tests (warnings-as-errors build)"
ctest --test-dir build/ci --output-on-failure -j"$jobs" --timeout 600
