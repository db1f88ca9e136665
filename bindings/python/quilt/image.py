"""Composition: tiles drawn into a picture, returned as a numpy array."""

from __future__ import annotations

import ctypes
import errno
import io
import os
from typing import Any, Optional, Tuple, Union

import numpy as np

from . import _args, _native
from .cache import Cache
from .errors import StoreMissingError
from .geometry import TileRange, resolution as _resolution
from .session import ProxyLike, proxy_string

__all__ = ["Image", "render", "window", "MAX_PIXELS", "MAX_RENDER_ZOOM"]

MAX_PIXELS = 1 << 28  # the host kit's largest bitmap (1 GiB)
MAX_RENDER_ZOOM = 27  # deeper tiles count as missing


class Image(np.ndarray):  # type: ignore[type-arg]
    """A picture: a numpy array of height x width x 4 uint8, channels in RGBA
    order (red, green, blue, alpha); alpha is 255 where a tile was drawn."""

    def to_pil(self) -> Any:
        """The picture as a PIL.Image.Image in mode "RGBA" (needs Pillow)."""
        from PIL import Image as PilImage

        return PilImage.fromarray(np.ascontiguousarray(self, dtype=np.uint8), "RGBA")

    def _repr_png_(self) -> Optional[bytes]:
        """PNG bytes for notebooks (None without Pillow)."""
        try:
            picture = self.to_pil()
        except ImportError:
            return None
        out = io.BytesIO()
        picture.save(out, format="PNG")
        return out.getvalue()


def _to_image(bitmap: _native.Bitmap) -> Image:
    width, height = bitmap.size
    if width == 0 or height == 0:
        return np.zeros((height, width, 4), np.uint8).view(Image)
    stride = _native.host.quilt_bitmap_stride(bitmap.handle)
    row0 = _native.host.quilt_bitmap_row(bitmap.handle, 0)
    memory = (ctypes.c_uint8 * (stride * height)).from_address(row0)
    # Pixels are 0xAARRGGBB, so blue, green, red, alpha in memory; the
    # reordering copies them out of the bitmap, which is freed after.
    bgra = np.ctypeslib.as_array(memory).reshape(height, stride // 4, 4)[:, :width]
    return bgra[:, :, [2, 1, 0, 3]].view(Image)


def _sources(cache: Optional[Cache], store: "os.PathLike[str] | str | None",
             download: bool) -> Tuple[Optional[int], Optional[bytes]]:
    if (cache is None) == (store is None):
        raise ValueError("give one of cache or store")
    if cache is not None:
        if not isinstance(cache, Cache):
            raise TypeError("cache must be a quilt.Cache, not %s" % type(cache).__name__)
        if download:
            raise ValueError("download needs a tile store, not a cache")
        return cache.handle, None
    assert store is not None
    root = _args.path(store, "store")
    if download:
        # The one-shot fetches make zoom folders, not the store's own.
        os.makedirs(root, exist_ok=True)
    elif not os.path.isdir(root):
        raise StoreMissingError(errno.ENOENT, "no such tile store", store)
    return None, root


def _tiles(tiles: object) -> Tuple[int, int, int, int]:
    if isinstance(tiles, TileRange):
        tiles = (tiles.first_column, tiles.first_row, tiles.last_column, tiles.last_row)
    shape = ("tiles must be a TileRange or (first_column, first_row, last_column, last_row)")
    if not isinstance(tiles, (tuple, list)):
        raise TypeError("%s, not %s" % (shape, type(tiles).__name__))
    if any(isinstance(v, (tuple, list)) for v in tiles):
        raise TypeError("%s, not a sequence of (column, row) pairs: quilt.TileRange("
                        "first_column, first_row, last_column, last_row) names a rectangle"
                        % shape)
    if len(tiles) != 4:
        raise TypeError("%s, not a %s of %d items" % (shape, type(tiles).__name__, len(tiles)))
    names = ("first_column", "first_row", "last_column", "last_row")
    first_column, first_row, last_column, last_row = (
        _args.int32(v, "tiles " + n) for v, n in zip(tiles, names))
    return first_column, first_row, last_column, last_row


Tiles = Union[TileRange, Tuple[int, int, int, int]]


def render(tiles: Tiles, zoom: int, *, cache: Optional[Cache] = None,
           store: "os.PathLike[str] | str | None" = None, download: bool = False,
           force: bool = False, proxy: Optional[ProxyLike] = None, version: int = 1) -> Image:
    """The rectangle of tiles of zoom level zoom (1..27), (first_column,
    first_row, last_column, last_row) inclusive or a TileRange, drawn 256
    pixels per tile from an open cache or from the tile store below store.

    With a store, download fetches the missing satellite tiles (a connection
    each, through proxy, with version); force fetches present ones again. A
    missing tile is drawn from its nearest coarser ancestor, enlarged; a
    square that gets no tile stays white, alpha 255.
    """
    first_column, first_row, last_column, last_row = _tiles(tiles)
    if first_column > last_column or first_row > last_row:
        raise ValueError("the first tile %r of tiles is not the north-west corner of the "
                         "rectangle" % ((first_column, first_row),))
    zoom = _args.zoom(zoom, MAX_RENDER_ZOOM)
    version = _args.int32(version, "version")
    width = (last_column - first_column + 1) * 256
    height = (last_row - first_row + 1) * 256
    if width * height > MAX_PIXELS:
        raise ValueError("a picture of %d x %d pixels is larger than 2**28 pixels"
                         % (width, height))
    cache_handle, root = _sources(cache, store, download)
    with _native.Bitmap() as bitmap:
        _native.lib._CreateRectangleBitmap(first_column, first_row, last_column, last_row, zoom,
                                           cache_handle, root, version, bitmap.handle,
                                           _native.flag(force), _native.flag(download),
                                           proxy_string(proxy))
        if bitmap.size != (width, height):
            raise MemoryError("no memory for a picture of %d x %d pixels" % (width, height))
        return _to_image(bitmap)


def window(latitude: float, longitude: float, width: int, height: int, zoom: int, *,
           resolution: Optional[int] = None, cache: Optional[Cache] = None,
           store: "os.PathLike[str] | str | None" = None, download: bool = False,
           force: bool = False, proxy: Optional[ProxyLike] = None, version: int = 1) -> Image:
    """The map window of width x height pixels whose top-left corner is the
    point (latitude, longitude in degrees), at resolution centimetres of
    ground per pixel (default: zoom level zoom's own at the point), composed
    from the tiles of zoom level zoom as render() does and scaled with an area
    filter.
    """
    latitude = _args.latitude(latitude)
    longitude = _args.longitude(longitude)
    width = _args.integer(width, "width", 1, _args.INT32_MAX)
    height = _args.integer(height, "height", 1, _args.INT32_MAX)
    if width * height > MAX_PIXELS:
        raise ValueError("a window of %d x %d pixels (width x height) is larger than 2**28 "
                         "pixels" % (width, height))
    zoom = _args.zoom(zoom, MAX_RENDER_ZOOM)
    version = _args.int32(version, "version")
    native = _resolution(latitude, zoom)
    if native <= 0:
        raise ValueError("zoom level %d has less than a centimetre per pixel at latitude %r"
                         % (zoom, latitude))
    if resolution is None:
        resolution = native
    resolution = _args.integer(resolution, "resolution", 1, _args.INT32_MAX,
                               " cm/pixel (a 32-bit integer)")
    # The window is composed from (size / 256 + 2) tiles per side at the tile
    # zoom level, which must fit a bitmap too.
    ratio = resolution / native
    if (width * ratio / 256 + 2) * (height * ratio / 256 + 2) * 65536 > MAX_PIXELS:
        raise ValueError("resolution %d cm/pixel is too coarse for zoom level %d (native %d "
                         "cm/pixel): pick a lower zoom level" % (resolution, zoom, native))
    cache_handle, root = _sources(cache, store, download)
    with _native.Bitmap() as bitmap:
        bitmap.resize(width, height)
        _native.lib._CreateRectangleBitmapDiscret(
            latitude, longitude, width, height, resolution, zoom,
            cache_handle, root, version, bitmap.handle,
            _native.flag(force), _native.flag(download), proxy_string(proxy))
        return _to_image(bitmap)
