#!/usr/bin/env bash
# Tiles one large GeoTIFF over the same zoom levels into PNG tiles with
# `quilt tile --kind map --jobs N` and with gdal2tiles --processes N (PNG, its
# only raster tile format by default), the same resampling, rounds
# alternating in the same run, and prints each side's median wall time and
# peak memory (the whole process tree's, peak.py) with the spread, the
# ratios, and how closely the tiles match.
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

quilt_runs=()
gdal_runs=()
for round in $(seq "$rounds"); do
  # Alternate which side goes first, so neither always finds a warm cache.
  for side in $( ((round % 2)) && echo "quilt gdal" || echo "gdal quilt"); do
    if [ "$side" = quilt ]; then
      rm -rf "$work/store"
      quilt_runs+=("$("$python" "$here/peak.py" "$quilt" tile "$work/raster.tif" \
        --store "$work/store" --kind map --zoom 0-8 --jobs "$jobs" --resampling "$resampling" -q \
        | tr ' ' :)")
    else
      rm -rf "$work/xyz"
      gdal_runs+=("$("$python" "$here/peak.py" "$python" /usr/bin/gdal2tiles.py \
        --processes "$jobs" -r "$gdal_resampling" -z 0-8 -w none --xyz -q \
        "$work/raster.tif" "$work/xyz" | tr ' ' :)")
    fi
  done
done
quilt_bytes=$(du -sb "$work/store" | cut -f1)
gdal_bytes=$(du -sb "$work/xyz" | cut -f1)
match=$("$python" "$here/compare.py" "$work/store" "$work/xyz" 1 9)

"$python" - "$jobs" "$resampling" "${quilt_runs[*]}" "${gdal_runs[*]}" "$match" \
  "$quilt_bytes" "$gdal_bytes" <<'PY'
import statistics, sys
jobs, resampling = sys.argv[1], sys.argv[2]
def runs(text):
    return [tuple(map(float, run.split(":"))) for run in text.split()]
quilt, gdal = runs(sys.argv[3]), runs(sys.argv[4])
def column(rows, i):
    return [row[i] for row in rows]
def show(values, unit):
    return (f"{statistics.median(values):.2f} {unit} "
            f"[{min(values):.2f}-{max(values):.2f}]")
speed = [g[0] / q[0] for q, g in zip(quilt, gdal)]
memory = [q[1] / g[1] for q, g in zip(quilt, gdal)]
print(f"8192x8192 GeoTIFF (EPSG:4326), zoom 1-9 (web 0-8), PNG, {resampling}, {jobs} jobs, "
      f"{len(quilt)} rounds; median [spread]")
print(f"  quilt tile --kind map  {show(column(quilt, 0), 's')}, peak {show(column(quilt, 1), 'MB')}")
print(f"  gdal2tiles             {show(column(gdal, 0), 's')}, peak {show(column(gdal, 1), 'MB')}")
print(f"  speed gdal2tiles / quilt: {statistics.median(speed):.2f}x "
      f"[{min(speed):.2f}-{max(speed):.2f}] (goal >= 3)")
print(f"  peak memory quilt / gdal2tiles: {statistics.median(memory):.2f}x "
      f"[{min(memory):.2f}-{max(memory):.2f}] (goal <= 1.5)")
print(f"  bytes written: quilt {int(sys.argv[6]) / 1e6:.1f} MB, "
      f"gdal2tiles {int(sys.argv[7]) / 1e6:.1f} MB")
print(f"  tiles: {sys.argv[5]}")
PY
