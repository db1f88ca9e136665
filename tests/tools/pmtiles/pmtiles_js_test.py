"""The pmtiles package of the npm registry, in Node.js, reads what quilt
export writes: the header, the metadata and every tile, byte for byte
against the store's files, through root and leaf directories.

Run by CTest with Debian's /usr/bin/python3 and pytest after the js fixture
installed the package; QUILT names the tool, NODE the Node.js program and
NODE_MODULES the folder the fixture installed into.
"""
import io
import json
import os
import subprocess
from pathlib import Path

import pytest
from PIL import Image

from archives import name_of, png, quilt, write_store

HERE = Path(__file__).parent
SEA, LAND = png(1000001, 3), png(1000002, 4)


def read(tmp_path, archive, tiles, absent=()):
    """The reader's JSON for an archive of a store's tiles {(zoom, column, row): bytes}."""
    store = tmp_path / "store"
    manifest = {
        # The web's z is Quilt's zoom level - 1.
        "tiles": [[zoom - 1, column, row, str(store / str(zoom) / (name_of(column, row, zoom) +
                                                                   extension(data)))]
                  for (zoom, column, row), data in tiles.items()],
        "absent": [list(t) for t in absent],
    }
    path = tmp_path / "manifest.json"
    path.write_text(json.dumps(manifest))
    run = subprocess.run([os.environ["NODE"], HERE / "read_archive.mjs", os.environ["NODE_MODULES"],
                          archive, path], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def extension(data):
    return ".jpg" if data[:3] == b"\xff\xd8\xff" else ".png"


def test_a_pyramid_with_leaf_directories_and_repeats(tmp_path):
    # Quilt zooms 1-8 in full (web z 0-7): 21,845 tiles of many lengths, so
    # the directories outgrow the first 16 KiB; at zoom 8 a block of sea,
    # one run on the curve, and land tiles repeated out of sequence.
    tiles = {}
    seed = 0
    for zoom in range(1, 9):
        side = 1 << (zoom - 1)
        for column in range(side):
            for row in range(side):
                seed += 1
                if zoom == 8 and column < 32 and row < 32:
                    tiles[(zoom, column, row)] = SEA
                elif zoom == 8 and (column + 3 * row) % 11 == 0:
                    tiles[(zoom, column, row)] = LAND
                else:
                    tiles[(zoom, column, row)] = png(seed, 1 + (seed * 7919) % 400)
    write_store(tmp_path / "store", tiles)
    archive = tmp_path / "world.pmtiles"
    quilt("export", "--store", tmp_path / "store", archive, "--name", "World",
          "--attribution", "Quilt tests")
    absent = [(8, 0, 0), (8, 255, 255), (12, 3423, 1763)]
    result = read(tmp_path, archive, tiles, absent)
    assert result["mismatches"] == [] and result["matched"] == len(tiles) == 21845
    assert result["found"] == []
    h = result["header"]
    assert h["leafDirectoryLength"] > 0, "too few entries to need leaf directories"
    assert h["rootDirectoryOffset"] + h["rootDirectoryLength"] <= 16384
    assert (h["tileType"], h["tileCompression"], h["internalCompression"]) == (2, 1, 2)
    assert (h["minZoom"], h["maxZoom"], h["clustered"]) == (0, 7, True)
    distinct = {bytes(b) for b in tiles.values()}
    assert (h["numAddressedTiles"], h["numTileContents"]) == (len(tiles), len(distinct))
    assert h["numTileEntries"] < len(tiles) - 1000  # the sea's 1,024 tiles are one entry
    assert (h["minLon"], h["maxLon"]) == (pytest.approx(-180, abs=1e-4),
                                          pytest.approx(180, abs=1e-4))
    assert (h["minLat"], h["maxLat"]) == (pytest.approx(-85.0511, abs=1e-4),
                                          pytest.approx(85.0511, abs=1e-4))
    m = result["metadata"]
    assert (m["name"], m["attribution"], m["format"]) == ("World", "Quilt tests", "png")
    assert (m["minzoom"], m["maxzoom"]) == (0, 7)


def test_a_small_jpeg_archive(tmp_path):
    tiles = {}
    for column in range(2):
        for row in range(2):
            out = io.BytesIO()
            Image.new("RGB", (16, 16), (60 * column, 90 * row, 30)).save(out, "JPEG")
            tiles[(2, column, row)] = out.getvalue()
    tiles[(3, 1, 2)] = tiles[(2, 0, 0)]
    write_store(tmp_path / "store", tiles)
    archive = tmp_path / "small.pmtiles"
    quilt("export", "--store", tmp_path / "store", archive)
    result = read(tmp_path, archive, tiles, [(0, 0, 0), (2, 0, 0)])
    assert result["mismatches"] == [] and result["matched"] == 5 and result["found"] == []
    h = result["header"]
    assert (h["tileType"], h["minZoom"], h["maxZoom"], h["leafDirectoryLength"]) == (3, 1, 2, 0)
    # The deepest level's one tile, column 1 and row 2 of z 2's 4 x 4: 90 W
    # to the meridian, the equator to atan(sinh(-pi / 2)) = 66.51326 S.
    assert (h["minLon"], h["maxLon"]) == (pytest.approx(-90, abs=1e-6), pytest.approx(0, abs=1e-6))
    assert (h["minLat"], h["maxLat"]) == (pytest.approx(-66.51326, abs=1e-5),
                                          pytest.approx(0, abs=1e-6))
    assert (h["numAddressedTiles"], h["numTileContents"]) == (5, 4)
    assert result["metadata"]["format"] == "jpg"


def test_quilt_reads_the_archives_the_package_ships():
    # The package as the registry gives it (4.5.0) holds no archives of its
    # own test fixtures; any that a later version ships are read here.
    shipped = sorted(Path(os.environ["NODE_MODULES"], "pmtiles").rglob("*.pmtiles"))
    if not shipped:
        pytest.skip("the pmtiles package ships no archives")
    for archive in shipped:
        # Their tiles may be vector tiles, which info reads but verify does not take.
        info = json.loads(quilt("cache", "info", "--json", archive).stdout)
        counts = info["header_counts"]
        assert (info["tiles"], info["entries"]) == (counts["addressed_tiles"],
                                                    counts["tile_entries"]), archive
