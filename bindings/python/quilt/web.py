"""The web's tile geometry: spherical Mercator (EPSG:3857) in double precision,
tiles numbered z, x, y (z from 0 with one tile for the world, x from the west,
y from the north), in the shape of the web's Python tile tools (mercantile).

The formulas are core's, the ones `quilt geo` runs, reached through
libquilt-bulk: each answer is the tool's. Their rules at the edges:

- latitudes beyond +-85.0511287798066 (MAX_LAT) clamp to the map's edge;
- longitude 180 belongs to the last column, -180 to the first;
- a point within 1e-14 of the world's width before a tile's west or north
  edge counts in that tile, so a tile's own corner gives that tile;
- tiles() gives the tiles whose interior the box meets (a tile's own bounds
  give that one tile); a box whose west lies east of its east crosses the
  antimeridian and is split at it;
- xy() clamps to the map's edge (+-20037508.342789244 m), as the web's
  JavaScript tile tools do, where mercantile answers infinity at the poles.

Functions that take a tile take a Tile or x, y, z. Arguments are checked:
latitudes outside -90..90 and longitudes outside -180..180 (the tool's
ranges), z outside 0..MAX_Z and x or y off the map of z raise ValueError,
values of the wrong type TypeError, each naming the argument. The array
forms of tile, xy and lnglat are quilt.arrays.web_tile, web_xy and
web_lnglat.
"""

from __future__ import annotations

import ctypes
import operator
import threading
from typing import Any, Dict, Iterable, Iterator, List, NamedTuple, Optional, Sequence, Union

from . import _args, _native
from .geometry import tile_name

__all__ = ["Tile", "LngLat", "LngLatBbox", "Bbox", "MAX_Z", "MAX_LAT", "tile", "ul", "bounds",
           "xy_bounds", "xy", "lnglat", "tiles", "quadkey", "quadkey_to_tile", "parent",
           "children", "neighbors", "feature"]

MAX_Z = 30  # the deepest z whose columns fit 32 bits
MAX_LAT = 85.0511287798066  # atan(sinh(pi)): the map's top edge


class Tile(NamedTuple):
    """A tile of the web's map: column x, row y, z."""

    x: int
    y: int
    z: int


class LngLat(NamedTuple):
    """A point in degrees."""

    lng: float
    lat: float


class LngLatBbox(NamedTuple):
    """A box in degrees."""

    west: float
    south: float
    east: float
    north: float


class Bbox(NamedTuple):
    """A box in EPSG:3857 metres."""

    left: float
    bottom: float
    right: float
    top: float


TileLike = Union[Tile, Sequence[int]]


class _Scratch(threading.local):
    """One thread's C arguments and results, made once: a call allocates none."""

    def __init__(self) -> None:
        byref = ctypes.byref
        a, b = ctypes.c_double(), ctypes.c_double()
        z = ctypes.c_int32()
        ix, iy = ctypes.c_int64(), ctypes.c_int64()
        da, db = ctypes.c_double(), ctypes.c_double()
        self.point = (a, b, z, byref(a), byref(b), byref(z), byref(ix), byref(iy), ix, iy)
        self.pair = (a, b, byref(a), byref(b), byref(da), byref(db), da, db)
        self.tile = (ix, iy, z, byref(ix), byref(iy), byref(z))
        self.edges = (ctypes.c_double * 4)()
        self.tiles = (ctypes.c_int64 * 24)()
        self.rects = (ctypes.c_int32 * 8)()
        self.key = ctypes.create_string_buffer(32)


_scratch = _Scratch()
_ONE = ctypes.c_size_t(1)
_ZERO = ctypes.c_size_t(0)


def _z(value: Any, name: str = "z") -> int:
    if isinstance(value, bool) or not hasattr(value, "__index__"):
        raise TypeError("%s must be an integer, not %s" % (name, type(value).__name__))
    number = operator.index(value)
    if not 0 <= number <= MAX_Z:
        raise ValueError("%s %d is outside 0..%d" % (name, number, MAX_Z))
    return number


def _zoom(value: Any) -> int:
    return _z(value, "zoom")


def _lng(value: Any, name: str = "lng") -> float:
    number = _args.real(value, name)
    if not -180.0 <= number <= 180.0:
        raise ValueError("%s %r is outside -180..180 degrees" % (name, value))
    return number


def _lat(value: Any, name: str = "lat") -> float:
    return _args.latitude(value, name)


def _tile(args: tuple) -> Tile:  # type: ignore[type-arg]
    """A Tile of the arguments: one Tile (or x, y, z sequence), or x, y, z."""
    if len(args) == 1:
        value = args[0]
        if isinstance(value, (str, bytes)) or not hasattr(value, "__len__") or len(value) != 3:
            raise TypeError("a tile is a Tile or x, y, z, not %r" % (value,))
        args = tuple(value)
    if len(args) != 3:
        raise TypeError("a tile is a Tile or x, y, z, not %d arguments" % len(args))
    z = _z(args[2])
    last = (1 << z) - 1
    x = _args.integer(args[0], "x", 0, last, " (the columns of z %d)" % z)
    y = _args.integer(args[1], "y", 0, last, " (the rows of z %d)" % z)
    return Tile(x, y, z)


def _bad_point(lng: Any, lat: Any) -> Exception:
    _lng(lng)
    _lat(lat)
    return AssertionError("the point was valid")


def _make_point_calls() -> tuple:  # type: ignore[type-arg]
    # tile, xy and lnglat close over their C function and the thread's
    # buffers, so that a call does no global or attribute look-up beyond
    # them; a chained comparison checks the arguments, and only a
    # failure takes the slow path that names the argument.
    scratch = _scratch
    bulk = _native.bulk_geo()
    web_tile = bulk.quilt_bulk_web_tile
    web_xy = bulk.quilt_bulk_web_xy
    web_lnglat = bulk.quilt_bulk_web_lnglat
    one, zero = _ONE, _ZERO
    new = tuple.__new__  # a named tuple without its __new__'s frame
    inf = float("inf")
    max_z = MAX_Z

    def tile(lng: float, lat: float, zoom: int, truncate: bool = False) -> Tile:
        """The tile holding a point at z zoom. truncate clamps lng and lat to
        the ranges first (else values beyond them raise ValueError)."""
        if truncate:
            lng, lat = _truncated(lng, lat)
        # A plain int in range passes at once; the rest (numpy integers
        # taken, floats and bools refused) is _zoom's.
        z = zoom if zoom.__class__ is int and 0 <= zoom <= max_z else _zoom(zoom)
        a, b, cz, pa, pb, pz, px, py, ix, iy = scratch.point
        try:
            a.value = lng
            b.value = lat
            ok = -180.0 <= lng <= 180.0 and -90.0 <= lat <= 90.0
        except TypeError:
            ok = False
        if not ok:
            raise _bad_point(lng, lat)
        cz.value = z
        web_tile(pa, pb, pz, zero, one, px, py)
        return new(Tile, (ix.value, iy.value, z))

    def xy(lng: float, lat: float, truncate: bool = False) -> tuple:  # type: ignore[type-arg]
        """A point's EPSG:3857 metres (x, y), within the map's edge."""
        if truncate:
            lng, lat = _truncated(lng, lat)
        a, b, pa, pb, pc, pd, c, d = scratch.pair
        try:
            a.value = lng
            b.value = lat
            ok = -180.0 <= lng <= 180.0 and -90.0 <= lat <= 90.0
        except TypeError:
            ok = False
        if not ok:
            raise _bad_point(lng, lat)
        web_xy(pa, pb, one, pc, pd)
        return c.value, d.value

    def lnglat(x: float, y: float, truncate: bool = False) -> LngLat:
        """EPSG:3857 metres to degrees. truncate clamps the answer to
        -180..180 and -90..90 (metres beyond the map's edge lie beyond them)."""
        a, b, pa, pb, pc, pd, c, d = scratch.pair
        try:
            a.value = x
            b.value = y
            ok = -inf < x < inf and -inf < y < inf
        except TypeError:
            ok = False
        if not ok:
            _args.real(x, "x")
            _args.real(y, "y")
            raise AssertionError("the metres were valid")
        web_lnglat(pa, pb, one, pc, pd)
        if truncate:
            return LngLat(min(max(c.value, -180.0), 180.0), min(max(d.value, -90.0), 90.0))
        return new(LngLat, (c.value, d.value))

    return tile, xy, lnglat


def _truncated(lng: Any, lat: Any) -> tuple:  # type: ignore[type-arg]
    return (min(max(_args.real(lng, "lng"), -180.0), 180.0),
            min(max(_args.real(lat, "lat"), -90.0), 90.0))


tile, xy, lnglat = _make_point_calls()


def _edges(t: Tile, metres: int) -> Any:
    ix, iy, cz, px, py, pz = _scratch.tile
    ix.value, iy.value, cz.value = t.x, t.y, t.z
    edges = _scratch.edges
    _native.bulk_geo().quilt_bulk_web_bounds(px, py, pz, _ZERO, _ONE, metres, edges)
    return edges


def bounds(*tile: Any) -> LngLatBbox:
    """A tile's edges in degrees."""
    edges = _edges(_tile(tile), 0)
    return LngLatBbox(edges[0], edges[1], edges[2], edges[3])


def ul(*tile: Any) -> LngLat:
    """A tile's upper left (north-west) corner in degrees."""
    edges = _edges(_tile(tile), 0)
    return LngLat(edges[0], edges[3])


def xy_bounds(*tile: Any) -> Bbox:
    """A tile's edges in EPSG:3857 metres."""
    edges = _edges(_tile(tile), 1)
    return Bbox(edges[0], edges[1], edges[2], edges[3])


def _zooms(zooms: Union[int, Iterable[int]]) -> List[int]:
    if isinstance(zooms, bool) or hasattr(zooms, "__index__"):
        return [_z(zooms, "zooms")]
    if isinstance(zooms, (str, bytes)) or not hasattr(zooms, "__iter__"):
        raise TypeError("zooms must be an integer or integers, not %s" % type(zooms).__name__)
    return [_z(z, "zooms") for z in zooms]  # type: ignore[union-attr]


def tiles(west: float, south: float, east: float, north: float,
          zooms: Union[int, Iterable[int]], truncate: bool = False) -> Iterator[Tile]:
    """The tiles whose interior the box meets, at each of zooms (one z or
    several): per part of the box (two across the antimeridian, the west
    one first), per z, by x then y."""
    if truncate:
        west, east = (min(max(_args.real(v, n), -180.0), 180.0)
                      for v, n in ((west, "west"), (east, "east")))
        south, north = (min(max(_args.real(v, n), -90.0), 90.0)
                        for v, n in ((south, "south"), (north, "north")))
    box = (_lng(west, "west"), _lat(south, "south"), _lng(east, "east"), _lat(north, "north"))
    if box[1] > box[3]:
        raise ValueError("south %r lies north of north %r" % (south, north))
    levels = _zooms(zooms)
    return _box_tiles(levels, {z: _rects(box, z) for z in levels})


def _rects(box: tuple, z: int) -> List[tuple]:  # type: ignore[type-arg]
    """core's rectangles of the box's tiles at z: (first x, first y, last x,
    last y), two across the antimeridian."""
    rects = _scratch.rects
    count = _native.bulk_geo().quilt_bulk_web_box_tiles(
        *(ctypes.c_double(v) for v in box), z, rects)
    return [tuple(rects[4 * i:4 * i + 4]) for i in range(count)]


def _box_tiles(levels: List[int], parts: Dict[int, List[tuple]]) -> Iterator[Tile]:  # type: ignore[type-arg]
    for part in range(2):
        for z in levels:
            if part < len(parts[z]):
                x1, y1, x2, y2 = parts[z][part]
                for x in range(x1, x2 + 1):
                    for y in range(y1, y2 + 1):
                        yield Tile(x, y, z)


def quadkey(*tile: Any) -> str:
    """A tile's quadkey: one digit 0-3 per z ("" for z 0)."""
    t = _tile(tile)
    key = _scratch.key
    length = _native.bulk_geo().quilt_bulk_web_quadkey(ctypes.c_int64(t.x), ctypes.c_int64(t.y),
                                                       t.z, key)
    return key.raw[:length].decode("ascii")


def quadkey_to_tile(qk: str) -> Tile:
    """The tile of a quadkey (ValueError for anything but 0-3 digits, at most MAX_Z)."""
    if not isinstance(qk, str):
        raise TypeError("quadkey must be a str, not %s" % type(qk).__name__)
    data = qk.encode("utf-8")
    out = _scratch.tiles
    if _native.bulk_geo().quilt_bulk_web_quadkey_tile(data, ctypes.c_size_t(len(data)), out) != 0:
        raise ValueError("quadkey %r is no quadkey of at most %d digits 0-3" % (qk, MAX_Z))
    return Tile(out[0], out[1], int(out[2]))


def _relatives(function: Any, t: Tile) -> List[Tile]:
    out = _scratch.tiles
    count = function(ctypes.c_int64(t.x), ctypes.c_int64(t.y), t.z, out)
    return [Tile(out[3 * i], out[3 * i + 1], int(out[3 * i + 2])) for i in range(count)]


def parent(*tile: Any, zoom: Optional[int] = None) -> Optional[Tile]:
    """The tile of z - 1 holding a tile (None at z 0), or of z zoom (at most
    the tile's own z) with zoom."""
    t = _tile(tile)
    target = t.z - 1 if zoom is None else _zoom(zoom)
    if target > t.z:
        raise ValueError("zoom %d lies below the tile's z %d" % (target, t.z))
    if target < 0:
        return None
    function = _native.bulk_geo().quilt_bulk_web_parent
    while t.z > target:
        t = _relatives(function, t)[0]
    return t


def children(*tile: Any, zoom: Optional[int] = None) -> List[Tile]:
    """The four tiles of z + 1 in a tile (upper left, upper right, lower
    right, lower left), or all its tiles of z zoom with zoom."""
    t = _tile(tile)
    target = t.z + 1 if zoom is None else _zoom(zoom)
    if target > MAX_Z:
        raise ValueError("z %d is the deepest: its tiles have no children" % t.z)
    if target < t.z:
        raise ValueError("zoom %d lies above the tile's z %d" % (target, t.z))
    function = _native.bulk_geo().quilt_bulk_web_children
    found = [t]
    while found[0].z < target:
        found = [c for f in found for c in _relatives(function, f)]
    return found


def neighbors(*tile: Any) -> List[Tile]:
    """The up to eight tiles around a tile, by x then y, none across the map's edges."""
    return _relatives(_native.bulk_geo().quilt_bulk_web_neighbors, _tile(tile))


def feature(tile: TileLike, fid: Optional[str] = None, props: Optional[Dict[str, Any]] = None,
            projected: str = "geographic", precision: Optional[int] = None) -> Dict[str, Any]:
    """A tile as a GeoJSON feature, as `quilt geo tiles --geojson` writes it:
    its bounds as a counter-clockwise polygon, id "z/x/y" (or fid), properties
    z, x, y, quadkey and the tile's name (and props). projected "mercator"
    gives the corners in EPSG:3857 metres; precision rounds them."""
    t = _tile((tile,))
    if projected not in ("geographic", "mercator"):
        raise ValueError("projected %r is neither 'geographic' nor 'mercator'" % (projected,))
    west, south, east, north = bounds(t)
    if projected == "mercator":
        west, south = xy(west, south)
        east, north = xy(east, north)
    if precision is not None:
        digits = _args.integer(precision, "precision", 0, 17)
        west, south, east, north = (round(v, digits) for v in (west, south, east, north))
    properties: Dict[str, Any] = {"z": t.z, "x": t.x, "y": t.y, "quadkey": quadkey(t),
                                  "name": tile_name(t.x, t.y, t.z + 1)}
    if props:
        properties.update(props)
    return {
        "type": "Feature",
        "id": "%d/%d/%d" % (t.z, t.x, t.y) if fid is None else fid,
        "bbox": [west, south, east, north],
        "geometry": {"type": "Polygon", "coordinates": [[[west, south], [east, south],
                                                         [east, north], [west, north],
                                                         [west, south]]]},
        "properties": properties,
    }
