"""quilt serve --pmtiles URL and --cache URL: PMTiles archives and compact
caches read by HTTP ranges from Debian's nginx
(serving the file with ranges, as an object store does) and from a server
written here that misbehaves on purpose; two stateless `quilt serve`
processes behind nginx as load balancer, all reading one archive from nginx;
and `quilt window --cache URL` drawing what it draws from the local file.

Every expected tile is the store's own file, written by this test.

Run by CTest with Debian's /usr/bin/python3 and pytest; QUILT names the tool.
"""
import http.server
import io
import json
import os
import sys
import threading
import time
import urllib.request

import pytest
from PIL import Image

from archives import TIMEOUT, Served, png, quilt, store_files, write_store

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from nginx import Nginx as NginxServer  # noqa: E402


def Nginx(folder, server, upstream=""):
    """nginx (tests/support/nginx.py) logging each request's URI, status
    and upstream in its access.log; `upstream` goes in its http block."""
    return NginxServer(folder, server, timeout=TIMEOUT, http="""
  log_format upstream "$request_uri $status $upstream_addr";
  access_log %s upstream;
  %s""" % (folder / "access.log", upstream))


def store_of(root, seed, zoom=5):
    """Map tiles of Quilt's zoom level `zoom` in full, each its own PNG of
    about 1.5 KB (sizes vary with the seed): more than one 64 KiB block."""
    side = 1 << (zoom - 1)
    tiles = {(zoom, c, r): png(seed * 1000 + c * side + r, 1000 + (seed * 7 + c + r) % 50)
             for c in range(side) for r in range(side)}
    write_store(root, tiles)
    return tiles


def export(tmp_path, name, seed, into):
    """A store of `seed`'s tiles exported to `into`/NAME (a PMTiles archive,
    or a compact cache for NAME.qcf); its tiles."""
    store = tmp_path / f"store-{name}-{seed}"
    tiles = store_of(store, seed)
    if name.endswith(".qcf"):
        out = tmp_path / f"{name}-{seed}.qcf"
        quilt("pack", "-q", store, out)
    else:
        out = tmp_path / f"{name}-{seed}.pmtiles"
        quilt("export", "--store", store, out)
    os.replace(out, into / name)
    return tiles


def xyz(key):
    zoom, column, row = key
    return f"/map/{zoom - 1}/{column}/{row}.png"


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """nginx serving a folder of archives, with ranges, for the whole module."""
    folder = tmp_path_factory.mktemp("object-store")
    root = folder / "root"
    root.mkdir()
    nginx = Nginx(folder / "nginx", f"root {root};")
    yield root, nginx
    nginx.stop()


@pytest.mark.parametrize("name,option", [("every.pmtiles", "--pmtiles"), ("every.qcf", "--cache")])
def test_every_tile_of_a_file_on_nginx(tmp_path, files, name, option):
    """An archive, or a compact cache, read by ranges."""
    root, nginx = files
    tiles = export(tmp_path, name, 1, root)
    with Served(option, nginx.base + "/" + name) as server:
        for key, data in tiles.items():
            status, headers, body = server.get(xyz(key))
            assert (status, headers["Content-Type"], body) == (200, "image/png", data)
        assert server.get("/map/9/0/0.png")[0] == 404
        # Every block is kept now (the file is far below the 64 MiB kept):
        # again, each tile asks nothing of nginx but the check of the file
        # made at most once a second.
        asked = lambda: sum(name in line for line in nginx.log.read_text().splitlines())  # noqa
        before, started = asked(), time.monotonic()
        for key, data in tiles.items():
            assert server.get(xyz(key))[2] == data
        assert asked() - before <= 1 + time.monotonic() - started
        # HEAD, validators and ranges as for any source.
        key, data = next(iter(tiles.items()))
        status, headers, _ = server.get(xyz(key))
        assert server.get(xyz(key), {"If-None-Match": headers["ETag"]})[0] == 304
        assert server.get(xyz(key), {"Range": "bytes=1-3"})[2] == data[1:4]
        assert server.get("/ready")[0] == 200
    if option == "--pmtiles":
        # --cache knows the archive by its first bytes, over HTTP too.
        with Served("--cache", nginx.base + "/" + name) as server:
            assert server.get(xyz(key))[2] == data
        # cache info and verify read it by ranges as well.
        info = json.loads(quilt("cache", "info", "--json", nginx.base + "/" + name).stdout)
        assert (info["tiles"], info["file_size"]) == (len(tiles), (root / name).stat().st_size)
        assert quilt("cache", "verify", nginx.base + "/" + name).returncode == 0
        missing = quilt("cache", "info", nginx.base + "/missing.pmtiles", check=False)
        assert missing.returncode == 1 and "answered 404" in missing.stderr, missing.stderr
    else:
        # cache info, verify and extract read the compact cache by ranges.
        url = nginx.base + "/" + name
        info = json.loads(quilt("cache", "info", "--json", url).stdout)
        assert (info["tiles"], info["file_size"]) == (len(tiles), (root / name).stat().st_size)
        assert quilt("cache", "verify", url).returncode == 0
        quilt("cache", "extract", url, tmp_path / "extracted")
        assert store_files(tmp_path / "extracted") == store_files(tmp_path / f"store-{name}-1")
        missing = quilt("cache", "info", nginx.base + "/missing.qcf", check=False)
        assert missing.returncode == 1 and "answered 404" in missing.stderr, missing.stderr


@pytest.mark.parametrize("name", ["changing.pmtiles", "changing.qcf"])
def test_a_file_replaced_on_the_server_is_read_anew_never_mixed(tmp_path, files, name):
    root, nginx = files
    old = export(tmp_path, name, 2, root)
    with Served("--cache", nginx.base + "/" + name) as server:
        for key, data in old.items():
            assert server.get(xyz(key))[2] == data  # every block read and kept
        # Another file, of other sizes, takes the name: nginx's ETag (its
        # time and size) changes.
        new = export(tmp_path, name, 3, root)
        assert all(new[key] != old[key] for key in old)
        deadline = time.monotonic() + 20
        while True:
            answers = {key: server.get(xyz(key)) for key in old}
            for key, (status, _, body) in answers.items():
                assert status == 200 and body in (old[key], new[key]), key
            if all(body == new[key] for key, (_, _, body) in answers.items()):
                break
            assert time.monotonic() < deadline, "the new archive was never served"
            time.sleep(0.2)


class Misbehaving(http.server.ThreadingHTTPServer):
    """Serves one archive's bytes with ranges and If-Match, or, as `mode`
    says, the whole file (ignoring Range), a Content-Range of other bytes, a
    Content-Length longer than what it sends, or nothing at all."""

    daemon_threads = True

    def __init__(self, data):
        self.data, self.mode, self.etag = data, "honest", '"one"'
        super().__init__(("127.0.0.1", 0), Handler)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        server, data = self.server, self.server.data
        mode = server.mode
        if mode == "stall":
            time.sleep(40)
            return
        if self.headers.get("If-Match", server.etag) != server.etag:
            self.send_response(412)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        first, last = (int(v) for v in self.headers["Range"][6:].split("-"))
        last = min(last, len(data) - 1)
        if mode == "whole":
            first, last = 0, len(data) - 1
        self.send_response(200 if mode == "whole" else 206)
        self.send_header("ETag", server.etag)
        shown = (first + 1, last + 1) if mode == "other-range" else (first, last)
        self.send_header("Content-Range", "bytes %d-%d/%d" % (*shown, len(data)))
        body = data[shown[0]:shown[1] + 1]
        length = len(body) + (100 if mode == "long" else 0)
        self.send_header("Content-Length", str(length))
        self.end_headers()
        self.wfile.write(body)
        if mode == "long":
            self.close_connection = True


@pytest.fixture
def misbehaving(tmp_path):
    tiles = export(tmp_path, "a.pmtiles", 4, tmp_path)
    server = Misbehaving((tmp_path / "a.pmtiles").read_bytes())
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server, tiles
    server.shutdown()
    server.server_close()


@pytest.mark.parametrize("mode,status,says", [
    ("whole", 502, "answered a Range request with the whole file (200)"),
    ("other-range", 502, "not the range asked for"),
    ("long", 502, "more bytes than the range asked for"),
    ("stall", 504, ""),
])
def test_a_server_that_misbehaves_fails_clearly_and_nothing_wrong_is_served(
        misbehaving, mode, status, says):
    server, tiles = misbehaving
    url = "http://127.0.0.1:%d/a.pmtiles" % server.server_address[1]
    key, data = next(iter(tiles.items()))
    with Served("--pmtiles", url, "--slow-deadline", "2000") as quilt_server:
        assert quilt_server.get(xyz(key))[2] == data
        server.mode = mode
        time.sleep(1.2)  # past the check of the archive, at most once a second
        got, _, body = quilt_server.get(xyz(key))
        assert got == status
        assert says.encode() in body
        assert data not in body
    if mode != "stall":
        # At the start, the same failure ends the server with its reason.
        start = quilt("serve", "--listen", "127.0.0.1:0", "--pmtiles", url, check=False)
        assert start.returncode == 1 and says in start.stderr, start.stderr


def test_two_stateless_servers_behind_nginx_read_one_archive(tmp_path, files):
    """Scale-out: nginx balances two `quilt serve --pmtiles URL` processes
    that read one archive from nginx serving the file; every tile through
    the balancer is the store's, and both processes answered."""
    root, nginx = files
    tiles = export(tmp_path, "shared.pmtiles", 5, root)
    url = nginx.base + "/shared.pmtiles"
    logs = [tmp_path / "one.log", tmp_path / "two.log"]
    with Served("--pmtiles", url, "--access-log", logs[0]) as one, \
            Served("--pmtiles", url, "--access-log", logs[1]) as two:
        balancer = Nginx(tmp_path / "balancer", """
    location / {
      proxy_pass http://tiles;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }""", upstream="upstream tiles { server 127.0.0.1:%d; server 127.0.0.1:%d; keepalive 8; }"
                         % (one.port, two.port))
        try:
            for key, data in tiles.items():
                with urllib.request.urlopen(balancer.base + xyz(key), timeout=TIMEOUT) as reply:
                    assert (reply.status, reply.read()) == (200, data)
        finally:
            balancer.stop()
    answered = [len(log.read_text().splitlines()) for log in logs]
    assert sum(answered) == len(tiles) and min(answered) > 0, answered


def test_an_archive_that_changed_and_cannot_be_opened_again_is_503(misbehaving):
    """The file changes (another ETag) and its new version can't be read by
    ranges: 503 with the reason, and /ready says it, until it can."""
    server, tiles = misbehaving
    url = "http://127.0.0.1:%d/a.pmtiles" % server.server_address[1]
    key, data = next(iter(tiles.items()))
    with Served("--pmtiles", url) as quilt_server:
        assert quilt_server.get(xyz(key))[2] == data
        server.etag, server.mode = '"two"', "whole"
        time.sleep(1.2)  # past the check of the archive, at most once a second
        status, headers, body = quilt_server.get(xyz(key))
        assert (status, headers["Retry-After"]) == (503, "1")
        assert b"whole file (200)" in body and data not in body
        ready = quilt_server.get("/ready")
        assert ready[0] == 503 and b"whole file (200)" in ready[2], ready
        server.mode = "honest"  # the same bytes again, under the new ETag
        time.sleep(1.2)  # a failed open is tried again at most once a second
        assert quilt_server.get(xyz(key))[2] == data
        assert quilt_server.get("/ready")[0] == 200


def jpeg(seed):
    """A smooth 256-pixel JPEG tile of its own colours."""
    ramp = Image.linear_gradient("L")
    bands = [ramp.point(lambda v: (v + seed * 37) % 256),
             ramp.rotate(90).point(lambda v: (v * 3 + seed * 11) % 256),
             Image.new("L", (256, 256), seed * 53 % 256)]
    out = io.BytesIO()
    Image.merge("RGB", bands).save(out, "JPEG", quality=90)
    return out.getvalue()


# Quilt's zoom 4 (z 3) at 1, 1.5 and 2.5 times its ground resolution at
# 60 degrees north (about 9,784 m a pixel there): the library's window and
# the compositor's exact one below 2, previews (tiles decoded smaller) from
# 2 on unless --exact.
@pytest.mark.parametrize("options", [[], ["-r", "1467600"], ["-r", "2446000"],
                                     ["-r", "2446000", "--exact"]])
def test_a_window_of_a_file_on_nginx_is_the_local_files_pixel_for_pixel(
        tmp_path, files, options):
    root, nginx = files
    cache = root / "window.qcf"
    if not cache.exists():
        # Zoom 3 whole, zoom 4 with every fifth tile missing: those are
        # filled from their zoom 3 ancestor.
        tiles = {(3, c, r): jpeg(c * 4 + r) for c in range(4) for r in range(4)}
        tiles.update({(4, c, r): jpeg(16 + c * 8 + r) for c in range(8) for r in range(8)
                      if (c * 8 + r) % 5})
        write_store(tmp_path / "window-store", tiles)
        quilt("pack", "-q", tmp_path / "window-store", tmp_path / "window.qcf")
        quilt("export", tmp_path / "window.qcf", tmp_path / "window.pmtiles")
        os.replace(tmp_path / "window.pmtiles", root / "window.pmtiles")
        os.replace(tmp_path / "window.qcf", cache)
    window = ["--lat", "60", "--lon", "-120", "-z", "3", "-W", "300", "-H", "200", *options]
    quilt("window", "--cache", cache, *window, "-o", tmp_path / "local.png")
    local = Image.open(tmp_path / "local.png").convert("RGB")
    for name in ["window.qcf", "window.pmtiles"]:
        out = tmp_path / (name + ".png")
        quilt("window", "--cache", nginx.base + "/" + name, *window, "-o", out)
        remote = Image.open(out).convert("RGB")
        assert remote.size == local.size == (300, 200)
        assert remote.tobytes() == local.tobytes(), name
    missing = quilt("window", "--cache", nginx.base + "/missing.qcf", *window, "-o",
                    tmp_path / "missing.png", check=False)
    assert missing.returncode == 1 and "answered 404" in missing.stderr, missing.stderr
