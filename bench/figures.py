#!/usr/bin/python3
"""Runs the benchmarks and writes docs/performance.md whole: a head, then one
section per benchmark, each its title, the text saying what is measured and
how each peer is set up, the run its figures come from, the tables, and the
notes that explain them. Each figure is the median of ROUNDS rounds (each
round a fresh run of the benchmark program, its pairs measured side by side
in that run), ratios with their spread [lowest, highest round].

    /usr/bin/python3 bench/figures.py BUILD_DIR ROUNDS [SECTION ...]

bench/run_all.sh is the usual way in. Sections run in the order given (all of
SECTIONS by default) and each is printed to stdout as it ends. The file keeps
SECTIONS' order; a section not run this time, or one whose benchmark failed,
keeps its text from the file as it was, found between the markers
`<!-- section: NAME -->` and `<!-- end section: NAME -->`. The file is
rewritten after every section, so a run that stops part-way keeps what it
measured.

A new benchmark adds a function here that prints its tables, an entry in
SECTIONS and its words in TEXT (or a script bench/NAME/figures that takes
BUILD_DIR and ROUNDS and prints its whole section, listed in SCRIPTS).
"""
import contextlib
import datetime
import io
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DOC = os.path.join(ROOT, "docs/performance.md")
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
    print("```")
    print(out.rstrip())
    print("```\n")


def python_arrays(build, rounds):
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    raw([PYTHON, os.path.join(HERE, "python/arrays.py"), str(max(rounds, 3))], env=env)


# --- hostile tiles and the durability trials ---------------------------------

def raw(args, env=None):
    """A section whose program prints its own rounds and spread: its output as it is."""
    print("```")
    print(run(args, env=env).rstrip())
    print("```\n")


def jpeg_bounds(build, rounds):
    raw([os.path.join(build, "bench/mosaic/jpeg_bounds_bench")])


def start(build, rounds):
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    raw([PYTHON, os.path.join(HERE, "tools/start_bench.py"), os.path.join(build, "tools/quilt"),
         str(rounds)], env=env)


def transfer(build, rounds):
    raw([PYTHON, os.path.join(HERE, "tools/transfer_bench.py"), os.path.join(build, "tools/quilt"),
         str(rounds)])


def dedup(build, rounds):
    out = run([PYTHON, os.path.join(HERE, "dedup/dedup_bench.py"), os.path.join(build, "tools/quilt"),
               str(rounds)])
    # The program prints a line about the store, then its two tables.
    print(out.rstrip() + "\n")


def serve(build, rounds):
    out = run([PYTHON, os.path.join(HERE, "serve/serve_bench.py"), os.path.join(build, "tools/quilt"),
               "--rounds", str(rounds)])
    # The program prints each row as it comes, then the whole table.
    table = out.rstrip().split("\n\n")[-1]
    print(table + "\n")


def archives(build, rounds):
    out = run([PYTHON, os.path.join(HERE, "archives/archives_bench.py"),
               os.path.join(build, "tools/quilt"), "--rounds", str(rounds)])
    print(out.rstrip() + "\n")


def operations(build, rounds):
    out = run([PYTHON, os.path.join(HERE, "serve/operations_bench.py"),
               os.path.join(build, "tools/quilt"), "--rounds", str(rounds)])
    # The program prints a line about the run, then its table.
    print("\n".join(out.rstrip().split("\n")[1:]) + "\n")


def stall(build, rounds):
    raw([PYTHON, os.path.join(HERE, "serve/stall_bench.py"), os.path.join(build, "tools/quilt")])


def ogc(build, rounds):
    out = run([PYTHON, os.path.join(HERE, "ogc/ogc_bench.py"), os.path.join(build, "tools/quilt"),
               "--rounds", str(rounds)])
    # The program prints a line per round, then its two tables.
    print(out.rstrip().split("\n\n", 1)[1] + "\n")


def fetch(build, rounds):
    out = run([PYTHON, os.path.join(HERE, "fetch/fetch_bench.py"), os.path.join(build, "tools/quilt"),
               "--rounds", str(rounds)])
    # The program prints a line per round, then its summary: the table and the ratios.
    summary = out.rstrip().split("\n\n", 1)[1]
    print(summary + "\n")


def region(build, rounds):
    results = gbench(os.path.join(build, "bench/region/region_bench"), rounds)
    t = lambda name: per_round(results, lambda r: r[name]["real_time"])
    print("| z | cover ms | cover tiles | runs | box listing ms | box tiles | box / cover time |")
    print("|---|---|---|---|---|---|---|")
    for z in range(12, 17):
        cover, box = "BM_Cover/%d" % z, "BM_BoxList/%d" % z
        ours, theirs = t(cover), t(box)
        first = results[0]
        print("| %d | %s | %d | %d | %s | %d | %s |" % (
            z, median(ours, "%.2f"), first[cover]["tiles"], first[cover]["runs"],
            median(theirs, "%.2f"), first[box]["tiles"],
            spread([b / a for a, b in zip(ours, theirs)])))
    print()


def raster(build, rounds):
    for resampling in ("bilinear", "average"):
        raw([os.path.join(HERE, "raster/run.sh"), build, "4", str(rounds), resampling])


def formats(build, rounds):
    out = run([PYTHON, os.path.join(HERE, "formats/formats_bench.py"), build,
               "--rounds", str(rounds)])
    # The program prints a line about the run, then its two tables.
    print(out.rstrip().split("\n", 1)[1].strip() + "\n")


def trials(build, rounds):
    raw([PYTHON, os.path.join(HERE, "cache/trials.py"), build])


SECTIONS = {
    "geometry": geometry,
    "download": download,
    "cache": cache,
    "transfer": transfer,
    "dedup": dedup,
    "trials": trials,
    "mosaic": mosaic,
    "jpeg_bounds": jpeg_bounds,
    "tools": tools,
    "start": start,
    "fetch": fetch,
    "region": region,
    "serve": serve,
    "operations": operations,
    "archives": archives,
    "stall": stall,
    "ogc": ogc,
    "raster": raster,
    "formats": formats,
    "python": python,
    "python_arrays": python_arrays,
}
# Sections printed whole by a script of their own: bench/NAME/figures BUILD_DIR ROUNDS.
SCRIPTS = ["windows"]

# --- the words around the tables ----------------------------------------------
# Per section: its title, what it measures and how each peer is set up (before
# the run line and the tables), and what explains the figures (after them).
# None of it holds a figure: every figure comes from a run.

TEXT = {
    "geometry": ("Geometry", """\
`build/release/bench/geometry_bench`: ns per call at zoom level 18, each export
beside a reference function that does only the maths (the same libm calls on
the same inputs, with the same arithmetic around them, and nothing else) and,
for the two angle conversions, beside the same formula written out in the
benchmark's loop (a plain loop, built with the same flags). Goals: within 1.5x
of the reference; the angle conversions within 1.2x of the plain loop.
""", """\
The tiles per side, 2^(z−1), come from a shift: the power function gives
exactly that value for every zoom level. The scale values of every zoom level
are worked out once, at compile time, with the same roundings. `_GetBlockNum`'s
reference floors with libm's `floor`, which costs more than the export's own
floor of a value known to be in range.
"""),
    "download": ("Tile download", """\
`build/release/bench/download/download_bench`: 2000 tiles of 20 KB fetched
into an empty tile store from a loopback server, beside the curl tool fetching
the same URLs over one kept-alive connection and writing the same files, in
the same run. Goal: the EX path at least 0.8x curl's rate.
""", ""),
    "cache": ("Compact cache", """\
`build/release/bench/cache/cache_bench` (needs about 2.5 GB free in the temp
directory). The build is timed beside `cat` of the same tile files into one
file (with and without a flush) and beside dd writing the same number of bytes
as one flushed sequential stream. Look-ups go to a connected cache; the first
connect runs in a fresh process each time, as a host's does (the file in the
page cache).
""", """\
The builder copies tile bytes in the kernel (`copy_file_range`) and starts
their writeback every 32 MiB, so the final flush has less to wait for. The
build's time is mostly the reading of 100 000 files, as `cat`'s is; dd writes
the same bytes from one stream and reads no files, so the faster the disk
flushes, the further the build's rate falls below dd's. The look-ups at a million
entries wait mostly for the one line of distances they read (4 MB of them, in
the processor's shared cache); on a machine whose shared cache other processes
fill, that wait grows (the spread shows it).
"""),
    "transfer": ("Export, import and the cache commands", """\
`/usr/bin/python3 bench/tools/transfer_bench.py build/release/tools/quilt`:
`quilt pack` of 100 000 tiles of 8 KiB and of 1 KiB beside `cat` writing the
same files in the same order into one file and flushing it (`xargs -0 cat`,
then `fsync`: the floor of reading each file and writing it once), with
pack's peak memory and its growth per tile over a pack of an empty store;
`quilt export` of the 8 KiB store to MBTiles and `quilt
import` of that file beside a naive Python script writing the same rows as
`z/x/y.jpg` files (`sqlite3`, `os.makedirs`, `open`, `write`); then `quilt
cache info` and `quilt cache verify` of a million-entry cache, wall time and
peak memory. Each pair runs in the same round, in turns of order, after a
`sync`; the program prints its own rounds and spread. Goals: pack within
1.15x cat, at most 64 MB at a million tiles; import at most 1.0x the script.
""", """\
Import writes each new tile as an unnamed file linked straight to its name
(open, write, link, close), in Quilt's layout of one folder per zoom level;
the script writes a folder per column, and a zoom folder of Quilt's holds up
to a whole level's tiles, which ext4 searches as it adds each name. Pack
writes a new cache itself as it walks the store, each folder read by its
entries' kinds and never held as a list: per tile an open, an fstat, the
flock that leaves out tiles held elsewhere (a non-blocking lock, no wait),
one read into a 4 MiB buffer and a close, the buffer going out in one write
when full; cat takes an open, an fstat, reads and a write per file. The
tool lists the store's folders twice (its layout by kinds, then the walk).
Its memory over an empty store's pack is 16 bytes an entry and a table of
the keys of the folder being read; the rest of the peak is the buffer and
the libraries every command loads. Extending an existing cache is the
library's builder's, journal and all, after the tool's plan of the store.
"""),
    "dedup": ("Identical tiles stored once", """\
`/usr/bin/python3 bench/dedup/dedup_bench.py build/release/tools/quilt
ROUNDS`: a tile store of 20 000 tiles of which 60 % are one ocean tile (a
flat sea as Pillow's JPEG writes it) and the rest distinct tiles of 6 to
10 KiB; the sizes of the PMTiles archive, the compact cache and the MBTiles
file written from it without and with storing repeats once, and the time of
`quilt pack` and of `quilt export` to MBTiles without and with `--dedup`,
each pair run one after the other in every round. A PMTiles archive always
stores repeats once; its size without is the archive's plus the bytes the
export says it saved.
""", """\
The sizes fall by about the ocean tiles' share of the bytes, not of the
tiles: the ocean tile is far smaller than the others. `pack --dedup` of a
new cache compares each tile with those of its hash as it writes it (from
its buffer, or read back from the file), so its cost is that comparison;
MBTiles export compares as it inserts, so its cost is the look-ups of the
images table.
"""),
    "trials": ("Kills and full disks", """\
`/usr/bin/python3 bench/cache/trials.py build/release`: `quilt pack` and
`quilt fetch --force` killed with SIGKILL at random moments, and packs into a
small tmpfs that fills up, each trial's outcome checked afterwards.
""", """\
The full-disk trials mount a small tmpfs and need root.
"""),
    "mosaic": ("Mosaic", """\
`bench/run_all.sh build/release 3 mosaic` (the Pillow side runs with Debian's
`/usr/bin/python3`): rectangles of 1×1, 2×2 and 8×8 tiles of zoom level 4 beside
libjpeg-turbo decoding the same tiles alone, and 512×512 windows beside Pillow
composing the same window, in the same round. Each round runs every benchmark 5
times in random order and takes the medians, so that neither side of a pair
always runs first, in the process's first seconds.
""", ""),
    "jpeg_bounds": ("Hostile tiles", """\
`build/release/bench/mosaic/jpeg_bounds_bench`: one tile decoded as the mosaic
does (its first 256 rows), beside a normal 256×256 photo-like tile in the same
run; then an 8×8 rectangle and a 512×512 window at ratio 1.5 from tile stores
whose 64 tiles are all one of them. Goal: the scan bomb and a 4096×4096
progressive tile each within 10x of the normal tile, extra memory under 16 MB.
""", ""),
    "tools": ("The `quilt` tool", """\
`build/release/bench/tools/tool_fetch_bench`: `quilt fetch` of 5000 tiles of
z 7 (`--zoom 7`) from `quilt serve` on loopback (through it as the proxy),
beside curl fetching the same URLs over one keep-alive connection into the same
files, in the same run.
""", ""),
    "fetch": ("Fetching from a server 20 ms away", """\
`/usr/bin/python3 bench/fetch/fetch_bench.py build/release/tools/quilt`:
5000 tiles of 20 KB from `quilt serve --cache --latency 20` on loopback,
fetched by `quilt fetch --url` at `--jobs` 1, 8 and 32 and by
`curl --parallel --parallel-max 8` over the same URL list into files, in the
same run; then `--rate 100` over 1000 tiles, and `--jobs 8 --retries 6`
from a server that answers 10 % of the requests 503 (no Retry-After). The
ideal rate of `--jobs 8` is 8 ÷ 20 ms = 400 tiles/s. Last in each round,
10,000 tiles fetched at `--jobs 8` into an empty store, then refreshed at
`--jobs 8 --refresh-before` a moment to come: each asked again with its
ETag and answered 304, against the time of their first fetch (goal: 0.5x
or less), and the bytes the server sent for each, from its `/metrics`.
""", """\
At 8 transfers in flight both fetchers are bound by the server's 20 ms, so
`--jobs 8` and curl's `--parallel-max 8` meet near the ideal rate. Each
injected 503 waits its backoff. The refresh makes as many round trips as the
first fetch, one a tile on each job's connection, and at 20 ms a round trip
costs far more than moving 20 KB on loopback, so it takes about as long. What
the 304s save is the bodies: the server sends only status lines and
headers, the bytes' ratio above. The time falls with them only where
a tile's transfer, not the round trip, is most of its cost. The figures move
with the machine's load.
"""),
    "stall": ("A stalled upstream", """\
`/usr/bin/python3 bench/serve/stall_bench.py build/release/tools/quilt`: a
socket server on loopback takes `quilt serve --upstream`'s requests and never
answers; `quilt serve --store S --upstream URL --threads 2` (the slow pool at
its defaults) has 1,000 requests for missing tiles stalled on it while a tile
already in the store is asked for 500 times, on a connection opened before
the stalls and on a new connection each time. Goal: p99 under 10 ms.
""", """\
The stalled requests wait on the slow pool and its queue; the workers answer
the stored tile at once.
"""),
    "archives": ("PMTiles archives: served from files and over HTTP ranges, and written", """\
`/usr/bin/python3 bench/archives/archives_bench.py build/release/tools/quilt`:
wrk (Debian's) asks for random tiles of a set of 256 tiles of 20 KB (all in
the page cache) from `quilt serve --pmtiles FILE` and `quilt serve --cache
FILE` (`--threads 4`, XYZ routes) and from nginx (Debian's nginx-light, as a
static tile host is tuned: 4 worker processes, `sendfile`, `tcp_nopush`,
`tcp_nodelay`, `open_file_cache`, no access log) serving the store's files,
at 1, 16 and 64 connections; and from `quilt serve --pmtiles URL` reading the
same archive by ranges from another nginx on loopback (the object store, the
same settings), its block cache warm after a second of warm-up, beside the
archive read from the local file. Each server runs 1 s of warm-up, then 3 s
measured, one after the other in each round; the second table is each
server's CPU time (user and system, from /proc) over those seconds per
request, and nginx's over ours. Then `quilt export --store` of
16384 tiles of 20 KB to PMTiles and to MBTiles, in turn first, timed whole.
Goals: `--pmtiles` and `--cache` at least 1.0x nginx; the URL at least 0.8x
the local file; PMTiles export at most 1.0x the MBTiles export's time.
""", """\
A local archive is mapped whole as it is opened. A tile is looked up in the
decoded root (and leaf) directories, its kind read from its first bytes
once; up to 8 KiB it goes out with the response head in one `sendmsg` from
the mapping, a larger one by the head (`MSG_MORE`) and `sendfile`, as a
compact cache's entry does. Each request looks at the open file (an
`fstat`: a request read before its loop takes the kernel's notice of a
change would otherwise be answered from the state before it); the kernel's
notices (inotify) of the file and of its name in its folder send the next
request to look at the path, and a look at most once a second covers what
no notice tells. Under wrk a 20 KB tile costs either source 4 system calls
(`recvfrom`, `fstat`, `sendto` of the head, `sendfile`) and, at one connection, the
`epoll_wait` that waits for the next request; nginx makes 6 (`epoll_wait`,
`recvfrom`, `writev`, `sendfile` and two `setsockopt` for `tcp_nopush`). At
64 connections wrk's 4 threads each take a whole processor: the servers
then wait on the client, and the rate follows what wrk spends per response
(it parses a longer head from Quilt, with its CORS and cache fields). The export writes the
tile data once, in tile-id order, from byte 16,384 of the archive on; the
header, the root directory and the metadata (when it fits) go into the first
16 KiB at the end.
Over HTTP, a warm tile is answered on the event loop from the blocks kept in
memory, with one send; only a block to fetch, or the once-a-second check of
the archive's ETag, sends the request to the slow pool. On a shared machine
single rounds swing by half either way; the CPU time per request, which
the machine's load moves much less, is the steadier measure of the cost.
"""),
    "operations": ("The tile server with its metrics and access log", """\
`/usr/bin/python3 bench/serve/operations_bench.py build/release/tools/quilt`:
wrk (Debian's) asks for random tiles of a set of 256 tiles of 20 KB, all in
the page cache, from `quilt serve --cache --threads 4`, once plain and once
with `--metrics --access-log FILE` (the combined format, to a file on the
same disk), back to back in each round of 4 s, in turn first, at 16 and 64
connections. Rates, p99 and the server's CPU time per request (user and
system, from /proc) are medians over the rounds; each ratio is the median of
the rounds' own ratios, with their range. Goal: on at least 0.95x off in
requests/s.
""", """\
Counting a request is a few relaxed stores to its worker's own counters and
two reads of the monotonic clock; its log line is formatted into the
worker's buffer, written once 64 KB have gathered or at the next sweep
(every 100 ms). On a shared machine single rounds swing by a tenth or more
either way, both ways; the CPU time per request, which moves far less with
the machine's load, is the steadier measure of the cost.
"""),
    "serve": ("The tile server", """\
`/usr/bin/python3 bench/serve/serve_bench.py build/release/tools/quilt`: wrk
(Debian's) asks for random tiles of a set — 256 tiles of 20 KB, or 64 of
512 KB, all in the page cache — from `quilt serve --cache`, `quilt serve
--store` (both `--threads 4`, XYZ routes) and nginx (Debian's nginx-light,
started by the script on loopback with a generated configuration as its
users tune it: 4 worker processes, `sendfile`, `tcp_nopush`, `tcp_nodelay`,
`open_file_cache max=10000` valid for 60 s, no access log, serving the
store's files), one after the other in each round of 4 s, in an order that
turns each round, at 1, 16 and 64 connections. Rates and p99 are medians over
the rounds; each ratio is the median of the rounds' own ratios (the servers
of a round run back to back), with their range. CPU is the server's user and
system time (nginx: master and workers) per request answered. Goals:
`--cache` at least 1.2x nginx, `--store` at least 1.0x, each at no more CPU
per request than nginx. (`--baseline OTHER_QUILT` runs another build's
`--cache` and `--store` in the same rounds and prints its rates too.)
""", """\
On a shared machine single rounds swing by half either way, and p99 latencies
of a millisecond or more at one connection are the scheduler's, not the
servers'; the CPU per request moves far less. Both servers spend three
quarters of their time in the kernel's loopback TCP. Per 20 KB tile
`--cache` makes one `recv`, a `send` of the head with `MSG_MORE` and a
`sendfile` from the cache file, and an `fstat` of it; `--store` makes one `recv`, an `fstatat`
of the tile's name, its tile kept open and mapped from an earlier request,
and one `sendmsg` of the head and the tile (a store's tile files up to 64 KiB
go that way, which measured quicker for them than `sendfile`; a cache's
tiles only up to 8 KiB). nginx makes a `recv`, two `setsockopt` (the cork),
a `writev` of the head and a `sendfile`.
"""),
    "ogc": ("WMS and WMTS", """\
`/usr/bin/python3 bench/ogc/ogc_bench.py build/release/tools/quilt`: a cache
of synthetic JPEG tiles over a 16 × 16 block of zoom level 13 and its
ancestors up to zoom level 10, served by `quilt serve --cache --threads 4`,
beside MapProxy (Debian's mapproxy 1.15 under Debian's gunicorn, 4 workers,
bilinear resampling, its image formats at their defaults: paletted PNG, JPEG
at quality 90) with its own file cache seeded by mapproxy-seed from
`quilt serve --store` of the same tiles (stopped before measuring), and the
same MapProxy with `globals.image.paletted: false`, whose PNG maps are 24-bit
and lossless as Quilt's are (Pillow's PNG at its default level). After a
second of each map list, unmeasured (Quilt's decoded tiles and MapProxy's
cache files then in memory, as on a server that has been up a while), wrk, 8
connections, asks both for the same 200 GetMaps of 512 × 512 pixels in
EPSG:3857 at random places in the block and random resolutions between zoom
levels 13 and 10, as PNG and as JPEG; then `quilt serve` for 256 random tiles
through the XYZ route, WMTS RESTful and WMTS KVP. Each figure is the median of
the rounds; each ratio the median of the rounds' own ratios, with their range.
Goals: GetMap at least 10x MapProxy's requests/s with every map composed anew
(Quilt keeps decoded tiles between maps, never whole answers), its p99 below
MapProxy's median; WMTS GetTile at least 0.95x the XYZ route.
""", """\
MapProxy's PNG is paletted (8 bits a pixel, quantised, so lossy) by default:
it sends about a third of the bytes and spends less in zlib. Quilt's is
24-bit and lossless (a map of these tiles has some 40 000 colours, so no
palette keeps its pixels), written by Quilt's own encoder for maps made per
request (platform/fast_png.h: each row's filter the nearest zero of Sub, Up
and Paeth, one Huffman code per 256 KB of rows, runs of a pixel as
matches): about 0.7 ms for a map's 786 KB of rows, some 4x libdeflate's
level 1 after the Up filter, for 1.5 % fewer bytes on these maps. MapProxy
set to 24-bit PNG keeps every pixel too, through Pillow's deflate at its
default level: some 14 % fewer bytes than Quilt's, at a small part of the
rate (the "both 24-bit" ratio). Its JPEG maps compare like with like. With the tiles decoded once, a JPEG map's time
(perf) is about 43 % the JPEG encoder (libjpeg-turbo at quality 90, 4:2:0,
most of it its Huffman coding; its fast DCT and batched rows measured no
quicker), 35 % the area filter (its AVX2 and FMA loops, the same pixels as
the SSE2 ones), a tenth putting the filter's rows together from the tiles
and the composed rows into the map, which is mostly pixels coming from
memory; a PNG map's is half the PNG encoder and 30 % the area filter. So a
map takes some 1.2 ms (JPEG) to 1.4 ms (PNG) of a worker thread, where the
10x goal would need about 0.85 ms and 1.1 ms; the encoders' settings are
the standard ones and the filter's pixels are exact, so neither is traded
for speed. A GetMap holds its worker thread until the map is encoded, so with
more connections than threads the p99 includes the queue; wrk adds to its
latencies the requests a stall held back (its correction for coordinated
omission), so one stall of the shared machine in a round lengthens the
faster server's p99 most.
"""),
    "region": ("The tiles of a region's outline", """\
`build/release/bench/region/region_bench`: `--region`'s cover (core/tile_cover)
of a country-sized outline, a Koch snowflake of 6144 vertices on a hexagon
about 9° across centred on 10° E 50° N, at z 12–16, beside listing every tile
of its bounding box (core's TilesOfBox, each tile put in a list) at the same
z: ms per call and the tiles each gives. The cover goes row by row over the
outline's edges and gives runs of columns, so its cost follows the rows and
the edges they cross, not the tiles.
""", """\
At z 12 listing the box's twelve thousand tiles is quicker than working out
the cover; from z 13 on the cover's cost hardly grows while the box's grows
fourfold with each z, and the cover leaves out the third of the box that lies
outside the outline.
"""),
    "raster": ("Raster tiles", """\
`bench/raster/run.sh build/release 4 ROUNDS RESAMPLING`: an 8192 × 8192
GeoTIFF in EPSG:4326 (45° × 45°, made by the benchmark) cut over z 0–8
(1771 tiles) into PNG tiles on both sides, by `quilt tile --kind map --zoom 0-8
--jobs 4` and by gdal2tiles `-z 0-8 --processes 4 -w none --xyz` (PNG, its
default), the same resampling (bilinear, then average), rounds alternating in
the same run;
wall time and peak memory, median [spread], the memory the whole process tree's
(`bench/raster/peak.py`: the sum of every process's proportional set size,
sampled every 20 ms, so pages gdal2tiles' forked workers share count once);
then the bytes each wrote and how closely the two sides' tiles match. Goals:
at least 3x faster than gdal2tiles, at most 1.5x its peak memory.
""", """\
`quilt tile` makes the overviews first (in the run's time), bounds GDAL's block
cache to two bands of tile rows per job (gdal2tiles' processes keep GDAL's
default, 5 % of the memory, each) and deflates its PNG tiles with zlib's
run-length strategy, which on this imagery writes files as small as zlib's
default level in well under half the time. Both sides' tiles differ where
gdal2tiles makes its coarser z from its own finer tiles while `quilt tile`
warps each z from the raster's overviews. Every `--jobs` writes the same bytes
(`RasterTest.ToolAndServerCutTheSameBytesWhateverTheJobs`).
"""),
    "formats": ("Tile formats", """\
`/usr/bin/python3 bench/formats/formats_bench.py build/release`: the raster
benchmark's GeoTIFF made at 2048 × 2048 pixels, whose own resolution is z 6,
cut at z 6 by `quilt tile` (88 tiles). Per round, encode_bench encodes every
tile's pixels with the tools' encoders as `quilt tile` sets them up: JPEG q85
(4:2:0), PNG (libpng's defaults), WebP q75 and WebP lossless (libwebp's
defaults, method 4), and AVIF q60 at libavif's speed 8 (4:2:0), as `serve
--transcode avif` makes it; bytes and microseconds per tile, and each format's
ratio to JPEG's in the same round. Then wrk, 16 connections, every request
with Chromium's Accept, asks `quilt serve --threads 4` for random tiles of
the set: from a store of the tiles as WebP q80, from the JPEG store with
`--transcode webp` once every tile was converted (warm), and from the JPEG
store with `--transcode webp --transcode-cache 0 --slow-threads 4`, where
every request converts on 4 threads (cold); ratios to the stored WebP in the
same round. Goal: warm at least 0.9x stored WebP.
""", """\
The tiles are a photograph enlarged with fine noise on top: the lossless
formats keep the noise and pay for it, WebP's lossy coder smooths it where
JPEG keeps more of it. A warm conversion is sent from memory after the
store's JPEG was opened for its entity tag, where stored WebP is sent from its
file; a cold one decodes the JPEG and encodes WebP at q80, a few milliseconds
of a processor per tile.
"""),
    "start": ("A command as a whole process", """\
`PYTHONPATH=build/release/python /usr/bin/python3 bench/tools/start_bench.py
build/release/tools/quilt ROUNDS` (its own rounds and spread): wall time of
the process, fork to exit, of `quilt geo tile` and `quilt info` beside
`/bin/true`, and of `quilt window` (1024 × 768 at z 6, from a compact cache of
64 synthetic tiles) at the default `--png-level` (1), at 0 and at 6,
beside the composition it runs: the same export called in-process through
the Python package. Goals: `geo tile` and `info` under 5 ms, `window` under
twice its composition.
""", """\
`geo` and `info` are in the executable, which needs only the C++ runtime.
`window` loads the plug-in `quilt-draw.so` and libquilt, which opens libcurl
(some 35 libraries) only when a download starts, so the dynamic loader's
share is small. The PNG is written with libdeflate after the Up filter. What
remains beside the composition is mostly the kernel's: the pages of the
output bitmap and of the PNG's buffers, zeroed as they are first touched,
and the file's pages in the page cache (2.3 MB stored at level 0, so level 0
saves the compression and pays that instead).
"""),
    "python": ("The Python package", """\
`PYTHONPATH=build/release/python /usr/bin/python3 bench/python/overhead.py`
(its own rounds and spread): the package's calls beside the same work written
in plain Python (for `quilt.web.tile`, mercantile's formula).
""", """\
Nearly all of `quilt.pixel` is ctypes' own cost of a foreign call. The package
calls the geometry exports through a `PyDLL` handle (which keeps the GIL) with
no `argtypes`, passing per-thread C values: ctypes' per-argument converters
cost more than the export. The formula in doubles is faster still, but it is
not the same formula: it neither rounds the angles to single precision nor
matches the library's pixels. The package's argument checks (one chained
comparison per call on the way that passes) are in its figures; for many
points, quilt.arrays makes one call for all of them (next section).
`quilt.web.tile` calls libquilt-bulk's loop for one point (seven arguments)
and builds a `Tile`: ctypes' cost again, beside a formula whose sine and
logarithm are each one call of Python's math module.
"""),
    "python_arrays": ("The Python package over arrays", """\
`PYTHONPATH=build/release/python /usr/bin/python3 bench/python/arrays.py`
(its own rounds and spread): `quilt.arrays.pixel` and `lat_lon`, and the
web's `web_tile`, `web_xy` and `web_lnglat`, over a million random points
(one call into libquilt-bulk each, the argument checks included) beside the
same formulas written in numpy (for the library's, with its single-precision
rounding points), and beside a Python loop of the scalar calls (20 000 of
them per round, scaled to a million). Goal: a million
points in under 50 ms.
""", """\
libquilt-bulk's loops are vectorised (built for the base instruction set,
AVX2 and AVX-512, the widest the processor has taken at load) over
core/web_math's sine, cosine, logarithm, exponential and arc tangent, written
without branches. The web's functions use them in the scalar calls and in
`quilt geo` too, so the three agree bit for bit. The library's `pixel` and
`lat_lon` are defined by the C library's functions: the loops run the
exports' own formula over web_math's and check each rounding to single
precision; where a result lies too near a rounding edge to be sure (about
one point in 6 000 for `pixel`, four rows in a million for `lat_lon`), the
C library's functions decide, so every element is the export's. numpy's
formulas run its own vectorised functions; they match the library's results
on these points, which is not promised for every point.
"""),
}

HEAD = """\
<!-- Generated by bench/run_all.sh (bench/figures.py). Do not edit this file:
     run bench/run_all.sh BUILD ROUNDS [SECTION ...] again, which rewrites the
     sections it runs and keeps the others. -->
# Performance

Every figure here is printed by `bench/run_all.sh BUILD ROUNDS [SECTION ...]`
(bench/figures.py) from a Release build. Each figure is the median of ROUNDS
fresh runs of its benchmark, its pairs measured side by side in each run, with
the lowest and highest run in brackets; the hostile-tile, transfer, kill and
full-disk, fetch, tile-server, raster and Python benchmarks print their own
rounds and spread. Each section names the run its figures come from. The
development machine is a shared, noisy VM where other builds and benchmarks
run beside the benchmarks: compare the ratios, not the times.
"""

BEGIN, END = "<!-- section: %s -->", "<!-- end section: %s -->"


def order():
    return list(SECTIONS) + SCRIPTS


def run_line(build, rounds, wanted):
    """Which run the section's figures come from, and how busy the machine was."""
    shown = os.path.relpath(build, ROOT) if build.startswith(ROOT + os.sep) else build
    load = os.getloadavg()[0]
    return ("Run: `%s`, %s, load average %.1f on %d processors "
            "at the section's start.\n" % (
                " ".join(["bench/run_all.sh", shown, str(rounds)] + wanted),
                datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
                load, os.cpu_count()))


def compose(name, run, body):
    """A section's whole text, markers included."""
    if name not in TEXT:  # a script's section: its output as it is
        return "%s\n%s\n%s\n" % (BEGIN % name, body.rstrip() + "\n", END % name)
    title, intro, outro = TEXT[name]
    pieces = ["### %s\n" % title, intro, run, body.rstrip() + "\n"]
    if outro:
        pieces.append(outro)
    return "%s\n%s%s\n" % (BEGIN % name, "\n".join(pieces), END % name)


def existing(path):
    """The sections of the file as it is, by name."""
    if not os.path.exists(path):
        return {}
    text = open(path, encoding="utf-8").read()
    found = {}
    for match in re.finditer(r"<!-- section: (\S+) -->\n.*?<!-- end section: \1 -->\n", text,
                             re.S):
        found[match.group(1)] = match.group(0)
    return found


def write(path, sections):
    names = order() + sorted(n for n in sections if n not in order())
    text = HEAD + "".join("\n" + sections[n] for n in names if n in sections)
    with open(path + ".partial", "w", encoding="utf-8") as out:
        out.write(text)
    os.replace(path + ".partial", path)


def measure(name, build, rounds):
    """The section's body as its benchmark prints it."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        if name in SECTIONS:
            SECTIONS[name](build, rounds)
        else:
            sys.stdout.write(run([os.path.join(HERE, name, "figures"), build, str(rounds)]))
    return out.getvalue()


def main():
    build, rounds = os.path.abspath(sys.argv[1]), int(sys.argv[2])
    if rounds < 3:
        sys.exit("at least 3 rounds")
    wanted = sys.argv[3:] or order()
    unknown = [n for n in wanted if n not in order()]
    if unknown:
        sys.exit("no such section: %s (sections: %s)" % (" ".join(unknown), " ".join(order())))
    sections = existing(DOC)
    failed = []
    for name in wanted:
        line = run_line(build, rounds, sys.argv[3:])
        try:
            body = measure(name, build, rounds)
        except (SystemExit, Exception) as error:  # run() exits with the failure
            failed.append(name)
            sys.stderr.write("figures: section %s failed, its text in %s stays: %s\n"
                             % (name, os.path.relpath(DOC, ROOT), error))
            continue
        sections[name] = compose(name, line, body)
        sys.stdout.write(sections[name] + "\n")
        sys.stdout.flush()
        write(DOC, sections)
    if failed:
        sys.exit("figures: failed: %s" % " ".join(failed))


if __name__ == "__main__":
    main()
