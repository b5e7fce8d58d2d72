#!/usr/bin/env bash
# Sets up, builds and runs every test: a warnings-as-errors build, then AddressSanitizer+UBSan, then ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
# Most tests wait on devices restarting in real time, not on the processor: twice as many run at once.
test_jobs=$((jobs * 2))
# Line tables are enough for the sanitizers' and the failures' stack traces, and cost less to build.
debug_flags=(-DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1)
export QT_QPA_PLATFORM=offscreen
started=$SECONDS
stage() { echo "== $* (at $(( (SECONDS - started) / 60 )) min $(( (SECONDS - started) % 60 )) s)"; }

# Every test is built and run under AddressSanitizer+UBSan; this build adds the programs as shipped and the
# tests that cannot run under a sanitizer (umockdev's preload, the package).
stage "Build with warnings as errors"
cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENTARIS_WERROR=ON \
  -DQUENTARIS_TESTS_IN_ALL=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" >/dev/null
cmake --build build/ci -j"$jobs" --target all quentaris_plain_tests

stage "Static analysis (clang-tidy on the core and the threads)"
# The program's own sources (the pattern is anchored at the checkout, so the tests' folders of the same names
# are left out: their faults show as failing tests).
run-clang-tidy -p build/ci -quiet "^$PWD/(texts|usb|device|sim|discovery|resources|tools|update|cli)/[^/]*\.cpp\$" \
  >build/ci/clang-tidy.log 2>&1 || {
  grep -E 'warning:|error:' build/ci/clang-tidy.log | head -50
  echo "clang-tidy found problems" >&2
  exit 1
}

stage "Sanitizer build (address, undefined)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUENTARIS_WERROR=ON \
  -DQUENTARIS_SANITIZE="address;undefined" -DQUENTARIS_BENCH=OFF "${debug_flags[@]}" >/dev/null
cmake --build build/asan -j"$jobs"

stage "ThreadSanitizer build (threaded parts)"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUENTARIS_WERROR=ON \
  -DQUENTARIS_SANITIZE=thread -DQUENTARIS_GUI=OFF -DQUENTARIS_BENCH=OFF -DQUENTARIS_TESTS_IN_ALL=OFF \
  "${debug_flags[@]}" >/dev/null
cmake --build build/tsan -j"$jobs" --target quentaris_threads_tests

stage "Tests under AddressSanitizer + UBSan"
# umockdev's preload cannot share the process with the sanitizer runtime; those tests run in the plain build.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j"$test_jobs" -LE umockdev --timeout 600

stage "Tests under ThreadSanitizer"
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build/tsan --output-on-failure -j"$test_jobs" -L threads --no-tests=ignore --timeout 600

stage "Fuzzers (clang, a bounded number of runs each)"
scripts/fuzz.sh --runs 20000

stage "Tests that need the build without sanitizers (umockdev, the package)"
ctest --test-dir build/ci --output-on-failure -j"$test_jobs" -L 'umockdev|package' --timeout 600
stage "All passed"
