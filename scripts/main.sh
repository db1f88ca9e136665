#!/usr/bin/env bash
# The main job: sets up the machine, builds the Release tool, serves synthetic
# debug tiles on the library's default tile-server addresses, fetches a region
# over zoom levels 1 to 8 into a tile store, packs it into a compact cache,
# draws a map window from the cache to a PNG, stops the server and prints the
# PNG's path. Everything it writes lands in build/main-job/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build/release -j "$(nproc)" --target quilt_tool > /dev/null

quilt=$root/build/release/tools/quilt
job=$root/build/main-job
rm -rf "$job"
mkdir -p "$job"

"$quilt" serve --synthetic > "$job/serve.out" 2> "$job/serve.err" &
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

# Western Europe and the western Mediterranean: latitudes 60 to 35,
# longitudes -15 to 30.
"$quilt" fetch --store "$job/store" --bbox 60,-15,35,30 --zoom 1-8
"$quilt" pack "$job/store" "$job/tiles.qcf"
# Four by three tiles of zoom level 7 at their own resolution, from 52 N 0 E.
"$quilt" window --cache "$job/tiles.qcf" --lat 52 --lon 0 --width 1024 --height 768 \
  --zoom 7 --output "$job/map.png" > /dev/null

stop_server
trap - EXIT
echo "$job/map.png"
