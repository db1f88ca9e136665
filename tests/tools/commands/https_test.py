"""HTTPS end to end: quilt fetch and quilt serve --upstream as clients of
https:// servers, and quilt serve --tls-cert as a server to curl, Python and
the fetch itself.

The certificates are made here with the openssl command: an authority, a
good certificate for 127.0.0.1 and localhost, an expired one, one for
another name and one from an authority nobody trusts. Every server listens
on 127.0.0.1 on a port of its own. Run by CTest with Debian's /usr/bin/python3
(pytest), openssl, curl and nginx; QUILT names the tool under test.
"""
import http.client
import io
import os
import re
import socket
import ssl
import subprocess
import sys
import urllib.error
import urllib.request

import pytest
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from nginx import Nginx  # noqa: E402
from quilt_server import QuiltServer  # noqa: E402

QUILT = os.environ["QUILT"]
LEAFLET = "/usr/share/javascript/leaflet/leaflet.js"
TIMEOUT = 60


def run(*args, check=True):
    result = subprocess.run(list(map(str, args)), capture_output=True, text=True, timeout=TIMEOUT)
    if check and result.returncode != 0:
        raise AssertionError(f"{args}: {result.returncode}\n{result.stdout}\n{result.stderr}")
    return result


def quilt(*args, check=True):
    return run(QUILT, *args, check=check)


# --- certificates -------------------------------------------------------

CA_CONFIG = """
[ca]
default_ca = test
[test]
database = {dir}/index.txt
new_certs_dir = {dir}
serial = {dir}/serial
default_md = sha256
policy = any
copy_extensions = none
[any]
commonName = supplied
"""


class Authority:
    """A certificate authority of the openssl command's own."""

    def __init__(self, folder, name):
        folder.mkdir()
        self.dir = folder
        self.cert = folder / "ca.pem"
        self.key = folder / "ca.key"
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key,
            "-out", self.cert, "-days", "30", "-subj", f"/CN={name}")
        (folder / "index.txt").write_text("")
        (folder / "serial").write_text("01\n")
        self.config = folder / "ca.cnf"
        self.config.write_text(CA_CONFIG.format(dir=folder))

    def issue(self, name, san, start="", end=""):
        """A key and a certificate for `san`; valid from now for 30 days unless
        start and end (YYYYMMDDhhmmssZ) say otherwise."""
        key, csr, cert, ext = (self.dir / f"{name}.{e}" for e in ("key", "csr", "pem", "ext"))
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
            "-subj", f"/CN={name}")
        ext.write_text(f"subjectAltName={san}\n")
        dates = ["-startdate", start, "-enddate", end] if start else ["-days", "30"]
        run("openssl", "ca", "-batch", "-notext", "-config", self.config, "-cert", self.cert,
            "-keyfile", self.key, "-in", csr, "-out", cert, "-extfile", ext, *dates)
        return cert, key


HERE = "IP:127.0.0.1,DNS:localhost"


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    root = tmp_path_factory.mktemp("pki")
    ca = Authority(root / "ca", "Quilt Test CA")
    stranger = Authority(root / "stranger", "Unknown Test CA")
    return {
        "ca": ca.cert,
        "good": ca.issue("good", HERE),
        # 2020 is past on any machine that runs this.
        "expired": ca.issue("expired", HERE, "20200101000000Z", "20200201000000Z"),
        "wrong name": ca.issue("elsewhere", "DNS:elsewhere.invalid"),
        "unknown issuer": stranger.issue("stranger", HERE),
    }


# --- tiles and servers --------------------------------------------------

# Zoom 2: the four tiles t q, t r, t t, t s (columns and rows 0..1), each
# with bytes of its own that start as a JPEG does.
def jpeg(colour):
    """A whole JPEG picture of one colour: fetches store whole pictures only."""
    out = io.BytesIO()
    Image.new("RGB", (256, 256), colour).save(out, "JPEG", quality=90)
    return out.getvalue()


TILES = {name: jpeg((40 * i, 200 - 40 * i, 90)) for i, name in enumerate(("tq", "tr", "tt", "ts"))}


@pytest.fixture
def store(tmp_path):
    root = tmp_path / "served"
    (root / "2").mkdir(parents=True)
    for name, data in TILES.items():
        (root / "2" / f"{name}.jpg").write_bytes(data)
    return root


def assert_tiles(root):
    for name, data in TILES.items():
        assert (root / "2" / f"{name}.jpg").read_bytes() == data, name


class Server(QuiltServer):
    """`quilt serve ARGS` (tests/support/quilt_server.py), HTTP or HTTPS, until stop()."""

    def __init__(self, *args):
        super().__init__(QUILT, *args, timeout=TIMEOUT)


@pytest.fixture
def serve():
    servers = []

    def start(*args):
        servers.append(Server(*args))
        return servers[-1]

    yield start
    for server in servers:
        server.stop()


def tls_server(serve, store, pki, which):
    cert, key = pki[which]
    return serve("--store", store, "--tls-cert", cert, "--tls-key", key)


def fetch(target, url, *extra):
    return quilt("fetch", "--store", target, "--url", url, "--tiles", "0,0,1,1", "-z", "1", "-q",
                 *extra, check=False)


TEMPLATE = "/kh?v=1&t={name}"


# --- fetch as a client --------------------------------------------------

def test_fetch_over_https_with_cacert_gets_the_served_bytes(tmp_path, store, pki, serve):
    server = tls_server(serve, store, pki, "good")
    for host in ("127.0.0.1", "localhost"):  # the two names the certificate holds
        target = tmp_path / host
        got = fetch(target, server.url(TEMPLATE).replace("127.0.0.1", host), "--cacert",
                    pki["ca"])
        assert (got.returncode, got.stdout) == (0, "4 tiles: 0 present, 4 downloaded, 0 failed\n"), \
            got.stderr
        assert "WARNING" not in got.stderr
        assert_tiles(target)


# Each refused certificate and the words of OpenSSL's verifier (or curl's
# name check) for it. Without --cacert, the system's store does not hold the
# test authority, so even the good certificate has an unknown issuer.
REFUSED = [
    ("expired", True, "certificate has expired"),
    ("wrong name", True, "host name"),
    ("unknown issuer", True, "unable to get local issuer certificate"),
    ("good", False, "unable to get local issuer certificate"),
]


@pytest.mark.parametrize("which, with_ca, reason", REFUSED)
def test_refused_certificates_fail_as_tls_with_the_reason(tmp_path, store, pki, serve, which,
                                                          with_ca, reason):
    server = tls_server(serve, store, pki, which)
    failed = tmp_path / "failed.txt"
    extra = ["--cacert", pki["ca"]] if with_ca else []
    got = fetch(tmp_path / "fetched", server.url(TEMPLATE), "--failed", failed, *extra)
    # As for any failed tile: exit code 1, the class in the summary and the list.
    assert got.returncode == 1, got.stderr
    lines = got.stdout.splitlines()
    assert lines[0] == "4 tiles: 0 present, 0 downloaded, 4 failed"
    assert len(lines) == 2 and lines[1].startswith("  4 tls, e.g. https://127.0.0.1:"), got.stdout
    assert reason in lines[1]
    listed = failed.read_text().splitlines()
    assert len(listed) == 4
    for line in listed:
        assert re.match(r"1 [01] [01]  # tls \(.*\) https://127\.0\.0\.1:\d+/kh\?v=1&t=t[qrts]$",
                        line), line
        assert reason in line
    assert not (tmp_path / "fetched" / "2" / "tq.jpg").exists()


@pytest.mark.parametrize("which", ["expired", "wrong name", "unknown issuer"])
def test_insecure_takes_refused_certificates_and_warns(tmp_path, store, pki, serve, which):
    server = tls_server(serve, store, pki, which)
    got = fetch(tmp_path / "fetched", server.url(TEMPLATE), "--insecure")
    assert (got.returncode, got.stdout) == (0, "4 tiles: 0 present, 4 downloaded, 0 failed\n"), \
        got.stderr
    assert "WARNING" in got.stderr and "--insecure" in got.stderr
    assert_tiles(tmp_path / "fetched")


def test_plain_http_fetch_is_unchanged_and_quiet(tmp_path, store, serve):
    server = serve("--store", store)
    assert server.scheme == "http"
    got = fetch(tmp_path / "fetched", server.url(TEMPLATE))
    assert (got.returncode, got.stdout, got.stderr) == (
        0, "4 tiles: 0 present, 4 downloaded, 0 failed\n", "")
    assert_tiles(tmp_path / "fetched")


def test_tls_options_are_checked(tmp_path, pki):
    url = "https://127.0.0.1:9/{name}"
    cases = [
        # (arguments, exit code, words of the message)
        (["--url", url, "--cacert", pki["ca"], "--insecure"], 2, "--insecure"),
        (["--url", url, "--cacert", tmp_path / "missing.pem"], 1, "--cacert: cannot read"),
        (["--cacert", pki["ca"]], 2, "go with --url"),
        (["--url", "ftp://127.0.0.1/{name}"], 2, "https://"),
    ]
    for args, code, words in cases:
        got = quilt("fetch", "--store", tmp_path / "s", "--tiles", "0,0,1,1", "-z", "1", "-q",
                    *args, check=False)
        assert got.returncode == code, (args, got.stdout, got.stderr)
        assert words in got.stderr, (args, got.stderr)
    got = quilt("serve", "--synthetic", "--cacert", pki["ca"], check=False)
    assert got.returncode == 2 and "--upstream" in got.stderr
    got = quilt("serve", "--synthetic", "--tls-cert", pki["good"][0], check=False)
    assert got.returncode == 2 and "--tls-key" in got.stderr
    # A key that is not the certificate's is refused before anything listens.
    got = quilt("serve", "--synthetic", "--listen", "127.0.0.1:0", "--tls-cert", pki["good"][0],
                "--tls-key", pki["expired"][1], check=False)
    assert got.returncode == 1 and str(pki["expired"][1]) in got.stderr, got.stderr


# --- serve --upstream as a client -----------------------------------------

def get(url, context=None):
    """Status and body, whatever the status."""
    try:
        with urllib.request.urlopen(url, context=context, timeout=TIMEOUT) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def test_serve_upstream_https_proxies(tmp_path, store, pki, serve):
    origin = tls_server(serve, store, pki, "good")
    proxy = serve("--store", tmp_path / "cache", "--upstream", origin.url(TEMPLATE), "--cacert",
                  pki["ca"])
    for name, data in TILES.items():
        assert get(proxy.url(f"/kh?v=1&t={name}")) == (200, data), name
    assert_tiles(tmp_path / "cache")

    # An upstream whose certificate is refused: a 502 naming the class and reason.
    expired = tls_server(serve, store, pki, "expired")
    refusing = serve("--store", tmp_path / "cache2", "--upstream", expired.url(TEMPLATE),
                     "--cacert", pki["ca"], "--upstream-retries", "0")
    assert get(refusing.url("/kh?v=1&t=tq")) == (
        502, b"upstream: tls (certificate has expired)\n")

    # --insecure takes it, and says so when it starts.
    trusting = serve("--store", tmp_path / "cache3", "--upstream", expired.url(TEMPLATE),
                     "--insecure")
    assert get(trusting.url("/kh?v=1&t=tq")) == (200, TILES["tq"])


def test_serve_upstream_insecure_warns(tmp_path, pki):
    process = subprocess.Popen([QUILT, "serve", "--store", tmp_path / "cache", "--upstream",
                                "https://127.0.0.1:9/{name}", "--insecure", "--listen",
                                "127.0.0.1:0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    try:
        assert process.stdout.readline().startswith("listening on http://127.0.0.1:")
    finally:
        process.terminate()
        _, err = process.communicate(timeout=TIMEOUT)
    assert "WARNING" in err and "--insecure" in err


# --- serve --tls-cert as a server -----------------------------------------

def test_clients_get_tiles_from_serve_over_tls(tmp_path, store, pki, serve):
    server = tls_server(serve, store, pki, "good")
    assert server.scheme == "https"
    context = ssl.create_default_context(cafile=str(pki["ca"]))

    # Python's urllib, checking the certificate against the test authority.
    for name, data in TILES.items():
        assert get(server.url(f"/kh?v=1&t={name}"), context) == (200, data)
    # The same tile by its web numbering: zoom level 2 is z 1; "tr" is x 1, y 0.
    assert get(server.url("/satellite/1/1/0.jpg"), context) == (200, TILES["tr"])
    # A body from a file (sent by sendfile over plain HTTP): whole, and a range.
    leaflet = open(LEAFLET, "rb").read()
    assert get(server.url("/leaflet/leaflet.js"), context) == (200, leaflet)
    # TileJSON names the scheme it was asked over.
    status, body = get(server.url("/satellite.json"), context)
    assert status == 200 and f'"https://127.0.0.1:{server.port}/satellite/'.encode() in body

    # Several requests on one kept-alive connection, a range among them.
    connection = http.client.HTTPSConnection("localhost", server.port, context=context,
                                             timeout=TIMEOUT)
    try:
        for name, data in TILES.items():
            connection.request("GET", f"/kh?v=1&t={name}")
            answer = connection.getresponse()
            assert (answer.status, answer.read()) == (200, data)
        connection.request("GET", "/leaflet/leaflet.js", headers={"Range": "bytes=100000-150000"})
        answer = connection.getresponse()
        assert (answer.status, answer.read()) == (206, leaflet[100000:150001])
        connection.request("HEAD", "/kh?v=1&t=tq")
        answer = connection.getresponse()
        assert answer.status == 200 and answer.getheader("Content-Length") == str(len(TILES["tq"]))
        assert answer.read() == b""
    finally:
        connection.close()

    # curl, both tiles over one connection; and asked for h2, it is told HTTP/1.1 by ALPN.
    a, b = tmp_path / "a.jpg", tmp_path / "b.jpg"
    got = run("curl", "-sS", "--cacert", pki["ca"], "--http2", "-w", "%{http_version} ",
              server.url("/kh?v=1&t=tq"), "-o", a, server.url("/kh?v=1&t=ts"), "-o", b)
    assert got.stdout.split() == ["1.1", "1.1"]
    assert a.read_bytes() == TILES["tq"] and b.read_bytes() == TILES["ts"]

    # And the fetch against it, which is the first test's server too.
    got = fetch(tmp_path / "fetched", server.url(TEMPLATE), "--cacert", pki["ca"])
    assert got.returncode == 0, got.stdout + got.stderr
    assert_tiles(tmp_path / "fetched")


def test_serve_tls_refuses_plain_http_and_keeps_serving(store, pki, serve):
    server = tls_server(serve, store, pki, "good")
    # Plain HTTP at a TLS port is no handshake: the connection is closed
    # (reset, as the request's bytes were never read) and nothing answered.
    with socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT) as plain:
        plain.sendall(b"GET /kh?v=1&t=tq HTTP/1.1\r\nHost: x\r\n\r\n")
        received = b""
        try:
            while chunk := plain.recv(4096):
                received += chunk
        except ConnectionResetError:
            pass
        assert b"HTTP/1.1" not in received
    context = ssl.create_default_context(cafile=str(pki["ca"]))
    assert get(server.url("/kh?v=1&t=tq"), context) == (200, TILES["tq"])


# --- HTTP/2 from the fetch ------------------------------------------------

def test_fetch_speaks_http2_where_the_server_offers_it(tmp_path, store, pki):
    """nginx offers h2 by ALPN; its log says which protocol each request came in."""
    cert, key = pki["good"]
    folder = tmp_path / "nginx"
    with Nginx(folder, f"ssl_certificate {cert};\n    ssl_certificate_key {key};\n    root {store};",
               http='log_format protocol "$server_protocol $request_uri $status";\n'
                    f'  access_log {folder / "access.log"} protocol;',
               listen=" ssl http2", timeout=TIMEOUT) as nginx:
        # curl says whether it got h2; its request is told apart by its query.
        probe = run("curl", "-sS", "--cacert", pki["ca"], "-o", os.devnull, "-w",
                    "%{http_version}", f"https://127.0.0.1:{nginx.port}/2/tq.jpg?probe")
        assert probe.stdout == "2", probe
        got = fetch(tmp_path / "fetched", f"https://127.0.0.1:{nginx.port}/{{zoom}}/{{name}}.jpg",
                    "--cacert", pki["ca"])
        assert got.returncode == 0, got.stdout + got.stderr
        assert_tiles(tmp_path / "fetched")
    # Stopped, nginx has written every request's line.
    fetched = [line for line in nginx.log.read_text().splitlines() if "?probe" not in line]
    assert sorted(fetched) == sorted(f"HTTP/2.0 /2/{name}.jpg 200" for name in TILES)
