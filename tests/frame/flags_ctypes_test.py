#!/usr/bin/env python3
"""A ctypes host: flag slots count only their low 8 bits.

A present tile with force false returns 1 before any session is made; with
force true the EX fetch gets past the existence test, so it makes a session
(stored in the host's variable) and, with download false, returns 1 without
touching the network.
"""
import ctypes
import os
import sys
import tempfile

# The Python package's prototypes of the exports, over the library under test.
os.environ["QUILT_LIBRARY_PATH"] = sys.argv[1]
import quilt  # noqa: E402
from quilt._native import lib  # noqa: E402

session_t = ctypes.c_void_p
fetch = lib._GetBlockImageFromHTTPEX
close = lib._CloseHTTP

failures = 0


def check(what, condition):
    global failures
    if not condition:
        failures += 1
        print("FAILED:", what)


with tempfile.TemporaryDirectory() as root:
    os.mkdir(os.path.join(root, "3"))
    with open(os.path.join(root, "3", quilt.tile_name(1, 0, 3) + ".jpg"), "wb") as tile:
        tile.write(b"\xff\xd8\xff\xe0tile")

    # (force slot, download slot, force counts as true)
    for force, download, forced in [(0x100, 0, False), (0, 0x100, False), (0x7F00, 1, False),
                                    (1, 0x100, True), (2, 0, True), (0x101, 0x200, True)]:
        session = session_t(None)
        result = fetch(ctypes.byref(session), 1, 0, 3, root.encode(), 1, force, download, b"", 0)
        label = "force=%#x download=%#x" % (force, download)
        check(label + ": result 1", result == 1)
        check(label + ": session made only when forced", (session.value is not None) == forced)
        close(ctypes.byref(session))
        check(label + ": closed", session.value is None)

sys.exit(1 if failures else 0)
