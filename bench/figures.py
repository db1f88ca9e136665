#!/usr/bin/python3
"""Runs the benchmarks and prints the README's Performance section, every
table as it appears there: each figure the median of ROUNDS rounds (each
round a fresh run of the benchmark program, its pairs measured side by side
in that run), ratios with their spread [lowest, highest round].

    /usr/bin/python3 bench/figures.py BUILD_DIR ROUNDS [SECTION ...]

bench/run_all.sh is the usual way in. Sections run in the order of SECTIONS;
a new benchmark adds a function here that prints its section and one entry
to SECTIONS (or a script bench/NAME/figures that takes BUILD_DIR and ROUNDS
and prints its section, listed in SCRIPTS).
"""
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"


def spread(values, fmt="%.2f", unit="x"):
    """'median<unit> [lowest, highest]' of the rounds."""
    return (fmt + unit + " [" + fmt + ", " + fmt + "]") % (
        statistics.median(values), min(values), max(values))


def median(values, fmt="%.1f"):
    return fmt % statistics.median(values)


def run(args, **kwargs):
    done = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        sys.exit("%s failed (%d):\n%s" % (" ".join(args), done.returncode, done.stderr))
    return done.stdout


def gbench(binary, rounds, *args, interleaved=0):
    """Runs a Google Benchmark program `rounds` times; per round a dict from
    run name to its JSON record (real_time in the benchmark's unit, counters).
    With `interleaved` n, each run repeats every benchmark n times in random
    order and the record is the median of its repetitions, so that no
    benchmark of a pair always runs first (in a process's first seconds)."""
    extra = []
    if interleaved:
        extra = ["--benchmark_repetitions=%d" % interleaved,
                 "--benchmark_enable_random_interleaving=true"]
    results = []
    for _ in range(rounds):
        with tempfile.NamedTemporaryFile(suffix=".json") as out:
            run([binary, "--benchmark_out=" + out.name, "--benchmark_out_format=json", *extra,
                 *args])
            records = json.load(open(out.name))["benchmarks"]
        if interleaved:
            results.append({r["run_name"]: r for r in records
                            if r.get("run_type") == "aggregate"
                            and r.get("aggregate_name") == "median"})
        else:
            results.append({r["run_name"]: r for r in records
                            if r.get("run_type") == "iteration"})
    return results


def per_round(results, function):
    return [function(r) for r in results]


# --- geometry -----------------------------------------------------------------

def geometry(build, rounds):
    results = gbench(os.path.join(build, "bench/geometry_bench"), rounds)
    t = lambda name: per_round(results, lambda r: r[name]["real_time"])
    print("### Geometry\n")
    print("`build/release/bench/geometry_bench`: ns per call at zoom level 18, each export")
    print("beside a reference function that does only the maths (the same libm calls on")
    print("the same inputs, with the same arithmetic around them, and nothing else) and,")
    print("for the two angle conversions, beside the same formula written out in the")
    print("benchmark's loop (a plain loop, built with the same flags). Goals: within 1.5x")
    print("of the reference; the angle conversions within 1.2x of the plain loop.\n")
    print("| export | ns | reference ns | ratio | plain loop ns | ratio |")
    print("|---|---|---|---|---|---|")
    for export in ["GetBitmapCoord", "GetAngleCoord", "GetBlockNum", "GetDiscret", "GetBlockName"]:
        ours = t("BM_" + export)
        ref = t("BM_" + export + "_Reference")
        cells = ["`_%s`" % export, median(ours), median(ref),
                 spread([a / b for a, b in zip(ours, ref)])]
        if "BM_" + export + "_PlainLoop" in results[0]:
            plain = t("BM_" + export + "_PlainLoop")
            cells += [median(plain), spread([a / b for a, b in zip(ours, plain)])]
        else:
            cells += ["", ""]
        print("| " + " | ".join(cells) + " |")
    print()


# --- tile download ------------------------------------------------------------

def download(build, rounds):
    rates = {"curl": [], "ex": [], "oneshot": []}
    for _ in range(rounds):
        out = run([os.path.join(build, "bench/download/download_bench")])
        for name, rate in re.findall(r"(\w+)\s+([\d.]+) tiles/s\s+[\d.]+x curl", out):
            rates[name].append(float(rate))
    print("### Tile download\n")
    print("`build/release/bench/download/download_bench`: 2000 tiles of 20 KB fetched")
    print("into an empty tile store from a loopback server, beside the curl tool fetching")
    print("the same URLs over one kept-alive connection and writing the same files, in")
    print("the same run. Goal: the EX path at least 0.8x curl's rate.\n")
    print("| path | tiles/s | vs curl |")
    print("|---|---|---|")
    labels = {"curl": "curl tool", "ex": "EX session", "oneshot": "one-shot"}
    for name in ["curl", "ex", "oneshot"]:
        ratios = [a / b for a, b in zip(rates[name], rates["curl"])]
        print("| %s | %s | %s |" % (labels[name], median(rates[name], "%.0f"), spread(ratios)))
    print()


# --- compact cache ------------------------------------------------------------

def cache(build, rounds):
    results = gbench(os.path.join(build, "bench/cache/cache_bench"), rounds)
    first = results[0]
    key = lambda prefix: next(k for k in first if k == prefix or k.startswith(prefix + "/"))
    c = lambda prefix, field: per_round(results, lambda r: r[key(prefix)][field])
    t = lambda prefix: per_round(results, lambda r: r[key(prefix)]["real_time"])
    ratio = lambda a, b: spread([x / y for x, y in zip(a, b)])
    print("### Compact cache\n")
    print("`build/release/bench/cache/cache_bench` (needs about 2.5 GB free in the temp")
    print("directory). Look-ups go to a connected cache; the first connect runs in a fresh")
    print("process each time, as a host's does (the file in the page cache).\n")
    print("| operation | figure | goal |")
    print("|---|---|---|")
    print("| build from 100 000 tiles of ~8 KB (%s MB) | %s s, %s `cat` of the same files "
          "into one file (%s `cat` plus a flush) | within 2x `cat` |"
          % (median(c("BM_BuildVsCat", "cache_MB"), "%.0f"), median(c("BM_BuildVsCat", "build_s")),
             spread(c("BM_BuildVsCat", "build/cat")), spread(c("BM_BuildVsCat", "build/(cat+sync)"))))
    if "build_rate/dd_rate" in first[key("BM_BuildVsCat")]:
        print("| the same build's rate beside dd's flushed sequential write of the same bytes | "
              "%s (dd: %s s) | at least 0.6x |" % (spread(c("BM_BuildVsCat", "build_rate/dd_rate")),
                                                   median(c("BM_BuildVsCat", "dd_fsync_s"), "%.2f")))
    for found in ("Present", "Absent"):
        small = t("BM_IndexOfName%s/1000" % found)
        big = t("BM_IndexOfName%s/1000000" % found)
        print("| `IndexOfName` of %s names, 1 000 000 entries | %s ns, %s the 1 000-entry case "
              "(%s ns) | within 3x |" % (found.lower(), median(big, "%.0f"), ratio(big, small),
                                         median(small, "%.0f")))
    print("| first `_ConnectToCashe` of a 1 000 000-entry cache in a fresh process | %s ms "
          "[%s, %s] | under 10 ms |" % (median(t("BM_ConnectFresh"), "%.1f"),
                                        "%.1f" % min(t("BM_ConnectFresh")),
                                        "%.1f" % max(t("BM_ConnectFresh"))))
    print("| private memory that connect adds (the index itself stays in the page cache, "
          "%s MB of it mapped) | %s MB | under 5 MB |"
          % (median(c("BM_ConnectFresh", "file_MB")), median(c("BM_ConnectFresh", "private_MB"))))
    print("| `_ConnectToCashe` repeated in one process | %s ms | — |" % median(t("BM_Connect")))
    print()


# --- mosaic -------------------------------------------------------------------

def mosaic(build, rounds):
    bench = os.path.join(build, "bench/mosaic/mosaic_bench")
    work = tempfile.mkdtemp(prefix="quilt-figures-mosaic-")
    try:
        run([bench, "--make-store=" + work])
        windows = os.path.join(work, "windows")
        with open(windows, "w") as out:
            out.write(run([bench, "--windows"]))
        names = [line.split()[0] for line in open(windows)]
        results, pillow, pillow_windows, peaks = [], [], [], []
        for _ in range(rounds):
            # One round: the benchmark, Pillow and the peak memory one after the other.
            results += gbench(bench, 1, "--store=" + work, interleaved=5)
            out = run([PYTHON, os.path.join(HERE, "mosaic/pillow_compose.py"), work + "/store", "9"])
            pillow.append(float(out.split()[1]))
            out = run([PYTHON, os.path.join(HERE, "mosaic/pillow_compose.py"), work + "/store", "9",
                       windows])
            pillow_windows.append({f[1]: (float(f[2]), float(f[3]))
                                   for f in (line.split() for line in out.splitlines())
                                   if f and f[0] == "pillow_window_ms"})
            peak = run([bench, "--store=" + work, "--peak-memory"]).split()
            peaks.append(dict(zip(peak[0::2], map(float, peak[1::2]))))
    finally:
        subprocess.run(["rm", "-rf", work])
    t = lambda name: per_round(results, lambda r: r[name]["real_time"])
    print("### Mosaic\n")
    print("`bench/run_all.sh build/release 3 mosaic` (the Pillow side runs with Debian's")
    print("`/usr/bin/python3`): rectangles of 1×1, 2×2 and 8×8 tiles of zoom level 4 beside")
    print("libjpeg-turbo decoding the same tiles alone, and 512×512 windows beside Pillow")
    print("composing the same window, in the same round. Each round runs every benchmark 5")
    print("times in random order and takes the medians: in a fixed order, one process's")
    print("ratio for a small rectangle came out anywhere from 0.9x to 1.2x.\n")
    print("| rectangle | decoding alone | from a compact cache | from the tile store | goal |")
    print("|---|---|---|---|---|")
    for side, goal in ((1, "within 1.15x"), (2, "within 1.15x"), (8, "within 1.3x")):
        alone = t("BM_DecodeAlone/%d" % side)
        cached = t("BM_ComposeFromCache/%d" % side)
        stored = t("BM_ComposeFromStore/%d" % side)
        print("| %d×%d | %s ms | %s ms, %s | %s ms, %s | %s |"
              % (side, side, median(alone, "%.2f"), median(cached, "%.2f"),
                 spread([a / b for a, b in zip(cached, alone)]), median(stored, "%.2f"),
                 spread([a / b for a, b in zip(stored, alone)]), goal))
    stored8 = t("BM_ComposeFromStore/8")
    print("\nPillow opening and pasting the 64 tiles of the 8×8 rectangle: %s ms, %s the"
          " time Quilt takes from the tile store (goal: more than 1x).\n"
          % (median(pillow, "%.1f"), spread([a / b for a, b in zip(pillow, stored8)])))
    print("Windows of 512×512 output pixels; Pillow composes the window's tile rectangle as")
    print("the window is defined (every tile of it pasted, the source cut out, then resized")
    print("with the box filter), and, as a script might, only the tiles under the source.")
    print("Goal: Quilt at least 1.5x faster than Pillow composing the same window.\n")
    print("| window | from the cache | from the store | Pillow, tile rectangle | Pillow / Quilt (store) | Pillow, tiles under the source | Pillow / Quilt (store) |")
    print("|---|---|---|---|---|---|---|")
    for index, name in enumerate(names):
        cached = t("BM_WindowFromCache/%d" % index)
        stored = t("BM_WindowFromStore/%d" % index)
        rect = [p[name][0] for p in pillow_windows]
        shown = [p[name][1] for p in pillow_windows]
        print("| %s | %s ms | %s ms | %s ms | %s | %s ms | %s |"
              % (name.replace("_", " ").replace("ratio", "ratio"), median(cached, "%.2f"),
                 median(stored, "%.2f"), median(rect, "%.2f"),
                 spread([a / b for a, b in zip(rect, stored)]), median(shown, "%.2f"),
                 spread([a / b for a, b in zip(shown, stored)])))
    growth = [p["peak_growth_mb"] for p in peaks]
    print("\nPeak memory of one 8×8 composition: %s MB for a %.0f MB bitmap (goal: under"
          " %.0f MB). A 2048×2048 window at ratio 3, whose source is 6144×6144 pixels"
          " (144 MB as one bitmap), adds %s MB to the 16 MB output bitmap made before it.\n"
          % (median(growth), peaks[0]["bitmap_mb"], peaks[0]["goal_mb"],
             median([p["window_growth_mb"] for p in peaks])))


# --- the quilt tool -----------------------------------------------------------

def tools(build, rounds):
    rates = {}
    for _ in range(rounds):
        # The program colours its console table even into a pipe.
        out = re.sub(r"\x1b\[[0-9;]*m", "", run([os.path.join(build, "bench/tools/tool_fetch_bench")]))
        for server, ours, curl in re.findall(
                r"^(\w+) server: quilt fetch ([\d.]+) tiles/s, curl ([\d.]+) tiles/s", out, re.M):
            rates.setdefault(server, []).append((float(ours), float(curl)))
    print("### The `quilt` tool\n")
    print("`build/release/bench/tools/tool_fetch_bench`: `quilt fetch` of 5000 tiles of")
    print("zoom level 8 from `quilt serve` on loopback (through it as the proxy), beside")
    print("curl fetching the same URLs over one keep-alive connection into the same")
    print("files, in the same run.\n")
    print("| server | `quilt fetch` | curl | ratio |")
    print("|---|---|---|---|")
    labels = {"synthetic": "`--synthetic` (draws every tile on request)",
              "cache": "`--cache` (the same tiles packed beforehand)"}
    for server in ("synthetic", "cache"):
        pairs = rates.get(server, [])
        if not pairs:
            continue
        print("| %s | %s tiles/s | %s tiles/s | %s |"
              % (labels[server], median([a for a, _ in pairs], "%.0f"),
                 median([b for _, b in pairs], "%.0f"), spread([a / b for a, b in pairs])))
    print()


# --- the Python package -------------------------------------------------------

def python(build, rounds):
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    out = run([PYTHON, os.path.join(HERE, "python/overhead.py"), str(max(rounds, 3))], env=env)
    print("### The Python package\n")
    print("`PYTHONPATH=build/release/python /usr/bin/python3 bench/python/overhead.py`")
    print("(its own rounds and spread):\n")
    print("```")
    print(out.rstrip())
    print("```\n")


# --- hostile tiles and the durability trials ---------------------------------

def raw(title, command, args, env=None):
    """A section whose program prints its own rounds and spread: its output as it is."""
    print("### %s\n" % title)
    print("`%s`:\n" % command)
    print("```")
    print(run(args, env=env).rstrip())
    print("```\n")


def jpeg_bounds(build, rounds):
    raw("Hostile tiles", "build/release/bench/mosaic/jpeg_bounds_bench",
        [os.path.join(build, "bench/mosaic/jpeg_bounds_bench")])


def transfer(build, rounds):
    raw("Export, import and the cache commands",
        "/usr/bin/python3 bench/tools/transfer_bench.py build/release/tools/quilt",
        [PYTHON, os.path.join(HERE, "tools/transfer_bench.py"), os.path.join(build, "tools/quilt"),
         str(rounds)])


def serve(build, rounds):
    out = run([PYTHON, os.path.join(HERE, "serve/serve_bench.py"), os.path.join(build, "tools/quilt"),
               "--rounds", str(rounds)])
    # The program prints each row as it comes, then the whole table.
    table = out.rstrip().split("\n\n")[-1]
    print("### The tile server\n")
    print("`/usr/bin/python3 bench/serve/serve_bench.py build/release/tools/quilt`"
          " (its own rounds and spread):\n")
    print(table + "\n")


def fetch(build, rounds):
    out = run([PYTHON, os.path.join(HERE, "fetch/fetch_bench.py"), os.path.join(build, "tools/quilt"),
               "--rounds", str(rounds)])
    # The program prints a line per round, then its summary: the table and the ratios.
    summary = out.rstrip().split("\n\n", 1)[1]
    print("### Fetching from a server 20 ms away\n")
    print("`/usr/bin/python3 bench/fetch/fetch_bench.py build/release/tools/quilt`"
          " (its own rounds and spread):\n")
    print(summary + "\n")


def raster(build, rounds):
    raw("Tiling a raster", "bench/raster/run.sh build/release 4 ROUNDS",
        [os.path.join(HERE, "raster/run.sh"), build, "4", str(rounds)])


def trials(build, rounds):
    raw("Kills and full disks", "/usr/bin/python3 bench/cache/trials.py build/release",
        [PYTHON, os.path.join(HERE, "cache/trials.py"), build])


SECTIONS = {
    "geometry": geometry,
    "download": download,
    "cache": cache,
    "mosaic": mosaic,
    "tools": tools,
    "serve": serve,
    "fetch": fetch,
    "python": python,
    "jpeg_bounds": jpeg_bounds,
    "transfer": transfer,
    "raster": raster,
    "trials": trials,
}
# Sections printed by a script of their own: bench/NAME/figures BUILD_DIR ROUNDS.
SCRIPTS = []


def main():
    build, rounds = os.path.abspath(sys.argv[1]), int(sys.argv[2])
    if rounds < 3:
        sys.exit("at least 3 rounds")
    wanted = sys.argv[3:] or list(SECTIONS) + SCRIPTS
    for name in wanted:
        if name in SECTIONS:
            SECTIONS[name](build, rounds)
        else:
            sys.stdout.write(run([os.path.join(HERE, name, "figures"), build, str(rounds)]))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
