#!/usr/bin/python3
"""Runs one scenario (scenario.cpp) on Linux and, under Wine, on Windows,
against the same fixture tile store and the same loopback proxy, and
compares what the two print, the requests the proxy saw, and the pixels of
every bitmap. Then each platform reads the cache and bookmark files the
other wrote.

  differential_test.py LINUX_SCENARIO WINDOWS_SCENARIO WORK -- WINE_COMMAND...

Pixels of the two builds differ only where their JPEG decoders do
(libjpeg-turbo on Linux, the Windows Imaging Component on Windows):
  - tiles without chroma subsampling (4:4:4): by at most 1 per channel,
    the decoders' rounding of the inverse DCT and the colour conversion;
  - tiles with 4:2:0 chroma: the two upsample the chroma differently, so at
    sharp colour edges a channel may differ by much (about 100 on these
    fixtures); over a tile the mean channel difference stays within
    SUBSAMPLED_MEAN and 99 % of the channel values within SUBSAMPLED_P99.
Compact caches are compared by their entries: the tiles lie in the order
the system lists a folder, which differs between the two."""
import http.server
import io
import os
import shutil
import socket
import struct
import subprocess
import sys
import threading
import urllib.parse

import numpy as np
from PIL import Image

ROUNDING = 1
SUBSAMPLED_MEAN = 3.0
SUBSAMPLED_P99 = 24
# Zoom level 4 tiles encoded with 4:2:0 chroma (column, row).
SUBSAMPLED = {(0, 0), (7, 2), (0, 7), (4, 7)}
# Bitmaps whose 256x256 squares are the zoom level 4 tiles, from (0, 0).
TILE_ALIGNED = {"cache-rectangle-z4", "store-rectangle-z4", "read-back"}
RUN_TIMEOUT = 180
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CORPUS = os.path.join(SOURCE, "fuzz", "corpus", "jpeg")
CRASHERS = os.path.join(SOURCE, "fuzz", "crashers", "jpeg")
# The hostile tiles' bitmap: which squares are drawn must agree; a drawn
# square is compared as a 4:2:0 tile is.
HOSTILE = "hostile-rectangle"
HOSTILE_BRUSH = bytes([0x00, 0xFF, 0x00, 0xFF])  # 0xFF00FF00 in memory


def quarter_name_to_tile(name):
    """'t' + one of q r s t per level -> (column, row, zoom)."""
    column = row = 0
    for letter in name[1:]:
        column = column * 2 + (letter in "rs")
        row = row * 2 + (letter in "st")
    return column, row, len(name)


def tile_name(column, row, zoom):
    letters = "t"
    for level in range(zoom - 2, -1, -1):
        right, down = (column >> level) & 1, (row >> level) & 1
        letters += {(0, 0): "q", (1, 0): "r", (1, 1): "s", (0, 1): "t"}[(right, down)]
    return letters


def flat_tile(seed):
    """256x256, one colour per 8x8 block, baseline 4:4:4 at quality 100."""
    image = Image.new("RGB", (256, 256))
    pixels = image.load()
    for by in range(32):
        for bx in range(32):
            colour = ((seed * 37 + bx * 8) % 256, (seed * 91 + by * 8) % 256, (seed * 53 + (bx ^ by) * 8) % 256)
            for y in range(by * 8, by * 8 + 8):
                for x in range(bx * 8, bx * 8 + 8):
                    pixels[x, y] = colour
    out = io.BytesIO()
    image.save(out, "JPEG", quality=100, subsampling=0)
    return out.getvalue()


def photo_tile(seed, subsampling):
    """256x256 gradients and sharp edges at quality 75: rounding shows."""
    image = Image.new("RGB", (256, 256))
    pixels = image.load()
    for y in range(256):
        for x in range(256):
            pixels[x, y] = ((x + seed * 17) % 256, (y * 3 + seed) % 256, ((x * y) >> 6) % 256)
    out = io.BytesIO()
    image.save(out, "JPEG", quality=75, subsampling=subsampling)
    return out.getvalue()


def sampling(column, row):
    """PIL's subsampling code: 2 is 4:2:0, 0 is 4:4:4."""
    return 2 if (column, row) in SUBSAMPLED else 0


def png_bytes():
    out = io.BytesIO()
    Image.new("RGB", (256, 256), (1, 2, 3)).save(out, "PNG")
    return out.getvalue()


def write_store(root, tiles):
    for name, data in tiles.items():
        folder = os.path.join(root, str(len(name)))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name + ".jpg"), "wb") as f:
            f.write(data)


def make_fixtures(fixtures):
    store = {"t": flat_tile(1)}
    for zoom in (2, 3):
        side = 1 << (zoom - 1)
        for column in range(side):
            for row in range(side):
                if (column + row) % 3 != 2:  # gaps, filled from coarser levels
                    store[tile_name(column, row, zoom)] = flat_tile(zoom * 10 + column * side + row)
    for column, row in ((0, 0), (3, 1), (5, 5), (7, 2)):
        store[tile_name(column, row, 4)] = photo_tile(column * 8 + row, sampling(column, row))
    truncated = photo_tile(99, 0)
    store[tile_name(1, 6, 4)] = truncated[: len(truncated) // 2]
    store[tile_name(6, 6, 4)] = png_bytes()  # no JPEG: the square keeps the brush
    write_store(os.path.join(fixtures, "store"), store)
    more = {tile_name(column, 7, 4): photo_tile(50 + column, sampling(column, 7))
            for column in range(0, 8, 2)}
    more[tile_name(3, 1, 4)] = flat_tile(77)  # present already: the cache keeps its own
    write_store(os.path.join(fixtures, "more"), more)
    # The JPEG fuzz corpus and crashers as the tiles of zoom level 3.
    hostile = {}
    for folder in (CORPUS, CRASHERS):
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), "rb") as f:
                hostile[tile_name(len(hostile) % 4, len(hostile) // 4, 3)] = f.read()
    write_store(os.path.join(fixtures, "hostile"), dict(list(hostile.items())[:16]))


class TileProxy(http.server.BaseHTTPRequestHandler):
    """A proxy that is its own tile server: absolute-form requests, answered
    by the tile they name; zoom level 4, row 0 holds the failure cases."""

    protocol_version = "HTTP/1.1"
    log = []
    big = b"\xff\xd8\xff\xe0" + bytes(5 << 20)

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for key, value in headers:
            self.send_header(key, value)
        if not any(key == "Content-Length" for key, _ in headers):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True  # a client that stops reading a body too large

    def do_GET(self):
        TileProxy.log.append(f"{self.command} {self.path} agent={self.headers.get('User-Agent')} "
                             f"auth={self.headers.get('Proxy-Authorization')}")
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        if url.path == "/mt":
            return self.answer(200, png_bytes())
        name = query.get("t", "t")
        column, row, zoom = quarter_name_to_tile(name)
        if zoom == 4 and row == 1 and column == 0:
            body = b"\xff\xd8\xff\xe0" + bytes(2007)
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.send_header("Content-Length", "2000")
            self.end_headers()
            try:
                self.wfile.write(body[:2000])
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.close_connection = True
            return
        if zoom == 4 and row == 0:
            if column == 1:
                return self.answer(200, png_bytes())
            if column == 2:
                return self.answer(200, b"\xff\xd8\xff\xe1" + bytes(100))
            if column == 3:
                return self.answer(404, b"<html>no such tile</html>")
            if column == 4:
                return self.answer(200, b"")
            if column == 5:
                self.answer(200, flat_tile(5)[:100], [("Content-Length", "5000")])
                self.close_connection = True
                return
            if column == 6:
                return self.answer(200, TileProxy.big)
            if column == 7:
                target = f"{url.scheme}://{url.netloc}/kh?v=1&t={tile_name(0, 0, 4)}"
                return self.answer(302, b"", [("Location", target)])
        return self.answer(200, flat_tile(column * 31 + row * 7 + zoom))


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def read_raw(path):
    with open(path, "rb") as f:
        data = f.read()
    width, height = struct.unpack_from("<II", data)
    return width, height, data[8:]


def compare_bitmaps(name, linux_path, windows_path_, failures):
    lw, lh, lp = read_raw(linux_path)
    ww, wh, wp = read_raw(windows_path_)
    if (lw, lh) != (ww, wh):
        failures.append(f"{name}: {lw}x{lh} on Linux, {ww}x{wh} on Windows")
        return
    shape = (lh, lw, 4)
    diff = np.abs(np.frombuffer(lp, np.uint8).reshape(shape).astype(int) -
                  np.frombuffer(wp, np.uint8).reshape(shape).astype(int))
    rounding = np.ones((lh, lw), bool)
    notes = []
    if name == HOSTILE:
        brush = np.frombuffer(HOSTILE_BRUSH, np.uint8)
        lin = np.frombuffer(lp, np.uint8).reshape(shape)
        win = np.frombuffer(wp, np.uint8).reshape(shape)
        drawn = []
        for row in range(lh // 256):
            for column in range(lw // 256):
                square = (slice(row * 256, row * 256 + 256), slice(column * 256, column * 256 + 256))
                l_drawn = not (lin[square] == brush).all()
                w_drawn = not (win[square] == brush).all()
                drawn.append("d" if l_drawn else "-")
                if l_drawn != w_drawn:
                    failures.append(f"{name}: square {column},{row} drawn on "
                                    f"{'Linux' if l_drawn else 'Windows'} only")
                rounding[square] = False
                if l_drawn and w_drawn and diff[square].mean() > SUBSAMPLED_MEAN:
                    failures.append(f"{name}: square {column},{row} mean {diff[square].mean():.2f}")
        notes.append("squares drawn " + "".join(drawn))
    if name.split()[0] in TILE_ALIGNED:
        for column, row in sorted(SUBSAMPLED):
            square = (slice(row * 256, row * 256 + 256), slice(column * 256, column * 256 + 256))
            if row * 256 >= lh or column * 256 >= lw:
                continue
            rounding[square] = False
            tile = diff[square]
            mean, p99 = tile.mean(), np.percentile(tile, 99)
            notes.append(f"4:2:0 tile {column},{row} mean {mean:.2f} p99 {p99:.0f} max {tile.max()}")
            if mean > SUBSAMPLED_MEAN or p99 > SUBSAMPLED_P99:
                failures.append(f"{name}: 4:2:0 tile {column},{row} mean {mean:.2f} "
                                f"(allowed {SUBSAMPLED_MEAN}), p99 {p99} (allowed {SUBSAMPLED_P99})")
    rest = diff[rounding]
    worst = int(rest.max()) if rest.size else 0
    print(f"  {name}: {lw}x{lh}, {int((rest.max(axis=1) > 0).sum())} pixels of the rest differ, "
          f"by at most {worst} (allowed {ROUNDING}); " + "; ".join(notes))
    if worst > ROUNDING:
        failures.append(f"{name}: channel difference {worst} > {ROUNDING}")


def cache_entries(path):
    """{key: tile bytes} of a compact cache file."""
    with open(path, "rb") as f:
        data = f.read()
    index = struct.unpack_from("<q", data, 8)[0]
    count = struct.unpack_from("<i", data, index)[0]
    entries = {}
    for i in range(count):
        key, offset, size = struct.unpack_from("<qqi", data, index + 4 + 20 * i)
        entries[key] = data[offset:offset + size]
    return entries


def run(command, what):
    result = subprocess.run(command, capture_output=True, timeout=RUN_TIMEOUT)
    if result.returncode != 0:
        sys.exit(f"{what} failed ({result.returncode}): {result.stderr.decode(errors='replace')}")
    return result.stdout.decode().replace("\r\n", "\n")


def main():
    linux, windows, work = sys.argv[1:4]
    wine = sys.argv[sys.argv.index("--") + 1:]
    shutil.rmtree(work, ignore_errors=True)
    fixtures = os.path.join(work, "fixtures")
    make_fixtures(fixtures)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), TileProxy)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    proxy = f"127.0.0.1:{server.server_address[1]}"

    outputs, logs, dirs = {}, {}, {}
    for platform in ("linux", "windows"):
        dirs[platform] = os.path.join(work, platform)
        os.makedirs(dirs[platform])
        TileProxy.log = []
        if platform == "linux":
            command = [linux, "run", fixtures, dirs[platform], proxy]
        else:
            command = wine + [windows, "run", windows_path(fixtures), windows_path(dirs[platform]), proxy]
        outputs[platform] = run(command, f"the {platform} scenario")
        with open(os.path.join(dirs[platform], "output.txt"), "w") as f:
            f.write(outputs[platform])
        logs[platform] = list(TileProxy.log)
    server.shutdown()

    failures = []
    for what, a, b in (("output", outputs["linux"].splitlines(), outputs["windows"].splitlines()),
                       ("proxy requests", logs["linux"], logs["windows"])):
        diff = [f"  line {i + 1}:\n    linux:   {x}\n    windows: {y}"
                for i, (x, y) in enumerate(zip(a, b)) if x != y]
        if len(a) != len(b):
            diff.append(f"  {len(a)} lines on Linux, {len(b)} on Windows")
        print(f"{what}: {len(a)} lines, {len(diff)} differences")
        if diff:
            failures.append(f"{what} differs:\n" + "\n".join(diff[:20]))

    linux_cache = os.path.join(dirs["linux"], "tiles.qcf")
    windows_cache = os.path.join(dirs["windows"], "tiles.qcf")
    same_entries = cache_entries(linux_cache) == cache_entries(windows_cache)
    with open(linux_cache, "rb") as a, open(windows_cache, "rb") as b:
        same_bytes = a.read() == b.read()
    print(f"caches: same entries {same_entries}, same bytes {same_bytes}")
    if not same_entries:
        failures.append("the two caches hold different entries")

    print("bitmaps:")
    for line in outputs["linux"].splitlines():
        if line.startswith("bitmap "):
            name = line.split()[1]
            compare_bitmaps(name, os.path.join(dirs["linux"], name + ".raw"),
                            os.path.join(dirs["windows"], name + ".raw"), failures)

    # Each platform reads the files the other wrote; all four reads agree.
    reads = {}
    for reader in ("linux", "windows"):
        for writer in ("linux", "windows"):
            out = os.path.join(work, f"{reader}-reads-{writer}")
            os.makedirs(out)
            if reader == "linux":
                command = [linux, "read", dirs[writer], out]
            else:
                command = wine + [windows, "read", windows_path(dirs[writer]), windows_path(out)]
            reads[(reader, writer)] = (run(command, f"{reader} reading {writer}'s files"), out)
    own, _ = reads[("linux", "linux")]
    for key, (text, out) in reads.items():
        if text != own:
            failures.append(f"{key[0]} reading {key[1]}'s files printed:\n{text}\nnot:\n{own}")
        if key != ("linux", "linux"):
            compare_bitmaps(f"read-back {key[0]} of {key[1]}",
                            os.path.join(reads[("linux", "linux")][1], "read-back.raw"),
                            os.path.join(out, "read-back.raw"), failures)

    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("Linux and Windows agree")


if __name__ == "__main__":
    main()
