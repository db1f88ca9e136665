"""Named bookmarks in a bookmark file."""

from __future__ import annotations

import ctypes
import errno
import fcntl
import operator
import os
import stat
from collections.abc import MutableSequence
from pathlib import Path
from typing import Iterable, NamedTuple, Tuple, Union, overload

from . import _args, _native
from .errors import BookmarksError, is_held

__all__ = ["Bookmark", "Bookmarks", "MAX_NAME_BYTES"]

MAX_NAME_BYTES = 255
# A bookmark file: "qbk ", a 32-bit count, then 264 bytes per bookmark.
_MAGIC = b"qbk "
_HEADER_SIZE = 8
_RECORD_SIZE = 264


class Bookmark(NamedTuple):
    """A bookmark: its name and the two 32-bit numbers kept with it (the
    library stores them without interpreting them)."""

    name: str
    first: int
    second: int


BookmarkLike = Union[Bookmark, Tuple[str, int, int]]


def _encode(name: str) -> bytes:
    if not isinstance(name, str):
        raise TypeError("the bookmark name must be a str, not %s" % type(name).__name__)
    data = name.encode("utf-8", "surrogateescape")
    if b"\0" in data:
        raise ValueError("a bookmark name must not hold NUL characters")
    if len(data) > MAX_NAME_BYTES:
        raise ValueError("the bookmark name is %d bytes long; at most %d fit"
                         % (len(data), MAX_NAME_BYTES))
    return data


def _hold(path: "os.PathLike[str] | str") -> "int | None":
    """A descriptor of the file holding its exclusive lock (flock, as the
    library takes it), or None when another opener holds it."""
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        return None
    except BaseException:
        os.close(fd)
        raise
    return fd


def _is_file_read(before: "os.stat_result | None", fd: int, count: int) -> bool:
    """Whether the file held by fd is the one the library read into a list of
    count bookmarks: not replaced or changed since before (None: the library
    made it, empty), and read, not refused as held (an empty list)."""
    now = os.fstat(fd)
    if before is None:
        return count == 0 and now.st_size == _HEADER_SIZE
    same = (now.st_dev, now.st_ino, now.st_size, now.st_mtime_ns, now.st_ctime_ns) == (
        before.st_dev, before.st_ino, before.st_size, before.st_mtime_ns, before.st_ctime_ns)
    header = os.pread(fd, _HEADER_SIZE, 0)
    claimed = int.from_bytes(header[4:8], "little", signed=True) if len(header) == 8 else 0
    return same and not (count == 0 and claimed > 0)


class Bookmarks(_native.Resource, MutableSequence):  # type: ignore[type-arg]
    """The bookmark list of a bookmark file, as a mutable sequence of
    Bookmark(name, first, second). A missing file is created empty at once.

    The whole list is written back, atomically, when it is closed (close(), the
    end of a with block); until then the list holds the file, so no other opener
    can change it meanwhile. Raises BookmarksError for a file of another kind, one
    that is read-only or open elsewhere, and when the list could not be saved.
    Names are UTF-8 in the file, at most 255 bytes.
    """

    _lock: "int | None" = None

    def __init__(self, path: "os.PathLike[str] | str") -> None:
        encoded = _args.path(path, "path")
        self.path = Path(os.fsdecode(encoded))
        self._check(path)
        self._first = ctypes.c_int32()
        self._second = ctypes.c_int32()
        self._name = ctypes.create_string_buffer(MAX_NAME_BYTES + 1)
        try:
            before: "os.stat_result | None" = os.stat(path)
        except FileNotFoundError:
            before = None
        handle = _native.lib._NavigateOpen(encoded)
        if not handle:
            raise MemoryError("no memory for a bookmark list")
        if not os.path.isfile(path):
            # Not created (no such folder, or one that is not writable): the
            # list could never be saved.
            _native.lib._NavigateClose(handle)
            raise BookmarksError(errno.ENOENT, "cannot create the bookmark file", path)
        with _native.StringList() as names:
            self._count = _native.lib._GetBookMarkList(handle, names.handle)
        # The library holds the file only while it reads and while it saves:
        # the list holds it in between, so that no other opener changes the
        # file under it. It must be the file the library read.
        self._lock = _hold(path)
        if self._lock is None or not _is_file_read(before, self._lock, self._count):
            # Held by the list (or another opener), the file is not replaced
            # by the save that closing the handle tries.
            _native.lib._NavigateClose(handle)
            if self._lock is not None:
                os.close(self._lock)
                self._lock = None
            raise BookmarksError(errno.EWOULDBLOCK, "the bookmark file is open elsewhere", path)
        self._handle = handle

    @staticmethod
    def _check(path: "os.PathLike[str] | str") -> None:
        # The library opens any file as a list, an empty one when it is of
        # another kind or can't be opened, and writes the list over it at
        # close: refuse such files before.
        try:
            info = os.stat(path)
        except FileNotFoundError:
            return
        if not stat.S_ISREG(info.st_mode):
            raise BookmarksError(errno.EINVAL, "not a plain file", path)
        if not info.st_mode & 0o222 or not os.access(path, os.R_OK | os.W_OK):
            raise BookmarksError(errno.EACCES, "the bookmark file is read-only", path)
        with open(path, "rb") as file:
            if file.read(4) != _MAGIC:
                raise BookmarksError(None, "not a bookmark file", path)
        if is_held(path):
            raise BookmarksError(errno.EWOULDBLOCK, "the bookmark file is open elsewhere", path)

    def _release(self, handle: int) -> None:
        # The library's save takes the lock itself.
        lock, self._lock = self._lock, None
        if lock is not None:
            os.close(lock)
        _native.lib._NavigateClose(handle)
        # The library reports no failed write: the file must hold the header
        # and one record per bookmark.
        try:
            size = os.stat(self.path).st_size
        except OSError:
            size = -1
        if size != _HEADER_SIZE + _RECORD_SIZE * self._count:
            raise BookmarksError(errno.EIO, "cannot write the bookmark file", self.path)

    @property
    def handle(self) -> int:
        if self._handle is None:
            raise ValueError("the bookmark list %s is closed" % self.path)
        return self._handle

    def __len__(self) -> int:
        return self._count

    @staticmethod
    def _index(index: object) -> int:
        if isinstance(index, bool) or not hasattr(index, "__index__"):
            raise TypeError("bookmark index must be an integer, not %s" % type(index).__name__)
        return operator.index(index)  # type: ignore[arg-type]

    def _position(self, index: int) -> int:
        index = self._index(index)
        position = index + self._count if index < 0 else index
        if not 0 <= position < self._count:
            raise IndexError("bookmark index %d out of range (%d bookmarks)"
                             % (index, self._count))
        return position

    def _get(self, position: int) -> Bookmark:
        if not _native.lib._GetNavigateBookmark(self.handle, position, ctypes.byref(self._first),
                                                ctypes.byref(self._second), self._name):
            raise IndexError("bookmark index %d out of range" % position)
        return Bookmark(self._name.value.decode("utf-8", "surrogateescape"), self._first.value,
                        self._second.value)

    @overload
    def __getitem__(self, index: int) -> Bookmark: ...

    @overload
    def __getitem__(self, index: slice) -> list[Bookmark]: ...

    def __getitem__(self, index: Union[int, slice]) -> Union[Bookmark, list[Bookmark]]:
        if isinstance(index, slice):
            return [self._get(i) for i in range(*index.indices(self._count))]
        return self._get(self._position(index))

    @staticmethod
    def _prepare(value: BookmarkLike) -> Tuple[bytes, int, int]:
        try:
            name, first, second = Bookmark(*value)
        except TypeError:
            raise TypeError("a bookmark must be a Bookmark or a (name, first, second) tuple, "
                            "not %r" % (value,)) from None
        return _encode(name), _args.int32(first, "first"), _args.int32(second, "second")

    def _add(self, position: int, prepared: Tuple[bytes, int, int]) -> None:
        data, first, second = prepared
        if _native.lib._AddNavigateBookmark(self.handle, position, first, second,
                                            data) != position:
            raise IndexError("bookmark position %d out of range" % position)
        self._count += 1

    def insert(self, index: int, value: BookmarkLike) -> None:  # type: ignore[override]
        """Inserts a bookmark before index, as list.insert does."""
        index = self._index(index)
        position = min(max(index + self._count if index < 0 else index, 0), self._count)
        self._add(position, self._prepare(value))

    def __setitem__(self, index: int, value: BookmarkLike) -> None:  # type: ignore[override]
        if isinstance(index, slice):
            raise TypeError("bookmarks are replaced one at a time")
        position = self._position(index)
        prepared = self._prepare(value)  # a bad value fails before anything is deleted
        del self[position]
        self._add(position, prepared)

    def __delitem__(self, index: int) -> None:  # type: ignore[override]
        if isinstance(index, slice):
            for position in sorted(range(*index.indices(self._count)), reverse=True):
                del self[position]
            return
        _native.lib._DeleteNavigateBookmark(self.handle, self._position(index))
        self._count -= 1

    def extend(self, values: Iterable[BookmarkLike]) -> None:
        for value in values:
            self.append(value)

    def __repr__(self) -> str:
        if self.closed:
            return "<quilt.Bookmarks %r closed>" % str(self.path)
        return "<quilt.Bookmarks %r %r>" % (str(self.path), list(self))
