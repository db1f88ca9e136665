"""The compact cache: a tile store packed into one file, opened for composition."""

from __future__ import annotations

import errno
import os
from pathlib import Path

from . import _args, _native
from .errors import CacheError, StoreMissingError, cache_failure

__all__ = ["Cache", "pack"]


class Cache(_native.Resource):
    """An open compact cache, for render() and window().

    The library opens the file without sharing: while it is open, no other
    Cache, pack() or process can open it. Raises CacheMissingError,
    CacheHeldError or CacheDamagedError (all CacheError) when it can't be
    opened. Use it as a context manager, or close() it.
    """

    def __init__(self, path: "os.PathLike[str] | str") -> None:
        encoded = _args.path(path, "path")
        self.path = Path(os.fsdecode(encoded))
        handle = _native.lib._ConnectToCashe(encoded)
        if not handle:
            raise cache_failure(path, "open")
        self._handle = handle

    def _release(self, handle: int) -> None:
        _native.lib._DisconnectCashe(handle)

    @property
    def handle(self) -> int:
        if self._handle is None:
            raise ValueError("the compact cache %s is closed" % self.path)
        return self._handle

    def __repr__(self) -> str:
        return "<quilt.Cache %r%s>" % (str(self.path), " closed" if self.closed else "")


def pack(store: "os.PathLike[str] | str", cache: "os.PathLike[str] | str") -> Path:
    """Packs the tile store below store (zoom folders 1 to 20) into the compact
    cache file cache: creates it, or adds the tiles it lacks. Returns the
    cache's path.

    Raises StoreMissingError when there is no tile store, and a CacheError
    when the cache can't be created, is open elsewhere or is not a complete
    compact cache.
    """
    store_path = _args.path(store, "store")
    cache_path = _args.path(cache, "cache")
    if not os.path.isdir(store):
        raise StoreMissingError(errno.ENOENT, "no such tile store", store)
    existed = os.path.lexists(cache)
    if _native.lib._CreateCompactCashe(store_path, cache_path) != 0:
        if not existed:
            if os.path.lexists(cache):
                raise CacheError(None, "cannot write the compact cache (is the disk full?)", cache)
            parent = os.path.dirname(os.path.abspath(cache))
            reason = ("no such folder" if not os.path.isdir(parent)
                      else "the folder is not writable")
            raise CacheError(errno.ENOENT, "cannot create the compact cache: %s" % reason, cache)
        raise cache_failure(cache, "extend")
    return Path(os.fsdecode(cache_path))
