#!/usr/bin/python3
"""Export and import beside packing, and cache info and verify of a large cache.

    /usr/bin/python3 bench/tools/transfer_bench.py build/release/tools/quilt [ROUNDS]

1. A tile store of 100 000 tiles of 6 to 10 KiB (incompressible bytes behind
   a JPEG signature, about 820 MB): `quilt pack` of it, `quilt export --store`
   of it to MBTiles, and `quilt import` of that MBTiles file into a new store,
   one after the other in each round. Printed: the medians and spreads
   (lowest-highest) of the times and of export/pack and import/pack.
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

QUILT = os.path.abspath(sys.argv[1])
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
TILES = 100_000
ENTRIES = 1_000_000


def name_of(column, row, zoom):
    letters = "t"
    for level in range(zoom - 2, -1, -1):
        letters += "qrts"[((row >> level) & 1) * 2 + ((column >> level) & 1)]
    return letters


def names(count):
    """Tile names of zoom levels 1, 2, ... in full until there are count."""
    zoom = 1
    while count > 0:
        side = 1 << (zoom - 1)
        for row in range(side):
            for column in range(side):
                if count == 0:
                    return
                count -= 1
                yield zoom, name_of(column, row, zoom)
        zoom += 1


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


def main():
    work = tempfile.mkdtemp(prefix="quilt-transfer-bench-")
    try:
        rng = random.Random(1)
        store = os.path.join(work, "store")
        for zoom, name in names(TILES):
            folder = os.path.join(store, str(zoom))
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, name + ".jpg"), "wb") as f:
                f.write(b"\xff\xd8\xff\xe0" + rng.randbytes(rng.randint(6 * 1024, 10 * 1024) - 4))
        cache = os.path.join(work, "tiles.qcf")
        mbtiles = os.path.join(work, "tiles.mbtiles")
        back = os.path.join(work, "back")
        packs, exports, imports = [], [], []
        for _ in range(ROUNDS):
            for path in (cache, mbtiles):
                if os.path.exists(path):
                    os.remove(path)
            shutil.rmtree(back, ignore_errors=True)
            packs.append(timed("pack", "-q", store, cache))
            exports.append(timed("export", "--store", store, mbtiles))
            imports.append(timed("import", mbtiles, back))
        print(f"{TILES} tiles, {os.path.getsize(cache) / 1e6:.0f} MB, {ROUNDS} rounds")
        print(f"pack          {spread(packs, ' s')}")
        print(f"export        {spread(exports, ' s')}   export/pack "
              f"{spread([e / p for e, p in zip(exports, packs)], 'x')}")
        print(f"import        {spread(imports, ' s')}   import/pack "
              f"{spread([i / p for i, p in zip(imports, packs)], 'x')}")
        shutil.rmtree(store)
        shutil.rmtree(back)
        os.remove(mbtiles)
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
