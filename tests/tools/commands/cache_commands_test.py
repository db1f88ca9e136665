"""The cache commands, export and import end to end, read back by GDAL.

Run by CTest with Debian's /usr/bin/python3 (numpy, Pillow, pytest) and the
gdal-bin tools; QUILT names the tool under test.
"""
import fcntl
import io
import json
import math
import os
import resource
import signal
import sqlite3
import struct
import subprocess

import numpy as np
import pytest
from PIL import Image

QUILT = os.environ["QUILT"]
EARTH = 6378137.0  # metres, the sphere of the web's Mercator
TIMEOUT = 120


def quilt(*args, check=True):
    run = subprocess.run([QUILT, *map(str, args)], capture_output=True, text=True, timeout=TIMEOUT)
    if check and run.returncode != 0:
        raise AssertionError(f"quilt {args}: {run.returncode}\n{run.stdout}\n{run.stderr}")
    return run


def tool(*args):
    return subprocess.run(list(map(str, args)), capture_output=True, text=True, timeout=TIMEOUT,
                          check=True)


def name_of(column, row, zoom):
    """The quadtree name: q upper left, r upper right, t lower left, s lower right."""
    letters = "t"
    for level in range(zoom - 2, -1, -1):
        letters += "qrts"[((row >> level) & 1) * 2 + ((column >> level) & 1)]
    return letters


def jpeg(colour, size=256):
    # A smooth picture with some structure, so JPEG keeps it close.
    y, x = np.mgrid[0:size, 0:size]
    pixels = np.stack([(colour[0] + x // 4) % 256, (colour[1] + y // 4) % 256,
                       np.full_like(x, colour[2])], axis=-1).astype(np.uint8)
    out = io.BytesIO()
    Image.fromarray(pixels).save(out, "JPEG", quality=95)
    return out.getvalue()


# Quilt zoom 3 columns and rows 1..2 and zoom 4 columns and rows 2..5: one
# area of the map, (-90, 66.51) to (90, -66.51) degrees, at two levels.
AREA = {3: range(1, 3), 4: range(2, 6)}
NORTH = math.degrees(math.atan(math.sinh(math.pi / 2)))  # the top of row 1 of 4


@pytest.fixture
def store(tmp_path):
    root = tmp_path / "store"
    tiles = {}
    for zoom, span in AREA.items():
        (root / str(zoom)).mkdir(parents=True)
        for column in span:
            for row in span:
                name = name_of(column, row, zoom)
                data = jpeg((37 * column, 53 * row, 20 * zoom))
                (root / str(zoom) / f"{name}.jpg").write_bytes(data)
                tiles[(zoom, name)] = data
    return root, tiles


@pytest.fixture
def cache(tmp_path, store):
    path = tmp_path / "tiles.qcf"
    quilt("pack", "-q", store[0], path)
    return path


def hand_made_cache(path, tiles, entries):
    """A cache of the given tile bytes and (key, offset, size) entries, offsets
    given relative to the first tile byte."""
    body = b"".join(tiles)
    index_offset = 16 + len(body)
    index = struct.pack("<i", len(entries)) + b"".join(
        struct.pack("<qqi", key, 16 + offset, size) for key, offset, size in entries)
    path.write_bytes(b" qcf\0\0\0\0" + struct.pack("<q", index_offset) + body + index)


def key_of(name):
    key = 0
    for i, letter in enumerate(reversed(name)):
        key |= ((ord(letter) - 0x71) & 3) << (38 - 2 * i)
    return key


@pytest.mark.parametrize("args", [
    ["cache"],                                   # no subcommand
    ["export"],                                  # no source
    ["export", "a.qcf"],                         # no output
    ["export", "a.qcf", "b.mbtiles", "--xyz", "d"],  # two outputs
    ["export", "--store", "s", "a.qcf", "b.mbtiles"],
    ["export", "a.qcf", "b.mbtiles", "--kind", "terrain"],
    ["pack", "s", "c.qcf", "--kind", "terrain"],
    ["cache", "merge", "out.qcf"],               # no input
])
def test_usage_errors_exit_with_two(tmp_path, args):
    run = quilt(*args, check=False)
    assert run.returncode == 2 and run.stderr.count("\n") == 1, run.stderr


def test_info_reports_levels_kinds_and_bounds(cache):
    info = json.loads(quilt("cache", "info", "--json", cache).stdout)
    assert (info["entries"], info["tiles"], info["shadowed"], info["past_end"]) == (20, 20, 0, 0)
    assert info["kinds"] == {"jpeg": 20, "png": 0, "webp": 0, "other": 0}
    # Levels by the web's z: Quilt zoom 3 and 4 are z 2 and 3.
    zooms = {z["z"]: z for z in info["zooms"]}
    assert sorted(zooms) == [2, 3]
    assert (zooms[2]["tiles"], zooms[2]["x"], zooms[2]["y"]) == (4, [1, 2], [1, 2])
    assert (zooms[3]["tiles"], zooms[3]["x"], zooms[3]["y"]) == (16, [2, 5], [2, 5])
    for z in zooms.values():
        b = z["bounds"]
        # Double-precision degrees, printed to the last digit: -90 and 90
        # exactly (1/4 and 3/4 of 360 - 180), the latitudes to rounding.
        assert b["north"] == pytest.approx(NORTH, abs=1e-12)
        assert b["south"] == pytest.approx(-NORTH, abs=1e-12)
        assert (b["west"], b["east"]) == (-90, 90)
    assert zooms[2]["bytes"] + zooms[3]["bytes"] + 16 + 4 + 20 * 20 == info["file_size"]
    text = quilt("cache", "info", cache).stdout
    assert "20 JPEG, 0 PNG, 0 WebP, 0 other" in text


def test_info_counts_shadowed_and_past_the_end(tmp_path):
    a, b = jpeg((1, 2, 3), 16), jpeg((4, 5, 6), 16)
    path = tmp_path / "odd.qcf"
    hand_made_cache(path, [a, b, b"GIF89a"], [
        (key_of("tq"), 0, len(a)),
        (key_of("tq"), len(a), len(b)),           # the same key: this one is found
        (key_of("tr"), len(a) + len(b), 6),       # other kind
        (key_of("ts"), 10**6, 10),                # past the end
        (0, 0, len(a)),                           # the key of no tile name
    ])
    info = json.loads(quilt("cache", "info", "--json", path).stdout)
    assert (info["entries"], info["tiles"], info["shadowed"]) == (5, 4, 1)
    assert (info["past_end"], info["no_tile_name"]) == (1, 1)
    assert info["kinds"] == {"jpeg": 2, "png": 0, "webp": 0, "other": 1}
    # The visible tq is the later entry: extract writes b.
    out = tmp_path / "out"
    assert quilt("cache", "extract", path, out, check=False).returncode == 1  # some left out
    assert (out / "2" / "tq.jpg").read_bytes() == b
    # Export fails alike, naming each entry it could not take, once it has
    # written the one it could (tq, the JPEG of the two kinds left).
    for target in (["--xyz", tmp_path / "xyz"], [tmp_path / "odd.mbtiles"]):
        run = quilt("export", path, *target, check=False)
        assert run.returncode == 1, run.stdout + run.stderr
        notes = [line for line in run.stdout.splitlines() if line.startswith("left out:")]
        assert any("ts" in n and "past the end" in n for n in notes), notes
        assert any("no tile name" in n for n in notes), notes
        assert any("tr" in n and "neither JPEG, PNG nor WebP" in n for n in notes), notes
        assert "1 tiles written" in run.stdout and "3 entries left out" in run.stdout
    assert (tmp_path / "xyz" / "1" / "0" / "0.jpg").read_bytes() == b
    db = sqlite3.connect(tmp_path / "odd.mbtiles")
    assert db.execute("SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles").fetchall() \
        == [(1, 0, 1, b)]
    db.close()


@pytest.mark.parametrize("content, why", [
    (b"", "shorter than the 16-byte header"),
    (b"PK\3\4" + b"\0" * 20, "no magic"),
    (b" qcf\0\0\0\0" + b"\0" * 8, "stopped part-way"),
    (b" qcf\0\0\0\0" + struct.pack("<q", 16) + struct.pack("<i", 1000), "room for at most 0"),
    (b" qcf\0\0\0\0" + struct.pack("<q", 4096), "past the end"),
])
def test_info_says_why_a_file_does_not_open(tmp_path, content, why):
    path = tmp_path / "bad.qcf"
    path.write_bytes(content)
    run = quilt("cache", "info", path, check=False)
    assert run.returncode == 1 and why in run.stderr and str(path) in run.stderr
    run = quilt("cache", "info", "--json", path, check=False)
    assert run.returncode == 1 and why in json.loads(run.stdout)["error"]


def test_info_names_a_file_held_by_another_opener(cache):
    with open(cache, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        run = quilt("cache", "info", cache, check=False)
    assert run.returncode == 1 and "held by another opener" in run.stderr


def test_verify_lists_bad_tiles(cache, tmp_path):
    assert quilt("cache", "verify", cache).returncode == 0
    good = jpeg((9, 9, 9), 16)
    broken = b"\xff\xd8\xff\xe0" + b"\0" * 40
    path = tmp_path / "bad.qcf"
    hand_made_cache(path, [good, broken, b"text"], [
        (key_of("tq"), 0, len(good)),
        (key_of("tr"), len(good), len(broken)),
        (key_of("ts"), len(good) + len(broken), 4),
        (key_of("tt"), 10**6, 10),
    ])
    run = quilt("cache", "verify", path, check=False)
    assert run.returncode == 1
    bad = [line for line in run.stdout.splitlines() if line.startswith("bad:")]
    assert len(bad) == 3
    assert "tr" in bad[0] and "does not decode" in bad[0]
    assert "ts" in bad[1] and "signature" in bad[1]
    assert "tt" in bad[2] and "past the end" in bad[2]


def test_extract_gives_back_the_store_and_keeps_tiles(cache, store, tmp_path):
    out = tmp_path / "out"
    quilt("cache", "extract", cache, out)
    for (zoom, name), data in store[1].items():
        assert (out / str(zoom) / f"{name}.jpg").read_bytes() == data
    assert sum(len(files) for _, _, files in os.walk(out)) == len(store[1])
    mine = out / "3" / f"{name_of(1, 1, 3)}.jpg"
    mine.write_bytes(b"mine")
    quilt("cache", "extract", cache, out)
    assert mine.read_bytes() == b"mine"
    quilt("cache", "extract", "--force", cache, out)
    assert mine.read_bytes() == store[1][(3, name_of(1, 1, 3))]


def test_merge_later_inputs_win(tmp_path):
    def cache_of(tiles):
        root = tmp_path / f"s{len(list(tmp_path.iterdir()))}"
        for name, data in tiles.items():
            (root / str(len(name))).mkdir(parents=True, exist_ok=True)
            (root / str(len(name)) / f"{name}.jpg").write_bytes(data)
        path = root.with_suffix(".qcf")
        quilt("pack", "-q", root, path)
        return path
    first = cache_of({"t": jpeg((1, 1, 1), 8), "tq": jpeg((2, 2, 2), 8)})
    second = cache_of({"tq": jpeg((3, 3, 3), 8), "tr": jpeg((4, 4, 4), 8)})
    merged = tmp_path / "merged.qcf"
    quilt("cache", "merge", merged, first, second)
    assert quilt("cache", "merge", merged, first, check=False).returncode == 1  # exists
    out = tmp_path / "out"
    quilt("cache", "extract", merged, out)
    assert (out / "1" / "t.jpg").read_bytes() == jpeg((1, 1, 1), 8)
    assert (out / "2" / "tq.jpg").read_bytes() == jpeg((3, 3, 3), 8)
    assert (out / "2" / "tr.jpg").read_bytes() == jpeg((4, 4, 4), 8)
    assert json.loads(quilt("cache", "info", "--json", merged).stdout)["entries"] == 3


def test_merge_that_cannot_write_blames_its_output(tmp_path):
    # A file size limit stands in for a full disk: the output can't grow past
    # 4 KiB, so the merge fails writing it, and says so, not that the input
    # could not be copied.
    root = tmp_path / "s"
    (root / "2").mkdir(parents=True)
    for name in ("tq", "tr", "ts", "tt"):
        noise = Image.frombytes("RGB", (64, 64), os.urandom(64 * 64 * 3))
        out = io.BytesIO()
        noise.save(out, "JPEG", quality=95)
        (root / "2" / f"{name}.jpg").write_bytes(out.getvalue())
    source = tmp_path / "s.qcf"
    quilt("pack", "-q", root, source)
    assert source.stat().st_size > 8192

    def small_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # EFBIG instead of a kill
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

    merged = tmp_path / "merged.qcf"
    run = subprocess.run([QUILT, "cache", "merge", merged, source], capture_output=True,
                         text=True, preexec_fn=small_files, timeout=TIMEOUT)
    assert run.returncode == 1, run.stderr
    assert "cannot write" in run.stderr and "s.qcf" not in run.stderr, run.stderr
    assert not merged.exists()


def test_pack_leaves_out_junk_and_reports_it(tmp_path):
    root = tmp_path / "store"
    (root / "4").mkdir(parents=True)
    real = jpeg((5, 6, 7), 8)
    # "x" gives the quarter of "t" (0x78 - 0x71 = 7, and 7 mod 4 = 3): this
    # junk file would take the key of tqrs.
    (root / "4" / "xqrs.ini").write_bytes(b"[junk]")
    (root / "4" / "tqrs.jpg").write_bytes(real)
    (root / "4" / "tqrt.jpg").write_bytes(real)
    (root / "4" / "tqrt.png").write_bytes(b"\x89PNG map tile")
    (root / "4" / ("t" + "q" * 20 + ".jpg")).write_bytes(real)
    run = quilt("pack", "-q", root, tmp_path / "all.qcf")
    notes = [line for line in run.stdout.splitlines() if line.startswith("left out:")]
    assert len(notes) == 3
    assert any("xqrs.ini" in n and "not a tile name" in n for n in notes)
    assert any("longer than the key holds" in n for n in notes)
    assert any("tqrt" in n and "both kinds" in n for n in notes)
    out = tmp_path / "out"
    quilt("cache", "extract", tmp_path / "all.qcf", out)
    assert (out / "4" / "tqrs.jpg").read_bytes() == real
    quilt("pack", "-q", "--kind", "map", root, tmp_path / "map.qcf")
    info = json.loads(quilt("cache", "info", "--json", tmp_path / "map.qcf").stdout)
    assert (info["entries"], info["kinds"]["png"]) == (1, 1)
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(".quilt-pack")]


def test_pack_reports_a_tile_too_large_for_an_entry(tmp_path):
    # An entry's size is signed 32-bit: a file of 2 GiB (sparse here) has
    # none. The builder passes over it and the plan names why, from the same
    # walk.
    root = tmp_path / "store"
    (root / "2").mkdir(parents=True)
    small = jpeg((1, 2, 3), 8)
    (root / "2" / "tq.jpg").write_bytes(small)
    with open(root / "2" / "tr.jpg", "wb") as large:
        large.truncate(2**31)
    run = quilt("pack", "-q", root, tmp_path / "c.qcf")
    notes = [line for line in run.stdout.splitlines() if line.startswith("left out:")]
    assert len(notes) == 1
    assert "tr.jpg" in notes[0]
    assert "too large for a cache entry (2147483648 bytes, at most 2147483647)" in notes[0]
    assert "unreadable" not in run.stdout
    assert json.loads(quilt("cache", "info", "--json", tmp_path / "c.qcf").stdout)["entries"] == 1


def dead_pid():
    """The id of a process that has ended (and was waited for)."""
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def test_commands_remove_what_killed_runs_left(cache, store, tmp_path):
    # A run killed while it replaced a tile leaves ".quilt-PID-N" beside it,
    # one killed in pack --kind its ".quilt-pack-PID-XXXXXX" folder. The next
    # run into the same place removes those of processes that no longer run,
    # and leaves a running one's (this test's) alone.
    dead, alive = dead_pid(), os.getpid()

    def plant(folder):
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f".quilt-{dead}-3").write_bytes(b"half a tile")
        (folder / f".quilt-{alive}-3").write_bytes(b"a running replacement")

    def hidden(folder):
        return sorted(p.name for p in folder.iterdir() if p.name.startswith("."))

    out, back, xyz = tmp_path / "out", tmp_path / "back", tmp_path / "xyz"
    mbtiles = tmp_path / "t.mbtiles"
    quilt("export", cache, mbtiles)
    runs = [
        (["cache", "extract", cache, out], out / "3"),
        (["import", mbtiles, back], back / "4"),
        (["export", cache, "--xyz", xyz], xyz / "3" / "2"),  # Quilt zoom 4, column 2
    ]
    for args, folder in runs:
        plant(folder)
        quilt(*args)
        assert hidden(folder) == [f".quilt-{alive}-3"], args
    for prefix in (dead, alive):
        (tmp_path / f".quilt-pack-{prefix}-Ab12Cd").mkdir()
        (tmp_path / f".quilt-pack-{prefix}-Ab12Cd" / "tq.jpg").write_bytes(b"link")
    quilt("pack", "-q", "--kind", "satellite", store[0], tmp_path / "kind.qcf")
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".quilt-pack")] == [
        f".quilt-pack-{alive}-Ab12Cd"]


def plant(kind, path, victim):
    """What a writer must not write through, at `path`."""
    if kind == "symlink":
        os.symlink(victim, path)
    elif kind == "dangling symlink":
        os.symlink(str(victim) + "-absent", path)
    elif kind == "hard link":
        os.link(victim, path)
    else:
        os.mkfifo(path)


PLANTED = ["symlink", "dangling symlink", "hard link", "fifo"]


@pytest.mark.parametrize("kind", PLANTED)
def test_writers_never_write_through_what_is_planted_where_they_write(tmp_path, store, kind):
    """Each file the tool creates (a journal, a .partial, a new cache, a tile)
    refuses a link or special file at its path, names it, and leaves the
    file a link names as it was."""
    victim = tmp_path / "victim"
    victim.write_bytes(b"precious")
    root, tiles = store
    first = tmp_path / "first"
    (first / "3").mkdir(parents=True)
    for (zoom, name), data in list(tiles.items())[:2]:
        (first / str(zoom)).mkdir(exist_ok=True)
        (first / str(zoom) / f"{name}.jpg").write_bytes(data)
    cache = tmp_path / "t.qcf"
    quilt("pack", "-q", first, cache)
    before = cache.read_bytes()

    def refused(run, planted):
        assert run.returncode == 1, run.stdout + run.stderr
        assert str(planted) in run.stderr, run.stderr
        assert victim.read_bytes() == b"precious"

    # The extension's journal: the pack is refused before the cache changes.
    journal = tmp_path / "t.qcf-journal"
    plant(kind, journal, victim)
    refused(quilt("pack", "-q", root, cache, check=False), journal)
    assert cache.read_bytes() == before
    journal.unlink()

    # A new cache where a link names nothing (or something else) stands.
    fresh = tmp_path / "fresh.qcf"
    if kind in ("dangling symlink", "fifo"):
        plant(kind, fresh, victim)
        refused(quilt("pack", "-q", root, fresh, check=False), fresh)
        fresh.unlink()

    # merge's OUT.partial, and OUT is left as it was (here: absent).
    out = tmp_path / "merged.qcf"
    partial = tmp_path / "merged.qcf.partial"
    plant(kind, partial, victim)
    refused(quilt("cache", "merge", out, cache, check=False), partial)
    assert not os.path.lexists(out)
    partial.unlink()

    # export's OUT.partial.
    mbtiles = tmp_path / "t.mbtiles"
    partial = tmp_path / "t.mbtiles.partial"
    plant(kind, partial, victim)
    refused(quilt("export", cache, mbtiles, check=False), partial)
    assert not os.path.lexists(mbtiles)
    partial.unlink()

    # extract (and import, through the same writer) into a store where a
    # tile's path holds a link or a special file; a hard-linked tile is an
    # ordinary tile, replaced by a rename that leaves the other name alone.
    out_store = tmp_path / "out"
    (zoom, name), data = list(tiles.items())[0]
    (out_store / str(zoom)).mkdir(parents=True)
    tile = out_store / str(zoom) / f"{name}.jpg"
    plant(kind, tile, victim)
    run = quilt("cache", "extract", "--force", cache, out_store, check=False)
    if kind == "hard link":
        assert run.returncode == 0, run.stderr
        assert tile.read_bytes() == data
        assert victim.read_bytes() == b"precious"
    else:
        refused(run, tile)


def test_mbtiles_and_xyz_export_and_import(cache, store, tmp_path):
    out = tmp_path / "tiles.mbtiles"
    quilt("export", cache, out)
    db = sqlite3.connect(out)
    meta = dict(db.execute("SELECT name, value FROM metadata"))
    assert (meta["format"], meta["minzoom"], meta["maxzoom"]) == ("jpg", "2", "3")
    west, south, east, north = map(float, meta["bounds"].split(","))
    assert (west, east) == (pytest.approx(-90, abs=1e-4), pytest.approx(90, abs=1e-4))
    assert (south, north) == (pytest.approx(-NORTH, abs=1e-4), pytest.approx(NORTH, abs=1e-4))
    # Quilt zoom 4 (web 3, 8 tiles a side), column 2, row 2 from the north:
    # TMS row 8 - 1 - 2 = 5.
    (data,) = db.execute(
        "SELECT tile_data FROM tiles WHERE zoom_level=3 AND tile_column=2 AND tile_row=5").fetchone()
    assert data == store[1][(4, name_of(2, 2, 4))]
    db.close()
    back = tmp_path / "back"
    quilt("import", out, back)
    for (zoom, name), data in store[1].items():
        assert (back / str(zoom) / f"{name}.jpg").read_bytes() == data
    xyz = tmp_path / "xyz"
    quilt("export", "--store", store[0], "--xyz", xyz)
    assert (xyz / "3" / "2" / "2.jpg").read_bytes() == store[1][(4, name_of(2, 2, 4))]
    assert sum(len(files) for _, _, files in os.walk(xyz)) == len(store[1])


def test_import_leaves_out_rows_off_the_map(tmp_path):
    # Rows of an MBTiles file are outside data: any 64-bit zoom level, column
    # and row. Only web zoom 0..26 and a place on that level's map are tiles.
    data = jpeg((7, 8, 9), 8)
    rows = [
        (1, 1, 0, data),             # the one tile: Quilt zoom 2, column 1, row 1 from the north
        (2**63 - 1, 0, 0, data),     # the largest zoom level
        (-1, 0, 0, data),
        (27, 0, 0, data),            # one deeper than a tile name holds
        (1, 2, 0, data),             # two tiles a side: column 2 is off the map
        (1, 0, -1, data),
        (1, -(2**63), 0, data),
        (1, 0, 2**63 - 1, data),
    ]
    mbtiles = tmp_path / "odd.mbtiles"
    db = sqlite3.connect(mbtiles)
    db.execute("CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, "
               "tile_data BLOB)")
    db.executemany("INSERT INTO tiles VALUES (?, ?, ?, ?)", rows)
    db.commit()
    db.close()
    store = tmp_path / "store"
    run = quilt("import", mbtiles, store, check=False)
    assert run.returncode == 1, run.stderr
    assert sum(line.startswith("left out:") for line in run.stdout.splitlines()) == 7
    assert [str(p.relative_to(store)) for p in store.rglob("*") if p.is_file()] == ["2/ts.jpg"]


def test_export_bounds_are_the_deepest_levels(tmp_path):
    # The world tile (z 0) and one tile of z 3: x 4, y 2. The bounds and the
    # view are that tile's, not the world's: longitudes 4/8 and 5/8 of the
    # way round (0 to 45 E), latitudes of y = 2/8 and 3/8 down the map, the
    # centre in the middle of it on the map, shown whole at z 3.
    root = tmp_path / "store"
    for zoom, name in ((1, "t"), (4, name_of(4, 2, 4))):
        (root / str(zoom)).mkdir(parents=True)
        (root / str(zoom) / f"{name}.jpg").write_bytes(jpeg((10 * zoom, 90, 160)))

    def lat(y):
        return math.degrees(math.atan(math.sinh(math.pi * (1 - 2 * y))))

    out = tmp_path / "tiles.mbtiles"
    quilt("export", "--store", root, out)
    meta = dict(sqlite3.connect(out).execute("SELECT name, value FROM metadata"))
    assert (meta["minzoom"], meta["maxzoom"]) == ("0", "3")
    west, south, east, north = map(float, meta["bounds"].split(","))
    assert (west, south, east, north) == (pytest.approx(0, abs=1e-6),
                                          pytest.approx(lat(3 / 8), abs=1e-6),
                                          pytest.approx(45, abs=1e-6),
                                          pytest.approx(lat(2 / 8), abs=1e-6))
    lng, centre_lat, z = meta["center"].split(",")
    assert (float(lng), float(centre_lat), z) == (pytest.approx(22.5, abs=1e-6),
                                                  pytest.approx(lat(2.5 / 8), abs=1e-6), "3")



def mbtiles_of(path, rows):
    """An MBTiles tiles table of the rows, its columns declared without a type,
    so that SQLite keeps each value's own (text, real, null) as given."""
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE tiles (zoom_level, tile_column, tile_row, tile_data)")
    db.executemany("INSERT INTO tiles VALUES (?, ?, ?, ?)", rows)
    db.commit()
    db.close()
    return path


def store_files(store):
    return sorted(str(p.relative_to(store)) for p in store.rglob("*") if p.is_file())


PNG = b"\x89PNG\r\n\x1a\n" + bytes(8)


def test_import_refuses_rows_it_would_have_to_coerce(tmp_path):
    data = jpeg((7, 8, 9), 8)
    # Exactly the most a fetch takes as a tile (core::kMaxDownloadBytes, 4 MiB):
    # a JPEG signature is all the import looks at.
    largest = b"\xff\xd8\xff" + bytes(4 * 2**20 - 3)
    rows = [
        (1, 1, 0, data),               # Quilt zoom 2, column 1, row 2 - 1 - 0 = 1: ts
        (1, 0, 1, largest),            # column 0, row 0: tq
        ("../..", 0, 0, data),         # text, which SQLite reads as 0
        (1, 0.9, 0, data),             # a real, which SQLite cuts to 0
        (1, 0, "0", data),             # text, even when it spells a number
        (1, 0, 0, None),
        (1, 0, 0, "text, not a blob"),
        (1, 0, 0, largest + b"\0"),    # one byte more than a tile may be
        (1, 1, 0, PNG),                # a second row for ts, of the other kind
        (1, 1, 0, data),               # and of the same kind
    ]
    store = tmp_path / "store"
    run = quilt("import", mbtiles_of(tmp_path / "odd.mbtiles", rows), store, check=False)
    assert run.returncode == 1, run.stderr
    notes = [line for line in run.stdout.splitlines() if line.startswith("left out:")]
    assert notes == [
        "left out: zoom_level text, tile_column 0, tile_row 0: zoom_level is text, not an integer",
        "left out: zoom_level 1, tile_column real, tile_row 0: tile_column is real, not an integer",
        "left out: zoom_level 1, tile_column 0, tile_row text: tile_row is text, not an integer",
        "left out: zoom_level 1, tile_column 0, tile_row 0: tile_data is null, not a blob",
        "left out: zoom_level 1, tile_column 0, tile_row 0: tile_data is text, not a blob",
        "left out: zoom_level 1, tile_column 0, tile_row 0: larger than a tile may be "
        "(4194304 bytes)",
        "left out: zoom_level 1, tile_column 1, tile_row 0: a second row for this tile",
        "left out: zoom_level 1, tile_column 1, tile_row 0: a second row for this tile",
    ]
    assert "2 tiles written, 0 kept as they were, 8 left out" in run.stdout
    assert store_files(store) == ["2/tq.jpg", "2/ts.jpg"]
    assert (store / "2" / "ts.jpg").read_bytes() == data


def test_import_keeps_one_kind_per_tile_in_the_store(tmp_path):
    store = tmp_path / "store"
    (store / "2").mkdir(parents=True)
    (store / "2" / "ts.png").write_bytes(PNG)
    data = jpeg((7, 8, 9), 8)
    mbtiles = mbtiles_of(tmp_path / "one.mbtiles", [(1, 1, 0, data)])
    run = quilt("import", mbtiles, store, check=False)
    assert run.returncode == 1
    assert "left out: zoom_level 1, tile_column 1, tile_row 0: the store has this tile as png" \
        in run.stdout
    assert store_files(store) == ["2/ts.png"]
    # --force replaces the tile, whichever kind the store had.
    quilt("import", "--force", mbtiles, store)
    assert store_files(store) == ["2/ts.jpg"]


def test_import_stops_a_query_without_end(tmp_path):
    # A view that computes for ever without giving a row: the import stops
    # it (after MbtilesReader::kRowSeconds, 10 s) and fails naming the file.
    path = tmp_path / "endless.mbtiles"
    db = sqlite3.connect(path)
    db.execute("CREATE VIEW tiles AS WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL "
               "SELECT x + 1 FROM c) SELECT 0 AS zoom_level, 0 AS tile_column, 0 AS tile_row, "
               "zeroblob(8) AS tile_data FROM c WHERE x < 0")
    db.commit()
    db.close()
    run = quilt("import", path, tmp_path / "store", check=False)
    assert run.returncode == 1
    assert run.stderr == f"quilt: {path}: the tiles query gave no row for 10 s (a view without " \
        "end?)\n"


def test_export_bounds_of_levels_deeper_than_pixels_fit(tmp_path):
    # Quilt zoom 24 (web 23) has 2^23 tiles a side, so its east edge lies at
    # pixel 2^31: the north-east tile of the map still has bounds.
    zoom, side = 24, 2**23
    root = tmp_path / "store"
    (root / str(zoom)).mkdir(parents=True)
    (root / str(zoom) / f"{name_of(side - 1, 0, zoom)}.jpg").write_bytes(jpeg((1, 2, 3), 8))
    out = tmp_path / "deep.mbtiles"
    quilt("export", "--store", root, out)
    db = sqlite3.connect(out)
    meta = dict(db.execute("SELECT name, value FROM metadata"))
    db.close()
    west, south, east, north = map(float, meta["bounds"].split(","))
    top = math.degrees(math.atan(math.sinh(math.pi)))
    below = math.degrees(math.atan(math.sinh(math.pi * (1 - 2 / side))))
    assert (west, east) == (pytest.approx(180 - 360 / side, abs=1e-4), pytest.approx(180, abs=1e-4))
    assert (south, north) == (pytest.approx(below, abs=1e-4), pytest.approx(top, abs=1e-4))
    assert (meta["minzoom"], meta["maxzoom"]) == ("23", "23")


def metres(lon_or_lat, is_lat):
    if is_lat:
        return EARTH * math.log(math.tan(math.pi / 4 + math.radians(lon_or_lat) / 2))
    return EARTH * math.radians(lon_or_lat)


def test_gdal_reads_the_export_and_cuts_the_same_window(cache, tmp_path):
    out = tmp_path / "tiles.mbtiles"
    quilt("export", cache, out)
    info = json.loads(tool("gdalinfo", "-json", out).stdout)
    assert info["driverShortName"] == "MBTiles"
    # The deepest level (web 3) is the raster: 4 tiles of 256 a side; web 2
    # is its one overview.
    assert info["size"] == [1024, 1024]
    assert info["metadata"][""]["ZOOM_LEVEL"] == "3"
    assert [o["size"] for o in info["bands"][0]["overviews"]] == [[512, 512]]
    x0, dx, _, y0, _, dy = info["geoTransform"]
    # The bounds metadata carries 6 decimals (about 0.1 m).
    assert x0 == pytest.approx(metres(-90, False), abs=1.0)
    assert y0 == pytest.approx(metres(NORTH, True), abs=1.0)
    assert x0 + 1024 * dx == pytest.approx(metres(90, False), abs=1.0)
    assert y0 + 1024 * dy == pytest.approx(-metres(NORTH, True), abs=1.0)

    # A window of zoom 4 (z 3) from its top-left corner; quilt says which
    # global pixel the point falls on.
    lat, lon = 40.0, -30.0
    pixel = quilt("geo", "point", lat, lon, "-z", 3).stdout.split("\n")[0].split()[1:3]
    px, py = int(pixel[0]), int(pixel[1])
    width, height = 300, 200
    mine = tmp_path / "quilt.png"
    quilt("window", "--cache", cache, "--lat", lat, "--lon", lon, "-W", width, "-H", height,
          "-z", 3, "-o", mine)
    # The raster starts at global pixel 512 (column 2) in both directions.
    theirs = tmp_path / "gdal.png"
    tool("gdal_translate", "-q", "-of", "PNG", "-b", 1, "-b", 2, "-b", 3,
         "-srcwin", px - 512, py - 512, width, height, out, theirs)
    a = np.asarray(Image.open(mine).convert("RGB"), dtype=int)
    b = np.asarray(Image.open(theirs).convert("RGB"), dtype=int)
    assert a.shape == b.shape == (height, width, 3)
    # Both decode the same JPEG bytes; decoders may differ by a rounding
    # step of the inverse DCT and upsampling: at most 2 per channel.
    assert np.abs(a - b).max() <= 2


def test_an_mbtiles_from_gdal_imports_packs_and_renders(tmp_path):
    # 512 x 512 pixels over web zoom 3 columns 3..4, rows 2..3 (Quilt zoom 4):
    # exactly that level's resolution, so GDAL writes 4 tiles of it.
    size = 2 * math.pi * EARTH
    res = size / (256 * 8)
    ulx, uly = -size / 2 + 3 * 256 * res, size / 2 - 2 * 256 * res
    y, x = np.mgrid[0:512, 0:512]
    picture = np.stack([x // 2, y // 2, (x + y) // 4], axis=-1).astype(np.uint8)
    Image.fromarray(picture).save(tmp_path / "in.png")
    mbtiles = tmp_path / "gdal.mbtiles"
    tool("gdal_translate", "-q", "-of", "MBTiles", "-a_srs", "EPSG:3857",
         "-a_ullr", ulx, uly, ulx + 512 * res, uly - 512 * res,
         "-co", "TILE_FORMAT=JPEG", "-co", "QUALITY=95", tmp_path / "in.png", mbtiles)
    store = tmp_path / "store"
    quilt("import", mbtiles, store)
    assert sorted(os.listdir(store / "4")) == sorted(
        f"{name_of(c, r, 4)}.jpg" for c in (3, 4) for r in (2, 3))
    quilt("pack", "-q", store, tmp_path / "gdal.qcf")
    out = tmp_path / "render.png"
    quilt("render", "--cache", tmp_path / "gdal.qcf", "-z", 3, "--tiles", "3,2,4,3", "-o", out)
    drawn = np.asarray(Image.open(out).convert("RGB"), dtype=int)
    assert drawn.shape == (512, 512, 3)
    # JPEG at quality 95 of a smooth picture: on average within 3 per channel.
    assert np.abs(drawn - picture.astype(int)).mean() <= 3


def png(colour, size=8):
    out = io.BytesIO()
    Image.new("RGB", (size, size), colour).save(out, "PNG")
    return out.getvalue()


def tree_of(root, tiles, tms=False):
    """Writes {(zoom, column, row): bytes} (Quilt's zoom) as an XYZ tree, or
    a TMS one: z = zoom - 1, y from the south = 2^z - 1 - row."""
    for (zoom, column, row), data in tiles.items():
        y = 2 ** (zoom - 1) - 1 - row if tms else row
        ext = ".png" if data.startswith(b"\x89PNG") else ".jpg"
        path = root / str(zoom - 1) / str(column) / f"{y}{ext}"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    return root


def files_below(root):
    return {str(p.relative_to(root)): p.read_bytes() for p in root.rglob("*") if p.is_file()}


@pytest.fixture
def area_tiles(store):
    return {(zoom, column, row): store[1][(zoom, name_of(column, row, zoom))]
            for zoom, span in AREA.items() for column in span for row in span}


@pytest.mark.parametrize("layout", ["xyz", "tms"])
def test_a_folder_tree_of_z_x_y_is_a_store(tmp_path, store, area_tiles, layout):
    # The fixture's store written as a tree by hand: every command that
    # reads a store takes it (the XYZ one found by its folders, TMS named)
    # and gives back the same tiles under Quilt's names.
    tree = tree_of(tmp_path / "tree", area_tiles, tms=layout == "tms")
    named = [] if layout == "xyz" else ["--layout", layout]
    run = quilt("pack", "-q", *named, tree, tmp_path / "c.qcf")
    assert "20 tiles (20 added)" in run.stdout, run.stdout
    out = tmp_path / "out"
    quilt("cache", "extract", tmp_path / "c.qcf", out)
    assert files_below(out) == {f"{z}/{n}.jpg": d for (z, n), d in store[1].items()}

    mbtiles = tmp_path / "t.mbtiles"
    run = quilt("export", "--store", tree, *named, mbtiles)
    assert "20 tiles written, z 2-3" in run.stdout, run.stdout
    db = sqlite3.connect(mbtiles)
    # Quilt zoom 4 column 2 row 2: z 3, TMS row 8 - 1 - 2 = 5.
    (data,) = db.execute("SELECT tile_data FROM tiles WHERE zoom_level=3 AND tile_column=2 "
                         "AND tile_row=5").fetchone()
    assert data == area_tiles[(4, 2, 2)]
    db.close()

    back = tmp_path / "back"
    quilt("import", "--xyz", tree, *named, back)
    assert files_below(back) == files_below(out)
    # And the other way, symmetric with export --xyz: the store as a tree.
    again = tmp_path / "again"
    quilt("cache", "extract", "--layout", layout, tmp_path / "c.qcf", again)
    assert files_below(again) == files_below(tree)


def test_a_store_of_files_but_no_tiles_fails_and_an_empty_one_does_not(tmp_path):
    junk = tmp_path / "junk"
    (junk / "4").mkdir(parents=True)
    (junk / "4" / "tqqr.tmp").write_bytes(b"junk")
    (junk / "notes.txt").write_text("notes")
    for args in (["pack", "-q", junk, tmp_path / "j.qcf"],
                 ["export", "--store", junk, tmp_path / "j.mbtiles"],
                 ["import", "--xyz", junk, tmp_path / "j"]):
        run = quilt(*args, check=False)
        assert run.returncode == 1, (args, run.stdout, run.stderr)
        assert f"{junk}: 2 files, none a tile of a known layout" in run.stderr, run.stderr
        assert "tqqr.tmp (not a tile extension (.jpg or .png))" in run.stderr, run.stderr
    assert not (tmp_path / "j.qcf").exists()
    # Named, the layout's own reasons are given.
    run = quilt("pack", "-q", "--layout", "quilt", junk, tmp_path / "j.qcf", check=False)
    assert run.returncode == 1 and "none a tile of the quilt layout" in run.stderr, run.stderr
    # Numbered folders without a file tell no layout; tiles of both are ambiguous.
    hollow = tmp_path / "hollow"
    (hollow / "3").mkdir(parents=True)
    run = quilt("pack", "-q", hollow, tmp_path / "h.qcf", check=False)
    assert run.returncode == 1 and "numbered folders hold no file" in run.stderr, run.stderr
    both = tmp_path / "both"
    (both / "2").mkdir(parents=True)
    (both / "2" / "tq.jpg").write_bytes(jpeg((1, 1, 1), 8))
    tree_of(both, {(2, 0, 0): jpeg((1, 1, 1), 8)})
    run = quilt("export", "--store", both, tmp_path / "b.mbtiles", check=False)
    assert run.returncode == 1 and "holds tiles of both" in run.stderr, run.stderr
    # A truly empty store has no tiles, and that is no failure.
    empty = tmp_path / "empty"
    empty.mkdir()
    assert "0 tiles (0 added)" in quilt("pack", "-q", empty, tmp_path / "e.qcf").stdout
    assert "0 tiles written" in quilt("export", "--store", empty, tmp_path / "e.mbtiles").stdout


def test_junk_never_takes_a_tiles_place(tmp_path):
    # Each junk file here took the key of a real tile before, whichever the
    # folder listed first: a .tmp of a tile's name, an upper-case twin, a
    # name of level 5 in folder 4, and t.jpg in folder 4 (the world tile).
    root = tmp_path / "store"
    real = {(4, "tqqr"): jpeg((10, 20, 30), 8), (5, "tqqrs"): jpeg((40, 50, 60), 8),
            (4, "tqqs"): png((1, 2, 3))}
    for (zoom, name), data in real.items():
        (root / str(zoom)).mkdir(parents=True, exist_ok=True)
        ext = ".png" if data.startswith(b"\x89PNG") else ".jpg"
        (root / str(zoom) / f"{name}{ext}").write_bytes(data)
    junk = {"4/tqqr.tmp": "not a tile extension", "4/TQQR.jpg": "upper case",
            "4/tqqrs.jpg": "5 letters in the folder of zoom level 4",
            "4/t.jpg": "1 letters in the folder of zoom level 4",
            "4/tqqs.PNG": "not a tile extension"}
    for path in junk:
        (root / path).write_bytes(b"junk")
    run = quilt("pack", "-q", root, tmp_path / "c.qcf")
    notes = [line for line in run.stdout.splitlines() if line.startswith("left out:")]
    assert len(notes) == len(junk), run.stdout
    for path, why in junk.items():
        assert any(path in n and why in n for n in notes), (path, notes)
    out = tmp_path / "out"
    quilt("cache", "extract", tmp_path / "c.qcf", out)
    assert files_below(out) == {
        "4/tqqr.jpg": real[(4, "tqqr")], "5/tqqrs.jpg": real[(5, "tqqrs")],
        "4/tqqs.png": real[(4, "tqqs")]}
    # The export's walk is the same one.
    run = quilt("export", "--store", root, "--xyz", tmp_path / "xyz")
    assert "3 tiles written" in run.stdout, run.stdout


def test_formats_come_from_the_bytes(tmp_path):
    # PNG bytes under .jpg names (as a fetch of map tiles wrote them before):
    # the export says png and writes .png files.
    root = tmp_path / "store"
    (root / "2").mkdir(parents=True)
    for name, colour in (("tq", (1, 2, 3)), ("tr", (4, 5, 6))):
        (root / "2" / f"{name}.jpg").write_bytes(png(colour))
    out = tmp_path / "m.mbtiles"
    quilt("export", "--store", root, out)
    meta = dict(sqlite3.connect(out).execute("SELECT name, value FROM metadata"))
    assert meta["format"] == "png"
    quilt("export", "--store", root, "--xyz", tmp_path / "xyz")
    assert sorted(files_below(tmp_path / "xyz")) == ["1/0/0.png", "1/1/0.png"]
    # One format to an MBTiles file: the most common one, the other said.
    (root / "2" / "ts.jpg").write_bytes(jpeg((7, 8, 9), 8))
    run = quilt("export", "--store", root, "--force", out)
    assert "left out: 1 JPEG tiles: an MBTiles file holds one format, PNG tiles here" in run.stdout
    meta = dict(sqlite3.connect(out).execute("SELECT name, value FROM metadata"))
    assert meta["format"] == "png"
    run = quilt("export", "--store", root, "--kind", "satellite", "--force", out)
    assert "1 tiles written" in run.stdout
    assert dict(sqlite3.connect(out).execute("SELECT name, value FROM metadata"))["format"] == "jpg"
    # WebP (RIFF, size, WEBP) in an XYZ tree is a tile there.
    webp = b"RIFF\x10\x00\x00\x00WEBPVP8 " + bytes(8)
    tree = tree_of(tmp_path / "w", {})
    (tree / "0" / "0").mkdir(parents=True)
    (tree / "0" / "0" / "0.webp").write_bytes(webp)
    quilt("export", "--store", tree, tmp_path / "w.mbtiles")
    db = sqlite3.connect(tmp_path / "w.mbtiles")
    assert dict(db.execute("SELECT name, value FROM metadata"))["format"] == "webp"
    assert db.execute("SELECT tile_data FROM tiles").fetchone()[0] == webp


@pytest.fixture
def png_server():
    """A tile server on 127.0.0.1 answering PNG tiles at /{z}/{x}/{y}."""
    import http.server
    import threading
    served = png((200, 100, 50))

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            self.send_header("Content-Length", str(len(served)))
            self.end_headers()
            self.wfile.write(served)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}", served
    server.shutdown()
    server.server_close()


def test_fetch_stores_tiles_by_their_bytes_in_either_layout(tmp_path, png_server):
    url, served = png_server
    # z 1 has 2 x 2 tiles: Quilt zoom level 2, names tq tr tt ts.
    store = tmp_path / "store"
    run = quilt("fetch", "-q", "--store", store, "--url", url + "/{z}/{x}/{y}", "--tiles",
                "0,0,1,1", "-z", 1)
    assert run.stdout.startswith("4 tiles: 0 present, 4 downloaded, 0 failed"), run.stdout
    assert sorted(files_below(store)) == ["2/tq.png", "2/tr.png", "2/ts.png", "2/tt.png"]
    assert "not of --kind" not in run.stdout  # no --kind was given
    # Present in any format: nothing is asked again.
    run = quilt("fetch", "-q", "--store", store, "--url", url + "/{z}/{x}/{y}", "--tiles",
                "0,0,1,1", "-z", 1)
    assert run.stdout.startswith("4 tiles: 4 present"), run.stdout
    # A --kind the bytes contradict: a warning and a count; stored by the bytes.
    xyz = tmp_path / "xyz"
    run = quilt("fetch", "-q", "--store", xyz, "--layout", "xyz", "--kind", "satellite", "--url",
                url + "/{z}/{x}/{y}", "--tiles", "1,0,1,1", "-z", 1)
    assert run.returncode == 0
    assert "  2 not of --kind satellite, stored by their bytes, e.g. " in run.stdout, run.stdout
    assert "warning: 2 tiles are not of --kind satellite" in run.stderr, run.stderr
    assert files_below(xyz) == {"1/1/0.png": served, "1/1/1.png": served}
    # The export of that store says what its bytes are.
    out = tmp_path / "f.mbtiles"
    quilt("export", "--store", xyz, out)
    assert dict(sqlite3.connect(out).execute("SELECT name, value FROM metadata"))["format"] == "png"
