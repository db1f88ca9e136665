"""The two shared libraries and the prototypes of every function the package calls.

Each prototype is declared once, here. Blocking calls (downloads, packing,
composition, bookmark files) go through a CDLL handle, which lets other Python
threads run meanwhile; the geometry calls take a few nanoseconds and go through
a PyDLL handle, which keeps the GIL and so skips releasing and retaking it.

Where the libraries are: the environment variable QUILT_LIBRARY_PATH (the path
of libquilt.so; libquilt-host comes with it as its dependency, libquilt-bulk
from the same folder), else the paths in _location.py, which the build writes
into the build tree's copy of the package, the installed one and a wheel's
(which carries the libraries in quilt/_lib), else the dynamic linker's own
search path (a package built without the libraries, beside an installed
libquilt).

libquilt-bulk (the geometry over arrays, quilt.web, and the probe that names
why a download failed) is loaded by the first call that needs it.
"""

from __future__ import annotations

import ctypes
import os
from ctypes import POINTER, c_char_p, c_float, c_int32, c_uint32, c_void_p

__all__ = ["lib", "geo", "host", "bulk", "bulk_geo", "LIBQUILT_PATH", "LIBQUILT_HOST_PATH",
           "LIBQUILT_BULK_PATH"]


_SONAMES = ("libquilt.so.1", "libquilt-host.so.1", "libquilt-bulk.so.1")


def _locate() -> tuple[str, str, str]:
    override = os.environ.get("QUILT_LIBRARY_PATH")
    if override:
        # libquilt names libquilt-host by its soname; loading libquilt first
        # makes the dynamic linker resolve that name to the copy it loaded.
        bulk = os.path.join(os.path.dirname(override), _SONAMES[2])
        return override, _SONAMES[1], bulk if os.path.exists(bulk) else _SONAMES[2]
    try:
        from . import _location
    except ImportError:
        return _SONAMES
    here = os.path.dirname(os.path.abspath(__file__))

    def path(relative: str) -> str:
        return os.path.normpath(os.path.join(here, relative))

    # A _location.py of an older build names no libquilt-bulk.
    bulk = getattr(_location, "LIBQUILT_BULK", None)
    return (path(_location.LIBQUILT), path(_location.LIBQUILT_HOST),
            path(bulk) if bulk else _SONAMES[2])


def _load() -> tuple[ctypes.CDLL, ctypes.PyDLL, ctypes.CDLL, str, str, str]:
    quilt_path, host_path, bulk_path = _locate()
    try:
        if os.sep in host_path:
            # Loaded first, the given libquilt-host is the one libquilt's
            # dependency resolves to, whatever libquilt's run path says.
            host_kit = ctypes.CDLL(host_path)
            blocking = ctypes.CDLL(quilt_path)
        else:
            blocking = ctypes.CDLL(quilt_path)
            host_kit = ctypes.CDLL(host_path)
    except OSError as error:
        if quilt_path == _SONAMES[0]:
            raise ImportError(
                "quilt: this copy of the package does not know where libquilt is and the "
                "dynamic linker finds none (%s): install the package from its wheel, use the "
                "copy that the build writes (BUILD_DIR/python) or the installed one, or set "
                "QUILT_LIBRARY_PATH to the path of libquilt.so" % error) from None
        raise ImportError("quilt: cannot load the library: %s" % error) from error
    return blocking, ctypes.PyDLL(quilt_path), host_kit, quilt_path, host_path, bulk_path


lib, geo, host, LIBQUILT_PATH, LIBQUILT_HOST_PATH, LIBQUILT_BULK_PATH = _load()

# Opaque handles and the host kit's objects are plain addresses.
handle = c_void_p
p_handle = POINTER(c_void_p)
p_int32 = POINTER(c_int32)
p_float = POINTER(c_float)


def _declare(dll: ctypes.CDLL, name: str, restype: object, *argtypes: object) -> None:
    function = getattr(dll, name)
    function.restype = restype
    function.argtypes = list(argtypes)


# Information.
_declare(lib, "_quiltdllinfo", c_char_p, c_char_p)

# Geometry, declared without argument types: ctypes' per-argument converters
# cost more than these calls themselves. geometry.py passes C-typed values
# (c_float objects, byref() of its result buffers) and checks the integers.
for _name in ("_GetBitmapCoord", "_GetAngleCoord", "_GetBlockNum", "_GetBlockName"):
    getattr(geo, _name).restype = None
geo._GetDiscret.restype = c_int32

# Download.
for _name in ("_GetBlockImageFromHTTPEX", "_GetBlockMapFromHTTPEX"):
    _declare(lib, _name, c_int32, p_handle, c_int32, c_int32, c_int32, c_char_p, c_int32, c_int32,
             c_int32, c_char_p, c_int32)
_declare(lib, "_CloseHTTP", None, p_handle)
_declare(lib, "_GetBlockImageFromHTTP", c_int32, c_int32, c_int32, c_int32, c_char_p, c_int32,
         c_int32, c_int32, c_char_p, c_int32)

# Compact cache.
_declare(lib, "_ConnectToCashe", handle, c_char_p)
_declare(lib, "_DisconnectCashe", None, handle)
_declare(lib, "_CreateCompactCashe", c_int32, c_char_p, c_char_p)

# Mosaic.
_declare(lib, "_CreateRectangleBitmap", c_int32, c_int32, c_int32, c_int32, c_int32, c_int32,
         handle, c_char_p, c_int32, handle, c_int32, c_int32, c_char_p)
_declare(lib, "_CreateRectangleBitmapDiscret", c_int32, c_float, c_float, c_int32, c_int32,
         c_int32, c_int32, handle, c_char_p, c_int32, handle, c_int32, c_int32, c_char_p)

# Bookmarks.
_declare(lib, "_NavigateOpen", handle, c_char_p)
_declare(lib, "_NavigateClose", None, handle)
_declare(lib, "_AddNavigateBookmark", c_int32, handle, c_int32, c_int32, c_int32, c_char_p)
_declare(lib, "_DeleteNavigateBookmark", None, handle, c_int32)
_declare(lib, "_GetNavigateBookmark", c_void_p, handle, c_int32, p_int32, p_int32, c_char_p)
_declare(lib, "_GetBookMarkList", c_int32, handle, handle)

# The host kit.
_declare(host, "quilt_string_list_create", handle)
_declare(host, "quilt_string_list_free", None, handle)
_declare(host, "quilt_string_list_count", c_int32, handle)
_declare(host, "quilt_string_list_get", c_char_p, handle, c_int32)
_declare(host, "quilt_bitmap_create", handle)
_declare(host, "quilt_bitmap_free", None, handle)
_declare(host, "quilt_bitmap_width", c_int32, handle)
_declare(host, "quilt_bitmap_height", c_int32, handle)
_declare(host, "quilt_bitmap_set_width", c_int32, handle, c_int32)
_declare(host, "quilt_bitmap_set_height", c_int32, handle, c_int32)
_declare(host, "quilt_bitmap_set_brush_color", None, handle, c_uint32)
_declare(host, "quilt_bitmap_row", c_void_p, handle, c_int32)
_declare(host, "quilt_bitmap_stride", ctypes.c_ssize_t, handle)
_declare(host, "quilt_bitmap_save_png", c_int32, handle, c_char_p)

_bulk: "ctypes.CDLL | None" = None


def bulk() -> ctypes.CDLL:
    """libquilt-bulk, loaded and its prototypes declared at the first call.
    Through a CDLL handle: other threads run while a long array is worked."""
    global _bulk
    if _bulk is None:
        try:
            dll = ctypes.CDLL(LIBQUILT_BULK_PATH)
        except OSError as error:
            raise ImportError("quilt: cannot load libquilt-bulk, which the array functions "
                              "need: %s" % error) from error
        # Every array goes as the address of its first element.
        size, address = ctypes.c_size_t, c_void_p
        _declare(dll, "quilt_bulk_pixel", None, address, address, address, size, size, address,
                 address)
        _declare(dll, "quilt_bulk_lat_lon", None, address, address, address, size, size,
                 address, address)
        _declare(dll, "quilt_bulk_tile", None, address, address, size, address, address, address,
                 address)
        _declare(dll, "quilt_bulk_resolution", None, address, address, size, size, address)
        _declare(dll, "quilt_bulk_tile_name", None, address, address, address, size, size,
                 address, size)
        _declare(dll, "quilt_bulk_web_tile", None, address, address, address, size, size,
                 address, address)
        _declare(dll, "quilt_bulk_web_xy", None, address, address, size, address, address)
        _declare(dll, "quilt_bulk_web_lnglat", size, address, address, size, address, address)
        _declare(dll, "quilt_bulk_fetch_failure", None, c_int32, c_int32, c_int32, c_int32,
                 c_int32, c_int32, c_char_p, address, address)
        _bulk = dll
    return _bulk


_bulk_geo: "ctypes.PyDLL | None" = None


def bulk_geo() -> ctypes.PyDLL:
    """libquilt-bulk for quilt.web's one-point calls: through a PyDLL handle,
    which keeps the GIL (the calls are shorter than releasing it), and
    without argument types (quilt.web passes C-typed values)."""
    global _bulk_geo
    if _bulk_geo is None:
        bulk()  # loads the library, or says why it can't
        dll = ctypes.PyDLL(LIBQUILT_BULK_PATH)
        for name in ("quilt_bulk_web_tile", "quilt_bulk_web_xy", "quilt_bulk_web_lnglat",
                     "quilt_bulk_web_bounds"):
            getattr(dll, name).restype = None
        for name in ("quilt_bulk_web_box_tiles", "quilt_bulk_web_quadkey",
                     "quilt_bulk_web_quadkey_tile", "quilt_bulk_web_parent",
                     "quilt_bulk_web_children", "quilt_bulk_web_neighbors"):
            getattr(dll, name).restype = ctypes.c_int32
        _bulk_geo = dll
    return _bulk_geo


def flag(value: bool) -> int:
    return 1 if value else 0


def banner() -> str:
    """The library's banner, "Quilt Atlas Library v.1.00"."""
    buffer = ctypes.create_string_buffer(32)
    return lib._quiltdllinfo(buffer).decode("ascii")


class Resource:
    """An owner of one library or host-kit object: closed by close(), by the
    end of a with block, or at the latest when it is collected."""

    _handle: "int | None" = None

    def _release(self, handle: int) -> None:
        raise NotImplementedError

    @property
    def closed(self) -> bool:
        return self._handle is None

    def close(self) -> None:
        handle, self._handle = self._handle, None
        if handle is not None:
            self._release(handle)

    def __enter__(self):  # type: ignore[no-untyped-def]
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # at interpreter exit the library may be gone
            pass


class Bitmap(Resource):
    """A host-kit bitmap, for the length of one composition."""

    def __init__(self) -> None:
        handle = host.quilt_bitmap_create()
        if not handle:
            raise MemoryError("no memory for a bitmap")
        self._handle = handle

    def _release(self, handle: int) -> None:
        host.quilt_bitmap_free(handle)

    @property
    def handle(self) -> int:
        assert self._handle is not None
        return self._handle

    def resize(self, width: int, height: int) -> None:
        if (host.quilt_bitmap_set_width(self.handle, width) != 0
                or host.quilt_bitmap_set_height(self.handle, height) != 0):
            raise MemoryError("no memory for a bitmap of %d x %d pixels" % (width, height))

    @property
    def size(self) -> tuple[int, int]:
        return host.quilt_bitmap_width(self.handle), host.quilt_bitmap_height(self.handle)


class StringList(Resource):
    """A host-kit string list."""

    def __init__(self) -> None:
        handle = host.quilt_string_list_create()
        if not handle:
            raise MemoryError("no memory for a string list")
        self._handle = handle

    def _release(self, handle: int) -> None:
        host.quilt_string_list_free(handle)

    @property
    def handle(self) -> int:
        assert self._handle is not None
        return self._handle
