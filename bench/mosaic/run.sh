#!/usr/bin/env bash
# Runs the mosaic benchmarks on one set of tiles and prints the ratios:
# composition / libjpeg-turbo decoding alone, Pillow / composition, and the
# peak memory of one composition against its goal.
#   bench/mosaic/run.sh [BUILD_DIR]      (a Release build; default build/release)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/release}
bench=$build/bench/mosaic/mosaic_bench
work=$(mktemp -d /tmp/quilt-mosaic-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

"$bench" --make-store="$work"
"$bench" --store="$work" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/results.json" --benchmark_out_format=json >/dev/null 2>&1
peak=$("$bench" --store="$work" --peak-memory)
pillow=$(/usr/bin/python3 "$here/pillow_compose.py" "$work/store")

/usr/bin/python3 - "$work/results.json" "$peak" "$pillow" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["benchmarks"]
median = {b["run_name"]: b["real_time"] for b in results if b.get("aggregate_name") == "median"}
decode = median["BM_DecodeAlone"]
cache = median["BM_ComposeFromCache"]
store = median["BM_ComposeFromStore"]
window = median["BM_Window512Ratio15"]
peak = dict(zip(sys.argv[2].split()[0::2], map(float, sys.argv[2].split()[1::2])))
pillow = float(sys.argv[3].split()[1])
print("8x8 tiles (2048x2048), median of 5 runs:")
print("  libjpeg-turbo decoding alone  %7.2f ms" % decode)
print("  compose from compact cache    %7.2f ms  ratio %.2f (goal <= 1.3)" % (cache, cache / decode))
print("  compose from tile store       %7.2f ms  ratio %.2f (goal <= 1.3)" % (store, store / decode))
print("  Pillow open + paste (store)   %7.2f ms  Pillow / store %.2f (goal > 1)" % (pillow, pillow / store))
print("512x512 window at ratio 1.5     %7.2f ms" % window)
print("peak memory of one composition  %7.2f MB  (bitmap %.0f MB, goal < %.0f MB)"
      % (peak["peak_growth_mb"], peak["bitmap_mb"], peak["goal_mb"]))
PY
