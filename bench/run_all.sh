#!/usr/bin/env bash
# Runs every benchmark and prints the README's Performance tables, each figure
# the median of ROUNDS fresh runs with its spread [lowest, highest round].
#   bench/run_all.sh [BUILD_DIR] [ROUNDS] [SECTION ...]
# BUILD_DIR is a Release build (default build/release), ROUNDS at least 3
# (default 3). Sections, in order: geometry download cache mosaic tools serve
# fetch python jpeg_bounds transfer raster trials;
# a new benchmark plugs in as a section of bench/figures.py (see its header).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/release}
rounds=${2:-3}
shift $(($# < 2 ? $# : 2))
exec /usr/bin/python3 "$here/figures.py" "$build" "$rounds" "$@"
