#!/usr/bin/env bash
# The main job: sets up the machine, builds the Release tool, serves tiles cut
# from a whole-Earth image on the library's default tile-server addresses,
# fetches Europe over z 0 to 4 (the web's numbering) into a tile store, packs it into a
# compact cache, draws a map window from the cache to a PNG, stops the server
# and prints the PNG's path. Everything it writes lands in build/main-job/.
#
# The image is Debian's xplanet-images earth.jpg, 2048 x 1024 pixels in plate
# carree, so z 3 (2048 pixels around the map) is its own resolution and z 4
# the last that still shows detail. `--synthetic` in place of
# the image serves labelled debug tiles instead.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/deps.sh main
# The tool alone: the tests and benchmarks have packages of their own.
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQUILT_BUILD_TESTS=OFF \
  -DQUILT_BUILD_BENCH=OFF -DQUILT_BUILD_PYTHON=OFF > /dev/null
cmake --build build/release -j "$(nproc)" --target quilt_tool > /dev/null

quilt=$root/build/release/tools/quilt
job=$root/build/main-job
rm -rf "$job"
mkdir -p "$job"

earth=/usr/share/xplanet/images/earth.jpg
source_args=(--raster "$earth" --bounds -180,-90,180,90)
if [ "${1:-}" = --synthetic ]; then source_args=(--synthetic); fi

"$quilt" serve "${source_args[@]}" > "$job/serve.out" 2> "$job/serve.err" &
server=$!
stop_server() {
  if kill -0 "$server" 2> /dev/null; then
    kill "$server"
    wait "$server" 2> /dev/null || true
  fi
}
trap stop_server EXIT

# The server binds every address, then prints one "listening on" line each.
for _ in $(seq 100); do
  if ! kill -0 "$server" 2> /dev/null; then
    echo "main.sh: quilt serve stopped: $(cat "$job/serve.err")" >&2
    exit 1
  fi
  if grep -q '^listening on' "$job/serve.out"; then break; fi
  sleep 0.1
done
if ! grep -q '^listening on' "$job/serve.out"; then
  echo "main.sh: quilt serve did not start" >&2
  exit 1
fi
sed 's/^/serve: /' "$job/serve.out"

# Europe, from Iceland to the Sahel and from the Atlantic to the Caspian:
# latitudes 66 to 18, longitudes -31 to 61.
"$quilt" fetch --store "$job/store" --bbox 66,-31,18,61 --zoom 0-4
"$quilt" pack "$job/store" "$job/tiles.qcf"
# 1024 x 768 pixels of z 4 at its own resolution, from 65 N 30 W
# (to 18.6 N 60 E).
"$quilt" window --cache "$job/tiles.qcf" --lat 65 --lon -30 --width 1024 --height 768 \
  --zoom 4 --output "$job/map.png" > /dev/null

stop_server
trap - EXIT
echo "$job/map.png"
