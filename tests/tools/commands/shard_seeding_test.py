"""Seeding split across machines: `quilt fetch --shard` run by GNU parallel
(Debian's parallel) as N separate jobs with stores of their own, against
one `quilt serve --synthetic` on loopback, packed and joined with `cache
merge`, holds exactly the tiles one fetch of the whole region stores. Once
with I/N from parallel's job number, once as Kubernetes indexed jobs run it:
a bare N and the 0-based JOB_COMPLETION_INDEX in the environment.

Run by CTest with Debian's /usr/bin/python3 and pytest; QUILT names the
tool under test.
"""
import os
import struct
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from quilt_server import QuiltServer  # noqa: E402

QUILT = os.environ["QUILT"]
TIMEOUT = 300
REGION = ["--bounds", "-15,35,30,60", "--zoom", "0-6"]
SHARDS = 4


def run(*args, env=None):
    done = subprocess.run(list(map(str, args)), capture_output=True, text=True, timeout=TIMEOUT,
                          env=env)
    assert done.returncode == 0, f"{args}: {done.returncode}\n{done.stdout}\n{done.stderr}"
    return done


def tiles_of(cache):
    """{key: bytes} of a compact cache, read by its byte map (docs/compact-cache.md)."""
    data = cache.read_bytes()
    (index,) = struct.unpack_from("<q", data, 8)
    (count,) = struct.unpack_from("<i", data, index)
    tiles = {}
    for i in range(count):
        key, offset, size = struct.unpack_from("<qqi", data, index + 4 + 20 * i)
        assert key not in tiles
        tiles[key] = data[offset:offset + size]
    return tiles


def files_of(store):
    return {p.relative_to(store): p.read_bytes() for p in store.rglob("*") if p.is_file()}


@pytest.fixture(scope="module")
def server():
    with QuiltServer(QUILT, "--synthetic") as served:
        yield served.base + "/satellite/{z}/{x}/{y}.jpg"


@pytest.fixture(scope="module")
def whole(server, tmp_path_factory):
    """One fetch of the whole region, and its pack."""
    root = tmp_path_factory.mktemp("whole")
    run(QUILT, "fetch", "-q", "--store", root / "store", *REGION, "--url", server)
    run(QUILT, "pack", "-q", root / "store", root / "whole.qcf")
    return root


def parallel(*args, env=None):
    # --will-cite: the citation notice is for people at a terminal.
    return run("parallel", "--will-cite", "--halt", "now,fail=1", "-j", SHARDS, *args, env=env)


@pytest.mark.parametrize("scheme", ["parallel job numbers", "kubernetes indexed jobs"])
def test_shards_merged_equal_one_fetch(server, whole, tmp_path, scheme):
    store = str(tmp_path / "store{}")
    if scheme == "parallel job numbers":
        parallel(QUILT, "fetch", "-q", "--store", store, *REGION, "--url", server,
                 "--shard", f"{{}}/{SHARDS}", ":::", *range(1, SHARDS + 1))
        parts = range(1, SHARDS + 1)
    else:
        # Each job sees its own 0-based index, as a pod of an indexed job does.
        parallel("env", "JOB_COMPLETION_INDEX={}", QUILT, "fetch", "-q", "--store", store,
                 *REGION, "--url", server, "--shard", SHARDS, ":::", *range(SHARDS))
        parts = range(SHARDS)
    parallel(QUILT, "pack", "-q", store, str(tmp_path / "part{}.qcf"), ":::", *parts)

    expected = files_of(whole / "store")
    shards = [files_of(tmp_path / f"store{p}") for p in parts]
    # Disjoint parts, none empty, together the whole list (sizes differ by one
    # tile at most, tile for tile the same bytes).
    assert all(shards)
    assert sum(map(len, shards)) == len(expected)
    assert max(map(len, shards)) - min(map(len, shards)) <= 1
    for shard in shards:
        assert all(expected[path] == data for path, data in shard.items())

    merged = tmp_path / "merged.qcf"
    run(QUILT, "cache", "merge", merged, *(tmp_path / f"part{p}.qcf" for p in parts))
    assert tiles_of(merged) == tiles_of(whole / "whole.qcf")
    assert len(tiles_of(merged)) == len(expected)
