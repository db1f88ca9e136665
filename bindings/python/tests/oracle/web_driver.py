"""quilt.web behind the requests of tests/core/web_geometry/oracle_test.js:
one request a line on stdin, one JSON answer a line on stdout, so that the
package meets the web's tile tools under the same rules as core.

A box's answer is its rectangles of tiles; where they hold few tiles,
quilt.web.tiles() must list exactly their tiles in mercantile's order (per
part, by x then y), else the answer says it does not.
"""
import json
import sys

import quilt.web as web

LISTED = 64  # the most tiles a box's listing is checked for


def box(west, south, east, north, z):
    rects = web._rects((west, south, east, north), z)
    if sum((r[2] - r[0] + 1) * (r[3] - r[1] + 1) for r in rects) <= LISTED:
        expected = [(x, y, z) for x1, y1, x2, y2 in rects
                    for x in range(x1, x2 + 1) for y in range(y1, y2 + 1)]
        if list(web.tiles(west, south, east, north, z)) != expected:
            return "tiles() lists other tiles than its rectangles"
    return [list(r) for r in rects]


def tile_of(t):
    return None if t is None else list(t)


def answer(line):
    verb, *words = line.split()
    if verb == "point":
        return tile_of(web.tile(float(words[0]), float(words[1]), int(words[2])))
    if verb == "xy":
        return list(web.xy(float(words[0]), float(words[1])))
    if verb == "lnglat":
        return list(web.lnglat(float(words[0]), float(words[1])))
    if verb == "box":
        return box(*map(float, words[:4]), int(words[4]))
    if verb == "tile":
        return tile_of(web.quadkey_to_tile("" if words[0] == "-" else words[0]))
    x, y, z = map(int, words)
    if verb == "bounds":
        return list(web.bounds(x, y, z))
    if verb == "xybounds":
        return list(web.xy_bounds(x, y, z))
    if verb == "parent":
        return tile_of(web.parent(x, y, z))
    if verb == "children":
        return [list(t) for t in web.children(x, y, z)]
    if verb == "neighbors":
        return [list(t) for t in web.neighbors(x, y, z)]
    if verb == "quadkey":
        return web.quadkey(x, y, z)
    return "unknown request"


def main():
    out = sys.stdout
    for line in sys.stdin:
        out.write(json.dumps(answer(line)) + "\n")


if __name__ == "__main__":
    main()
