"""quilt.web against the tool's `quilt geo` (the same formulas in core, so every
answer must be the tool's exactly: the tool prints the shortest decimals that
read back as the same doubles), its array forms against its scalar calls bit
for bit (one C loop does both), and its argument checks. The comparison with
the web's tile tools is python_web_oracle_test (tests/oracle/web_driver.py)."""
import json
import random

import numpy as np
import pytest

import quilt.arrays as qa
import quilt.web as web
from conftest import run_tool

SAMPLES = 40  # tool runs per kind of question


@pytest.fixture
def rand():
    return random.Random(20270102)


def geo(*args):
    return json.loads(run_tool("geo", *args, "--json"))


def random_tile(rand, max_z=26):
    z = rand.randint(0, max_z)
    return rand.randrange(1 << z), rand.randrange(1 << z), z


def test_points_as_the_tool(rand):
    cases = [(180.0, 0.0, 2), (-180.0, 90.0, 5), (0.0, -90.0, 0), (-105.0, 40.0, 26)]
    cases += [(rand.uniform(-180, 180), rand.uniform(-90, 90), rand.randint(0, 26))
              for _ in range(SAMPLES)]
    for lng, lat, z in cases:
        answer = geo("point", repr(lat), repr(lng), "-z", z)
        assert web.tile(lng, lat, z) == (*answer["tile"], z), (lng, lat, z)
        assert list(web.xy(lng, lat)) == answer["metres"], (lng, lat)


def test_tiles_as_the_tool(rand):
    for _ in range(SAMPLES):
        x, y, z = random_tile(rand)
        assert list(web.bounds(x, y, z)) == list(geo("bounds", x, y, "-z", z).values())
        assert web.quadkey(x, y, z) == geo("quadkey", x, y, "-z", z)["quadkey"]
        assert [list(t) for t in web.neighbors(x, y, z)] == geo("neighbors", x, y, "-z", z)
        if z < 26:
            assert [list(t) for t in web.children(x, y, z)] == geo("children", x, y, "-z", z)
        if z > 0:
            assert [list(web.parent(x, y, z))] == geo("parent", x, y, "-z", z)


def test_boxes_as_the_tool(rand):
    boxes = [(170.0, -10.0, -170.0, 10.0, 3), (-180.0, -90.0, 180.0, 90.0, 2),
             (*web.bounds(486, 332, 10), 10)]
    for _ in range(SAMPLES):
        z = rand.randint(0, 12)
        west, east = rand.uniform(-180, 180), rand.uniform(-180, 180)
        south = rand.uniform(-89, 89)
        # Boxes of a few tiles: their listing is short.
        north = min(90.0, south + rand.uniform(0, 360 / 2 ** z))
        if rand.random() < 0.7:
            east = west + rand.uniform(0, 360 / 2 ** z)
            east = east - 360 if east > 180 else east
        boxes.append((west, south, east, north, z))
    for west, south, east, north, z in boxes:
        bounds = "%r,%r,%r,%r" % (west, south, east, north)
        answer = geo("tiles", "--bounds", bounds, "-z", z, "--list")
        got = list(web.tiles(west, south, east, north, z))
        assert len(got) == answer["count"] == len(set(got)), bounds
        assert sorted(got) == sorted(tuple(t) for t in answer["tiles"]), bounds
        features = json.loads(run_tool("geo", "tiles", "--bounds", bounds, "-z", z,
                                       "--geojson"))["features"]
        assert sorted((web.feature(t) for t in got), key=lambda f: f["id"]) == \
            sorted(features, key=lambda f: f["id"])


def test_mercantile_shape():
    # mercantile's own documented examples.
    assert web.tile(-105.0, 40.0, 1) == web.Tile(0, 0, 1)
    assert web.bounds(486, 332, 10) == web.LngLatBbox(-9.140625, 53.12040528310657, -8.7890625,
                                                       53.33087298301704)
    assert web.ul(web.Tile(486, 332, 10)) == (-9.140625, 53.33087298301704)
    assert web.quadkey(486, 332, 10) == "0313102310"
    assert web.quadkey_to_tile("0313102310") == (486, 332, 10)
    assert web.quadkey_to_tile("") == (0, 0, 0)
    assert web.parent(486, 332, 10) == (243, 166, 9)
    assert web.parent(486, 332, 10, zoom=8) == (121, 83, 8)
    assert web.parent(0, 0, 0) is None
    assert web.children(0, 0, 0) == [(0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)]
    assert sorted(web.children(0, 0, 0, zoom=2)) == sorted(
        (x, y, 2) for x in range(4) for y in range(4))
    # A tile's bounds in metres: a quarter of the map's width per tile at z 2.
    half = 20037508.342789244
    assert web.xy_bounds(1, 2, 2) == web.Bbox(-half / 2, -half / 2, 0.0, 0.0)
    x, y = web.xy(-105.0, 40.0)
    assert web.lnglat(x, y) == pytest.approx((-105.0, 40.0), abs=1e-12)
    # The map's edge, where mercantile's formula runs to infinity.
    assert web.xy(0.0, 90.0) == (0.0, half)
    assert web.lnglat(0.0, 1e9, truncate=True) == (0.0, 90.0)
    assert web.tile(200.0, -95.0, 3, truncate=True) == (7, 7, 3)
    # Across the antimeridian: the west part first; at z 0 the one tile once.
    assert list(web.tiles(170, -10, -170, 10, 1)) == [(1, 0, 1), (1, 1, 1), (0, 0, 1), (0, 1, 1)]
    assert list(web.tiles(170, -10, -170, 10, [0])) == [(0, 0, 0)]
    feature = web.feature((1, 1, 1), fid="one", props={"colour": "red"}, projected="mercator",
                          precision=2)
    assert feature["id"] == "one" and feature["properties"]["colour"] == "red"
    # Metres to two decimals (the equator's y, -7e-9 m as log(tan(pi / 4)) rounds, is 0).
    assert feature["bbox"] == [0.0, -20037508.34, 20037508.34, 0.0]


ERRORS = [
    (web.tile, (0.0, 91.0, 1), ValueError, "lat 91.0 is outside -90..90"),
    (web.tile, (-180.5, 0.0, 1), ValueError, "lng -180.5 is outside -180..180"),
    (web.tile, (0.0, float("nan"), 1), ValueError, "lat nan is not a finite number"),
    (web.tile, ("0", 0.0, 1), TypeError, "lng must be a real number"),
    (web.tile, (0.0, 0.0, 31), ValueError, "zoom 31 is outside 0..30"),
    (web.tile, (0.0, 0.0, 1.0), TypeError, "zoom must be an integer"),
    (web.xy, (0.0, -90.5), ValueError, "lat -90.5 is outside"),
    (web.lnglat, (float("inf"), 0.0), ValueError, "x inf is not a finite number"),
    (web.bounds, (4, 0, 2), ValueError, "x 4 is outside 0..3"),
    (web.bounds, (0, -1, 2), ValueError, "y -1 is outside 0..3"),
    (web.bounds, (0, 0, -1), ValueError, "z -1 is outside 0..30"),
    (web.bounds, ((0, 0),), TypeError, "a tile is a Tile or x, y, z"),
    (web.xy_bounds, (0, 0), TypeError, "not 2 arguments"),
    (web.quadkey, (0.5, 0, 1), TypeError, "x must be an integer"),
    (web.quadkey_to_tile, ("0124",), ValueError, "quadkey '0124' is no quadkey"),
    (web.quadkey_to_tile, ("0" * 31,), ValueError, "is no quadkey"),
    (web.quadkey_to_tile, (12,), TypeError, "quadkey must be a str"),
    (web.children, (0, 0, 30), ValueError, "z 30 is the deepest"),
    (web.tiles, (0, 10, 1, 5, 1), ValueError, "south 10 lies north of north 5"),
    (web.tiles, (0, 0, 190, 5, 1), ValueError, "east 190 is outside -180..180"),
    (web.tiles, (0, 0, 1, 5, [1, 40]), ValueError, "zooms 40 is outside 0..30"),
    (web.tiles, (0, 0, 1, 5, "1"), TypeError, "zooms must be an integer or integers"),
    (web.feature, ((0, 0, 0),), None, None),
    (lambda: web.feature((0, 0, 0), projected="albers"), (), ValueError, "projected 'albers'"),
    (qa.web_tile, ([0.0, 200.0], 0.0, 1), ValueError, "lng[1] = 200.0 is outside -180..180"),
    (qa.web_tile, (0.0, [0.0, -91.0], 1), ValueError, "lat[1] = -91.0 is outside -90..90"),
    (qa.web_tile, (0.0, 0.0, [1, 31]), ValueError, "zoom[1] = 31 is outside 0..30"),
    (qa.web_tile, (0.0, 0.0, 31), ValueError, "zoom 31 is outside 0..30"),
    (qa.web_xy, (["a"], [0.0]), TypeError, "lng must be an array of real numbers"),
    (qa.web_lnglat, ([np.nan], [0.0]), ValueError, "x[0] = nan is not a finite number"),
    (qa.web_xy, ([0.0, 1.0], [0.0, 1.0, 2.0]), ValueError, "do not broadcast"),
]


@pytest.mark.parametrize("function, args, error, text", ERRORS)
def test_argument_errors(function, args, error, text):
    if error is None:
        function(*args)
        return
    with pytest.raises(error) as caught:
        function(*args)
    assert text in str(caught.value)


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and np.array_equal(a.view(np.int64), b.view(np.int64))


def test_arrays_are_the_scalar_calls():
    rng = np.random.default_rng(20270102)
    count = 5000
    lng, lat = rng.uniform(-180, 180, count), rng.uniform(-90, 90, count)
    lng[:4], lat[:4] = [180.0, -180.0, 0.0, -0.0], [90.0, -90.0, 85.0511287798066, 0.0]
    z = rng.integers(0, 31, count)
    x, y = qa.web_tile(lng, lat, z)
    assert x.dtype == y.dtype == np.int64
    tiles = [web.tile(a, b, int(c)) for a, b, c in zip(lng.tolist(), lat.tolist(), z)]
    assert np.array_equal(x, [t.x for t in tiles]) and np.array_equal(y, [t.y for t in tiles])
    # One z for all, and a 2-D shape.
    x, y = qa.web_tile(lng.reshape(50, 100), lat.reshape(50, 100), 17)
    assert x.shape == (50, 100)
    assert np.array_equal(x.ravel(), [web.tile(a, b, 17).x for a, b in zip(lng, lat)])
    mx, my = qa.web_xy(lng, lat)
    scalar = [web.xy(a, b) for a, b in zip(lng.tolist(), lat.tolist())]
    assert same_bits(mx, np.array([s[0] for s in scalar]))
    assert same_bits(my, np.array([s[1] for s in scalar]))
    metres = rng.uniform(-3e7, 3e7, (2, count))
    glng, glat = qa.web_lnglat(metres[0], metres[1])
    scalar = [web.lnglat(a, b) for a, b in zip(metres[0].tolist(), metres[1].tolist())]
    assert same_bits(glng, np.array([s.lng for s in scalar]))
    assert same_bits(glat, np.array([s.lat for s in scalar]))
    # Scalars broadcast, empty arrays give empty answers.
    assert qa.web_xy(0.0, [0.0, 10.0])[0].shape == (2,)
    assert qa.web_tile([], [], 3)[0].shape == (0,)
