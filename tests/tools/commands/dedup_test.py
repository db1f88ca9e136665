"""Identical tiles stored once: pack --dedup, cache merge --dedup and export
--dedup to MBTiles, and every reader of a cache whose entries share a copy
(info, verify, extract, merge, export, render through the library, serve
--cache, the library's own extension).

Run by CTest with Debian's /usr/bin/python3 (numpy, Pillow, pytest);
QUILT names the tool under test. The cache files are read here byte by
byte from docs/compact-cache.md, and MBTiles files with Python's sqlite3.
"""
import json
import os
import resource
import signal
import sqlite3
import struct
import subprocess
import sys
import urllib.request

import numpy as np
import pytest
from PIL import Image

from cache_commands_test import QUILT, jpeg, key_of, name_of, quilt

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from quilt_server import QuiltServer  # noqa: E402

# A sea of one tile where is_sea says: 10 of Quilt zoom 3's 16 tiles (rows
# 0 to 3: 2, 1, 3 and 4) and 3 of the 8 of zoom 4 below (columns 0-3, rows
# 0-1: 1 and 2); the others all differ, by colour.
SEA = jpeg((20, 60, 200))
AREA = {3: [(c, r) for c in range(4) for r in range(4)],
        4: [(c, r) for c in range(4) for r in range(2)]}


def is_sea(zoom, column, row):
    return (column + 2 * row + zoom) % 8 < 5


@pytest.fixture
def store(tmp_path):
    """{(zoom, name): bytes} of the store written at tmp_path / "store"."""
    tiles = {}
    for zoom, places in AREA.items():
        (tmp_path / "store" / str(zoom)).mkdir(parents=True)
        for column, row in places:
            data = SEA if is_sea(zoom, column, row) else \
                jpeg((37 * column + 5, 53 * row + 7, 30 * zoom))
            name = name_of(column, row, zoom)
            (tmp_path / "store" / str(zoom) / f"{name}.jpg").write_bytes(data)
            tiles[(zoom, name)] = data
    return tiles


def entries_of(path):
    """(index offset, [(key, offset, size)]) of a compact cache, by its byte map."""
    data = path.read_bytes()
    assert data[:8] == b" qcf\0\0\0\0"
    (index,) = struct.unpack_from("<q", data, 8)
    (count,) = struct.unpack_from("<i", data, index)
    return index, [struct.unpack_from("<qqi", data, index + 4 + 20 * i) for i in range(count)]


def check_shared(path, tiles):
    """Every tile of `tiles` is its entry's bytes, and equal tiles share one copy."""
    data = path.read_bytes()
    index, entries = entries_of(path)
    by_key = {key_of(name): t for (zoom, name), t in tiles.items()}
    assert sorted(e[0] for e in entries) == sorted(by_key)
    copy_of = {}
    for key, offset, size in entries:
        assert data[offset:offset + size] == by_key[key]
        assert copy_of.setdefault(by_key[key], (offset, size)) == (offset, size)
    distinct = set(by_key.values())
    # The header, each distinct tile once, the index right behind them.
    assert index == 16 + sum(map(len, distinct))
    assert len(data) == index + 4 + 20 * len(entries)


def saved(tiles):
    """The bytes of the tiles past the first of their content."""
    return sum(map(len, tiles.values())) - sum(map(len, set(tiles.values())))


def test_pack_dedup_stores_each_tile_once_and_info_and_verify_agree(tmp_path, store):
    plain, deduped = tmp_path / "plain.qcf", tmp_path / "deduped.qcf"
    quilt("pack", "-q", tmp_path / "store", plain)
    run = quilt("pack", "-q", "--dedup", tmp_path / "store", deduped)
    assert f"{saved(store)} bytes saved by storing repeats once" in run.stdout
    check_shared(deduped, store)
    # 13 sea tiles, 11 others: 12 sea copies saved.
    assert saved(store) == 12 * len(SEA)
    for path, expected in ((plain, 0), (deduped, saved(store))):
        info = json.loads(quilt("cache", "info", "--json", path).stdout)
        assert (info["tiles"], info["bytes_saved"]) == (24, expected)
        assert info["tile_bytes"] == sum(map(len, store.values())) - expected
        assert info["kinds"]["jpeg"] == 24
        assert sum(z["bytes"] for z in info["zooms"]) == sum(map(len, store.values()))
        run = quilt("cache", "verify", path)
        assert run.stdout.strip().endswith("24 entries, 0 bad")
    assert f"({saved(store)} bytes saved" in quilt("cache", "info", deduped).stdout


def test_a_deduped_cache_reads_back_through_every_reader(tmp_path, store):
    plain, deduped = tmp_path / "plain.qcf", tmp_path / "deduped.qcf"
    quilt("pack", "-q", tmp_path / "store", plain)
    quilt("pack", "-q", "--dedup", tmp_path / "store", deduped)
    quilt("cache", "extract", deduped, tmp_path / "out")
    for (zoom, name), data in store.items():
        assert (tmp_path / "out" / str(zoom) / f"{name}.jpg").read_bytes() == data
    # Exports: MBTiles read by sqlite3, PMTiles imported back into a store.
    quilt("export", deduped, tmp_path / "d.mbtiles")
    db = sqlite3.connect(tmp_path / "d.mbtiles")
    rows = {(z + 1, name_of(x, (1 << z) - 1 - y, z + 1)): bytes(d)
            for z, x, y, d in db.execute("SELECT * FROM tiles")}
    db.close()
    assert rows == store
    quilt("export", deduped, tmp_path / "d.pmtiles")
    quilt("import", tmp_path / "d.pmtiles", tmp_path / "from_pmtiles")
    for (zoom, name), data in store.items():
        assert (tmp_path / "from_pmtiles" / str(zoom) / f"{name}.jpg").read_bytes() == data
    # The library composes the same picture from either cache as from the store.
    pictures = []
    for source in (["--cache", deduped], ["--cache", plain], ["--store", tmp_path / "store"]):
        out = tmp_path / f"render{len(pictures)}.png"
        quilt("render", *source, "-z", 3, "--tiles", "0,0,3,1", "-o", out)
        pictures.append(np.asarray(Image.open(out)))
    assert pictures[0].shape == (512, 1024, 3)
    assert np.array_equal(pictures[0], pictures[1]) and np.array_equal(pictures[0], pictures[2])


def test_the_library_extends_a_deduped_cache_and_pack_dedup_shares_again(tmp_path, store):
    cache = tmp_path / "tiles.qcf"
    quilt("pack", "-q", "--dedup", tmp_path / "store", cache)
    _, before = entries_of(cache)
    # Zoom 4's rows 2-3: eight more tiles, the sea in all of row 2 and in
    # columns 0-2 of row 3 by is_sea, 7 more copies of it.
    more = {}
    for column in range(4):
        for row in (2, 3):
            data = SEA if is_sea(4, column, row) else jpeg((9 * column, 11 * row, 99))
            name = name_of(column, row, 4)
            (tmp_path / "store" / "4" / f"{name}.jpg").write_bytes(data)
            more[(4, name)] = data
    sea_added = sum(1 for d in more.values() if d == SEA)
    assert (len(more), sea_added) == (8, 7)
    # A plain pack is the library's extension (its journal saves the old
    # index): the old entries keep their shared copies, the new tiles are
    # appended one copy each.
    quilt("pack", "-q", tmp_path / "store", cache)
    _, after = entries_of(cache)
    assert set(before) <= set(after) and len(after) == len(before) + len(more)
    assert not (tmp_path / "tiles.qcf-journal").exists()
    info = json.loads(quilt("cache", "info", "--json", cache).stdout)
    assert info["bytes_saved"] == saved(store)
    assert quilt("cache", "verify", cache).returncode == 0
    # pack --dedup on top shares the new sea tiles' copies too.
    all_tiles = {**store, **more}
    run = quilt("pack", "-q", "--dedup", tmp_path / "store", cache)
    assert "(0 added)" in run.stdout
    check_shared(cache, all_tiles)
    info = json.loads(quilt("cache", "info", "--json", cache).stdout)
    assert info["bytes_saved"] == saved(store) + sea_added * len(SEA) == saved(all_tiles)


def test_recover_rolls_a_deduped_cache_back_byte_for_byte(tmp_path):
    # PNG signatures, which verify takes as they are. tq, tr and ts share one
    # copy of 1,500 bytes; the cache is 16 + 1,700 bytes of tiles + the index
    # of 4 + 4 * 20.
    sea, land = b"\x89PNG\r\n\x1a\n" + b"S" * 1492, b"\x89PNG\r\n\x1a\n" + b"L" * 192
    store, cache = tmp_path / "store", tmp_path / "tiles.qcf"
    (store / "2").mkdir(parents=True)
    for name, data in (("tq", sea), ("tr", sea), ("ts", sea), ("tt", land)):
        (store / "2" / f"{name}.png").write_bytes(data)
    quilt("pack", "-q", "--dedup", store, cache)
    old = cache.read_bytes()
    assert len(old) == 16 + 1700 + 4 + 4 * 20
    (store / "3").mkdir()
    (store / "3" / "tqq.png").write_bytes(land + b"n" * 600)

    def small_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # EFBIG instead of a kill
        resource.setrlimit(resource.RLIMIT_FSIZE, (1024, 1024))

    # Files of 1 KiB at most: the library's extension saves the old index to
    # its journal (64 + 84 bytes) and marks the header, then neither the new
    # tile at 1,716 nor its own rollback of the index there goes in.
    run = subprocess.run([QUILT, "pack", "-q", store, cache], capture_output=True, text=True,
                         preexec_fn=small_files, timeout=120)
    assert run.returncode == 1 and "an extension stopped part-way" in run.stderr, run.stderr
    assert (tmp_path / "tiles.qcf-journal").exists()
    run = quilt("cache", "recover", cache)
    assert "rolled back an extension that stopped part-way; 4 tiles" in run.stdout
    assert cache.read_bytes() == old
    assert not (tmp_path / "tiles.qcf-journal").exists()
    assert json.loads(quilt("cache", "info", "--json", cache).stdout)["bytes_saved"] == 2 * 1500
    assert quilt("cache", "verify", cache).stdout.strip().endswith("4 entries, 0 bad")


def test_merge_dedup_shares_copies_across_inputs(tmp_path):
    a, b, c = jpeg((1, 2, 3)), jpeg((200, 100, 0)), jpeg((0, 250, 0))
    first, second = tmp_path / "first.qcf", tmp_path / "second.qcf"
    # first: tq = a, tr = b; second: ts = a (a repeat of first's tq under
    # another key), tr = c (wins over first's tr), tt = c (shares tr's copy
    # within second).
    for path, tiles in ((first, {"tq": a, "tr": b}), (second, {"ts": a, "tr": c})):
        (tmp_path / path.stem / "2").mkdir(parents=True)
        for name, data in tiles.items():
            (tmp_path / path.stem / "2" / f"{name}.jpg").write_bytes(data)
    (tmp_path / "second" / "2" / "tt.jpg").write_bytes(c)
    quilt("pack", "-q", tmp_path / "first", first)
    quilt("pack", "-q", "--dedup", tmp_path / "second", second)
    expected = {(2, "tq"): a, (2, "tr"): c, (2, "ts"): a, (2, "tt"): c}
    # Without --dedup, second's shared copy stays shared; a is stored twice.
    out = tmp_path / "merged.qcf"
    run = quilt("cache", "merge", out, first, second)
    assert f"{len(c)} bytes saved" in run.stdout
    index, entries = entries_of(out)
    assert index == 16 + 2 * len(a) + len(c)
    assert len({(o, s) for _, o, s in entries}) == 3
    run = quilt("cache", "merge", "--dedup", "--force", out, first, second)
    assert f"{len(a) + len(c)} bytes saved" in run.stdout
    check_shared(out, expected)
    assert json.loads(quilt("cache", "info", "--json", out).stdout)["bytes_saved"] == \
        len(a) + len(c)
    # A merge of the deduped merge with itself keeps it as it is.
    again = tmp_path / "again.qcf"
    quilt("cache", "merge", again, out)
    assert again.read_bytes() == out.read_bytes()


def test_serve_cache_answers_every_tile_of_a_deduped_cache(tmp_path, store):
    cache = tmp_path / "tiles.qcf"
    quilt("pack", "-q", "--dedup", tmp_path / "store", cache)
    with QuiltServer(QUILT, "--cache", cache) as server:
        for (zoom, name), data in store.items():
            column = row = 0
            for letter in name[1:]:
                bit = "qrts".index(letter)
                column, row = 2 * column + (bit & 1), 2 * row + (bit >> 1)
            with urllib.request.urlopen(f"{server.base}/satellite/{zoom - 1}/{column}/{row}.jpg",
                                        timeout=30) as reply:
                assert reply.read() == data, (zoom, name)


def test_mbtiles_dedup_writes_images_and_map_and_both_schemas_import(tmp_path, store):
    quilt("pack", "-q", tmp_path / "store", tmp_path / "tiles.qcf")
    out = tmp_path / "d.mbtiles"
    run = quilt("export", "--dedup", tmp_path / "tiles.qcf", out)
    assert f"24 tiles written, z 2-3, {saved(store)} bytes saved" in run.stdout
    db = sqlite3.connect(out)
    assert db.execute("SELECT count(*) FROM images").fetchone()[0] == len(set(store.values()))
    assert db.execute("SELECT count(*) FROM map").fetchone()[0] == 24
    assert db.execute("SELECT type FROM sqlite_master WHERE name = 'tiles'").fetchone() == ("view",)
    rows = {(z + 1, name_of(x, (1 << z) - 1 - y, z + 1)): bytes(d)
            for z, x, y, d in db.execute(
                "SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles")}
    db.close()
    assert rows == store
    # An images/map file made here by hand, with other tile_ids, imports too.
    hand = tmp_path / "hand.mbtiles"
    db = sqlite3.connect(hand)
    db.executescript("""
        CREATE TABLE metadata (name TEXT, value TEXT);
        CREATE TABLE images (tile_data BLOB, tile_id TEXT);
        CREATE TABLE map (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_id TEXT);
        CREATE VIEW tiles AS SELECT map.zoom_level AS zoom_level, map.tile_column AS tile_column,
            map.tile_row AS tile_row, images.tile_data AS tile_data
            FROM map JOIN images ON images.tile_id = map.tile_id;
    """)
    db.execute("INSERT INTO images VALUES (?, 'sea'), (?, 'land')", (SEA, jpeg((5, 5, 5))))
    # z 1, x 0 and 1 of TMS row 1 (the northern row): Quilt's tq and tr.
    db.execute("INSERT INTO map VALUES (1, 0, 1, 'sea'), (1, 1, 1, 'sea'), (1, 0, 0, 'land')")
    db.commit()
    db.close()
    quilt("import", hand, tmp_path / "imported")
    assert (tmp_path / "imported" / "2" / "tq.jpg").read_bytes() == SEA
    assert (tmp_path / "imported" / "2" / "tr.jpg").read_bytes() == SEA
    assert (tmp_path / "imported" / "2" / "tt.jpg").read_bytes() == jpeg((5, 5, 5))
    assert sorted(p.name for p in (tmp_path / "imported" / "2").iterdir()) == \
        ["tq.jpg", "tr.jpg", "tt.jpg"]


def test_gdal_reads_the_images_and_map_layout_as_the_plain_one(tmp_path, store):
    # GDAL's MBTiles driver reads the tiles view; both files give one picture.
    quilt("pack", "-q", tmp_path / "store", tmp_path / "tiles.qcf")
    pictures = []
    for extra in ([], ["--dedup"]):
        out = tmp_path / f"tiles{len(pictures)}.mbtiles"
        quilt("export", *extra, tmp_path / "tiles.qcf", out)
        png = tmp_path / f"gdal{len(pictures)}.png"
        subprocess.run(["gdal_translate", "-q", "-of", "PNG", "-b", "1", "-b", "2", "-b", "3",
                        out, png], check=True, capture_output=True, timeout=120)
        pictures.append(np.asarray(Image.open(png).convert("RGB")))
    # The deepest level, web z 3, holds columns 0-3 and rows 0-1: 1024 x 512.
    assert pictures[0].shape == (512, 1024, 3)
    assert np.array_equal(pictures[0], pictures[1])
