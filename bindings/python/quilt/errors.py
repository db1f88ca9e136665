"""The exceptions the package raises where the library answers -1 or null."""

from __future__ import annotations

import errno
import fcntl
import os
from typing import Optional

__all__ = ["QuiltError", "FileError", "CacheError", "CacheMissingError", "CacheHeldError",
           "CacheDamagedError", "StoreMissingError", "BookmarksError", "FetchError"]


class QuiltError(Exception):
    """Base class of the package's exceptions."""


class FileError(QuiltError, OSError):
    """A file the library refused. filename is the path, strerror the reason."""

    def __str__(self) -> str:
        return "%s: %s" % (os.fsdecode(self.filename), self.strerror)


class CacheError(FileError):
    """A compact cache that can't be opened, created or extended."""


class CacheMissingError(CacheError, FileNotFoundError):
    """No compact cache at the path."""


class CacheHeldError(CacheError):
    """The compact cache is open elsewhere (the library opens it without sharing)."""


class CacheDamagedError(CacheError):
    """The file is not a complete compact cache."""


class StoreMissingError(FileError, FileNotFoundError):
    """No tile store at the path."""


class BookmarksError(FileError):
    """A bookmark file that is of another kind, held elsewhere, or could not be written."""


class FetchError(QuiltError):
    """A tile that is neither in the tile store nor could be downloaded.

    kind is "satellite" or "map"; column, row and zoom name the tile, name is
    its tile name and path the tile file that is missing. failure is the
    failure class:

    - "absent": downloading was off and the file is not in the tile store;
    - "store": the tile file can't be written (its folder is not writable, or
      the file is read-only or open elsewhere);
    - "download": the download failed: the server could not be reached,
      answered with an error, or sent something that is not a tile.

    For a download failure, cause names why, as `quilt fetch` does, found by
    asking the tile's URL once more the way the library asks it (the
    library's fetch itself tells no reason): "not found" (404 or 410),
    "other 4xx", "5xx", "refused or unreachable", "timeout or stall",
    "connection broken", "bad signature" (an answer that is no tile), "not a
    whole tile", "too large", or "failed" when this time the answer was a
    tile. status is that answer's HTTP status, None when none came (and for
    the absent and store classes, whose cause is None).
    """

    ABSENT = "absent"
    STORE = "store"
    DOWNLOAD = "download"

    def __init__(self, kind: str, column: int, row: int, zoom: int, name: str, path: str,
                 reason: str, *, failure: str = DOWNLOAD, status: Optional[int] = None,
                 cause: Optional[str] = None) -> None:
        why = failure if cause is None else "%s: %s" % (failure, cause)
        if status is not None:
            why += " (%d)" % status
        super().__init__("%s tile %s (column %d, row %d, zoom %d) %s: %s [%s]"
                         % (kind, name, column, row, zoom, reason, path, why))
        self.kind = kind
        self.column = column
        self.row = row
        self.zoom = zoom
        self.name = name
        self.path = path
        self.reason = reason
        self.failure = failure
        self.status = status
        self.cause = cause


def is_held(path: "os.PathLike[str] | str") -> Optional[bool]:
    """Whether another opener holds the file's exclusive lock (as the library
    takes it: flock), or None when the file can't be opened to find out."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    except OSError:
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    except OSError:
        return None
    finally:
        os.close(fd)


# The first 16 bytes of a compact cache: magic " qcf" and four zero bytes,
# then the 64-bit little-endian index offset (0 while a build is under way).
_CACHE_MAGIC = b" qcf\0\0\0\0"


def cache_failure(path: "os.PathLike[str] | str", doing: str) -> CacheError:
    """The exception for a compact cache at path that the library refused;
    doing says what was tried ("open", "extend")."""
    if not os.path.lexists(path):
        return CacheMissingError(errno.ENOENT, "no such compact cache", path)
    if os.path.isdir(path):
        return CacheError(errno.EISDIR, "cannot %s the compact cache: it is a directory" % doing,
                          path)
    try:
        with open(path, "rb") as file:
            header = file.read(16)
    except OSError as error:
        return CacheError(error.errno, "cannot %s the compact cache: %s" % (doing, error.strerror),
                          path)
    if is_held(path):
        return CacheHeldError(errno.EWOULDBLOCK,
                              "cannot %s the compact cache: it is open elsewhere" % doing, path)
    if len(header) < 16 or header[:8] != _CACHE_MAGIC:
        return CacheDamagedError(None, "not a compact cache", path)
    if header[8:16] == bytes(8):
        return CacheDamagedError(None, "an unfinished build (index offset 0): delete it and pack "
                                 "the tile store again", path)
    if not os.access(path, os.W_OK) and doing != "open":
        return CacheError(errno.EACCES, "cannot %s the compact cache: it is read-only" % doing,
                          path)
    return CacheDamagedError(None, "damaged: its index does not fit the file", path)
