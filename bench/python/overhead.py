#!/usr/bin/env python3
"""Per-call cost of quilt.pixel, quilt.tile_name and quilt.web.tile beside the
same formulas in plain Python, in the same run: median ns per call over ROUNDS rounds, the
spread (fastest and slowest round), and the ratio quilt / plain Python.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/python/overhead.py [ROUNDS]

Each round calls every function once per input of the same 2000 points (zoom
level 18, the web's z 17), in the same loop, so the loop's own cost is in
both columns.
"""
import math
import statistics
import sys
import time
from array import array

import quilt

ZOOM = 18
COUNT = 2000
REPEATS = 25  # passes over the inputs per round


def pixel_plain(latitude, longitude, zoom):
    """The projection as one writes it in Python: double precision throughout."""
    size = 256.0 * (1 << (zoom - 1))
    half = size * 0.5
    s = math.sin(latitude * (math.pi / 180))
    x = math.floor(longitude * (size / 360) + half)
    y = math.floor(half - math.log((1 + s) / (1 - s)) * 0.5 * (size / (2 * math.pi)))
    return x, y


_single = array("f", [0.0])


def pixel_exact(latitude, longitude, zoom):
    """The library's formula with its single-precision rounding points, so the
    same pixels come out (an array('f') slot rounds a double to single)."""
    f = _single
    n = int(math.pow(2.0, zoom - 1))
    f[0] = n * 256.0; size = f[0]
    f[0] = size * 0.5; half = f[0]
    f[0] = size * (1 / 360); kx = f[0]
    f[0] = size * (1 / (2 * math.pi)); ky = f[0]
    f[0] = latitude; latitude = f[0]
    f[0] = longitude; longitude = f[0]
    f[0] = math.sin(latitude * (1 / 180) * math.pi); s = f[0]
    f[0] = longitude * kx + half; x = math.floor(f[0])
    f[0] = half - math.log((1 + s) / (1 - s)) * 0.5 * ky; y = math.floor(f[0])
    return x, y


MAX_LAT = 85.0511287798066


def web_tile_plain(lng, lat, z):
    """The web's tile of a point as mercantile writes it (with core's clamp of
    the latitude to the map's edge): the same tiles as quilt.web.tile."""
    lat = min(max(lat, -MAX_LAT), MAX_LAT)
    x = lng / 360.0 + 0.5
    s = math.sin(math.radians(lat))
    y = 0.5 - 0.25 * math.log((1.0 + s) / (1.0 - s)) / math.pi
    side = math.pow(2, z)
    tx = 0 if x <= 0 else int(side - 1) if x >= 1 else int(math.floor((x + 1e-14) * side))
    ty = 0 if y <= 0 else int(side - 1) if y >= 1 else int(math.floor((y + 1e-14) * side))
    return tx, ty, z


def tile_name_plain(column, row, zoom):
    """The quadtree name as the library computes it."""
    n = 1 << (zoom - 1)
    column %= n
    name = "t"
    for _ in range(zoom - 1):
        n >>= 1
        if row < n:
            if column < n:
                name += "q"
            else:
                name += "r"
                column -= n
        else:
            if column < n:
                name += "t"
            else:
                name += "s"
                column -= n
            row -= n
    return name


def inputs():
    points = [(-80.0 + 160.0 * i / COUNT, -179.0 + 358.0 * ((i * 7919) % COUNT) / COUNT)
              for i in range(COUNT)]
    tiles = [quilt.tile(*quilt.pixel(lat, lon, ZOOM))[:2] for lat, lon in points]
    return points, tiles


def time_pixel(function, points):
    start = time.perf_counter_ns()
    for _ in range(REPEATS):
        for latitude, longitude in points:
            function(latitude, longitude, ZOOM)
    return (time.perf_counter_ns() - start) / (REPEATS * len(points))


def time_web(function, points):
    start = time.perf_counter_ns()
    for _ in range(REPEATS):
        for latitude, longitude in points:
            function(longitude, latitude, ZOOM - 1)
    return (time.perf_counter_ns() - start) / (REPEATS * len(points))


def time_name(function, tiles):
    start = time.perf_counter_ns()
    for _ in range(REPEATS):
        for column, row in tiles:
            function(column, row, ZOOM)
    return (time.perf_counter_ns() - start) / (REPEATS * len(tiles))


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    if rounds < 3:
        sys.exit("at least 3 rounds")
    points, tiles = inputs()
    # The exact formula must give the library's pixels, or its figure means nothing.
    assert all(pixel_exact(a, b, ZOOM) == quilt.pixel(a, b, ZOOM) for a, b in points)
    assert all(tile_name_plain(c, r, ZOOM) == quilt.tile_name(c, r, ZOOM) for c, r in tiles)
    assert all(web_tile_plain(b, a, ZOOM - 1) == quilt.web.tile(b, a, ZOOM - 1) for a, b in points)
    differ = sum(pixel_plain(a, b, ZOOM) != quilt.pixel(a, b, ZOOM) for a, b in points)

    rows = [
        ("quilt.pixel", "pixel_plain (doubles)", time_pixel, quilt.pixel, pixel_plain, points),
        ("quilt.pixel", "pixel_exact (same pixels)", time_pixel, quilt.pixel, pixel_exact,
         points),
        ("quilt.tile_name", "tile_name_plain", time_name, quilt.tile_name, tile_name_plain,
         tiles),
        ("quilt.web.tile", "web_tile_plain (mercantile)", time_web, quilt.web.tile,
         web_tile_plain, points),
    ]
    print("Per-call cost at zoom level %d, %d rounds of %d calls each; median ns [fastest, "
          "slowest round]" % (ZOOM, rounds, REPEATS * COUNT))
    print("%-16s %-27s %19s %19s %s" % ("quilt", "plain Python", "quilt ns", "plain ns",
                                          "ratio quilt/plain"))
    for name, reference, timer, ours, theirs, data in rows:
        a, b, ratios = [], [], []
        for _ in range(rounds):
            # Alternate inside each round so that both see the same machine load.
            ta = timer(ours, data)
            tb = timer(theirs, data)
            a.append(ta)
            b.append(tb)
            ratios.append(ta / tb)
        print("%-16s %-27s %6.0f [%4.0f, %4.0f] %6.0f [%4.0f, %4.0f] %.2fx [%.2f, %.2f]"
              % (name, reference, statistics.median(a), min(a), max(a), statistics.median(b),
                 min(b), max(b), statistics.median(ratios), min(ratios), max(ratios)))
    print("pixel_plain gives another pixel than the library for %d of %d points"
          % (differ, len(points)))


if __name__ == "__main__":
    main()
