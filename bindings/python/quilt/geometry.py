"""Tile geometry: the spherical Mercator world map, its 256 x 256 tiles and tile names.

Angles are degrees (north and east positive), computed in single precision as
the library does; pixels are global pixel coordinates of the world map at a
zoom level (x east, y south); the map at zoom level z has 2**(z - 1) tiles of
256 x 256 pixels per side.
"""

from __future__ import annotations

import ctypes
import math
import operator
import threading
from dataclasses import dataclass
from typing import Iterator

from . import _args, _native

__all__ = ["pixel", "lat_lon", "tile", "tile_name", "resolution", "TileRange", "tile_range",
           "MIN_ZOOM", "MAX_ZOOM"]

MIN_ZOOM = 1
MAX_ZOOM = 31  # the deepest zoom level with a map (2**30 tiles per side)


class _Scratch(threading.local):
    """The C arguments and results of one thread, made once so that a call
    allocates none and no other thread's call can overwrite them before they
    are read."""

    def __init__(self) -> None:
        byref = ctypes.byref
        latitude, longitude, zero = ctypes.c_float(), ctypes.c_float(), ctypes.c_float()
        ints = [ctypes.c_int32() for _ in range(4)]
        angles = [ctypes.c_float() for _ in range(2)]
        name = ctypes.create_string_buffer(32)
        # Tuples, so that a call reads one attribute.
        self.pixel = (latitude, longitude, byref(ints[0]), byref(ints[1]), ints[0], ints[1])
        self.angles = (byref(angles[0]), byref(angles[1]), angles[0], angles[1])
        self.tile = tuple(byref(i) for i in ints) + tuple(ints)
        self.name = name
        self.resolution = (latitude, zero)


def _make() -> dict[str, object]:
    # The functions close over the C functions and the thread-local buffers,
    # so that a call does no global or module attribute look-up. Each checks
    # its arguments with a chained comparison first; only a failure takes the
    # slow path that works out which argument to name.
    scratch = _Scratch()
    bitmap_coord = _native.geo._GetBitmapCoord
    angle_coord = _native.geo._GetAngleCoord
    block_num = _native.geo._GetBlockNum
    discret = _native.geo._GetDiscret
    block_name = _native.geo._GetBlockName
    # The zoom levels with a map, each to itself: one look-up checks a zoom
    # level's range and type, and turns numpy integers into ints.
    zooms = {z: z for z in range(MIN_ZOOM, MAX_ZOOM + 1)}
    # Integers for C: numpy integers become ints, floats are refused.
    index = operator.index
    inf = math.inf
    low, high = _args.INT32_MIN, _args.INT32_MAX

    def bad_zoom(zoom: object) -> ValueError:
        return _args.zoom_error(zoom, MAX_ZOOM)

    def bad_angles(latitude: object, longitude: object) -> Exception:
        _args.latitude(latitude)
        _args.longitude(longitude)
        return AssertionError("the angles were valid")

    def bad_integers(**values: object) -> Exception:
        for name, value in values.items():
            _args.int32(value, name)
        return AssertionError("the integers were valid")

    def pixel(latitude: float, longitude: float, zoom: int) -> tuple[int, int]:
        """The global pixel (x, y) of a point at a zoom level (1..31).

        latitude (-90..90) and longitude (finite) are degrees, rounded to
        single precision. Pixels beyond the 32-bit range (zoom levels 24 and
        up) saturate; a latitude within about 0.014 degrees of a pole gives
        the most negative (north) or most positive (south) y.
        """
        try:
            zoom = zooms[zoom]
        except (KeyError, TypeError):
            raise bad_zoom(zoom) from None
        lat, lon, px, py, x, y = scratch.pixel
        try:
            lat.value = latitude
            lon.value = longitude
            ok = -90.0 <= latitude <= 90.0 and -inf < longitude < inf
        except (TypeError, OverflowError):
            ok = False
        if not ok:
            raise bad_angles(latitude, longitude)
        bitmap_coord(px, py, lat, lon, zoom)
        return x.value, y.value

    def lat_lon(x: int, y: int, zoom: int) -> tuple[float, float]:
        """The (latitude, longitude) in degrees of the north-west corner of global
        pixel (x, y) (32-bit integers) at a zoom level (1..31)."""
        try:
            zoom = zooms[zoom]
        except (KeyError, TypeError):
            raise bad_zoom(zoom) from None
        try:
            x = index(x)
            y = index(y)
            ok = low <= x <= high and low <= y <= high
        except TypeError:
            ok = False
        if not ok:
            raise bad_integers(x=x, y=y)
        plat, plon, lat, lon = scratch.angles
        angle_coord(plat, plon, x, y, zoom)
        return lat.value, lon.value

    def tile(x: int, y: int) -> tuple[int, int, int, int]:
        """The tile (column, row) holding global pixel (x, y) (32-bit integers),
        and the pixel's offset in it: (column, row, offset_x, offset_y), floored
        toward minus infinity, so pixel (-1, -256) is in tile (-1, -1) at offset
        (255, 0)."""
        try:
            x = index(x)
            y = index(y)
            ok = low <= x <= high and low <= y <= high
        except TypeError:
            ok = False
        if not ok:
            raise bad_integers(x=x, y=y)
        pc, pr, pox, poy, column, row, offset_x, offset_y = scratch.tile
        block_num(pc, pr, pox, poy, x, y, 1)
        return column.value, row.value, offset_x.value, offset_y.value

    def tile_name(column: int, row: int, zoom: int) -> str:
        """The quadtree name of a tile: "t", then one of "q" (north-west), "r"
        (north-east), "s" (south-east), "t" (south-west) per further level;
        zoom characters long. column and row are 32-bit integers; columns wrap
        around the map, rows saturate at its edges."""
        try:
            zoom = zooms[zoom]
        except (KeyError, TypeError):
            raise bad_zoom(zoom) from None
        try:
            column = index(column)
            row = index(row)
            ok = low <= column <= high and low <= row <= high
        except TypeError:
            ok = False
        if not ok:
            raise bad_integers(column=column, row=row)
        name = scratch.name
        block_name(column, row, zoom, name)
        return name.value.decode()

    def resolution(latitude: float, zoom: int) -> int:
        """Ground resolution in centimetres per pixel along the parallel of a
        latitude (degrees, -90..90) at a zoom level (1..31); 0 where a pixel
        covers less than a centimetre."""
        try:
            zoom = zooms[zoom]
        except (KeyError, TypeError):
            raise bad_zoom(zoom) from None
        lat, zero = scratch.resolution
        try:
            lat.value = latitude
            ok = -90.0 <= latitude <= 90.0
        except (TypeError, OverflowError):
            ok = False
        if not ok:
            raise bad_angles(latitude, 0.0)
        return discret(lat, zero, zoom)

    return {"pixel": pixel, "lat_lon": lat_lon, "tile": tile, "tile_name": tile_name,
            "resolution": resolution}


_functions = _make()
pixel = _functions["pixel"]
lat_lon = _functions["lat_lon"]
tile = _functions["tile"]
tile_name = _functions["tile_name"]
resolution = _functions["resolution"]
for _function in _functions.values():
    _function.__qualname__ = _function.__name__  # type: ignore[attr-defined]
    _function.__module__ = "quilt"  # type: ignore[attr-defined]
del _functions, _function


@dataclass(frozen=True)
class TileRange:
    """An inclusive rectangle of tiles of one zoom level; iterates over its
    (column, row) pairs row by row."""

    first_column: int
    first_row: int
    last_column: int
    last_row: int

    @property
    def columns(self) -> range:
        return range(self.first_column, self.last_column + 1)

    @property
    def rows(self) -> range:
        return range(self.first_row, self.last_row + 1)

    def __iter__(self) -> Iterator[tuple[int, int]]:
        for row in self.rows:
            for column in self.columns:
                yield column, row

    def __len__(self) -> int:
        return len(self.columns) * len(self.rows)


def tile_range(corner: tuple[float, float], opposite: tuple[float, float], zoom: int) -> TileRange:
    """The tiles of a zoom level (1..23) under the box between two opposite
    corners (latitude, longitude) in degrees, in any order, clipped to the map."""
    zoom = _args.zoom(zoom, _MAX_PIXEL_ZOOM)
    corner = _corner(corner, "corner")
    opposite = _corner(opposite, "opposite")
    north, south = max(corner[0], opposite[0]), min(corner[0], opposite[0])
    west, east = min(corner[1], opposite[1]), max(corner[1], opposite[1])
    first = tile(*pixel(north, west, zoom))
    last = tile(*pixel(south, east, zoom))
    # Longitude 180 lies one pixel past the last column, and latitudes beyond
    # the map's edge give rows off it.
    edge = (1 << (zoom - 1)) - 1

    def clip(value: int) -> int:
        return min(max(value, 0), edge)

    return TileRange(clip(first[0]), clip(first[1]), clip(last[0]), clip(last[1]))


# Deeper maps overflow 32-bit pixels.
_MAX_PIXEL_ZOOM = 23


def _corner(value: object, name: str) -> tuple[float, float]:
    try:
        latitude, longitude = value  # type: ignore[misc]
    except (TypeError, ValueError):
        raise TypeError("%s must be a (latitude, longitude) pair, not %r" % (name, value)) from None
    return (_args.latitude(latitude, name + " latitude"),
            _args.longitude(longitude, name + " longitude"))
