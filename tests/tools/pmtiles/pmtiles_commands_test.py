"""quilt export to PMTiles, quilt import from it, and quilt cache info and
verify of it, end to end; the archives are read back here by archives.py.

Run by CTest with Debian's /usr/bin/python3 and pytest; QUILT names the tool.
"""
import gzip
import json
import math
from pathlib import Path

import pytest

from archives import (Served, directory, hand_made, header, png, quilt, store_files,
                      tile_entries, write_store)

SEA = png(99, 5)
JPEG = b"\xff\xd8\xff\xe0" + b"\x00\x10JFIF" + bytes(range(40)) + b"\xff\xd9"


def pyramid():
    """Quilt zooms 1-3 in full, with repeats (the sea) in and out of
    sequence, and two tiles deep down at zoom 9."""
    tiles = {(1, 0, 0): png(1, 10)}
    for column in range(2):
        for row in range(2):
            tiles[(2, column, row)] = png(2, 12) if (column, row) == (0, 1) else SEA
    for column in range(4):
        for row in range(4):
            tiles[(3, column, row)] = SEA if column < 2 else png(30 + column * 4 + row, 8 + row)
    tiles[(9, 200, 17)] = png(9, 30)
    tiles[(9, 201, 17)] = SEA
    return tiles


@pytest.fixture
def store(tmp_path):
    root = tmp_path / "store"
    tiles = pyramid()
    write_store(root, tiles)
    return root, tiles


@pytest.mark.parametrize("source", ["store", "cache"])
def test_export_lays_out_the_archive_and_import_gives_the_store_back(tmp_path, store, source):
    root, tiles = store
    if source == "store":
        args = ["--store", root]
    else:
        quilt("pack", "-q", root, tmp_path / "tiles.qcf")
        args = [tmp_path / "tiles.qcf"]
    out = tmp_path / "out" / "tiles.pmtiles"
    out.parent.mkdir()
    quilt("export", *args, out, "--name", "Test", "--attribution", "© Quilt tests")
    assert [p.name for p in out.parent.iterdir()] == ["tiles.pmtiles"]  # no temporaries left
    data = out.read_bytes()
    h = header(data)
    assert (h["magic"], h["version"]) == (b"PMTiles", 3)
    # Clustered, gzip directories, plain tiles of type PNG; web z 0..8.
    assert (h["clustered"], h["internal_compression"], h["tile_compression"],
            h["tile_type"]) == (1, 2, 1, 2)
    # The view is of the deepest level's tiles: two tiles of z 8 side by side
    # span 2/256 of the map, which one tile of z 7 holds.
    assert (h["min_zoom"], h["max_zoom"], h["center_zoom"]) == (0, 8, 7)
    # The header, the root and the small metadata in the first 16 KiB, the
    # tile data from there on, then the (no) leaves at the end.
    assert h["root_offset"] == 127
    assert h["root_offset"] + h["root_length"] == h["metadata_offset"]
    assert h["metadata_offset"] + h["metadata_length"] <= 16384
    assert h["data_offset"] == 16384
    assert (h["leaf_length"], h["leaf_offset"]) == (0, h["data_offset"] + h["data_length"])
    assert h["leaf_offset"] == len(data)
    # The bounds are the deepest level's tiles alone, not the world that
    # zoom 1 covers: columns 200 and 201, row 17 of the 256 of Quilt's zoom
    # 9; the centre is the middle of them on the map.
    def lon(x):
        return x / 256 * 360 - 180

    def lat(y):
        return math.degrees(math.atan(math.sinh(math.pi * (1 - 2 * y / 256))))

    for field, degrees in [("min_lon_e7", lon(200)), ("max_lon_e7", lon(202)),
                           ("min_lat_e7", lat(18)), ("max_lat_e7", lat(17)),
                           ("center_lon_e7", lon(201)), ("center_lat_e7", lat(17.5))]:
        assert h[field] == pytest.approx(degrees * 1e7, abs=2000), field

    # Every distinct tile stored once, in the order of first use; repeats
    # point back; the sea tiles of zoom 3's west half, one after another on
    # the curve, are one entry.
    distinct = {bytes(b) for b in tiles.values()}
    entries = tile_entries(data)
    assert h["data_length"] == sum(len(b) for b in distinct)
    assert (h["addressed_tiles"], h["tile_entries"], h["tile_contents"]) == (
        len(tiles), len(entries), len(distinct))
    body = data[h["data_offset"]:h["data_offset"] + h["data_length"]]
    end, stored = 0, []
    for tile_id, offset, length, run in entries:
        assert offset == end or offset + length <= end, tile_id
        if offset == end:
            stored.append(body[offset:offset + length])
            end += length
        assert body[offset:offset + length] in distinct
    assert end == len(body) and len(stored) == len(distinct)
    assert max(run for _, _, _, run in entries) >= 2
    assert sorted(b for _, o, n, run in entries for b in [body[o:o + n]] * run) == sorted(
        tiles.values())

    at = h["metadata_offset"]
    meta = json.loads(gzip.decompress(data[at:at + h["metadata_length"]]))
    assert (meta["name"], meta["format"], meta["attribution"]) == ("Test", "png", "© Quilt tests")
    assert (meta["minzoom"], meta["maxzoom"]) == (0, 8)
    assert meta["bounds"] == pytest.approx([lon(200), lat(18), lon(202), lat(17)], abs=1e-6)
    assert meta["center"] == pytest.approx([lon(201), lat(17.5), 7], abs=1e-6)

    back = tmp_path / "back"
    quilt("import", out, back)
    assert store_files(back) == store_files(root)


def test_info_and_verify_of_an_export(tmp_path, store):
    root, tiles = store
    out = tmp_path / "tiles.pmtiles"
    quilt("export", "--store", root, out)
    info = json.loads(quilt("cache", "info", "--json", out).stdout)
    distinct = {bytes(b) for b in tiles.values()}
    every = sum(len(b) for b in tiles.values())
    assert (info["format"], info["tile_type"], info["tiles"], info["contents"]) == (
        "pmtiles", "PNG", len(tiles), len(distinct))
    assert info["bytes_saved"] == every - sum(len(b) for b in distinct)
    # The web's z: Quilt's zoom level - 1.
    assert {z["z"]: z["tiles"] for z in info["zooms"]} == {0: 1, 1: 4, 2: 16, 8: 2}
    assert info["header_counts"]["addressed_tiles"] == len(tiles)
    assert json.loads(info["metadata_text"])["name"] == "store"
    text = quilt("cache", "info", out).stdout
    assert f"tiles: {len(tiles)}," in text and "PNG tiles" in text
    verify = quilt("cache", "verify", out)
    assert verify.stdout.strip().endswith(", 0 bad")


def test_verify_and_readers_refuse_damage(tmp_path, store):
    out = tmp_path / "tiles.pmtiles"
    quilt("export", "--store", store[0], out)
    data = out.read_bytes()
    h = header(data)
    # A tile that no longer starts with the PNG signature.
    first = tile_entries(data)[0]
    damaged = bytearray(data)
    damaged[h["data_offset"] + first[1]] ^= 0xFF
    (tmp_path / "sig.pmtiles").write_bytes(bytes(damaged))
    run = quilt("cache", "verify", tmp_path / "sig.pmtiles", check=False)
    assert run.returncode == 1 and "starts with no PNG signature" in run.stdout, run.stdout
    # Cut short, a root pointing past the end, a version of another kind:
    # each refused with one line naming the file.
    cases = {
        "cut.pmtiles": data[:-3],
        "root.pmtiles": data[:16] + (len(data)).to_bytes(8, "little") + data[24:],
        "v2.pmtiles": data[:7] + b"\x02" + data[8:],
        "garbage.pmtiles": data[:127] + bytes(len(data) - 127),
    }
    for name, content in cases.items():
        (tmp_path / name).write_bytes(content)
        for args in (["cache", "verify"], ["cache", "info"], ["import"]):
            extra = [tmp_path / "into"] if args == ["import"] else []
            run = quilt(*args, tmp_path / name, *extra, check=False)
            assert run.returncode == 1, (name, args, run.stdout)
            assert name in run.stderr and run.stderr.count("\n") == 1, (name, args, run.stderr)
    info = json.loads(quilt("cache", "info", "--json", tmp_path / "cut.pmtiles", check=False).stdout)
    assert "past the end" in info["error"]


def test_one_kind_per_archive(tmp_path):
    root = tmp_path / "mixed"
    write_store(root, {(2, 0, 0): png(1, 4), (2, 1, 0): png(2, 4), (2, 0, 1): JPEG})
    out = tmp_path / "out.pmtiles"
    run = quilt("export", "--store", root, out, check=False)
    assert run.returncode == 1 and "--kind" in run.stderr and "1 JPEG and 2 PNG" in run.stderr
    assert list(tmp_path.iterdir()) == [root]  # nothing written, no temporaries
    run = quilt("export", "--store", root, out, "--kind", "satellite")
    assert "left out: 2 tiles of the other kind" in run.stdout
    h = header(out.read_bytes())
    assert (h["tile_type"], h["addressed_tiles"]) == (3, 1)  # JPEG
    # The bytes decide: a .png file holding JPEG bytes is a JPEG tile, left
    # out of a PNG archive with the JPEG one.
    (root / "2" / "tr.png").write_bytes(JPEG)
    run = quilt("export", "--store", root, tmp_path / "map.pmtiles", "--kind", "map")
    assert "left out: 2 tiles of the other kind" in run.stdout
    assert header((tmp_path / "map.pmtiles").read_bytes())["addressed_tiles"] == 1


def test_an_existing_output(tmp_path, store):
    folder = tmp_path / "taken.pmtiles"
    folder.mkdir()
    run = quilt("export", "--store", store[0], folder, "--force", check=False)
    assert run.returncode == 1 and "is a folder" in run.stderr
    out = tmp_path / "out.pmtiles"
    out.write_bytes(b"old")
    run = quilt("export", "--store", store[0], out, check=False)
    assert run.returncode == 1 and "--force" in run.stderr and out.read_bytes() == b"old"
    quilt("export", "--store", store[0], out, "--force")
    assert header(out.read_bytes())["magic"] == b"PMTiles"


def test_import_refuses_an_archive_of_more_tiles_than_asked(tmp_path):
    # A run costs the archive a few bytes and the store a file a tile: one
    # entry of 2^31 repeats (z 15 and deeper) is refused before a file is
    # written, and a limit above the count lets it through.
    a = png(5, 3)
    archive = tmp_path / "runs.pmtiles"
    archive.write_bytes(hand_made([(1, 0, len(a), 4), (5, 0, len(a), 2 ** 31)], a))
    run = quilt("import", archive, tmp_path / "store", check=False)
    assert run.returncode == 1
    assert "addresses more than 10000000 tiles (--max-tiles allows more)" in run.stderr
    assert not (tmp_path / "store").exists() or store_files(tmp_path / "store") == {}
    small = tmp_path / "small.pmtiles"
    small.write_bytes(hand_made([(1, 0, len(a), 4)], a))
    assert quilt("import", small, tmp_path / "store", "--max-tiles", "3", check=False).returncode == 1
    quilt("import", small, tmp_path / "store", "--max-tiles", "4")
    assert len(store_files(tmp_path / "store")) == 4


def test_import_expands_runs_and_leaves_out_what_a_store_cannot_hold(tmp_path):
    a, webp = png(5, 3), b"RIFF\x10\x00\x00\x00WEBPVP8 " + bytes(8)
    # Tile ids 1-4: the four tiles of z 1 (one run); 5: z 2's first, WebP;
    # (4^27 - 1) / 3: the first tile of z 27, deeper than a store holds.
    z27 = (4 ** 27 - 1) // 3
    entries = [(1, 0, len(a), 4), (5, len(a), len(webp), 1), (z27, 0, len(a), 1)]
    archive = tmp_path / "hand.pmtiles"
    archive.write_bytes(hand_made(entries, a + webp))
    assert directory(archive.read_bytes()[127:127 + header(archive.read_bytes())["root_length"]]) \
        == entries
    run = quilt("import", archive, tmp_path / "store", check=False)
    assert run.returncode == 1
    assert "z 2, x 0, y 0: neither JPEG nor PNG" in run.stdout
    assert f"1 tiles from tile id {z27} on: z outside 0-26" in run.stdout
    assert "4 tiles written, 0 kept as they were, 2 left out" in run.stdout
    # z 1 is Quilt's zoom level 2.
    assert store_files(tmp_path / "store") == {
        Path("2") / f"t{q}.png": a for q in "qrst"}
    # verify reads the WebP tile of a PNG archive as a fault.
    run = quilt("cache", "verify", archive, check=False)
    assert run.returncode == 1 and "starts with no PNG signature" in run.stdout


@pytest.mark.parametrize("option", ["--pmtiles", "--cache"])
def test_serve_answers_every_tile_of_an_export(tmp_path, store, option):
    """serve --pmtiles, and --cache given an archive of another name (known by
    its bytes), answer each tile of the store on the XYZ route (the web's z
    is Quilt's zoom - 1), and 404 where the store has none."""
    root, tiles = store
    out = tmp_path / "tiles.pmtiles"
    quilt("export", "--store", root, out)
    if option == "--cache":
        out = out.rename(tmp_path / "tiles.bin")
    with Served(option, out) as server:
        for (zoom, column, row), data in tiles.items():
            status, headers, body = server.get(f"/map/{zoom - 1}/{column}/{row}.png")
            assert (status, headers["Content-Type"], body) == (200, "image/png", data)
        assert server.get("/map/8/0/0.png")[0] == 404
        assert server.get("/satellite/0/0/0.jpg")[0] == 404  # PNG bytes are no satellite tile
