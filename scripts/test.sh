#!/usr/bin/env bash
# Sets up, builds and runs every test: a warnings-as-errors build, then AddressSanitizer+UBSan, then ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
started=$SECONDS
stage() { echo "== $* (at $(( (SECONDS - started) / 60 )) min $(( (SECONDS - started) % 60 )) s)"; }

# Every test is built and run under AddressSanitizer+UBSan; this build adds the programs as shipped and the
# tests that cannot run under a sanitizer (umockdev's preload, the package).
stage "Build with warnings as errors"
cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENTARIS_WERROR=ON \
  -DQUENTARIS_TESTS_IN_ALL=OFF >/dev/null
cmake --build build/ci -j"$jobs" --target all quentaris_plain_tests

stage "Static analysis (clang-tidy on the core and the threads)"
run-clang-tidy -p build/ci -quiet '/(texts|usb|device|sim|discovery|resources|tools|update|cli)/[^/]*\.cpp$' >build/ci/clang-tidy.log 2>&1 || {
  grep -E 'warning:|error:' build/ci/clang-tidy.log | head -50
  echo "clang-tidy found problems" >&2
  exit 1
}

stage "Sanitizer build (address, undefined)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUENTARIS_WERROR=ON \
  -DQUENTARIS_SANITIZE="address;undefined" -DQUENTARIS_BENCH=OFF >/dev/null
cmake --build build/asan -j"$jobs"

stage "ThreadSanitizer build (threaded parts)"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUENTARIS_WERROR=ON \
  -DQUENTARIS_SANITIZE=thread -DQUENTARIS_GUI=OFF -DQUENTARIS_BENCH=OFF -DQUENTARIS_TESTS_IN_ALL=OFF >/dev/null
cmake --build build/tsan -j"$jobs" --target all quentaris_threads_tests

stage "Tests under AddressSanitizer + UBSan"
# umockdev's preload cannot share the process with the sanitizer runtime; those tests run in the plain build.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j"$jobs" -LE umockdev --timeout 600

stage "Tests under ThreadSanitizer"
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build/tsan --output-on-failure -j"$jobs" -L threads --no-tests=ignore --timeout 600

stage "Fuzzers (clang, a bounded number of runs each)"
scripts/fuzz.sh --runs 20000

stage "Tests that need the build without sanitizers (umockdev, the package)"
ctest --test-dir build/ci --output-on-failure -j"$jobs" -L 'umockdev|package' --timeout 600
stage "All passed"
