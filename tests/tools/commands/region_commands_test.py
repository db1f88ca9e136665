"""--region and --buffer on the commands that take them: fetch (its plan),
tile, export, cache extract and geo tiles, with GeoJSON, WKT and a vector
file only GDAL's OGR reads (a Shapefile in EPSG:3857, made with ogr2ogr).

The region of most cases is the outline of one tile, web z 3 x 3 y 2, in
degrees as `quilt geo bounds` gives them: it takes that tile at z 3 and its
2^k x 2^k descendants k levels deeper, and nothing it only touches.

  QUILT=path/to/quilt python3 -m pytest region_commands_test.py
"""
import json
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from quilt_server import QuiltServer  # noqa: E402

QUILT = os.environ["QUILT"]
TIMEOUT = 120


def quilt(*args, check=True):
    run = subprocess.run([QUILT, *map(str, args)], capture_output=True, text=True, timeout=TIMEOUT)
    if check and run.returncode != 0:
        raise AssertionError(f"quilt {args}: {run.returncode}\n{run.stdout}\n{run.stderr}")
    return run


def name_of(column, row, zoom):
    """Quilt's tile name of a tile of its zoom level (the web's z + 1)."""
    letters = "t"
    for level in range(zoom - 2, -1, -1):
        letters += "qrts"[((row >> level) & 1) * 2 + ((column >> level) & 1)]
    return letters


def tile_bounds(z, x, y):
    b = json.loads(quilt("geo", "bounds", x, y, "-z", z, "--json").stdout)
    return b["west"], b["south"], b["east"], b["north"]


def write_tile_region(path, z, x, y, wkt=False):
    w, s, e, n = tile_bounds(z, x, y)
    if wkt:
        path.write_text(f"POLYGON(({w!r} {s!r}, {e!r} {s!r}, {e!r} {n!r}, {w!r} {n!r}, {w!r} {s!r}))")
    else:
        path.write_text(json.dumps({"type": "FeatureCollection", "features": [
            {"type": "Feature", "properties": {},
             "geometry": {"type": "Polygon",
                          "coordinates": [[[w, s], [e, s], [e, n], [w, n], [w, s]]]}}]}))
    return path


def descendants(z, x, y, levels):
    """The web's (z, x, y) of a tile and its descendants."""
    out = set()
    for k in range(levels + 1):
        side = 2 ** k
        out |= {(z + k, x * side + i, y * side + j) for i in range(side) for j in range(side)}
    return out


def dry_run_counts(out):
    counts = {}
    for line in out.splitlines():
        words = line.split()
        if len(words) == 4 and words[0] == "z":
            counts[int(words[1])] = int(words[2])
    return counts


@pytest.mark.parametrize("wkt", [False, True])
def test_fetch_plans_the_regions_tiles(tmp_path, wkt):
    region = write_tile_region(tmp_path / "region.txt", 3, 3, 2, wkt)
    out = quilt("fetch", "-s", tmp_path / "store", "--region", region, "-z", "2-5", "-n").stdout
    # z 2: the parent (1, 1) holds it; then 1, 4, 16 tiles.
    assert dry_run_counts(out) == {2: 1, 3: 1, 4: 4, 5: 16}
    # A buffer of 256 pixels adds a tile all round: 3 x 3 at z 3; at z 5 the
    # 4 x 4 grow to 6 x 6.
    grown = quilt("fetch", "-s", tmp_path / "store", "--region", region, "--buffer", 256,
                  "-z", "3-5", "-n").stdout
    assert dry_run_counts(grown) == {3: 9, 4: 16, 5: 36}
    # The shards of the plan add up to it.
    total = 0
    for part in ("1/3", "2/3", "3/3"):
        counts = dry_run_counts(quilt("fetch", "-s", tmp_path / "store", "--region", region,
                                      "-z", "2-5", "-n", "--shard", part).stdout)
        total += sum(counts.values())
    assert total == 22


def test_fetch_gets_the_regions_tiles_from_a_server(tmp_path):
    """`quilt serve` on 127.0.0.1 serves a store holding the region's tiles
    and two beside them; the fetch takes the region's alone."""
    source = tmp_path / "source"
    make_store(source, descendants(3, 3, 2, 1) | {(4, 5, 4), (3, 2, 2)})
    region = write_tile_region(tmp_path / "region.geojson", 3, 3, 2)
    store = tmp_path / "store"
    with QuiltServer(QUILT, "--store", source, timeout=TIMEOUT) as server:
        run = quilt("fetch", "-q", "-s", store, "--region", region, "-z", "3-4",
                    "--url", server.base + "/kh?v=1&t={name}")
        assert run.stdout == "5 tiles: 0 present, 5 downloaded, 0 failed\n"
    got = {(int(p.parent.name), p.stem) for p in store.glob("*/*.jpg")}
    assert got == {(z + 1, name_of(x, y, z + 1)) for z, x, y in descendants(3, 3, 2, 1)}


def test_geo_tiles_lists_the_cover(tmp_path):
    region = write_tile_region(tmp_path / "region.geojson", 3, 3, 2)
    out = quilt("geo", "tiles", "--region", region, "-z", 4, "--json", "--list").stdout
    answer = json.loads(out)
    assert answer["count"] == 4 and answer["runs"] == 2 and answer["y"] == [4, 5]
    assert sorted(map(tuple, answer["tiles"])) == [(6, 4, 4), (6, 5, 4), (7, 4, 4), (7, 5, 4)]


def test_a_shapefile_in_metres_reads_through_ogr(tmp_path):
    """The same outline as GeoJSON and as a Shapefile in EPSG:3857: OGR's
    reader takes it back to degrees and the covers agree. Its corners lie
    off every tile edge, as a reprojection moves them by far more than the
    cover's grid."""
    shape = {"type": "FeatureCollection", "features": [{"type": "Feature", "properties": {},
             "geometry": {"type": "MultiPolygon", "coordinates": [
                 [[[10.123, 45.321], [14.777, 44.111], [13.05, 48.9], [10.123, 45.321]],
                  [[12.0, 45.5], [12.9, 45.6], [12.4, 46.7], [12.0, 45.5]]],
                 [[[-3.3, 40.2], [-1.1, 40.7], [-2.2, 43.3], [-3.3, 40.2]]]]}}]}
    geojson = tmp_path / "shape.geojson"
    geojson.write_text(json.dumps(shape))
    shp = tmp_path / "shape.shp"
    subprocess.run(["ogr2ogr", "-q", "-s_srs", "EPSG:4326", "-t_srs", "EPSG:3857", shp, geojson],
                   check=True, timeout=TIMEOUT)
    for z in (5, 8, 10):
        a = quilt("fetch", "-s", tmp_path / "store", "--region", geojson, "-z", z,
                  "--dry-run").stdout
        b = quilt("fetch", "-s", tmp_path / "store", "--region", shp, "-z", z, "--dry-run").stdout
        assert a == b, z
        assert "0 tiles" not in a, a
    # geo starts without GDAL: it reads GeoJSON and WKT, and says so.
    run = quilt("geo", "tiles", "--region", shp, "-z", 5, "--list", check=False)
    assert run.returncode != 0 and "neither GeoJSON nor WKT" in run.stderr, run.stderr


def make_store(root, tiles):
    # A whole JPEG by its structure: SOI, JFIF, a frame, a scan, EOI.
    jpeg = bytes.fromhex("ffd8ffe000104a46494600010100000100010000"
                         "ffc0000b080008000801011100ffda000801010000" "3f0061ffd9")
    for z, x, y in tiles:
        folder = root / str(z + 1)
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"{name_of(x, y, z + 1)}.jpg").write_bytes(jpeg)


# The store: z 3 columns 2..4 rows 1..3 and z 4 columns 5..8 rows 3..6, round
# the region's tile at both levels.
STORE = ({(3, x, y) for x in range(2, 5) for y in range(1, 4)} |
         {(4, x, y) for x in range(5, 9) for y in range(3, 7)})


@pytest.mark.parametrize("buffer", [0, 1])
def test_export_and_extract_keep_the_regions_tiles(tmp_path, buffer):
    region = write_tile_region(tmp_path / "region.geojson", 3, 3, 2)
    store = tmp_path / "store"
    make_store(store, STORE)
    # A pixel's buffer reaches every neighbour of the tile at z 3 (all nine of
    # the store's) and, at z 4, the ring round its 2 x 2 tiles.
    if buffer == 0:
        expected = descendants(3, 3, 2, 1)
    else:
        expected = ({(3, x, y) for x in range(2, 5) for y in range(1, 4)} |
                    {(4, x, y) for x in range(5, 9) for y in range(3, 7)})
    options = ["--region", region] + (["--buffer", buffer] if buffer else [])
    xyz = tmp_path / "xyz"
    out = quilt("export", "--store", store, "--xyz", xyz, *options).stdout
    got = {(int(p.parent.parent.name), int(p.parent.name), int(p.stem)) for p in xyz.glob("*/*/*.jpg")}
    assert got == expected
    outside = len(STORE) - len(expected)
    assert (f"{outside} outside --region" in out) == (outside > 0), out

    cache = tmp_path / "tiles.qcf"
    quilt("pack", "-q", store, cache)
    back = tmp_path / "back"
    out = quilt("cache", "extract", cache, back, *options).stdout
    assert f"{outside} tiles outside --region" in out, out
    names = {(int(p.parent.name), p.stem) for p in back.glob("*/*.jpg")}
    assert names == {(z + 1, name_of(x, y, z + 1)) for z, x, y in expected}


def test_tile_cuts_only_the_regions_tiles(tmp_path):
    gdal = pytest.importorskip("osgeo.gdal")
    osr = pytest.importorskip("osgeo.osr")
    raster = tmp_path / "raster.tif"
    # Degrees -60..10 by 0..70, every pixel grey.
    data = gdal.GetDriverByName("GTiff").Create(str(raster), 140, 140, 3, gdal.GDT_Byte)
    data.SetGeoTransform((-60, 0.5, 0, 70, 0, -0.5))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    data.SetProjection(srs.ExportToWkt())
    for band in range(1, 4):
        data.GetRasterBand(band).Fill(128)
    data = None
    region = write_tile_region(tmp_path / "region.wkt", 3, 3, 2, wkt=True)
    store = tmp_path / "store"
    quilt("tile", raster, "--store", store, "-z", "3-4", "-q", "--region", region)
    names = {(int(p.parent.name), p.stem) for p in store.glob("*/*.jpg")}
    assert names == {(z + 1, name_of(x, y, z + 1)) for z, x, y in descendants(3, 3, 2, 1)}


@pytest.mark.parametrize("args,code,message", [
    (["geo", "tiles", "--bounds", "0,0,1,1", "--buffer", "3", "-z", "2"], 2, "--buffer goes with --region"),
    (["geo", "tiles", "--region", "REGION", "--buffer", "-1", "-z", "2"], 2, "--buffer"),
    (["geo", "tiles", "--region", "MISSING", "-z", "2"], 1, "cannot read it"),
    (["geo", "tiles", "--region", "LINE", "-z", "2"], 1, "has no area"),
    (["geo", "tiles", "--region", "REGION", "--bounds", "0,0,1,1", "-z", "2"], 2, "give one of"),
    (["fetch", "-s", "STORE", "--region", "REGION", "--bbox", "0,0,1,1", "-n"], 2, "give one of"),
])
def test_region_errors(tmp_path, args, code, message):
    region = write_tile_region(tmp_path / "region.geojson", 3, 3, 2)
    line = tmp_path / "line.geojson"
    line.write_text('{"type": "LineString", "coordinates": [[0, 0], [1, 1]]}')
    names = {"REGION": region, "MISSING": tmp_path / "missing.geojson", "LINE": line,
             "STORE": tmp_path / "store"}
    run = quilt(*[names.get(a, a) for a in args], check=False)
    assert run.returncode == code, run.stdout + run.stderr
    assert message in run.stderr, run.stderr
