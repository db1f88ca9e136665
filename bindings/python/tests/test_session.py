"""Tile fetches from `quilt serve` through the proxy string, and the string itself."""
import socket

import pytest

import quilt
from quilt.session import proxy_string

JPEG_JFIF = b"\xff\xd8\xff\xe0"
PNG = b"\x89PNG"


@pytest.mark.parametrize("proxy, expected", [
    (None, b""),
    # The library takes the port only when a ":" follows it.
    (("127.0.0.1", 8080), b"127.0.0.1:8080:"),
    (quilt.Proxy("proxy.test", 3128), b"proxy.test:3128:"),
    (("proxy.test", 3128, "ann", "secret"), b"proxy.test:3128:ann:secret"),
    # A user alone would be dropped without the separator after it.
    (("proxy.test", 3128, "ann"), b"proxy.test:3128:ann:"),
    (("proxy.test", 3128, None, "secret"), b"proxy.test:3128::secret"),
    # The password takes everything after the third separator.
    (("proxy.test", 3128, "ann", "a:b:c"), b"proxy.test:3128:ann:a:b:c"),
])
def test_proxy_string(proxy, expected):
    assert proxy_string(proxy) == expected


@pytest.mark.parametrize("proxy", [
    ("::1", 8080), ("", 8080), ("host", 0), ("host", 65536), ("host", "8080"), ("host", True),
    ("host", 80, "a:b", "pw"), ("host", 80, "user\0", "pw"),
])
def test_proxy_that_the_string_cannot_carry_raises(proxy):
    with pytest.raises(ValueError):
        proxy_string(proxy)


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_fetch_through_the_proxy(proxy, tmp_path):
    with quilt.Session(tmp_path, proxy=proxy, version=7) as session:
        first = session.fetch(9, 4, 5)
        assert first == quilt.Fetched(tmp_path / "5" / "trtqr.jpg", True)
        assert first.path.read_bytes()[:4] == JPEG_JFIF
        # Present now: kept unless forced.
        assert session.fetch(9, 4, 5) == quilt.Fetched(first.path, False)
        assert session.fetch(9, 4, 5, force=True).downloaded
        map_tile = session.fetch(1, 2, 3, kind=quilt.MAP)
        assert map_tile == quilt.Fetched(tmp_path / "3" / "ttr.png", True)
        assert map_tile.path.read_bytes()[:4] == PNG
        for server in range(4):
            assert session.fetch(server, 0, 3, server=server).downloaded
    assert session.closed
    with pytest.raises(ValueError, match="closed"):
        session.fetch(9, 4, 5)


def test_failed_fetch_names_its_tile(tmp_path):
    with quilt.Session(tmp_path, proxy=("127.0.0.1", closed_port())) as session:
        with pytest.raises(quilt.FetchError) as raised:
            session.fetch(2, 1, 3)
        error = raised.value
        assert (error.kind, error.column, error.row, error.zoom, error.name) == \
            ("satellite", 2, 1, 3, "trt")
        assert error.path == str(tmp_path / "3" / "trt.jpg")
        assert "trt" in str(error) and "column 2, row 1, zoom 3" in str(error)
        with pytest.raises(quilt.FetchError, match="downloading is off"):
            session.fetch(2, 1, 3, kind=quilt.MAP, download=False)
    assert not (tmp_path / "3" / "trt.jpg").exists()


@pytest.mark.parametrize("args, kwargs", [
    ((0, 0, 0), {}), ((0, 0, 28), {}), ((0, 0, 3), {"kind": "terrain"}),
    ((2**31, 0, 3), {}), ((0, 0, 3), {"server": 2**32}),
])
def test_bad_fetch_arguments_raise(tmp_path, args, kwargs):
    with quilt.Session(tmp_path) as session:
        with pytest.raises((ValueError, OverflowError)):
            session.fetch(*args, **kwargs)
