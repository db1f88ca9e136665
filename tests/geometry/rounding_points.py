#!/usr/bin/python3
"""Works out the expected pixels and ground resolutions of the rounding-point
rows in projection_test.cpp from the formulas, step by step, with numpy's
float32 standing for every single-precision rounding point.

For each row it also prints what two wrong roundings would give, so that the
table is known to catch them:
  * the sine kept in double precision instead of rounded to single;
  * the ground resolution's quotient rounded to single before truncation.

    /usr/bin/python3 tests/geometry/rounding_points.py
"""
import math

import numpy as np

f32 = np.float32
INV_360 = 1.0 / 360.0
INV_180 = 1.0 / 180.0
INV_TWO_PI = 1.0 / (2.0 * math.pi)
EARTH_RADIUS_CM = f32(637103200.0)  # nearest single: 637103232


def scale(zoom):
    tiles = int(math.pow(2.0, zoom - 1))
    map_size = f32(tiles * 256.0)
    half = f32(float(map_size) * 0.5)
    kx = f32(float(map_size) * INV_360)
    ky = f32(float(map_size) * INV_TWO_PI)
    return float(half), float(kx), float(ky)


def bitmap_coord(latitude, longitude, zoom, single_sine=True):
    half, kx, ky = scale(zoom)
    phi = float(f32(latitude)) * INV_180 * math.pi
    s = math.sin(phi)
    if single_sine:
        s = float(f32(s))
    x = math.floor(f32(float(f32(longitude)) * kx + half))
    ratio = (1.0 + s) / (1.0 - s)
    y = math.floor(f32(half - math.log(ratio) * 0.5 * ky))
    return x, y


def discret(latitude, zoom, single_quotient=False):
    _, _, ky = scale(zoom)
    phi = float(f32(latitude)) * math.pi * INV_180
    g = float(f32(math.cos(phi) * float(EARTH_RADIUS_CM)))
    q = g / ky
    if single_quotient:
        q = float(f32(q))
    return math.trunc(q)


PIXEL_ROWS = [  # latitude, longitude, zoom
    (45.0, 0.0, 18),
    (80.0, 10.0, 18),
    (82.5, -20.0, 19),
    (84.0, 120.0, 20),
    (85.0, -170.0, 20),
    (-80.0, 45.0, 18),
    (-84.5, -90.0, 20),
]
RESOLUTION_ROWS = [(0.0, 1), (30.0, 1), (50.0, 1), (45.0, 2)]

print("// latitude, longitude, zoom, {x, y}   (double sine gives y)")
for lat, lon, zoom in PIXEL_ROWS:
    x, y = bitmap_coord(lat, lon, zoom)
    _, wrong = bitmap_coord(lat, lon, zoom, single_sine=False)
    print("{%.1ff, %.1ff, %d, {%d, %d}},  // %d%s" %
          (lat, lon, zoom, x, y, wrong, "" if wrong != y else "  SAME"))
print("// latitude, zoom, resolution   (single quotient gives)")
for lat, zoom in RESOLUTION_ROWS:
    r = discret(lat, zoom)
    wrong = discret(lat, zoom, single_quotient=True)
    print("{%.1ff, %d, %d},  // %d%s" % (lat, zoom, r, wrong, "" if wrong != r else "  SAME"))
