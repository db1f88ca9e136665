"""Tile downloads into a tile store, through one kept-alive HTTP session."""

from __future__ import annotations

import ctypes
import os
from pathlib import Path
from typing import NamedTuple, Optional, Tuple, Union

from . import _native
from .errors import FetchError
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
    host, port, user, password = Proxy(*proxy)
    if not host or ":" in host:
        raise ValueError("proxy host %r must be a name or IPv4 address without ':'" % (host,))
    if isinstance(port, bool) or not isinstance(port, int) or not 0 < port < 65536:
        raise ValueError("proxy port %r is not a port number (1..65535)" % (port,))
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
        self._store = os.fsencode(store)
        self._proxy = proxy_string(proxy)
        self.version = _native.int32(version, "version")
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
        if not 0 < zoom <= MAX_FETCH_ZOOM:
            raise ValueError("zoom level %r is outside 1..%d" % (zoom, MAX_FETCH_ZOOM))
        _native.int32(column, "column")
        _native.int32(row, "row")
        if server is None:
            server = self._server
            self._server = (self._server + 1) & 3
        if download and zoom not in self._folders:
            # The library makes a zoom folder only along with the session, at
            # the first fetch that needs one.
            os.makedirs(os.path.join(self._store, b"%d" % zoom), exist_ok=True)
            self._folders.add(zoom)
        export = (_native.lib._GetBlockImageFromHTTPEX if kind == SATELLITE
                  else _native.lib._GetBlockMapFromHTTPEX)
        result = export(ctypes.byref(self._variable), column, row, zoom, self._store,
                        self.version, _native.flag(force), _native.flag(download), self._proxy,
                        _native.int32(server, "server"))
        name = tile_name(column, row, zoom)
        path = _zoom_folder_path(self._store, zoom, name, ".jpg" if kind == SATELLITE else ".png")
        if result < 0:
            reason = ("could not be downloaded into" if download
                      else "is not in the tile store (downloading is off)")
            raise FetchError(kind, column, row, zoom, name, str(path), reason)
        return Fetched(path, result == 0)
