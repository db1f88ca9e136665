"""`quilt geo tiles --region` against shapely (Debian's python3-shapely) as
the oracle: at each z, the tiles whose open square meets the shape's interior.

Both sides work in fractions of the map (x from the west, y from the north,
0 to 1), where tile edges and the shapes' edges are straight. The shapes are
made there, with every vertex on the cover's grid of 2^-46 of the map, and
written in degrees with enough digits that the tool reads back the same
fractions; shapely then tests the open squares in the same space. A tile
counts for shapely when the interiors meet (DE-9IM T********); with
--buffer B the square is widened by B pixels of z's 256-pixel tiles on each
side first. Columns east of the map's edge (shapes across the antimeridian,
made with x beyond 1) wrap round to the west.

  QUILT=path/to/quilt python3 -m pytest region_oracle_test.py
"""

import json
import math
import os
import random
import subprocess
import tempfile

import pytest
from shapely.geometry import Polygon, box
from shapely.ops import unary_union
from shapely.prepared import prep

QUILT = os.environ.get("QUILT", "quilt")
GRID = 2.0 ** 46


def snap(v):
    return round(v * GRID) / GRID


def degrees(x, y):
    """A point of the map in degrees; longitudes east of 180 wrap to the west."""
    lng = x * 360 - 180
    if lng > 180:
        lng -= 360
    lat = math.degrees(math.atan(math.sinh(math.pi * (1 - 2 * y))))
    return [lng, lat]


def write_region(path, polygons, wkt=False):
    """polygons: lists of rings, each a list of (x, y) fractions."""
    if wkt:
        parts = []
        for rings in polygons:
            text = []
            for ring in rings:
                points = [degrees(x, y) for x, y in ring + ring[:1]]
                text.append("(" + ", ".join("%r %r" % (p[0], p[1]) for p in points) + ")")
            parts.append("(" + ", ".join(text) + ")")
        body = "MULTIPOLYGON (" + ", ".join(parts) + ")"
    else:
        coordinates = [[[degrees(x, y) for x, y in ring + ring[:1]] for ring in rings]
                       for rings in polygons]
        body = json.dumps({"type": "Feature", "properties": {},
                           "geometry": {"type": "MultiPolygon", "coordinates": coordinates}})
    with open(path, "w") as f:
        f.write(body)


def oracle(polygons, z, buffer):
    shape = unary_union([Polygon(rings[0], rings[1:]) for rings in polygons])
    n = 2 ** z
    d = buffer / 256.0 / n
    west, north, east, south = shape.bounds
    ready = prep(shape)
    tiles = set()
    for y in range(max(0, math.floor((north - d) * n) - 1), min(n, math.ceil((south + d) * n) + 1)):
        for x in range(math.floor((west - d) * n) - 1, math.ceil((east + d) * n) + 1):
            square = box(x / n - d, y / n - d, (x + 1) / n + d, (y + 1) / n + d)
            # Prepared tests first, for speed; the interiors decide.
            if not ready.intersects(square):
                continue
            if ready.contains(square) or square.relate_pattern(shape, "T********"):
                tiles.add((x % n, y))
    return tiles


def cover(path, z, buffer):
    command = [QUILT, "geo", "tiles", "--region", path, "-z", str(z), "--list"]
    if buffer:
        command += ["--buffer", str(buffer)]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    tiles = set()
    for line in out.splitlines():
        words = line.split()
        if len(words) == 3 and all(w.isdigit() for w in words):
            assert int(words[0]) == z
            tiles.add((int(words[1]), int(words[2])))
    return tiles


# The shapes, each as polygons of rings in map fractions on the grid.

def star(rng, cx, cy, radius, count, hole=False):
    """Vertices in order of angle round a middle, at random distances; with a
    hole of the same kind nearer the middle. Tried again until valid."""
    def ring(low, high, points):
        angles = sorted(rng.uniform(0, 2 * math.pi) for _ in range(points))
        return [(snap(cx + r * math.cos(a)), snap(cy + r * math.sin(a)))
                for a, r in ((a, radius * rng.uniform(low, high)) for a in angles)]
    while True:
        rings = [ring(0.5, 1.0, count)]
        if hole:
            rings.append(ring(0.1, 0.4, max(3, count // 2)))
        if Polygon(rings[0], rings[1:]).is_valid:
            return rings


def random_walk(rng, cx, cy, step, count):
    """A ring from a random walk, tried again until it does not cross itself."""
    while True:
        x, y, ring = cx, cy, []
        for _ in range(count):
            ring.append((snap(x), snap(y)))
            x += rng.uniform(-step, step)
            y += rng.uniform(-step, step)
        if len(set(ring)) == len(ring) and Polygon(ring).is_valid:
            return [ring]


def cell_walk(rng, z, steps, offset):
    """The union of the tile-sized cells of a random walk: edges along tile
    edges and vertices on tile corners (offset 0), holes where the walk
    closes round; as shapely gives it, outline and holes."""
    n = 2 ** z
    cx, cy = rng.randrange(n // 4, 3 * n // 4), rng.randrange(n // 4, 3 * n // 4)
    cells = set()
    for _ in range(steps):
        cells.add((cx, cy))
        dx, dy = rng.choice([(1, 0), (-1, 0), (0, 1), (0, -1)])
        cx, cy = cx + dx, cy + dy
    union = unary_union([box((x + offset) / n, (y + offset) / n, (x + 1 + offset) / n,
                             (y + 1 + offset) / n) for x, y in cells])
    parts = union.geoms if hasattr(union, "geoms") else [union]
    polygons = []
    for part in parts:
        part = part.simplify(0)
        polygons.append([list(part.exterior.coords)[:-1]] +
                        [list(i.coords)[:-1] for i in part.interiors])
    return polygons


def koch(rng, cx, cy, radius, order):
    """A fractal outline of 6 * 4^order vertices, country-sized: a hexagon whose
    edges are each replaced by four, the bump out or in at random, tried
    again until it does not cross itself."""
    while True:
        ring = [(cx + radius * math.cos(a * math.pi / 3), cy + radius * math.sin(a * math.pi / 3))
                for a in range(6)]
        for _ in range(order):
            out = []
            for i, (ax, ay) in enumerate(ring):
                bx, by = ring[(i + 1) % len(ring)]
                dx, dy = (bx - ax) / 3, (by - ay) / 3
                side = rng.choice((1, -1)) * rng.uniform(0.6, 1.0)
                px, py = ax + dx, ay + dy
                qx, qy = ax + 2 * dx, ay + 2 * dy
                h = side * math.sqrt(3) / 2
                out += [(ax, ay), (px, py), ((px + qx) / 2 - h * dy, (py + qy) / 2 + h * dx),
                        (qx, qy)]
            ring = out
        ring = [(snap(x), snap(y)) for x, y in ring]
        if Polygon(ring).is_valid:
            return [ring]


def cases():
    rng = random.Random(20240611)
    out = []
    for i in range(6):
        cx, cy = rng.uniform(0.2, 0.8), rng.uniform(0.2, 0.8)
        shape = [star(rng, cx, cy, rng.uniform(0.002, 0.02), rng.randint(5, 40), hole=i % 2 == 0)]
        out.append(("star%d" % i, shape, [6, 9, 11], 0, i % 3 == 0))
    for i in range(4):
        cx, cy = rng.uniform(0.2, 0.8), rng.uniform(0.2, 0.8)
        out.append(("walk%d" % i, [random_walk(rng, cx, cy, 0.003, 12)], [7, 10], 0, i % 2 == 1))
    # Two stars that overlap, and a star filling another's hole: the union.
    out.append(("overlapping", [star(rng, 0.4, 0.4, 0.01, 20, hole=True),
                                star(rng, 0.405, 0.4, 0.01, 20),
                                star(rng, 0.4, 0.4, 0.002, 8)], [8, 10], 0, False))
    # Thin slivers: a needle of width down to a few grid steps.
    for i, width in enumerate((1e-6, 1e-9, 1e-12)):
        x0, y0 = snap(0.3 + 0.1 * i), snap(0.3)
        x1, y1 = snap(x0 + 0.013), snap(y0 + 0.0071)
        out.append(("sliver%d" % i, [[[(x0, y0), (x1, y1), (snap(x1 + width), snap(y1 + 2 * width))]]],
                    [8, 12, 16], 0, False))
    # Vertices on tile corners and edges along tile edges.
    for i in range(4):
        out.append(("cells%d" % i, cell_walk(rng, 8, 60, 0), [7, 8, 9], 0, i % 2 == 0))
    out.append(("cells-offset", cell_walk(rng, 8, 60, 0.5), [8, 9], 0, False))
    # Edges through tile corners: a diamond and a triangle of slope 1:2 with
    # vertices on corners of z 8, and a hole touching the outline at a corner.
    t = 1 / 256
    out.append(("corners", [[[(100 * t, 90 * t), (104 * t, 94 * t), (100 * t, 98 * t),
                              (96 * t, 94 * t)]],
                            [[(120 * t, 90 * t), (128 * t, 94 * t), (120 * t, 98 * t)]],
                            [[(140 * t, 90 * t), (148 * t, 90 * t), (148 * t, 98 * t),
                              (140 * t, 98 * t)],
                             [(144 * t, 90 * t), (146 * t, 94 * t), (142 * t, 94 * t)]]],
                [7, 8, 9, 10], 0, False))
    # Across the antimeridian: x beyond 1 wraps to the west.
    out.append(("antimeridian", [star(rng, 1.0, 0.45, 0.01, 25, hole=True)], [5, 8, 10], 0, False))
    out.append(("antimeridian-cells", [[[(1 - 3 / 256, 100 / 256), (1 + 2 / 256, 100 / 256),
                                         (1 + 2 / 256, 104 / 256), (1 - 3 / 256, 104 / 256)]]],
                [7, 8, 9], 0, True))
    # Buffers: the square widened by B pixels.
    out.append(("buffer-star", [star(rng, 0.6, 0.3, 0.01, 15, hole=True)], [8, 10], 37, False))
    out.append(("buffer-cells", cell_walk(rng, 8, 30, 0), [8, 9], 256, False))
    out.append(("buffer-antimeridian", [star(rng, 0.999, 0.5, 0.004, 10)], [9, 11], 100, False))
    # A country-sized fractal outline (6144 vertices, about 9 degrees across).
    out.append(("koch", [koch(rng, 0.53, 0.33, 0.012, 5)], [4, 7, 10, 12], 0, False))
    return out


CASES = cases()


@pytest.mark.parametrize("name,polygons,zooms,buffer,wkt", CASES, ids=[c[0] for c in CASES])
def test_cover_matches_shapely(name, polygons, zooms, buffer, wkt):
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, name + (".wkt" if wkt else ".geojson"))
        write_region(path, polygons, wkt)
        for z in zooms:
            expected = oracle(polygons, z, buffer)
            got = cover(path, z, buffer)
            assert expected, "%s z %d: the oracle takes no tile" % (name, z)
            missing, extra = sorted(expected - got)[:10], sorted(got - expected)[:10]
            assert got == expected, "%s z %d: missing %s, extra %s" % (name, z, missing, extra)
