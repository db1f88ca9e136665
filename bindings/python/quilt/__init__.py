"""Quilt for Python: the machinery of a tiled web map over libquilt.

Geometry (pixel, lat_lon, tile, tile_name, resolution, tile_range) and the
same over numpy arrays (quilt.arrays), tile downloads (Session), the compact
cache (Cache, pack), composition into numpy pictures (render, window; need
numpy) and bookmark files (Bookmarks).

This geometry is the library's own: zoom levels from 1 (the web's zoom level
plus one) and single precision. The web's double-precision tile geometry
(z from 0), in the shape of the web's Python tile tools, is quilt.web, with
its array forms in quilt.arrays beside these.

Units: angles in degrees (north and east positive, single precision), global
pixels of the world map at a zoom level (x east, y south; 2**(zoom - 1) tiles
of 256 x 256 pixels per side), ground resolutions in centimetres per pixel.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from ._native import banner
from .bookmarks import Bookmark, Bookmarks
from .cache import Cache, pack
from .errors import (BookmarksError, CacheDamagedError, CacheError, CacheHeldError,
                     CacheMissingError, FetchError, FileError, QuiltError, StoreMissingError)
from .geometry import (MAX_ZOOM, MIN_ZOOM, TileRange, lat_lon, pixel, resolution, tile,
                       tile_name, tile_range)
from .session import MAP, SATELLITE, Fetched, Proxy, Session

if TYPE_CHECKING:
    from . import arrays, web
    from .image import Image, render, window

__version__ = "1.0.0"

__all__ = [
    "banner", "pixel", "lat_lon", "tile", "tile_name", "resolution", "tile_range", "TileRange",
    "MIN_ZOOM", "MAX_ZOOM", "Session", "Proxy", "Fetched", "SATELLITE", "MAP", "Cache", "pack",
    "Image", "render", "window", "Bookmarks", "Bookmark", "QuiltError", "FileError",
    "CacheError", "CacheMissingError", "CacheHeldError", "CacheDamagedError",
    "StoreMissingError", "BookmarksError", "FetchError", "arrays", "web",
]

_IMAGE_NAMES = ("Image", "render", "window")
# Imported at first use: arrays needs numpy, and both load libquilt-bulk.
_MODULES = ("arrays", "web")


def __getattr__(name: str) -> Any:
    # Composition and the array functions need numpy; the rest of the
    # package does not.
    if name in _IMAGE_NAMES:
        from . import image

        return getattr(image, name)
    if name in _MODULES:
        import importlib

        return importlib.import_module("." + name, __name__)
    raise AttributeError("module 'quilt' has no attribute %r" % name)


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_IMAGE_NAMES) | set(_MODULES))
