"""quilt pack of a new cache beside the library's own builder.

The tool writes a new cache itself; the library's _CreateCompactCashe (called
through ctypes) is the independent oracle: for the same store, the same walk
and rules give the same file, byte for byte. Run by CTest with QUILT (the
tool) and QUILT_LIBRARY_PATH (libquilt) set.
"""
import ctypes
import fcntl
import os
import struct
import subprocess

import pytest

QUILT = os.environ["QUILT"]
LIBRARY = ctypes.CDLL(os.environ["QUILT_LIBRARY_PATH"])
LIBRARY._CreateCompactCashe.restype = ctypes.c_int32
LIBRARY._CreateCompactCashe.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
TIMEOUT = 120


def quilt(*args):
    run = subprocess.run([QUILT, *map(str, args)], capture_output=True, text=True, timeout=TIMEOUT)
    assert run.returncode == 0, (args, run.stdout, run.stderr)
    return run


def library_pack(store, cache):
    assert LIBRARY._CreateCompactCashe(str(store).encode(), str(cache).encode()) == 0


def jpeg(n, size=300):
    # Only the signature matters to a pack; the rest tells tiles apart.
    return b"\xff\xd8\xff\xe0" + bytes((n * 7 + i) % 251 for i in range(size))


def png(n, size=200):
    return b"\x89PNG\r\n\x1a\n" + bytes((n * 11 + i) % 241 for i in range(size))


def entries(path):
    """(key, offset, size) of each index entry, read by the file's layout:
    16-byte header (8 magic, 8 index offset), then a count and 20-byte entries."""
    data = path.read_bytes()
    (offset,) = struct.unpack_from("<q", data, 8)
    (count,) = struct.unpack_from("<i", data, offset)
    return [struct.unpack_from("<qqi", data, offset + 4 + 20 * i) for i in range(count)]


@pytest.fixture
def store(tmp_path):
    """Quilt zoom levels 1 to 4, JPEG and PNG, one name in both kinds, a
    repeated tile, junk of every sort the walk names, and a tile held by
    another opener (the fixture keeps its lock)."""
    root = tmp_path / "store"
    files = {
        "1/t.jpg": jpeg(1),
        "2/tq.jpg": jpeg(2), "2/tr.png": png(3), "2/ts.jpg": jpeg(4), "2/tt.png": png(5),
        "2/tq.png": png(6),  # the key of tq.jpg: whichever is listed first is packed
        "3/tqq.jpg": jpeg(7), "3/tqr.jpg": jpeg(8), "3/trs.png": png(9), "3/tst.jpg": jpeg(10),
        "3/ttt.jpg": jpeg(7),  # the bytes of tqq.jpg
        "4/tqqq.jpg": jpeg(11, 70_000), "4/tqqr.png": png(12, 5000),
        # Junk: an extension, upper case, a name of another level, not a tile name.
        "3/tqq.tmp": b"junk", "3/TQR.jpg": b"junk", "2/tqq.jpg": jpeg(13), "4/desktop.ini": b"[x]",
        "notes.txt": b"notes",
    }
    for path, data in files.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_bytes(data)
    (root / "3" / "sub").mkdir()
    (root / "3" / "sub" / "tqs.jpg").write_bytes(jpeg(14))
    held = open(root / "3" / "tqr.jpg", "rb")
    fcntl.flock(held, fcntl.LOCK_EX)
    yield root
    held.close()


def test_pack_writes_the_cache_the_library_builder_writes(store, tmp_path):
    library_pack(store, tmp_path / "library.qcf")
    run = quilt("pack", "-q", store, tmp_path / "tool.qcf")
    assert (tmp_path / "tool.qcf").read_bytes() == (tmp_path / "library.qcf").read_bytes()
    assert not list(tmp_path.glob("*.partial"))
    # Zoom levels 1 to 4 hold 1 + 4 + 5 + 2 tiles (one entry for tq), less the held one.
    tiles = entries(tmp_path / "tool.qcf")
    assert len(tiles) == 11
    assert [key for key, _, _ in tiles] == sorted((key for key, _, _ in tiles), reverse=True)
    notes = [line for line in run.stdout.splitlines() if line.startswith("left out:")]
    expected = {"3/tqr.jpg": "unreadable (held by another opener",
                "3/tqq.tmp": "not a tile extension", "3/TQR.jpg": "upper case",
                "2/tqq.jpg": "3 letters in the folder of zoom level 2",
                "4/desktop.ini": "not a tile name", "same tile in both kinds": "is packed"}
    assert len(notes) == len(expected), run.stdout
    for where, why in expected.items():
        assert any(where in n and why in n for n in notes), (where, notes)
    assert "11 tiles (11 added)" in run.stdout, run.stdout


def test_pack_dedup_writes_what_the_rewrite_of_the_builders_cache_writes(store, tmp_path):
    # The writer's own rewrite of the library's cache (merge --dedup of one
    # input) keeps the tiles in file order and points a repeat at the first
    # copy; a new pack --dedup writes that in one pass.
    library_pack(store, tmp_path / "library.qcf")
    quilt("cache", "merge", "--dedup", tmp_path / "rewritten.qcf", tmp_path / "library.qcf")
    run = quilt("pack", "-q", "--dedup", store, tmp_path / "tool.qcf")
    assert (tmp_path / "tool.qcf").read_bytes() == (tmp_path / "rewritten.qcf").read_bytes()
    # ttt.jpg shares tqq.jpg's 304 bytes.
    assert ", 304 bytes saved by storing repeats once" in run.stdout, run.stdout
    tiles = entries(tmp_path / "tool.qcf")
    assert len({offset for _, offset, _ in tiles}) == len(tiles) - 1


def test_a_new_cache_in_a_missing_folder_fails_naming_it(store, tmp_path):
    cache = tmp_path / "absent" / "c.qcf"
    run = subprocess.run([QUILT, "pack", "-q", store, cache], capture_output=True, text=True,
                         timeout=TIMEOUT)
    assert run.returncode == 1, run.stdout
    assert f"{cache}.partial: cannot create the file (no such folder)" in run.stderr, run.stderr
    assert not (tmp_path / "absent").exists()


def test_a_pack_into_an_existing_cache_adds_what_it_lacks(store, tmp_path):
    # The library extends an existing cache (its journal makes that safe).
    cache = tmp_path / "c.qcf"
    quilt("pack", "-q", store, cache)
    extra = store / "4" / "tqqs.jpg"
    extra.write_bytes(jpeg(15))
    run = quilt("pack", "-q", store, cache)
    assert "12 tiles (1 added)" in run.stdout, run.stdout
