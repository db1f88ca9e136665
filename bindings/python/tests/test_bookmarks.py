"""Bookmark files: a round trip, the tool reading what the package wrote, the refusals."""
import fcntl
import os
import subprocess

import pytest

import quilt
from quilt import Bookmark
from conftest import run_tool

HEADER, RECORD = 8, 264


def test_round_trip(tmp_path):
    path = tmp_path / "places.qbk"
    with quilt.Bookmarks(path) as marks:
        # A missing file is created at once, with an empty list.
        assert path.read_bytes() == b"qbk \0\0\0\0"
        assert len(marks) == 0 and list(marks) == []
        marks.append(("Home", 52, 4))
        marks.extend([("Zürich", -1, 2**31 - 1), Bookmark("", -(2**31), 0)])
        marks.insert(0, ("first", 1, 2))
        marks.insert(-1, ("before last", 3, 4))
        marks[1] = ("Home again", 5, 6)
        del marks[-1]
        assert marks[-1] == ("before last", 3, 4)
        assert marks[1:3] == [("Home again", 5, 6), ("Zürich", -1, 2**31 - 1)]
        expected = list(marks)
    assert marks.closed
    assert path.stat().st_size == HEADER + RECORD * 4
    with quilt.Bookmarks(path) as again:
        assert list(again) == expected == [
            ("first", 1, 2), ("Home again", 5, 6), ("Zürich", -1, 2**31 - 1),
            ("before last", 3, 4)]
        assert isinstance(again[0], Bookmark) and again[0].name == "first"
        del again[0:2]
    with quilt.Bookmarks(path) as third:
        assert list(third) == expected[2:]


def test_the_tool_reads_the_file(tmp_path):
    path = tmp_path / "places.qbk"
    with quilt.Bookmarks(path) as marks:
        marks.append(("Lighthouse", 7, -8))
    assert "Lighthouse" in run_tool("bookmarks", path, "list")
    run_tool("bookmarks", path, "add", "Harbour", 1, 2, "--at", 0)
    with quilt.Bookmarks(path) as marks:
        assert list(marks) == [("Harbour", 1, 2), ("Lighthouse", 7, -8)]


def test_an_open_list_holds_the_file(tmp_path, tool):
    path = tmp_path / "places.qbk"
    with quilt.Bookmarks(path) as marks:
        marks.append(("Home", 1, 2))
    with quilt.Bookmarks(path) as marks:
        marks.append(("Work", 3, 4))
        # Another writer is refused while the list is open, rather than
        # having its change overwritten when the list is saved at close.
        done = subprocess.run([tool, "bookmarks", path, "add", "Harbour", "5", "6"],
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 1
        assert done.stderr == "quilt: %s: held by another process\n" % path
        with pytest.raises(quilt.BookmarksError, match="open elsewhere"):
            quilt.Bookmarks(path)
    # Closed, the file is free again and holds what the list had.
    assert "Home" in run_tool("bookmarks", path, "list")
    with quilt.Bookmarks(path) as marks:
        assert list(marks) == [("Home", 1, 2), ("Work", 3, 4)]


@pytest.mark.parametrize("index", [2, -3, 100])
def test_positions_outside_the_list_raise(tmp_path, index):
    with quilt.Bookmarks(tmp_path / "b.qbk") as marks:
        marks.extend([("a", 1, 1), ("b", 2, 2)])
        with pytest.raises(IndexError):
            marks[index]
        with pytest.raises(IndexError):
            del marks[index]
        with pytest.raises(IndexError):
            marks[index] = ("c", 3, 3)
        assert list(marks) == [("a", 1, 1), ("b", 2, 2)]


@pytest.mark.parametrize("value, error", [
    (("x" * 256, 0, 0), ValueError),
    (("é" * 128, 0, 0), ValueError),  # 256 bytes in UTF-8
    (("a\0b", 0, 0), ValueError),
    (("a", 2**31, 0), OverflowError),
    (("a", 0, -(2**31) - 1), OverflowError),
    (("a", 0), TypeError),
])
def test_bad_bookmarks_raise_and_change_nothing(tmp_path, value, error):
    with quilt.Bookmarks(tmp_path / "b.qbk") as marks:
        marks.append(("keep", 1, 2))
        with pytest.raises(error):
            marks.append(value)
        with pytest.raises(error):
            marks[0] = value
        assert list(marks) == [("keep", 1, 2)]
    # 255 bytes fit.
    with quilt.Bookmarks(tmp_path / "b.qbk") as marks:
        marks.append(("x" * 255, 0, 0))
        assert marks[-1].name == "x" * 255


def test_files_the_library_would_overwrite_are_refused(tmp_path):
    other = tmp_path / "other.qbk"
    other.write_bytes(b"not bookmarks")
    with pytest.raises(quilt.BookmarksError, match="not a bookmark file"):
        quilt.Bookmarks(other)
    assert other.read_bytes() == b"not bookmarks"

    path = tmp_path / "b.qbk"
    with quilt.Bookmarks(path) as marks:
        marks.append(("keep", 1, 2))
    content = path.read_bytes()
    with open(path, "rb") as holder:
        fcntl.flock(holder, fcntl.LOCK_EX)
        with pytest.raises(quilt.BookmarksError, match="open elsewhere"):
            quilt.Bookmarks(path)
    os.chmod(path, 0o444)
    with pytest.raises(quilt.BookmarksError, match="read-only"):
        quilt.Bookmarks(path)
    assert path.read_bytes() == content
    with pytest.raises(quilt.BookmarksError, match="not a plain file"):
        quilt.Bookmarks(tmp_path)
    with pytest.raises(quilt.BookmarksError, match="cannot create"):
        quilt.Bookmarks(tmp_path / "absent" / "b.qbk")


def test_closed_list_raises(tmp_path):
    marks = quilt.Bookmarks(tmp_path / "b.qbk")
    marks.close()
    marks.close()
    with pytest.raises(ValueError, match="closed"):
        marks.append(("a", 1, 2))
