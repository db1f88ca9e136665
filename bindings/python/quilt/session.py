"""Tile downloads into a tile store, through one kept-alive HTTP session."""

from __future__ import annotations

import ctypes
import os
from pathlib import Path
from typing import NamedTuple, Optional, Tuple, Union

from . import _args, _native
from .errors import FetchError, is_held
from .geometry import tile_name

__all__ = ["Proxy", "ProxyLike", "Session", "Fetched", "SATELLITE", "MAP", "MAX_FETCH_ZOOM"]

SATELLITE = "satellite"  # JPEG tiles, root/zoom/name.jpg
MAP = "map"  # PNG tiles, root/zoom/name.png
MAX_FETCH_ZOOM = 27


class Proxy(NamedTuple):
    """An HTTP proxy: host (no ":"), port, and optional Basic credentials
    (user without ":"; the password may hold one)."""

    host: str
    port: int
    user: Optional[str] = None
    password: Optional[str] = None


ProxyLike = Union[Proxy, Tuple[str, int], Tuple[str, int, str], Tuple[str, int, str, str]]


def proxy_string(proxy: Optional[ProxyLike]) -> bytes:
    """The library's proxy configuration string, "host:port:user:password".

    The library takes each field only when the separator after it is there, so
    a proxy without credentials ends in ":" ("host:port:"), and credentials
    always carry both fields ("host:port:user:" for an empty password).
    None gives the empty string: a direct connection.
    """
    if proxy is None:
        return b""
    try:
        if isinstance(proxy, (str, bytes)):
            raise TypeError
        host, port, user, password = Proxy(*proxy)
    except TypeError:
        raise TypeError("proxy must be (host, port) or (host, port, user, password), not %r"
                        % (proxy,)) from None
    if not isinstance(host, str):
        raise TypeError("proxy host must be a str, not %s" % type(host).__name__)
    if not host or ":" in host:
        raise ValueError("proxy host %r must be a name or IPv4 address without ':'" % (host,))
    if isinstance(port, bool) or not isinstance(port, int) or not 0 < port < 65536:
        raise ValueError("proxy port %r is not a port number (1..65535)" % (port,))
    for field, value in (("user", user), ("password", password)):
        if value is not None and not isinstance(value, str):
            raise TypeError("proxy %s must be a str, not %s" % (field, type(value).__name__))
    text = "%s:%d:" % (host, port)
    if user is not None or password is not None:
        user = user or ""
        if ":" in user:
            raise ValueError("proxy user %r must not hold ':'" % (user,))
        text += "%s:%s" % (user, password or "")
    if "\0" in text:
        raise ValueError("the proxy settings must not hold NUL characters")
    return text.encode()


class Fetched(NamedTuple):
    """One fetched tile: its file, and whether it was downloaded just now
    (False: the file was already in the tile store)."""

    path: Path
    downloaded: bool


def _zoom_folder_path(store: bytes, zoom: int, name: str, extension: str) -> Path:
    return Path(os.fsdecode(store)) / str(zoom) / (name + extension)


class Session(_native.Resource):
    """An HTTP session fetching tiles into the tile store below store
    (store/zoom/name.jpg for satellite tiles, .png for map tiles; the folders
    are made as needed).

    The session is made by the first fetch that downloads, and keeps its
    connection alive for the fetches after it. proxy is (host, port) or
    (host, port, user, password), or None for a direct connection; version goes
    into satellite tile requests. Use it as a context manager, or close() it.
    """

    def __init__(self, store: "os.PathLike[str] | str", *, proxy: Optional[ProxyLike] = None,
                 version: int = 1) -> None:
        self._store = _args.path(store, "store")
        self._proxy = proxy_string(proxy)
        self.version = _args.int32(version, "version")
        # The session-handle variable the EX fetches fill; it owns the session.
        self._variable = ctypes.c_void_p(None)
        self._handle = 0  # open; the session itself lives in _variable
        self._server = 0
        self._folders: set[int] = set()

    @property
    def store(self) -> Path:
        return Path(os.fsdecode(self._store))

    def _release(self, handle: int) -> None:
        _native.lib._CloseHTTP(ctypes.byref(self._variable))

    def fetch(self, column: int, row: int, zoom: int, *, kind: str = SATELLITE,
              force: bool = False, download: bool = True, server: Optional[int] = None) -> Fetched:
        """Puts tile (column, row) of zoom level zoom (1..27) into the tile store.

        A tile whose file is there is kept unless force is true; download false
        only looks. server picks tile server server & 3; by default the
        session turns through the four. Raises FetchError when the tile is
        neither there nor downloaded (the server lacks it, can't be reached, or
        answered with something that is not a tile).
        """
        if self._handle is None:
            raise ValueError("the session is closed")
        if kind not in (SATELLITE, MAP):
            raise ValueError("kind %r is neither %r nor %r" % (kind, SATELLITE, MAP))
        zoom = _args.zoom(zoom, MAX_FETCH_ZOOM)
        column = _args.int32(column, "column")
        row = _args.int32(row, "row")
        if server is None:
            server = self._server
            self._server = (self._server + 1) & 3
        else:
            server = _args.int32(server, "server")
        if download and zoom not in self._folders:
            # The library makes a zoom folder only along with the session, at
            # the first fetch that needs one.
            os.makedirs(os.path.join(self._store, b"%d" % zoom), exist_ok=True)
            self._folders.add(zoom)
        export = (_native.lib._GetBlockImageFromHTTPEX if kind == SATELLITE
                  else _native.lib._GetBlockMapFromHTTPEX)
        result = export(ctypes.byref(self._variable), column, row, zoom, self._store,
                        self.version, _native.flag(force), _native.flag(download), self._proxy,
                        server)
        name = tile_name(column, row, zoom)
        path = _zoom_folder_path(self._store, zoom, name, ".jpg" if kind == SATELLITE else ".png")
        if result < 0:
            failure, reason = _failure(path, download)
            cause, status = None, None
            if failure == FetchError.DOWNLOAD:
                cause, status = _cause(kind, column, row, zoom, self.version, server, self._proxy)
            raise FetchError(kind, column, row, zoom, name, str(path), reason, failure=failure,
                             status=status, cause=cause)
        return Fetched(path, result == 0)


def _failure(path: Path, download: bool) -> Tuple[str, str]:
    """The failure class of a fetch the library answered with -1, and its reason.

    The export says no more than "missing": the class is what can be told
    apart here, from the tile store itself.
    """
    if not download:
        return FetchError.ABSENT, "is not in the tile store (downloading is off)"
    folder = path.parent
    if not os.access(folder, os.W_OK | os.X_OK):
        return FetchError.STORE, "cannot be written: the folder %s is not writable" % folder
    if os.path.isdir(path):
        return FetchError.STORE, "cannot be written: a folder is in its place"
    if os.path.exists(path) and (not os.access(path, os.W_OK) or is_held(path)):
        return FetchError.STORE, "cannot be replaced: the file is read-only or open elsewhere"
    return FetchError.DOWNLOAD, ("could not be downloaded (the server could not be reached, "
                                 "failed, or answered with no tile)")


def _cause(kind: str, column: int, row: int, zoom: int, version: int, server: int,
           proxy: bytes) -> Tuple[str, Optional[int]]:
    """Why a download failed, and the HTTP status: the tile's URL asked once
    more as the library asks it (libquilt-bulk's probe, `quilt fetch`'s)."""
    try:
        bulk = _native.bulk()
    except ImportError:  # a package without libquilt-bulk: no more is known
        return "failed", None
    cause = ctypes.create_string_buffer(32)
    status = ctypes.c_int32()
    bulk.quilt_bulk_fetch_failure(1 if kind == MAP else 0, column, row, zoom, version,
                                            server, proxy, ctypes.addressof(cause),
                                            ctypes.addressof(status))
    return cause.value.decode("ascii"), status.value or None
