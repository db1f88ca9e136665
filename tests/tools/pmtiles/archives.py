"""Tile stores and PMTiles archives for the tests, written and read here in
Python from the format's own description, independently of Quilt's codec."""
import gzip
import os
import random
import struct
import subprocess
import sys
import urllib.error
import urllib.request
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from quilt_server import QuiltServer  # noqa: E402

HEADER = struct.Struct("<7sB11QBBBBBBiiiiBii")  # 127 bytes, little-endian
FIELDS = ("magic version root_offset root_length metadata_offset metadata_length "
          "leaf_offset leaf_length data_offset data_length addressed_tiles tile_entries "
          "tile_contents clustered internal_compression tile_compression tile_type min_zoom "
          "max_zoom min_lon_e7 min_lat_e7 max_lon_e7 max_lat_e7 center_zoom center_lon_e7 "
          "center_lat_e7").split()
TIMEOUT = 300


def quilt(*args, check=True):
    run = subprocess.run([os.environ["QUILT"], *map(str, args)], capture_output=True, text=True,
                         timeout=TIMEOUT)
    if check and run.returncode != 0:
        raise AssertionError(f"quilt {args}: {run.returncode}\n{run.stdout}\n{run.stderr}")
    return run


def name_of(column, row, zoom):
    """The quadtree name of a tile at Quilt's zoom level (the web's z + 1):
    q upper left, r upper right, t lower left, s lower right."""
    letters = "t"
    for level in range(zoom - 2, -1, -1):
        letters += "qrts"[((row >> level) & 1) * 2 + ((column >> level) & 1)]
    return letters


def png(seed, width):
    """A distinct grey PNG, one row of `width` random pixels (its length grows with it)."""
    rnd = random.Random(seed)
    raw = b"\0" + bytes(rnd.randrange(256) for _ in range(width))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data)))
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, 1, 8, 0, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def write_store(root, tiles):
    """tiles: {(quilt_zoom, column, row): bytes} as STORE/ZOOM/NAME.png|jpg."""
    for (zoom, column, row), data in tiles.items():
        folder = root / str(zoom)
        folder.mkdir(parents=True, exist_ok=True)
        extension = ".jpg" if data[:3] == b"\xff\xd8\xff" else ".png"
        (folder / (name_of(column, row, zoom) + extension)).write_bytes(data)


def store_files(root):
    return {p.relative_to(root): p.read_bytes() for p in root.rglob("*") if p.is_file()}


def header(data):
    return dict(zip(FIELDS, HEADER.unpack_from(data)))


def varints(data, pos, count):
    values = []
    for _ in range(count):
        value = shift = 0
        while True:
            byte = data[pos]
            pos += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if byte < 0x80:
                break
        values.append(value)
    return values, pos


def directory(packed):
    """(tile_id, offset, length, run_length) of a gzip-compressed directory."""
    data = gzip.decompress(packed)
    (count,), pos = varints(data, 0, 1)
    deltas, pos = varints(data, pos, count)
    runs, pos = varints(data, pos, count)
    lengths, pos = varints(data, pos, count)
    offsets, pos = varints(data, pos, count)
    assert pos == len(data)
    entries, tile_id = [], 0
    for i in range(count):
        tile_id += deltas[i]
        if offsets[i] == 0 and i > 0:
            offset = entries[-1][1] + entries[-1][2]
        else:
            offset = offsets[i] - 1
        entries.append((tile_id, offset, lengths[i], runs[i]))
    return entries


def tile_entries(data):
    """Every tile entry of an archive, leaves followed, in order."""
    h = header(data)
    out = []

    def walk(entries):
        for tile_id, offset, length, run in entries:
            if run:
                out.append((tile_id, offset, length, run))
            else:
                at = h["leaf_offset"] + offset
                walk(directory(data[at:at + length]))
    at = h["root_offset"]
    walk(directory(data[at:at + h["root_length"]]))
    return out


def encode_directory(entries):
    def varint(v):
        out = b""
        while v >= 0x80:
            out += bytes([(v & 0x7F) | 0x80])
            v >>= 7
        return out + bytes([v])
    out, last, end = varint(len(entries)), 0, None
    for tile_id, _, _, _ in entries:
        out += varint(tile_id - last)
        last = tile_id
    out += b"".join(varint(e[3]) for e in entries) + b"".join(varint(e[2]) for e in entries)
    for i, (_, offset, length, _) in enumerate(entries):
        out += varint(0 if i > 0 and offset == end else offset + 1)
        end = offset + length
    return gzip.compress(out, mtime=0)


def hand_made(entries, data, tile_type=2, metadata=b"{}"):
    """An archive of one root directory and no leaves, written here."""
    root, meta = encode_directory(entries), gzip.compress(metadata, mtime=0)
    ro = HEADER.size
    mo, do = ro + len(root), ro + len(root) + len(meta)
    head = HEADER.pack(b"PMTiles", 3, ro, len(root), mo, len(meta), do, 0, do, len(data),
                       0, 0, 0, 1, 2, 1, tile_type, 0, 0, 0, 0, 0, 0, 0, 0, 0)
    return head + root + meta + data


class Served(QuiltServer):
    """`quilt serve ARGS` (tests/support/quilt_server.py) until stop()."""

    def __init__(self, *args):
        super().__init__(os.environ["QUILT"], *args, timeout=TIMEOUT)

    def get(self, path, headers=None):
        """(status, headers, body) of a GET."""
        request = urllib.request.Request(self.base + path, headers=headers or {})
        try:
            with urllib.request.urlopen(request, timeout=TIMEOUT) as reply:
                return reply.status, reply.headers, reply.read()
        except urllib.error.HTTPError as error:
            return error.code, error.headers, error.read()


