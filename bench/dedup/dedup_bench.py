#!/usr/bin/python3
"""Identical tiles stored once: archive sizes with and without, and what it
costs pack.

    /usr/bin/python3 bench/dedup/dedup_bench.py build/release/tools/quilt [ROUNDS]

A tile store of 20 000 tiles (Quilt's zoom levels 1 to 8 in full, then
zoom 9 in part), 60 % of them, picked at random, one ocean tile (a flat sea
of 256 x 256 pixels as Pillow's JPEG at quality 90 writes it), the others
6 to 10 KiB of incompressible bytes behind a JPEG signature, each its own.
Per round, one after the other: `quilt pack` and `quilt pack --dedup` of
it into new caches, `quilt export --store` to PMTiles, `quilt export
--store` to MBTiles with and without `--dedup`. Printed: the sizes (the
same every round), and the medians and spreads (lowest-highest) of the
times and of the ratios with --dedup to without, round by round.
A PMTiles archive always stores repeats once; its size without is the
archive's plus the bytes its export says storing repeats once saved (the
directories as written). Everything lives in a temporary directory that is
removed at the end.
"""
import io
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from tile_names import names  # noqa: E402

QUILT = os.path.abspath(sys.argv[1])
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
TILES = 20_000
OCEAN_SHARE = 0.6


def ocean():
    out = io.BytesIO()
    Image.new("RGB", (256, 256), (28, 76, 140)).save(out, "JPEG", quality=90)
    return out.getvalue()


def quilt(*args):
    done = subprocess.run([QUILT, *map(str, args)], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit("quilt %s failed (%d):\n%s%s" % (args, done.returncode, done.stdout, done.stderr))
    return done.stdout


def timed(*args):
    start = time.monotonic()
    out = quilt(*args)
    return time.monotonic() - start, out


def spread(values, fmt):
    return (fmt + " [" + fmt + "-" + fmt + "]") % (statistics.median(values), min(values),
                                                    max(values))


def main():
    work = tempfile.mkdtemp(prefix="quilt-dedup-bench-")
    try:
        rng = random.Random(60)
        store = os.path.join(work, "store")
        sea = ocean()
        ocean_tiles = 0
        for zoom, name in names(TILES):
            folder = os.path.join(store, str(zoom))
            os.makedirs(folder, exist_ok=True)
            if rng.random() < OCEAN_SHARE:
                data = sea
                ocean_tiles += 1
            else:
                data = b"\xff\xd8\xff\xe0" + rng.randbytes(rng.randint(6 * 1024, 10 * 1024))
            with open(os.path.join(folder, name + ".jpg"), "wb") as f:
                f.write(data)
        print("%d tiles, %d of them (%.1f %%) the ocean tile of %d bytes" % (
            TILES, ocean_tiles, 100.0 * ocean_tiles / TILES, len(sea)))

        times = {k: [] for k in ("pack", "pack --dedup", "mbtiles", "mbtiles --dedup")}
        sizes = {}
        for _ in range(ROUNDS):
            for label, extra, out in (("pack", [], "plain.qcf"),
                                      ("pack --dedup", ["--dedup"], "dedup.qcf")):
                path = os.path.join(work, out)
                if os.path.exists(path):
                    os.remove(path)
                seconds, _ = timed("pack", "-q", *extra, store, path)
                times[label].append(seconds)
                sizes[label] = os.path.getsize(path)
            for label, extra, out in (("mbtiles", [], "plain.mbtiles"),
                                      ("mbtiles --dedup", ["--dedup"], "dedup.mbtiles")):
                path = os.path.join(work, out)
                seconds, _ = timed("export", "--force", *extra, "--store", store, path)
                times[label].append(seconds)
                sizes[label] = os.path.getsize(path)
            path = os.path.join(work, "world.pmtiles")
            _, out = timed("export", "--force", "--store", store, path)
            saved = int(re.search(r"(\d+) bytes saved", out).group(1))
            sizes["pmtiles"] = os.path.getsize(path)
            sizes["pmtiles without"] = sizes["pmtiles"] + saved

        print()
        print("| archive | without dedup, bytes | with dedup, bytes | with / without |")
        print("|---|---|---|---|")
        for name, without, with_ in (("PMTiles", "pmtiles without", "pmtiles"),
                                     ("compact cache", "pack", "pack --dedup"),
                                     ("MBTiles", "mbtiles", "mbtiles --dedup")):
            print("| %s | %d | %d | %.3f |" % (name, sizes[without], sizes[with_],
                                              sizes[with_] / sizes[without]))
        print()
        print("| command | without dedup, s | with dedup, s | with / without |")
        print("|---|---|---|---|")
        for name, without, with_ in (("`quilt pack`", "pack", "pack --dedup"),
                                     ("`quilt export` to MBTiles", "mbtiles", "mbtiles --dedup")):
            ratios = [w / o for w, o in zip(times[with_], times[without])]
            print("| %s | %s | %s | %s |" % (name, spread(times[without], "%.2f"),
                                             spread(times[with_], "%.2f"),
                                             spread(ratios, "%.2fx")))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
