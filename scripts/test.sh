#!/usr/bin/env bash
# Sets up a machine and runs every test: the format check, a Release build,
# the 32-bit Windows build under Wine, a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, and a short fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh test
jobs=$(nproc)

echo "== Format"
scripts/format_check.sh

echo "== Release build and tests"
# Tests, benchmarks and the Python package on, whatever an earlier main job
# left in the build's cache.
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQUILT_BUILD_TESTS=ON \
  -DQUILT_BUILD_BENCH=ON -DQUILT_BUILD_PYTHON=ON
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

echo "== 32-bit Windows build (MinGW-w64) and tests under Wine"
cmake -S . -B build/win32 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake \
  -DCMAKE_BUILD_TYPE=Release -DQUILT_LINUX_BUILD="$PWD/build/release"
cmake --build build/win32 -j "$jobs"
# The Wine prefix is the build's own, set up once per run. (A persistent
# Wine server made one test process wait a minute at its exit.)
export WINEPREFIX="$PWD/build/win32/wine-prefix" WINEDEBUG=-all
timeout 300 wineboot --init
timeout 60 wineserver --wait  # the server wineboot started lingers a few seconds
ctest --test-dir build/win32 --output-on-failure -j "$jobs" --timeout 300
wineserver --kill || true  # it may have gone on its own already
unset WINEPREFIX WINEDEBUG

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILT_SANITIZE=ON \
  -DQUILT_BUILD_BENCH=OFF
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

echo "== Fuzzing"
scripts/fuzz.sh "${QUILT_FUZZ_SECONDS:-30}"
