#!/usr/bin/env bash
# Tiles one large GeoTIFF over the same zoom levels with `quilt tile --jobs N`
# and with gdal2tiles --processes N, the same resampling, rounds alternating
# in the same run, and prints each side's median wall time with the spread,
# the ratio, and how closely the tiles match.
#   bench/raster/run.sh [BUILD_DIR] [JOBS] [ROUNDS] [RESAMPLING]
# (a Release build, default build/release; 4 jobs; 3 rounds; bilinear)
#
# The raster (made by make_raster.py) is 8192 x 8192 pixels in EPSG:4326 over
# 45 x 45 degrees, so Quilt zoom level 9 (web zoom 8) is its own resolution:
# quilt tile --zoom 0-8 (Quilt zoom levels 1-9) against gdal2tiles -z 0-8.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/release}
jobs=${2:-4}
rounds=${3:-3}
resampling=${4:-bilinear}
quilt=$build/tools/quilt
python=/usr/bin/python3
work=$(mktemp -d /tmp/quilt-raster-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

case $resampling in
  nearest) gdal_resampling=near ;;
  *) gdal_resampling=$resampling ;;
esac

"$python" "$here/make_raster.py" "$work/raster.tif" 8192

quilt_times=()
gdal_times=()
for round in $(seq "$rounds"); do
  # Alternate which side goes first, so neither always finds a warm cache.
  for side in $( ((round % 2)) && echo "quilt gdal" || echo "gdal quilt"); do
    if [ "$side" = quilt ]; then
      rm -rf "$work/store"
      start=$EPOCHREALTIME
      "$quilt" tile "$work/raster.tif" --store "$work/store" --zoom 0-8 --jobs "$jobs" \
        --resampling "$resampling" -q > "$work/quilt.out"
      quilt_times+=("$start:$EPOCHREALTIME")
    else
      rm -rf "$work/xyz"
      start=$EPOCHREALTIME
      "$python" /usr/bin/gdal2tiles.py --processes "$jobs" -r "$gdal_resampling" -z 0-8 \
        -w none --xyz -q "$work/raster.tif" "$work/xyz"
      gdal_times+=("$start:$EPOCHREALTIME")
    fi
  done
done
match=$("$python" "$here/compare.py" "$work/store" "$work/xyz" 1 9)

"$python" - "$jobs" "$resampling" "${quilt_times[*]}" "${gdal_times[*]}" "$(cat "$work/quilt.out")" \
  "$match" <<'PY'
import statistics, sys
jobs, resampling = sys.argv[1], sys.argv[2]
def spans(text):
    return [float(e) - float(s) for s, e in (t.split(":") for t in text.split())]
quilt = spans(sys.argv[3])
gdal = spans(sys.argv[4])
ratios = [g / q for q, g in zip(quilt, gdal)]
print(f"8192x8192 GeoTIFF (EPSG:4326), zoom 1-9 (web 0-8), {resampling}, {jobs} jobs, "
      f"{len(quilt)} rounds")
print(f"  quilt tile  median {statistics.median(quilt):6.2f} s  (spread {min(quilt):.2f}-{max(quilt):.2f})")
print(f"  gdal2tiles  median {statistics.median(gdal):6.2f} s  (spread {min(gdal):.2f}-{max(gdal):.2f})")
print(f"  ratio gdal2tiles / quilt: median of medians {statistics.median(gdal) / statistics.median(quilt):.2f}x, "
      f"per round {min(ratios):.2f}-{max(ratios):.2f}x (goal >= 3)")
print(f"  quilt: {sys.argv[5]}")
print(f"  tiles: {sys.argv[6]}")
PY
