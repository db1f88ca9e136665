"""Tile geometry: the spherical Mercator world map, its 256 x 256 tiles and tile names.

Angles are degrees (north and east positive), computed in single precision as
the library does; pixels are global pixel coordinates of the world map at a
zoom level (x east, y south); the map at zoom level z has 2**(z - 1) tiles of
256 x 256 pixels per side.
"""

from __future__ import annotations

import ctypes
import threading
from dataclasses import dataclass
from typing import Iterator

from . import _native

__all__ = ["pixel", "lat_lon", "tile", "tile_name", "resolution", "TileRange", "tile_range",
           "MIN_ZOOM", "MAX_ZOOM"]

MIN_ZOOM = 1
MAX_ZOOM = 31  # the deepest zoom level with a map (2**30 tiles per side)

_ZOOM_ERROR = "zoom level %r is outside 1..31"


class _Scratch(threading.local):
    """Result buffers of one thread, made once so that a call allocates none."""

    def __init__(self) -> None:
        ints = (ctypes.c_int32 * 4)()
        floats = (ctypes.c_float * 2)()
        name = ctypes.create_string_buffer(32)
        base = ctypes.addressof(ints)
        self.ints = ints
        self.floats = floats
        self.name = name
        # (buffer, address of its first and second element, ...) in one
        # attribute, read with one look-up per call.
        self.pair = (ints, base, base + 4)
        self.quad = (ints, base, base + 4, base + 8, base + 12)
        self.angles = (floats, ctypes.addressof(floats), ctypes.addressof(floats) + 4)
        self.text = (name, ctypes.addressof(name))


def _make() -> dict[str, object]:
    # The functions close over the prototypes and the thread-local buffers, so
    # that a call does no global or module attribute look-up.
    scratch = _Scratch()
    bitmap_coord = _native.geo._GetBitmapCoord
    angle_coord = _native.geo._GetAngleCoord
    block_num = _native.geo._GetBlockNum
    discret = _native.geo._GetDiscret
    block_name = _native.geo._GetBlockName

    def pixel(latitude: float, longitude: float, zoom: int) -> tuple[int, int]:
        """The global pixel (x, y) of a point at a zoom level (1..31).

        latitude and longitude are degrees, rounded to single precision. Pixels
        beyond the 32-bit range (zoom levels 24 and up) saturate; a latitude
        within about 0.014 degrees of a pole gives the most negative (north) or
        most positive (south) y.
        """
        if not 0 < zoom < 32:
            raise ValueError(_ZOOM_ERROR % (zoom,))
        ints, x, y = scratch.pair
        bitmap_coord(x, y, latitude, longitude, zoom)
        return ints[0], ints[1]

    def lat_lon(x: int, y: int, zoom: int) -> tuple[float, float]:
        """The (latitude, longitude) in degrees of the north-west corner of global
        pixel (x, y) at a zoom level (1..31)."""
        if not 0 < zoom < 32:
            raise ValueError(_ZOOM_ERROR % (zoom,))
        floats, latitude, longitude = scratch.angles
        angle_coord(latitude, longitude, x, y, zoom)
        return floats[0], floats[1]

    def tile(x: int, y: int) -> tuple[int, int, int, int]:
        """The tile (column, row) holding global pixel (x, y), and the pixel's
        offset in it: (column, row, offset_x, offset_y), floored toward minus
        infinity, so pixel (-1, -256) is in tile (-1, -1) at offset (255, 0)."""
        ints, column, row, offset_x, offset_y = scratch.quad
        block_num(column, row, offset_x, offset_y, x, y, 1)
        return ints[0], ints[1], ints[2], ints[3]

    def tile_name(column: int, row: int, zoom: int) -> str:
        """The quadtree name of a tile: "t", then one of "q" (north-west), "r"
        (north-east), "s" (south-east), "t" (south-west) per further level;
        zoom characters long. Columns wrap around the map; rows saturate at its
        edges."""
        if not 0 < zoom < 32:
            raise ValueError(_ZOOM_ERROR % (zoom,))
        name, address = scratch.text
        block_name(column, row, zoom, address)
        return name.value.decode()

    def resolution(latitude: float, zoom: int) -> int:
        """Ground resolution in centimetres per pixel along the parallel of a
        latitude (degrees) at a zoom level (1..31); 0 where a pixel covers less
        than a centimetre."""
        if not 0 < zoom < 32:
            raise ValueError(_ZOOM_ERROR % (zoom,))
        return discret(latitude, 0.0, zoom)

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
    if not 0 < zoom < 24:
        raise ValueError("zoom level %r is outside 1..23 (deeper maps overflow 32-bit pixels)"
                         % (zoom,))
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
