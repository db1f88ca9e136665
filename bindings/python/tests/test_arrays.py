"""quilt.arrays against the scalar functions, element for element and bit for
bit, over random arrays: both end in the same geometry functions, so any
difference is a conversion or a loop gone wrong."""
import numpy as np
import pytest

import quilt
import quilt.arrays as qa

COUNT = 20000
INT32 = np.iinfo(np.int32)


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)


def random_angles(rng):
    latitude = rng.uniform(-90.0, 90.0, COUNT)
    longitude = rng.uniform(-720.0, 720.0, COUNT)
    # The edges: the poles, the antimeridian, and latitudes whose sine rounds to 1.
    latitude[:6] = [90.0, -90.0, 89.99, -89.99, 0.0, -0.0]
    longitude[:6] = [180.0, -180.0, 0.0, -0.0, 1e30, -1e30]
    return latitude, longitude


def random_int32(rng, count=COUNT):
    values = rng.integers(INT32.min, INT32.max, count, endpoint=True, dtype=np.int64)
    values[:4] = [INT32.min, INT32.max, 0, -1]
    return values


def bits(values, dtype):
    return np.asarray(values, dtype).view(np.uint32 if dtype == np.float32 else np.int32)


def test_pixel(rng):
    latitude, longitude = random_angles(rng)
    zoom = rng.integers(1, 32, COUNT)
    x, y = qa.pixel(latitude, longitude, zoom)
    assert x.dtype == y.dtype == np.int32 and x.shape == (COUNT,)
    expected = [quilt.pixel(a, b, int(z)) for a, b, z in zip(latitude, longitude, zoom)]
    assert np.array_equal(x, [e[0] for e in expected])
    assert np.array_equal(y, [e[1] for e in expected])


def test_lat_lon(rng):
    x, y = random_int32(rng), random_int32(rng)
    zoom = rng.integers(1, 32, COUNT)
    lat, lon = qa.lat_lon(x, y, zoom)
    assert lat.dtype == lon.dtype == np.float32
    expected = [quilt.lat_lon(int(a), int(b), int(z)) for a, b, z in zip(x, y, zoom)]
    assert np.array_equal(bits(lat, np.float32), bits([e[0] for e in expected], np.float32))
    assert np.array_equal(bits(lon, np.float32), bits([e[1] for e in expected], np.float32))


def test_tile(rng):
    x, y = random_int32(rng), random_int32(rng)
    out = qa.tile(x, y)
    expected = np.array([quilt.tile(int(a), int(b)) for a, b in zip(x, y)], np.int64)
    for i in range(4):
        assert out[i].dtype == np.int32
        assert np.array_equal(out[i], expected[:, i])


def test_tile_name(rng):
    column, row = random_int32(rng, 5000), random_int32(rng, 5000)
    zoom = rng.integers(1, 32, 5000)
    names = qa.tile_name(column, row, zoom)
    assert names.tolist() == [quilt.tile_name(int(c), int(r), int(z))
                              for c, r, z in zip(column, row, zoom)]


def test_resolution(rng):
    latitude, _ = random_angles(rng)
    zoom = rng.integers(1, 32, COUNT)
    out = qa.resolution(latitude, zoom)
    assert np.array_equal(out, [quilt.resolution(a, int(z)) for a, z in zip(latitude, zoom)])


def test_shapes_dtypes_and_broadcasting(rng):
    latitude = rng.uniform(-85.0, 85.0, (30, 40)).astype(np.float32)
    longitude = rng.uniform(-180.0, 180.0, 40)
    x, y = qa.pixel(latitude, longitude, np.int8(12))
    assert x.shape == y.shape == (30, 40)
    # float32 inputs go to the library as they are; a single zoom level for all.
    assert (int(x[7, 3]), int(y[7, 3])) == quilt.pixel(float(latitude[7, 3]), longitude[3], 12)
    # Scalars give 0-d arrays; empty arrays empty ones.
    assert tuple(int(v) for v in qa.pixel(60.0, 30.0, 5)) == (2389, 1189)
    assert qa.pixel([], [], 5)[0].shape == (0,)
    assert qa.tile_name([], [], 3).shape == (0,)
    # Zoom levels per point, broadcast against the points.
    lat, lon = qa.lat_lon([[384], [0]], 184, [2, 7])
    assert lat.shape == (2, 2)
    assert float(lat[0, 0]) == quilt.lat_lon(384, 184, 2)[0]
    assert float(lon[1, 1]) == quilt.lat_lon(0, 184, 7)[1]
    assert qa.tile_name([9, 0], [4, 0], [5, 1]).tolist() == ["trtqr", "t"]
    with pytest.raises(ValueError, match="broadcast"):
        qa.pixel([1.0, 2.0], [1.0, 2.0, 3.0], 5)


def test_lat_lon_every_row_of_the_first_zoom_levels():
    # libquilt-bulk's latitudes run over core/web_math's functions and fall
    # back to the C library's where the rounding to single precision is in
    # doubt: every row of zoom levels 1 to 12 (1 048 320 rows) must still be
    # the export's, bit for bit.
    for zoom in range(1, 13):
        y = np.arange(0, 256 << (zoom - 1), dtype=np.int32)
        lat, lon = qa.lat_lon(y, y, zoom)
        expected = [quilt.lat_lon(int(v), int(v), zoom) for v in y.tolist()]
        assert np.array_equal(bits(lat, np.float32), bits([e[0] for e in expected], np.float32))
        assert np.array_equal(bits(lon, np.float32), bits([e[1] for e in expected], np.float32))


def test_pixel_many_points_on_the_map(rng):
    # The same for pixels, whose sine and logarithm come from core/web_math:
    # 300 000 points of the map at every zoom level (some 50 of them in
    # doubt, left to the C library's functions) are the export's.
    count = 300000
    latitude = rng.uniform(-90.0, 90.0, count)
    longitude = rng.uniform(-180.0, 180.0, count)
    zoom = rng.integers(1, 32, count)
    x, y = qa.pixel(latitude, longitude, zoom)
    expected = [quilt.pixel(a, b, int(z)) for a, b, z in
                zip(latitude.tolist(), longitude.tolist(), zoom.tolist())]
    assert np.array_equal(x, [e[0] for e in expected])
    assert np.array_equal(y, [e[1] for e in expected])
