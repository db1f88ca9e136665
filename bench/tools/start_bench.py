#!/usr/bin/python3
"""What a command costs as a whole process: `quilt geo tile` and `quilt info`
beside /bin/true, and `quilt window` beside the composition it runs.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/tools/start_bench.py \\
        build/release/tools/quilt [ROUNDS]

Set-up: `quilt serve --synthetic` on 127.0.0.1, `quilt fetch` of the region
of latitudes 50 to 20, longitudes 0 to 40 at z 6 through it, and `quilt pack`
of that store into a small compact cache.

Each round runs every command RUNS times, interleaved, and takes its median
wall time (fork and exec to exit, output to /dev/null):
- /bin/true, `quilt geo tile 9 4 -z 4` and `quilt info`;
- `quilt window` of 1024 x 768 pixels at z 6 from the cache, at the tool's
  PNG level, at 0 (stored) and at zlib's default, 6 (--png-level 0 and 6);
- the composition alone: the export `quilt window` calls
  (_CreateRectangleBitmapDiscret, same window and cache) in this process,
  through the Python package's handles to libquilt, timed without the
  opening of the cache.
Printed: the medians over ROUNDS rounds with their spread [lowest, highest
round], and the ratios to /bin/true and to the composition.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from quilt import _native
from quilt.cache import Cache
from quilt.geometry import resolution

QUILT = os.path.abspath(sys.argv[1])
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
RUNS = 30
LATITUDE, LONGITUDE, Z = 49.0, 2.0, 6  # the web's z; the library's zoom level is z + 1
WIDTH, HEIGHT = 1024, 768


def wall(args):
    start = time.perf_counter()
    done = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit("%s failed (%d): %s" % (" ".join(args), done.returncode, done.stderr.decode()))
    return elapsed


def compose(cache_path, bitmap, native):
    """The export's time alone; the cache is opened around it, as it is held
    exclusively while open."""
    with Cache(cache_path) as cache:
        start = time.perf_counter()
        _native.lib._CreateRectangleBitmapDiscret(LATITUDE, LONGITUDE, WIDTH, HEIGHT, native,
                                                  Z + 1, cache.handle, None, 1, bitmap.handle,
                                                  0, 0, b"")
        return time.perf_counter() - start


def make_cache(folder):
    server = subprocess.Popen([QUILT, "serve", "--synthetic", "--listen", "127.0.0.1:0"],
                              stdout=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline()  # "listening on http://127.0.0.1:PORT..."
        port = str(int(line.rsplit(":", 1)[1].split("/")[0].split()[0]))
        subprocess.run([QUILT, "fetch", "--store", folder + "/store", "--bbox", "50,0,20,40",
                        "--zoom", str(Z), "--proxy", "127.0.0.1:" + port],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    finally:
        server.terminate()
        server.wait()
    subprocess.run([QUILT, "pack", folder + "/store", folder + "/tiles.qcf"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return folder + "/tiles.qcf"


def main():
    folder = tempfile.mkdtemp(prefix="quilt-start-bench-")
    try:
        cache_path = make_cache(folder)
        picture = folder + "/window.png"
        window = [QUILT, "window", "--cache", cache_path, "--lat", str(LATITUDE), "--lon",
                  str(LONGITUDE), "-W", str(WIDTH), "-H", str(HEIGHT), "-z", str(Z), "-o",
                  picture]
        commands = {
            "/bin/true": ["/bin/true"],
            "quilt geo tile": [QUILT, "geo", "tile", "9", "4", "-z", "4"],
            "quilt info": [QUILT, "info"],
            "quilt window": window,
            "quilt window --png-level 0": window + ["--png-level", "0"],
            "quilt window --png-level 6": window + ["--png-level", "6"],
        }
        native = resolution(LATITUDE, Z + 1)
        rounds = {name: [] for name in list(commands) + ["composition"]}
        sizes = {}
        with _native.Bitmap() as bitmap:
            bitmap.resize(WIDTH, HEIGHT)
            for _ in range(ROUNDS):
                times = {name: [] for name in rounds}
                for _ in range(RUNS):
                    for name, args in commands.items():
                        times[name].append(wall(args))
                        if name.startswith("quilt window"):
                            sizes[name] = os.path.getsize(picture)
                    times["composition"].append(compose(cache_path, bitmap, native))
                for name, values in times.items():
                    rounds[name].append(statistics.median(values) * 1000)
    finally:
        shutil.rmtree(folder)

    def cell(values, unit=" ms"):
        return "%.2f%s [%.2f, %.2f]" % (statistics.median(values), unit, min(values), max(values))

    true, composition = rounds["/bin/true"], rounds["composition"]
    print("%d rounds of %d runs each; medians of the rounds' medians [lowest, highest round]"
          % (ROUNDS, RUNS))
    print()
    print("| run | wall time | / `/bin/true` | / composition | PNG |")
    print("|---|---|---|---|---|")
    for name in list(commands) + ["composition"]:
        values = rounds[name]
        to_true = cell([v / t for v, t in zip(values, true)], "x")
        to_composition = "-"
        if name.startswith("quilt window") or name == "composition":
            to_composition = cell([v / c for v, c in zip(values, composition)], "x")
        size = "%d KiB" % (sizes[name] // 1024) if name in sizes else "-"
        label = "composition (the export in-process)" if name == "composition" else "`%s`" % name
        print("| %s | %s | %s | %s | %s |" % (label, cell(values), to_true, to_composition, size))


if __name__ == "__main__":
    main()
