#!/usr/bin/env python3
"""quilt.arrays.pixel and lat_lon, and web_tile, web_xy and web_lnglat (the
web's geometry, quilt.web's), over a million points beside the same formulas
written in numpy (for pixel and lat_lon with the library's single-precision
rounding points, so that the same pixels come out), and the scalar calls'
cost for the same count: median ms [fastest, slowest round] over ROUNDS rounds, each
round timing every function once, in turn, on the same arrays.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/python/arrays.py [ROUNDS]

Goal: a million points in under 50 ms.
"""
import statistics
import sys
import time

import numpy as np

import quilt
import quilt.arrays

COUNT = 1_000_000
ZOOM = 18
SCALAR_SAMPLE = 20_000  # scalar calls per round, scaled to COUNT


def pixel_numpy(latitude, longitude, zoom):
    """quilt's projection in numpy: each single-precision rounding where the
    library rounds (the scale values, the angles, the sine, both results)."""
    f32, f64 = np.float32, np.float64
    size = f64(f32(256.0 * (1 << (zoom - 1))))
    half = f64(f32(size * 0.5))
    kx = f64(f32(size * (1 / 360)))
    ky = f64(f32(size * (1 / (2 * np.pi))))
    lat = latitude.astype(f32).astype(f64)
    lon = longitude.astype(f32).astype(f64)
    x = np.floor((lon * kx + half).astype(f32))
    sine = np.sin(lat * (1 / 180) * np.pi).astype(f32).astype(f64)
    y = np.floor((half - np.log((1 + sine) / (1 - sine)) * (0.5 * ky)).astype(f32))
    return x.astype(np.int32), y.astype(np.int32)


def lat_lon_numpy(x, y, zoom):
    f32, f64 = np.float32, np.float64
    size = f64(f32(256.0 * (1 << (zoom - 1))))
    half = f64(f32(size * 0.5))
    kx = f64(f32(size * (1 / 360)))
    ky = f64(f32(size * (1 / (2 * np.pi))))
    lon = ((x.astype(f64) - half) / kx).astype(f32)
    t = ((y.astype(f64) - half) / -ky).astype(f32).astype(f64)
    lat = ((2.0 * np.arctan(np.exp(t)) - np.pi / 2) * 180.0 * (1 / np.pi)).astype(f32)
    return lat, lon


MAX_LAT = 85.0511287798066
RADIUS = 6378137.0
HALF_WORLD = 20037508.342789244


def web_tile_numpy(lng, lat, z):
    """core's TileOfPoint (mercantile's tile with the latitude clamped)."""
    side = 2.0 ** z
    x = lng / 360 + 0.5
    s = np.sin(np.clip(lat, -MAX_LAT, MAX_LAT) * (np.pi / 180))
    y = 0.5 - 0.25 * np.log((1 + s) / (1 - s)) / np.pi
    tx = np.clip(np.floor((x + 1e-14) * side), 0, side - 1).astype(np.int64)
    ty = np.clip(np.floor((y + 1e-14) * side), 0, side - 1).astype(np.int64)
    return tx, ty


def web_xy_numpy(lng, lat):
    x = RADIUS * (lng * (np.pi / 180))
    y = RADIUS * np.log(np.tan(np.pi * 0.25 + 0.5 * (lat * (np.pi / 180))))
    return np.clip(x, -HALF_WORLD, HALF_WORLD), np.clip(y, -HALF_WORLD, HALF_WORLD)


def web_lnglat_numpy(x, y):
    return (x * (180 / np.pi) / RADIUS,
            (np.pi * 0.5 - 2.0 * np.arctan(np.exp(-y / RADIUS))) * (180 / np.pi))


def timed(function, *args):
    start = time.perf_counter()
    function(*args)
    return (time.perf_counter() - start) * 1000


def scalar_ms(function, a, b, zoom=ZOOM):
    a, b = a[:SCALAR_SAMPLE].tolist(), b[:SCALAR_SAMPLE].tolist()
    start = time.perf_counter()
    if zoom is None:
        for u, v in zip(a, b):
            function(u, v)
    else:
        for u, v in zip(a, b):
            function(u, v, zoom)
    return (time.perf_counter() - start) * 1000 * COUNT / SCALAR_SAMPLE


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    if rounds < 3:
        sys.exit("at least 3 rounds")
    rng = np.random.default_rng(1)
    latitude = rng.uniform(-85.0, 85.0, COUNT)
    longitude = rng.uniform(-180.0, 180.0, COUNT)
    x, y = quilt.arrays.pixel(latitude, longitude, ZOOM)
    # The numpy formula must give the library's pixels, or its figure means nothing.
    nx, ny = pixel_numpy(latitude, longitude, ZOOM)
    same_pixels = np.count_nonzero((nx == x) & (ny == y))
    lat, lon = quilt.arrays.lat_lon(x, y, ZOOM)
    nlat, nlon = lat_lon_numpy(x, y, ZOOM)
    same_angles = np.count_nonzero((nlat.view(np.uint32) == lat.view(np.uint32))
                                   & (nlon.view(np.uint32) == lon.view(np.uint32)))

    web_x, web_y = quilt.arrays.web_tile(longitude, latitude, ZOOM - 1)
    nx, ny = web_tile_numpy(longitude, latitude, ZOOM - 1)
    same_web_tiles = np.count_nonzero((nx == web_x) & (ny == web_y))
    mx, my = quilt.arrays.web_xy(longitude, latitude)
    nmx, nmy = web_xy_numpy(longitude, latitude)
    close_metres = np.count_nonzero((np.abs(nmx - mx) <= 1e-8) & (np.abs(nmy - my) <= 1e-8))
    glng, glat = quilt.arrays.web_lnglat(mx, my)
    nlng, nlat = web_lnglat_numpy(mx, my)
    close_degrees = np.count_nonzero((np.abs(nlng - glng) <= 1e-12)
                                     & (np.abs(nlat - glat) <= 1e-12))
    z = ZOOM - 1

    rows = [
        ("quilt.arrays.pixel", lambda: timed(quilt.arrays.pixel, latitude, longitude, ZOOM),
         "numpy formula", lambda: timed(pixel_numpy, latitude, longitude, ZOOM),
         "quilt.pixel loop", lambda: scalar_ms(quilt.pixel, latitude, longitude)),
        ("quilt.arrays.lat_lon", lambda: timed(quilt.arrays.lat_lon, x, y, ZOOM),
         "numpy formula", lambda: timed(lat_lon_numpy, x, y, ZOOM),
         "quilt.lat_lon loop", lambda: scalar_ms(quilt.lat_lon, x, y)),
        ("quilt.arrays.web_tile", lambda: timed(quilt.arrays.web_tile, longitude, latitude, z),
         "numpy formula", lambda: timed(web_tile_numpy, longitude, latitude, z),
         "quilt.web.tile loop", lambda: scalar_ms(quilt.web.tile, longitude, latitude, z)),
        ("quilt.arrays.web_xy", lambda: timed(quilt.arrays.web_xy, longitude, latitude),
         "numpy formula", lambda: timed(web_xy_numpy, longitude, latitude),
         "quilt.web.xy loop", lambda: scalar_ms(quilt.web.xy, longitude, latitude, None)),
        ("quilt.arrays.web_lnglat", lambda: timed(quilt.arrays.web_lnglat, mx, my),
         "numpy formula", lambda: timed(web_lnglat_numpy, mx, my),
         "quilt.web.lnglat loop", lambda: scalar_ms(quilt.web.lnglat, mx, my, None)),
    ]
    print("%d points at zoom level %d, %d rounds; median ms [fastest, slowest round]; "
          "goal: under 50 ms" % (COUNT, ZOOM, rounds))
    print("%-24s %22s %22s %24s %s" % ("", "quilt.arrays ms", "numpy formula ms",
                                         "scalar loop ms", "ratio numpy/arrays"))
    for name, ours, _, numpy_formula, _, loop in rows:
        a, b, c, ratios = [], [], [], []
        for _ in range(rounds):
            a.append(ours())
            b.append(numpy_formula())
            c.append(loop())
            ratios.append(b[-1] / a[-1])
        print("%-24s %8.1f [%5.1f, %5.1f] %8.1f [%5.1f, %5.1f] %9.0f [%5.0f, %5.0f] "
              "%.1fx [%.1f, %.1f]"
              % (name, statistics.median(a), min(a), max(a), statistics.median(b), min(b),
                 max(b), statistics.median(c), min(c), max(c), statistics.median(ratios),
                 min(ratios), max(ratios)))
    print("the numpy formulas give the library's pixels for %d and its angles for %d of %d "
          "points" % (same_pixels, same_angles, COUNT))
    print("and the web's tiles for %d, metres within 1e-8 m for %d, degrees within 1e-12 for %d"
          % (same_web_tiles, close_metres, close_degrees))


if __name__ == "__main__":
    main()
