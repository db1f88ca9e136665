#!/usr/bin/env bash
# Runs the benchmarks and writes docs/performance.md whole (bench/figures.py
# holds its words), each figure the median of ROUNDS fresh runs with its spread
# [lowest, highest round]; each section is printed to stdout too.
#   bench/run_all.sh [BUILD_DIR] [ROUNDS] [SECTION ...]
# BUILD_DIR is a Release build (default build/release), ROUNDS at least 3
# (default 3). Sections, in the file's order: geometry download cache transfer
# dedup trials mosaic jpeg_bounds tools start fetch region serve operations archives stall
# ogc raster formats python python_arrays windows (all by default;
# the trials need root for their tmpfs). Sections not named, and any whose
# benchmark fails, keep their text in docs/performance.md. A new benchmark
# plugs in as a section of bench/figures.py (see its header).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/release}
rounds=${2:-3}
shift $(($# < 2 ? $# : 2))
exec /usr/bin/python3 "$here/figures.py" "$build" "$rounds" "$@"
