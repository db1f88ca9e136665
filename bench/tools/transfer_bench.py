#!/usr/bin/python3
"""Pack and import beside their floors, and cache info and verify of a large cache.

    /usr/bin/python3 bench/tools/transfer_bench.py build/release/tools/quilt [ROUNDS]

1. For tiles of 8 KiB and of 1 KiB (incompressible bytes behind a JPEG
   signature), a tile store of 100 000 of them: `quilt pack` of it beside
   `cat` writing the same files, in the same order, into one file and
   flushing it (xargs -0 cat, then fsync: the floor of reading every file
   and writing it once), with pack's peak resident memory (GNU time), and
   that over a pack of an empty store per tile; then,
   at 8 KiB, `quilt export --store` of it to MBTiles and `quilt import` of
   that file into a new store beside a naive Python script writing the same
   rows as z/x/y.jpg files (sqlite3, os.makedirs, open and write). Each
   round runs the pair in turns of order, after a sync. Printed: medians and
   spreads (lowest-highest) of the times and of the same-round ratios.
2. A compact cache of 1 000 000 entries (zoom 11 names, each its own copy of
   one 8x8 JPEG): `quilt cache info` and `quilt cache verify` of it, time and
   peak resident memory of the process (GNU time), medians and spreads.
Everything lives in a temporary directory that is removed at the end.
"""
import io
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from tile_names import names  # noqa: E402

QUILT = os.path.abspath(sys.argv[1])
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
TILES = 100_000
ENTRIES = 1_000_000


def key_of(name):
    key = 0
    for i, letter in enumerate(reversed(name)):
        key |= ((ord(letter) - 0x71) & 3) << (38 - 2 * i)
    return key


def timed(*args):
    start = time.perf_counter()
    subprocess.run([QUILT, *map(str, args)], check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def measured(*args):
    """Seconds and peak resident kB of one run, by GNU time."""
    run = subprocess.run(["/usr/bin/time", "-f", "%e %M", QUILT, *map(str, args)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seconds, kb = run.stderr.strip().splitlines()[-1].split()
    return float(seconds), int(kb), run.returncode


def spread(values, unit="", digits=2):
    f = f"{{:.{digits}f}}"
    return (f"{f.format(statistics.median(values))}{unit} "
            f"({f.format(min(values))}-{f.format(max(values))})")


NAIVE_IMPORT = """
import os, sqlite3, sys
out = sys.argv[2]
made = set()
for z, x, y, data in sqlite3.connect(sys.argv[1]).execute(
        "SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles"):
    folder = os.path.join(out, str(z), str(x))
    if folder not in made:
        os.makedirs(folder, exist_ok=True)
        made.add(folder)
    with open(os.path.join(folder, "%d.jpg" % ((1 << z) - 1 - y)), "wb") as f:
        f.write(data)
"""


def run_timed(args, stdout=subprocess.DEVNULL):
    start = time.perf_counter()
    subprocess.run(args, check=True, stdout=stdout)
    return time.perf_counter() - start


def cat_flushed(listing, out):
    """Seconds for cat to write the listed files into `out`, flushed."""
    start = time.perf_counter()
    with open(out, "wb") as f:
        subprocess.run(["xargs", "-0", "-a", listing, "cat", "--"], stdout=f, check=True)
        os.fsync(f.fileno())
    return time.perf_counter() - start


def make_store(store, size, rng):
    """The store's files in the order pack takes them: zoom folders in turn,
    each in its listing order."""
    for zoom, name in names(TILES):
        folder = os.path.join(store, str(zoom))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name + ".jpg"), "wb") as f:
            f.write(b"\xff\xd8\xff\xe0" + rng.randbytes(size - 4))
    paths = []
    for zoom in sorted(int(z) for z in os.listdir(store)):
        folder = os.path.join(store, str(zoom))
        paths += [os.path.join(folder, n) for n in os.listdir(folder)]
    return paths


def main():
    work = tempfile.mkdtemp(prefix="quilt-transfer-bench-")
    try:
        rng = random.Random(1)
        # What every pack's process takes before its first tile.
        empty = os.path.join(work, "empty")
        os.makedirs(empty)
        _, empty_kb, code = measured("pack", "-q", empty, os.path.join(work, "empty.qcf"))
        assert code == 0
        empty_peak = empty_kb / 1024
        os.remove(os.path.join(work, "empty.qcf"))
        for size in (8 * 1024, 1024):
            store = os.path.join(work, "store")
            listing = os.path.join(work, "files.txt")
            with open(listing, "wb") as f:
                f.write(b"\0".join(p.encode() for p in make_store(store, size, rng)))
            cache = os.path.join(work, "tiles.qcf")
            joined = os.path.join(work, "joined")
            packs, cats, peaks = [], [], []
            for round_number in range(ROUNDS):
                for path in (cache, joined):
                    if os.path.exists(path):
                        os.remove(path)
                os.sync()
                for turn in ((0, 1) if round_number % 2 == 0 else (1, 0)):
                    if turn == 0:
                        seconds, kb, code = measured("pack", "-q", store, cache)
                        assert code == 0
                        packs.append(seconds)
                        peaks.append(kb / 1024)
                    else:
                        cats.append(cat_flushed(listing, joined))
                    os.sync()
            print(f"{TILES} tiles of {size // 1024} KiB, {os.path.getsize(cache) / 1e6:.0f} MB, "
                  f"{ROUNDS} rounds")
            print(f"pack          {spread(packs, ' s')}   pack/cat "
                  f"{spread([p / c for p, c in zip(packs, cats)], 'x')}")
            print(f"cat, flushed  {spread(cats, ' s')}")
            print(f"pack memory   peak {spread(peaks, ' MB', 1)}, "
                  f"{(statistics.median(peaks) - empty_peak) * 1024 / TILES:.3f} KB per tile "
                  f"over the {empty_peak:.1f} MB of packing an empty store")
            os.remove(joined)
            if size == 8 * 1024:
                mbtiles = os.path.join(work, "tiles.mbtiles")
                back = os.path.join(work, "back")
                script = os.path.join(work, "naive_import.py")
                with open(script, "w") as f:
                    f.write(NAIVE_IMPORT)
                exports, imports, naives = [], [], []
                for round_number in range(ROUNDS):
                    if os.path.exists(mbtiles):
                        os.remove(mbtiles)
                    exports.append(timed("export", "--store", store, mbtiles))
                    for turn in ((0, 1) if round_number % 2 == 0 else (1, 0)):
                        shutil.rmtree(back, ignore_errors=True)
                        os.sync()
                        if turn == 0:
                            imports.append(timed("import", mbtiles, back))
                        else:
                            naives.append(run_timed([sys.executable, script, mbtiles, back]))
                print(f"export        {spread(exports, ' s')}")
                print(f"import        {spread(imports, ' s')}   import/naive "
                      f"{spread([i / n for i, n in zip(imports, naives)], 'x')}")
                print(f"naive script  {spread(naives, ' s')}")
                shutil.rmtree(back)
                os.remove(mbtiles)
            shutil.rmtree(store)
            os.remove(cache)

        out = io.BytesIO()
        Image.new("RGB", (8, 8), (90, 120, 150)).save(out, "JPEG")
        tile = out.getvalue()
        big = os.path.join(work, "big.qcf")
        entries = [key_of(name) for _, name in names(sum(4 ** k for k in range(10)) + ENTRIES)][-ENTRIES:]
        with open(big, "wb") as f:
            index_offset = 16 + len(tile) * ENTRIES
            f.write(b" qcf\0\0\0\0" + struct.pack("<q", index_offset))
            f.write(tile * ENTRIES)
            f.write(struct.pack("<i", ENTRIES))
            entries.sort(reverse=True)
            f.write(b"".join(struct.pack("<qqi", key, 16 + i * len(tile), len(tile))
                             for i, key in enumerate(entries)))
        infos, verifies = [], []
        for _ in range(ROUNDS):
            seconds, kb, code = measured("cache", "info", big)
            assert code == 0
            infos.append((seconds, kb / 1024))
            seconds, kb, code = measured("cache", "verify", big)
            assert code == 0
            verifies.append((seconds, kb / 1024))
        print(f"{ENTRIES} entries, {os.path.getsize(big) / 1e6:.0f} MB, {ROUNDS} rounds")
        print(f"cache info    {spread([s for s, _ in infos], ' s')}, peak "
              f"{spread([m for _, m in infos], ' MB', 1)}")
        print(f"cache verify  {spread([s for s, _ in verifies], ' s')}, peak "
              f"{spread([m for _, m in verifies], ' MB', 1)}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
