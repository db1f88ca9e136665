"""The two shared libraries and the prototypes of every function the package calls.

Each prototype is declared once, here. Blocking calls (downloads, packing,
composition, bookmark files) go through a CDLL handle, which lets other Python
threads run meanwhile; the geometry calls take a few nanoseconds and go through
a PyDLL handle, which keeps the GIL and so skips releasing and retaking it.

Where the libraries are: the environment variable QUILT_LIBRARY_PATH (the path
of libquilt.so; libquilt-host comes with it as its dependency), else the paths
in _location.py, which the build writes into the build tree's copy of the
package and into the installed one.
"""

from __future__ import annotations

import ctypes
import os
from ctypes import POINTER, c_char_p, c_float, c_int32, c_uint32, c_void_p

__all__ = ["lib", "geo", "host", "LIBQUILT_PATH", "LIBQUILT_HOST_PATH"]


def _locate() -> tuple[str, str]:
    override = os.environ.get("QUILT_LIBRARY_PATH")
    if override:
        # libquilt names libquilt-host by its soname; loading libquilt first
        # makes the dynamic linker resolve that name to the copy it loaded.
        return override, "libquilt-host.so.1"
    try:
        from . import _location
    except ImportError:
        raise ImportError(
            "quilt: this copy of the package does not know where libquilt is: use the copy "
            "that the build writes (BUILD_DIR/python) or the installed one, or set "
            "QUILT_LIBRARY_PATH to the path of libquilt.so"
        ) from None
    here = os.path.dirname(os.path.abspath(__file__))
    return (os.path.normpath(os.path.join(here, _location.LIBQUILT)),
            os.path.normpath(os.path.join(here, _location.LIBQUILT_HOST)))


def _load() -> tuple[ctypes.CDLL, ctypes.PyDLL, ctypes.CDLL, str, str]:
    quilt_path, host_path = _locate()
    try:
        blocking = ctypes.CDLL(quilt_path)
        host_kit = ctypes.CDLL(host_path)
    except OSError as error:
        raise ImportError("quilt: cannot load the library: %s" % error) from error
    return blocking, ctypes.PyDLL(quilt_path), host_kit, quilt_path, host_path


lib, geo, host, LIBQUILT_PATH, LIBQUILT_HOST_PATH = _load()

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

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1


def int32(value: int, what: str) -> int:
    """value, checked to fit a 32-bit argument (ctypes would silently wrap it)."""
    if not INT32_MIN <= value <= INT32_MAX:
        raise OverflowError("%s %d does not fit a 32-bit integer" % (what, value))
    return value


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
