"""Every argument check: a table of calls, the exception each must raise and
the argument name its message must hold; none may be a ctypes error. Then
FetchError's failure classes."""
import ctypes
import fcntl
import http.server
import math
import socket
import threading
import urllib.parse

import numpy as np
import pytest

import quilt
import quilt.arrays as qa

NAN, INF = math.nan, math.inf
BIG = 2**31  # one past the largest 32-bit integer


def cases(tmp):
    """(call, exception, words the message holds); tmp is a scratch folder."""
    store = str(tmp)
    return [
        # Scalar geometry: latitudes of -90..90 as the quilt tool takes them.
        (lambda: quilt.pixel(91, 2, 3), ValueError, "latitude"),
        (lambda: quilt.pixel(-90.5, 2, 3), ValueError, "latitude"),
        (lambda: quilt.pixel(NAN, 2, 3), ValueError, "latitude"),
        (lambda: quilt.pixel(1, INF, 3), ValueError, "longitude"),
        (lambda: quilt.pixel(1, NAN, 3), ValueError, "longitude"),
        (lambda: quilt.pixel(1, 10**400, 3), ValueError, "longitude"),
        (lambda: quilt.pixel("60", 2, 3), TypeError, "latitude"),
        (lambda: quilt.pixel(1, None, 3), TypeError, "longitude"),
        (lambda: quilt.pixel(1, 1j, 3), TypeError, "longitude"),
        (lambda: quilt.pixel(1, 2, 0), ValueError, "zoom"),
        (lambda: quilt.pixel(1, 2, 32), ValueError, "zoom"),
        (lambda: quilt.lat_lon(BIG, 0, 3), ValueError, "x"),
        (lambda: quilt.lat_lon(0, -BIG - 1, 3), ValueError, "y"),
        (lambda: quilt.lat_lon(0, 1.5, 3), TypeError, "y"),
        (lambda: quilt.lat_lon(0, 0, 99), ValueError, "zoom"),
        (lambda: quilt.tile(BIG, 0), ValueError, "x"),
        (lambda: quilt.tile("1", 0), TypeError, "x"),
        (lambda: quilt.tile_name(0, BIG, 3), ValueError, "row"),
        (lambda: quilt.tile_name(0.0, 0, 3), TypeError, "column"),
        (lambda: quilt.resolution(100.0, 5), ValueError, "latitude"),
        (lambda: quilt.resolution(None, 5), TypeError, "latitude"),
        (lambda: quilt.tile_range((0, 0), (1, 1), 24), ValueError, "zoom"),
        (lambda: quilt.tile_range((95, 0), (1, 1), 5), ValueError, "corner latitude"),
        (lambda: quilt.tile_range((0, 0), (1, NAN), 5), ValueError, "opposite longitude"),
        (lambda: quilt.tile_range(5, (1, 1), 5), TypeError, "corner"),
        # Arrays: the same checks, naming the first element that fails.
        (lambda: qa.pixel([0, 91], [0, 0], 3), ValueError, "latitude[1]"),
        (lambda: qa.pixel([0, NAN], [0, 0], 3), ValueError, "latitude[1]"),
        (lambda: qa.pixel([[0, 0]], [[0, INF]], 3), ValueError, "longitude[0, 1]"),
        (lambda: qa.pixel(["a"], [0], 3), TypeError, "latitude"),
        (lambda: qa.pixel([0], [0], [0]), ValueError, "zoom"),
        (lambda: qa.pixel([0], [0], 1.5), ValueError, "zoom"),
        (lambda: qa.lat_lon([0, BIG], [0, 0], 3), ValueError, "x[1]"),
        (lambda: qa.lat_lon([0], [0.5], 3), TypeError, "y"),
        (lambda: qa.lat_lon([0], [0], [3, 32]), ValueError, "zoom"),
        (lambda: qa.tile([True], [0]), TypeError, "x"),
        (lambda: qa.tile_name([0], [-BIG - 1], 3), ValueError, "row[0]"),
        (lambda: qa.resolution([0, -91], 3), ValueError, "latitude[1]"),
        # Composition.
        (lambda: quilt.render([(0, 0), (1, 1)], 3, store=store), TypeError, "tiles"),
        (lambda: quilt.render((0, 0, 1), 3, store=store), TypeError, "tiles"),
        (lambda: quilt.render((0, 0, 1.5, 1), 3, store=store), TypeError, "last_column"),
        (lambda: quilt.render((0, 0, BIG, 1), 3, store=store), ValueError, "last_column"),
        (lambda: quilt.render((1, 0, 0, 1), 3, store=store), ValueError, "tiles"),
        (lambda: quilt.render((0, 0, 0, 0), 28, store=store), ValueError, "zoom"),
        (lambda: quilt.render((0, 0, 0, 0), 3, store=5), TypeError, "store"),
        (lambda: quilt.render((0, 0, 0, 0), 3, store=store + "\0x"), ValueError, "store"),
        (lambda: quilt.render((0, 0, 0, 0), 3, cache="tiles.qcf"), TypeError, "cache"),
        (lambda: quilt.render((0, 0, 0, 0), 3, store=store, version=BIG), ValueError,
         "version"),
        (lambda: quilt.render((0, 0, 0, 0), 3, store=store, proxy=("h", 80, "u", "p", "x")),
         TypeError, "proxy"),
        (lambda: quilt.window(49, 2, 4, 3, 5, resolution=1e-30, store=store), TypeError,
         "resolution"),
        (lambda: quilt.window(49, 2, 4, 3, 5, resolution=0, store=store), ValueError,
         "resolution"),
        (lambda: quilt.window(49, 2, 4, 3, 5, resolution=BIG, store=store), ValueError,
         "resolution"),
        (lambda: quilt.window(91, 2, 4, 3, 5, store=store), ValueError, "latitude"),
        (lambda: quilt.window(49, NAN, 4, 3, 5, store=store), ValueError, "longitude"),
        (lambda: quilt.window(49, 2, 0, 3, 5, store=store), ValueError, "width"),
        (lambda: quilt.window(49, 2, 4, 3.0, 5, store=store), TypeError, "height"),
        (lambda: quilt.window(49, 2, 4, 3, 0, store=store), ValueError, "zoom"),
        # Downloads.
        (lambda: quilt.Session(5), TypeError, "store"),
        (lambda: quilt.Session(store, version="1"), TypeError, "version"),
        (lambda: quilt.Session(store, proxy=(1, 80)), TypeError, "proxy host"),
        (lambda: quilt.Session(store, proxy=("h", 80, 5)), TypeError, "proxy user"),
        (lambda: quilt.Session(store, proxy="h:80"), TypeError, "proxy"),
        (lambda: quilt.Session(store, proxy=("h", 0)), ValueError, "proxy port"),
        (lambda: quilt.Session(store).fetch(BIG, 0, 3), ValueError, "column"),
        (lambda: quilt.Session(store).fetch(0, 0.5, 3), TypeError, "row"),
        (lambda: quilt.Session(store).fetch(0, 0, "3"), ValueError, "zoom"),
        (lambda: quilt.Session(store).fetch(0, 0, 3, server=BIG), ValueError, "server"),
        (lambda: quilt.Session(store).fetch(0, 0, 3, kind="terrain"), ValueError, "kind"),
        # Files.
        (lambda: quilt.Cache(None), TypeError, "path"),
        (lambda: quilt.Cache("a\0b"), ValueError, "path"),
        (lambda: quilt.pack(store, 3), TypeError, "cache"),
        (lambda: quilt.pack(None, "c.qcf"), TypeError, "store"),
        (lambda: quilt.Bookmarks(b"x\0y"), ValueError, "path"),
    ]


def test_each_bad_argument_is_named(tmp_path):
    for call, kind, words in cases(tmp_path):
        try:
            call()
        except Exception as raised:
            error = raised
        else:
            pytest.fail("no error for the case naming %r" % words)
        assert not isinstance(error, ctypes.ArgumentError), words
        assert isinstance(error, kind), (words, error)
        assert words in str(error), (words, error)


def test_out_of_range_integers_stay_overflow_errors():
    # Before it named them the package raised OverflowError; both catch it.
    with pytest.raises(OverflowError):
        quilt.tile(BIG, 0)


def test_bookmark_values_are_named(tmp_path):
    with quilt.Bookmarks(tmp_path / "marks.qbk") as marks:
        for value, kind, words in [
            (("name", 1), TypeError, "bookmark"),
            ((5, 1, 2), TypeError, "name"),
            (("name", BIG, 2), ValueError, "first"),
            (("name", 1, "2"), TypeError, "second"),
        ]:
            with pytest.raises(kind, match=words):
                marks.append(value)
        with pytest.raises(TypeError, match="index"):
            marks.insert("0", ("name", 1, 2))
        assert len(marks) == 0


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_fetch_failure_classes(tmp_path, proxy):
    with quilt.Session(tmp_path, proxy=proxy) as session:
        # Downloading off and no file: absent.
        with pytest.raises(quilt.FetchError) as raised:
            session.fetch(2, 1, 3, download=False)
        assert (raised.value.failure, raised.value.status) == ("absent", None)
        # The server answers, but the tile file is held by another opener
        # (the library replaces no held file): store.
        tile = session.fetch(2, 1, 3).path
        with open(tile, "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            with pytest.raises(quilt.FetchError) as raised:
                session.fetch(2, 1, 3, force=True)
        assert raised.value.failure == "store" and "open elsewhere" in str(raised.value)
        # A folder where the tile file goes: store.
        (tmp_path / "3" / "tqs.jpg").mkdir()
        with pytest.raises(quilt.FetchError, match=r"\[store\]"):
            session.fetch(1, 1, 3)
    # Nothing listens: download.
    with quilt.Session(tmp_path, proxy=("127.0.0.1", closed_port())) as session:
        with pytest.raises(quilt.FetchError) as raised:
            session.fetch(3, 1, 3)
        assert raised.value.failure == quilt.FetchError.DOWNLOAD
        assert raised.value.status is None
        assert raised.value.cause == "refused or unreachable"


class _Answers(http.server.BaseHTTPRequestHandler):
    """A proxy on loopback that answers each satellite tile by its name (t=)."""

    ANSWERS = {"tqq": (404, b""), "tqr": (503, b""), "tqs": (200, b"<html>no tile</html>")}

    def do_GET(self):
        name = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query).get("t", [""])[0]
        status, body = self.ANSWERS.get(name, (410, b""))
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def answering_proxy():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Answers)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server.server_address
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


@pytest.mark.parametrize("column, row, cause, status", [
    (0, 0, "not found", 404),  # tqq
    (1, 0, "5xx", 503),  # tqr
    (1, 1, "bad signature", 200),  # tqs: a 2xx whose body is no tile
    (0, 1, "not found", 410),  # tqt: 410 is "not found" too
])
def test_download_failures_say_why(tmp_path, answering_proxy, column, row, cause, status):
    host, port = answering_proxy
    with quilt.Session(tmp_path, proxy=(host, port)) as session:
        with pytest.raises(quilt.FetchError) as raised:
            session.fetch(column, row, 3)
    error = raised.value
    assert (error.failure, error.cause, error.status) == ("download", cause, status)
    assert "[download: %s (%d)]" % (cause, status) in str(error)
