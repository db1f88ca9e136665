"""The geometry functions against the worked examples the C tests use."""
import sys
import threading

import pytest

import quilt

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1


@pytest.mark.parametrize("latitude, longitude, zoom, expected", [
    (0.0, 0.0, 1, (128, 128)),
    (0.0, 0.0, 3, (512, 512)),
    (45.0, 90.0, 2, (384, 184)),
    (60.0, 30.0, 5, (2389, 1189)),
    # Longitude -180 lies a pixel west of the map: kx is a little above size / 360.
    (0.0, -180.0, 1, (-1, 128)),
    (0.0, 180.0, 3, (1024, 512)),
    # The poles and 32-bit overflow saturate.
    (90.0, 0.0, 5, (2048, INT32_MIN)),
    (-90.0, 0.0, 5, (2048, INT32_MAX)),
    # At zoom level 25 the map is 2**32 pixels wide: the equator's y is 2**31.
    (0.0, 179.0, 25, (INT32_MAX, INT32_MAX)),
    (0.0, -1000.0, 25, (INT32_MIN, INT32_MAX)),
])
def test_pixel(latitude, longitude, zoom, expected):
    assert quilt.pixel(latitude, longitude, zoom) == expected


@pytest.mark.parametrize("x, y, zoom, latitude, longitude, back", [
    # The north-west corner of (384, 184): a little north of 45 degrees.
    (384, 184, 2, (45.0, 45.2), 90.0, (384, 184)),
    # One pixel west on the way back: the angle is rounded to single precision.
    (100, 100, 3, (80.85, 80.95), (-144.85, -144.75), (99, 100)),
    (0, 0, 7, (85.0511, 85.0512), -180.0, None),
])
def test_lat_lon(x, y, zoom, latitude, longitude, back):
    lat, lon = quilt.lat_lon(x, y, zoom)
    assert latitude[0] < lat < latitude[1] if isinstance(latitude, tuple) else lat == latitude
    assert longitude[0] < lon < longitude[1] if isinstance(longitude, tuple) else lon == longitude
    if back is not None:
        assert quilt.pixel(lat, lon, zoom) == back


@pytest.mark.parametrize("x, y, expected", [
    (2389, 1189, (9, 4, 85, 165)),
    (255, 256, (0, 1, 255, 0)),
    (-1, -256, (-1, -1, 255, 0)),
    (-257, 1000, (-2, 3, 255, 232)),
    # From 2**24 on x / 256 no longer fits single precision.
    (2**24 + 255, 0, (2**16 + 1, 0, -1, 0)),
])
def test_tile(x, y, expected):
    assert quilt.tile(x, y) == expected


@pytest.mark.parametrize("column, row, zoom, name", [
    (5, -3, 1, "t"),
    (0, 0, 2, "tq"), (1, 0, 2, "tr"), (0, 1, 2, "tt"), (1, 1, 2, "ts"),
    (2, 1, 3, "trt"), (3, 3, 3, "tss"),
    (9, 4, 5, "trtqr"),
    # Columns wrap around the map, rows saturate at its edges.
    (-1, 0, 3, "trr"), (8, 0, 3, "tqq"), (1, -1, 2, "tr"), (0, 7, 3, "ttt"),
    (0, 0, 20, "t" + "q" * 19), (524287, 524287, 20, "t" + "s" * 19),
    (2**30 - 1, 0, 31, "t" + "r" * 30),
])
def test_tile_name(column, row, zoom, name):
    assert quilt.tile_name(column, row, zoom) == name


def test_resolution():
    assert quilt.resolution(0.0, 18) == 119
    assert quilt.resolution(0.0, 20) == 29
    # Before truncation the value halves from a zoom level to the next, and at
    # latitude 60 it is half its value at the equator.
    assert abs(quilt.resolution(0.0, 9) - 2 * quilt.resolution(0.0, 10)) <= 1
    assert abs(quilt.resolution(60.0, 10) - quilt.resolution(0.0, 10) / 2) <= 1
    # Beyond the poles the library's cosine goes negative; the package takes
    # latitudes of -90..90 only, as the quilt tool does.
    with pytest.raises(ValueError, match="latitude"):
        quilt.resolution(100.0, 5)


@pytest.mark.parametrize("function, args", [
    (quilt.pixel, (0.0, 0.0)), (quilt.lat_lon, (0, 0)), (quilt.tile_name, (0, 0)),
    (quilt.resolution, (0.0,)),
])
@pytest.mark.parametrize("zoom", [0, -1, 32])
def test_zoom_levels_without_a_map_raise(function, args, zoom):
    with pytest.raises(ValueError, match="zoom level"):
        function(*args, zoom)


def test_tile_range():
    # Latitudes 50 to 40 at zoom level 5 are rows 5 and 6 (y 1389 and 1550),
    # longitudes 0 to 30 columns 8 and 9 (x 2048 and 2389).
    tiles = quilt.tile_range((40.0, 30.0), (50.0, 0.0), 5)
    assert tiles == quilt.TileRange(8, 5, 9, 6)
    assert list(tiles) == [(8, 5), (9, 5), (8, 6), (9, 6)]
    assert len(tiles) == 4
    # The whole world clips to the map's tiles.
    assert quilt.tile_range((90.0, -180.0), (-90.0, 180.0), 2) == quilt.TileRange(0, 0, 1, 1)
    with pytest.raises(ValueError):
        quilt.tile_range((0.0, 0.0), (1.0, 1.0), 24)


def test_threads_get_their_own_results():
    # Each thread's results sit in buffers of its own until they are read.
    def work(out):
        for i in range(3000):
            zoom = 1 + i % 18
            x, y = quilt.pixel(-80.0 + 0.05 * i, -179.0 + 0.1 * i, zoom)
            out.append((x, y, quilt.lat_lon(x, y, zoom), quilt.tile(x, y),
                        quilt.tile_name(x >> 8, y >> 8, zoom)))

    expected = []
    work(expected)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        results = [[] for _ in range(4)]
        threads = [threading.Thread(target=work, args=(r,)) for r in results]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
    finally:
        sys.setswitchinterval(interval)
    for r in results:
        assert r == expected


def test_banner():
    assert quilt.banner() == "Quilt Atlas Library v.1.00"


def test_numpy_numbers_are_taken_and_floats_refused_where_integers_go():
    np = pytest.importorskip("numpy")
    assert quilt.tile_name(np.int64(9), np.int32(4), np.int64(5)) == "trtqr"
    assert quilt.pixel(np.float32(60.0), np.float64(30.0), np.int8(5)) == (2389, 1189)
    assert quilt.tile(np.int64(2389), np.int64(1189)) == (9, 4, 85, 165)
    assert quilt.lat_lon(np.int32(384), 184, np.int64(2)) == quilt.lat_lon(384, 184, 2)
    # Passed on as C doubles, floats would be read as garbage integers.
    for call in (lambda: quilt.tile_name(9.0, 4, 5), lambda: quilt.tile(2389.5, 0),
                 lambda: quilt.lat_lon(384, 184.0, 2)):
        with pytest.raises(TypeError):
            call()
    for zoom in (5.5, "5", None):
        with pytest.raises(ValueError):
            quilt.pixel(0.0, 0.0, zoom)
    with pytest.raises(TypeError):
        quilt.pixel("60", 30.0, 5)
