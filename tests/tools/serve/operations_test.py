"""quilt serve in production, end to end: the metrics page read by Debian's
python3-prometheus-client parser, counting a known sequence of requests;
SIGHUP reloads under load (wrk) while the cache file is replaced; the access
log in both formats and its reopening after a rename; socket activation the
way systemd passes sockets (LISTEN_FDS from descriptor 3, LISTEN_PID set by
an exec wrapper, READY=1 on a NOTIFY_SOCKET the test listens on), a restart
under load that refuses no connection, and the installed example unit's
ExecStart run under that launcher.

Every server listens on 127.0.0.1 at a port of its own. Run by CTest with
/usr/bin/python3 (pytest); QUILT names the tool under test, QUILT_BUILD its
build tree (installed into a scratch prefix), QUILT_BINDIR where the build
installs the tool (the unit's ExecStart names it).
"""
import calendar
import fcntl
import json
import os
import queue
import re
import shlex
import signal
import socket
import subprocess
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
from prometheus_client.parser import text_string_to_metric_families

QUILT = os.environ["QUILT"]
TIMEOUT = 60


# --- tiles and caches -----------------------------------------------------

def jpeg(tag):
    """A whole JPEG by its structure (SOI, JFIF, a frame of 8 x 8 grey pixels,
    a scan whose data is the tag, EOI), different for each tag."""
    return (b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"
            b"\xff\xc0\x00\x0b\x08\x00\x08\x00\x08\x01\x01\x11\x00"
            b"\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00" + tag.encode() * 40 + b"\xff\xd9")


def web_tile(name):
    """The web's (z, x, y) of a Quilt tile name: each letter after the
    first halves the tile, q r t s being north-west, north-east, south-west
    and south-east."""
    x = y = 0
    for letter in name[1:]:
        x, y = 2 * x + (letter in "rs"), 2 * y + (letter in "ts")
    return len(name) - 1, x, y


def tile_path(name, kind="satellite"):
    z, x, y = web_tile(name)
    return "/%s/%d/%d/%d.%s" % (kind, z, x, y, "jpg" if kind == "satellite" else "png")


def pack(tmp, tiles, path):
    """A compact cache of `tiles` (name: bytes) written beside `path` and
    renamed over it, as one replaces a cache under a running server."""
    store = tmp / ("store-" + uuid.uuid4().hex)
    for name, data in tiles.items():
        folder = store / str(len(name))
        folder.mkdir(parents=True, exist_ok=True)
        (folder / (name + ".jpg")).write_bytes(data)
    fresh = str(path) + ".new"
    subprocess.run([QUILT, "pack", str(store), fresh], check=True, capture_output=True,
                   timeout=TIMEOUT)
    os.rename(fresh, path)


# --- a client that counts the bytes it reads ------------------------------

class Reply:
    def __init__(self, status, headers, body, size):
        self.status, self.headers, self.body, self.size = status, headers, body, size


class Client:
    """HTTP/1.1 on one kept-alive connection; each reply knows how many
    bytes of the connection it took."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.buffer = b""

    def close(self):
        self.sock.close()

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("the server closed the connection")
        self.buffer += chunk

    def request(self, method, target, headers=(), version="HTTP/1.1"):
        fields = "".join("%s: %s\r\n" % f for f in headers)
        self.sock.sendall(("%s %s %s\r\nHost: t\r\n%s\r\n" % (method, target, version, fields))
                          .encode("latin-1"))
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        fields = {k.lower(): v for k, v in (line.split(": ", 1) for line in lines[1:])}
        length = 0 if method == "HEAD" or status in (204, 304) else int(
            fields.get("content-length", "0"))
        while len(self.buffer) < length:
            self._fill()
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        return Reply(status, fields, body, len(head) + 4 + length)


def get(port, target):
    client = Client(port)
    try:
        return client.request("GET", target, [("Connection", "close")])
    finally:
        client.close()


# --- servers --------------------------------------------------------------

class Server:
    """quilt serve on 127.0.0.1 at a free port; stderr read line by line."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([QUILT, "serve", *map(str, args)], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.port = None
        self.metrics_port = None
        while self.port is None:
            line = self.proc.stdout.readline()
            if not line:
                raise AssertionError("quilt serve ended: " + self.proc.stderr.read())
            match = re.match(r"(listening|metrics) on http://127\.0\.0\.1:(\d+)", line)
            if match and match.group(1) == "listening":
                self.port = int(match.group(2))
        self.lines = queue.Queue()
        self.stderr = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stderr:
            self.stderr.append(line)
            self.lines.put(line)

    def expect(self, pattern):
        """Waits for a line of stderr that matches; returns it."""
        while True:
            line = self.lines.get(timeout=TIMEOUT)
            if re.search(pattern, line):
                return line

    def signal(self, number):
        self.proc.send_signal(number)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        assert self.proc.wait(timeout=TIMEOUT) == 0


@pytest.fixture
def servers():
    started = []
    yield lambda *args: started.append(Server(*args)) or started[-1]
    for server in started:
        if server.proc.poll() is None:
            server.proc.kill()
            server.proc.wait()


def samples(text):
    """The page as the Prometheus client's parser reads it: {(name,
    labels): value}, and the type of each family."""
    values, types = {}, {}
    for family in text_string_to_metric_families(text):
        types[family.name] = family.type
        for s in family.samples:
            values[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return values, types


def requests_of(values):
    """quilt_http_requests_total as {(route, kind, code): count}."""
    return {(dict(labels)["route"], dict(labels)["kind"], dict(labels)["code"]): value
            for (name, labels), value in values.items() if name == "quilt_http_requests_total"}


def scrape(port):
    return samples(get(port, "/metrics").body.decode())[0]


def wait_for(condition, what):
    """Polls until condition() holds (a state the server reaches on its own)."""
    deadline = time.monotonic() + TIMEOUT
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("never: " + what)
        time.sleep(0.02)


# --- metrics ----------------------------------------------------------------

def test_metrics_count_a_known_sequence_of_requests(tmp_path, servers):
    cache = tmp_path / "tiles.qcf"
    pack(tmp_path, {"tr": jpeg("tr"), "tq": jpeg("tq")}, cache)
    # One worker: every answer is counted before the next request is read,
    # whichever connection it comes on.
    server = servers("--cache", cache, "--listen", "127.0.0.1:0", "--threads", "1", "--metrics")
    client = Client(server.port)
    tr = tile_path("tr")
    first = client.request("GET", tr)
    etag = first.headers["etag"]
    # Each request with the series it is counted in. The cache's entry of a
    # name is a JPEG, so the map route has no tile of it; tt is not in it.
    sequence = [
        ("GET", tr, [], ("tile", "satellite", "200")),
        ("GET", tr, [("If-None-Match", etag)], ("tile", "satellite", "304")),
        ("GET", tile_path("tr", "map"), [], ("tile", "map", "404")),
        ("GET", tile_path("tt"), [], ("tile", "satellite", "404")),
        ("HEAD", tr, [], ("tile", "satellite", "200")),
        ("GET", "/satellite.json", [], ("tilejson", "satellite", "200")),
        ("GET", "/nowhere", [], ("unknown", "none", "404")),
        ("GET", "/satellite/1/a/0.jpg", [], ("bad", "none", "400")),
        ("GET", "/health", [], ("health", "none", "200")),
        ("GET", "/ready", [], ("ready", "none", "200")),
        ("OPTIONS", tr, [], ("other", "none", "204")),
    ]
    expected = {("tile", "satellite", "200"): 1}
    sent = first.size
    for method, target, headers, series in sequence:
        reply = client.request(method, target, headers)
        assert reply.status == int(series[2]), target
        expected[series] = expected.get(series, 0) + 1
        sent += reply.size
    page = client.request("GET", "/metrics")
    assert page.headers["content-type"] == "text/plain; version=0.0.4; charset=utf-8"
    values, types = samples(page.body.decode())
    assert requests_of(values) == expected
    answered = 1 + len(sequence)
    assert values[("quilt_http_sent_bytes_total", ())] == sent
    assert values[("quilt_http_request_duration_seconds_count", ())] == answered
    assert values[("quilt_http_request_duration_seconds_bucket", (("le", "+Inf"),))] == answered
    assert values[("quilt_http_request_duration_seconds_sum", ())] > 0
    buckets = [v for (name, _), v in values.items()
               if name == "quilt_http_request_duration_seconds_bucket"]
    assert buckets == sorted(buckets)
    assert types["quilt_http_request_duration_seconds"] == "histogram"
    assert types["quilt_http_open_connections"] == "gauge"
    assert types["quilt_http_requests"] == "counter"
    assert values[("quilt_http_open_connections", ())] == 1
    for name in ("quilt_upstream_requests_total", "quilt_upstream_coalesced_waits_total",
                 "quilt_slow_pool_rejections_total", "quilt_cache_reloads_total",
                 "quilt_slow_pool_queued_requests"):
        assert values[(name, ())] == 0, name

    # The page counts itself once it is answered, and its bytes once sent.
    second = client.request("GET", "/metrics")
    values = samples(second.body.decode())[0]
    expected[("metrics", "none", "200")] = 1
    assert requests_of(values) == expected
    assert values[("quilt_http_sent_bytes_total", ())] == sent + page.size

    # Three more connections open: four in all.
    others = [Client(server.port) for _ in range(3)]
    for other in others:
        assert other.request("GET", "/health").status == 200
    values = samples(client.request("GET", "/metrics").body.decode())[0]
    assert values[("quilt_http_open_connections", ())] == 4
    assert requests_of(values)[("health", "none", "200")] == 4
    for other in others:
        other.close()
    wait_for(lambda: samples(client.request("GET", "/metrics").body.decode())[0][
        ("quilt_http_open_connections", ())] == 1, "the three connections closed")
    # Another method ends its connection.
    post = Client(server.port)
    assert post.request("POST", "/x").status == 405
    post.close()
    values = samples(client.request("GET", "/metrics").body.decode())[0]
    assert requests_of(values)[("other", "none", "405")] == 1
    client.close()
    server.stop()


class Upstream:
    """Tiles by name at /NAME: tr a tile, tq 404, tt 500; a name starting
    with ts waits for `release` first. Counts the requests of each name."""

    def __init__(self):
        self.release = threading.Event()
        self.asked = {}
        upstream = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                name = self.path.strip("/")
                upstream.asked[name] = upstream.asked.get(name, 0) + 1
                if name.startswith("ts"):
                    upstream.release.wait(TIMEOUT)
                status = {"tq": 404, "tt": 500}.get(name, 200)
                body = jpeg(name) if status == 200 else b"no"
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/{name}" % self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()


def in_parallel(port, targets):
    """GETs each target on a connection of its own; the replies, in order."""
    replies = [None] * len(targets)

    def one(i):
        replies[i] = get(port, targets[i])

    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(targets))]
    for t in threads:
        t.start()
    return threads, replies


def test_upstream_and_slow_pool_counters(tmp_path, servers):
    upstream = Upstream()
    try:
        server = servers("--store", tmp_path / "proxy", "--upstream", upstream.url,
                         "--upstream-retries", "0", "--listen", "127.0.0.1:0", "--metrics")
        # tr is fetched once, then served from the store.
        assert get(server.port, tile_path("tr")).body == jpeg("tr")
        assert get(server.port, tile_path("tr")).body == jpeg("tr")
        assert get(server.port, tile_path("tq")).status == 502
        assert get(server.port, tile_path("tt")).status == 502
        # Three requests for ts share one fetch: two wait on the first's.
        threads, replies = in_parallel(server.port, [tile_path("ts")] * 3)
        wait_for(lambda: scrape(server.port)[("quilt_upstream_coalesced_waits_total", ())] == 2,
                 "two requests waiting on the fetch of ts")
        upstream.release.set()
        for t in threads:
            t.join(TIMEOUT)
        assert [r.body for r in replies] == [jpeg("ts")] * 3
        assert upstream.asked == {"tr": 1, "tq": 1, "tt": 1, "ts": 1}
        values = scrape(server.port)
        assert values[("quilt_upstream_requests_total", ())] == 4
        assert values[("quilt_upstream_failures_total", (("class", "not_found"),))] == 1
        assert values[("quilt_upstream_failures_total", (("class", "server_error"),))] == 1
        assert requests_of(values)[("tile", "satellite", "502")] == 2
        server.stop()

        # One slow thread and room for one request behind it: a third is
        # refused at once.
        upstream.release.clear()
        upstream.asked.clear()
        server = servers("--store", tmp_path / "proxy-2", "--upstream", upstream.url,
                         "--slow-threads", "1", "--slow-queue", "1", "--listen", "127.0.0.1:0",
                         "--metrics")
        first, first_reply = in_parallel(server.port, [tile_path("tsq")])
        wait_for(lambda: upstream.asked.get("tsq") == 1, "the slow thread fetching tsq")
        second, second_reply = in_parallel(server.port, [tile_path("tsr")])
        wait_for(lambda: scrape(server.port)[("quilt_slow_pool_queued_requests", ())] == 1,
                 "tsr waiting for the slow thread")
        busy = get(server.port, tile_path("tss"))
        assert busy.status == 503 and busy.headers["retry-after"] == "1"
        values = scrape(server.port)
        assert values[("quilt_slow_pool_rejections_total", ())] == 1
        upstream.release.set()
        for t in first + second:
            t.join(TIMEOUT)
        assert first_reply[0].status == second_reply[0].status == 200
        assert scrape(server.port)[("quilt_slow_pool_queued_requests", ())] == 0
        server.stop()
    finally:
        upstream.close()


# --- reloads ----------------------------------------------------------------

def test_reloads_of_the_cache_and_readiness(tmp_path, servers):
    cache = tmp_path / "tiles.qcf"
    pack(tmp_path, {"tr": jpeg("v1")}, cache)
    server = servers("--cache", cache, "--listen", "127.0.0.1:0", "--metrics")
    tr = tile_path("tr")
    assert get(server.port, tr).body == jpeg("v1")

    # Replaced under it, the cache source reads the new file on its own.
    pack(tmp_path, {"tr": jpeg("v2")}, cache)
    wait_for(lambda: get(server.port, tr).body == jpeg("v2"), "the new cache served")
    values = scrape(server.port)
    assert values[("quilt_cache_reloads_total", ())] == 1
    assert not [k for k in values if k[0].startswith("quilt_source_reload")]

    # SIGHUP opens it anew.
    server.signal(signal.SIGHUP)
    assert str(cache) in server.expect(r"reloaded cache")
    values = scrape(server.port)
    assert values[("quilt_source_reloads_total", (("source", "cache"),))] == 1
    assert values[("quilt_source_reload_failures_total", (("source", "cache"),))] == 0
    assert get(server.port, tr).body == jpeg("v2")

    # A file that is no cache: the reload fails and the last good state serves.
    broken = str(cache) + ".new"
    with open(broken, "wb") as f:
        f.write(b"no cache at all" * 100)
    os.rename(broken, cache)
    server.signal(signal.SIGHUP)
    line = server.expect(r"reloading cache")
    assert "failed, serving its last good state" in line and str(cache) in line
    values = scrape(server.port)
    assert values[("quilt_source_reloads_total", (("source", "cache"),))] == 1
    assert values[("quilt_source_reload_failures_total", (("source", "cache"),))] == 1
    assert get(server.port, tr).body == jpeg("v2")
    assert get(server.port, "/ready").status == 200

    # Gone: not ready, saying why; alive all the same.
    os.unlink(cache)
    ready = get(server.port, "/ready")
    assert ready.status == 503
    assert ready.body.decode() == "%s: no such file\n" % cache
    health = get(server.port, "/health")
    assert (health.status, health.body) == (200, b"ok\n")
    assert get(server.port, tr).body == jpeg("v2")

    pack(tmp_path, {"tr": jpeg("v3")}, cache)
    server.signal(signal.SIGHUP)
    server.expect(r"reloaded cache")
    assert get(server.port, "/ready").status == 200
    assert get(server.port, tr).body == jpeg("v3")
    server.stop()


def test_reload_under_load_fails_no_request(tmp_path, servers):
    cache = tmp_path / "tiles.qcf"
    tiles = ["tq", "tr", "tt", "ts"]
    pack(tmp_path, {n: jpeg(n + "0") for n in tiles}, cache)
    server = servers("--cache", cache, "--listen", "127.0.0.1:0", "--threads", "2", "--metrics")
    script = tmp_path / "tiles.lua"
    script.write_text("local paths = {%s}\nlocal i = 0\n"
                      "function request() i = i %% #paths + 1; "
                      "return wrk.format(\"GET\", paths[i]) end\n"
                      % ",".join('"%s"' % tile_path(n) for n in tiles))
    wrk = subprocess.Popen(["wrk", "-t", "2", "-c", "16", "-d", "6s", "-s", str(script),
                            "http://127.0.0.1:%d" % server.port],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    rounds = 5
    for version in range(1, rounds + 1):
        time.sleep(0.5)  # load on the old cache first
        pack(tmp_path, {n: jpeg(n + str(version)) for n in tiles}, cache)
        server.signal(signal.SIGHUP)
        server.expect(r"reloaded cache")
        for name in tiles:
            assert get(server.port, tile_path(name)).body == jpeg(name + str(version))
    out = wrk.communicate(timeout=TIMEOUT)[0]
    assert re.search(r"(\d+) requests in", out) and int(re.search(r"(\d+) requests in",
                                                                  out).group(1)) > 0, out
    assert "Non-2xx" not in out and "Socket errors" not in out, out
    values = scrape(server.port)
    assert values[("quilt_source_reloads_total", (("source", "cache"),))] == rounds
    server.stop()


# --- the access log ---------------------------------------------------------

COMBINED = re.compile(r'^(\S+) - - \[([^\]]+)\] "([^"]*)" (\d{3}) (\d+|-) "([^"]*)" "([^"]*)"$')


def parse_line(line, form):
    """A line as (peer, time, request line, status, bytes, referer, agent)."""
    if form == "json":
        e = json.loads(line)
        request = "%s %s %s" % (e["method"], e["target"], e["protocol"]) if e["method"] else "-"
        stamp = calendar.timegm(time.strptime(e["time"], "%Y-%m-%dT%H:%M:%SZ"))
        assert e["duration_s"] >= 0
        return (e["remote_addr"], stamp, request, e["status"], e["bytes"], e["referer"],
                e["user_agent"])
    m = COMBINED.match(line)
    assert m, line
    stamp = calendar.timegm(time.strptime(m.group(2), "%d/%b/%Y:%H:%M:%S +0000"))
    body = 0 if m.group(5) == "-" else int(m.group(5))
    referer = "" if m.group(6) == "-" else m.group(6)
    agent = "" if m.group(7) == "-" else m.group(7)
    return (m.group(1), stamp, m.group(3), int(m.group(4)), body, referer, agent)


def escaped(text, form):
    """What a field sent as `text` reads as in the log (the combined format
    writes a quote as \\x22)."""
    return text if form == "json" else text.replace('"', "\\x22")


def send_batch(port, batch):
    """Each (method, target, version, fields) on one connection, or on a
    fresh one for HTTP/1.0; what the log should say of each."""
    client = Client(port)
    logged = []
    for method, target, version, fields in batch:
        if version == "HTTP/1.0":
            other = Client(port)
            reply = other.request(method, target, fields, version)
            other.close()
        else:
            reply = client.request(method, target, fields, version)
        f = dict(fields)
        logged.append(("%s %s %s" % (method, target, version), reply.status, len(reply.body),
                       f.get("Referer", ""), f.get("User-Agent", "")))
    client.close()
    return logged


def check_log(path, logged, form, start, end):
    lines = path.read_text().splitlines()
    assert len(lines) == len(logged), lines
    for line, (request, status, size, referer, agent) in zip(lines, logged):
        peer, stamp, got_request, got_status, got_size, got_referer, got_agent = \
            parse_line(line, form)
        assert peer == "127.0.0.1"
        assert start - 1 <= stamp <= end + 1, line
        assert (got_request, got_status, got_size) == (request, status, size), line
        assert (got_referer, got_agent) == (escaped(referer, form), escaped(agent, form)), line


@pytest.mark.parametrize("form", ["combined", "json"])
def test_access_log_lines_and_reopening(tmp_path, servers, form):
    cache = tmp_path / "tiles.qcf"
    pack(tmp_path, {"tr": jpeg("tr")}, cache)
    log = tmp_path / "access.log"
    server = servers("--cache", cache, "--listen", "127.0.0.1:0", "--threads", "1",
                     "--access-log", log, "--access-log-format", form)
    start = time.time()
    first = send_batch(server.port, [
        ("GET", tile_path("tr"), "HTTP/1.1",
         [("Referer", "http://maps.example.org/"), ("User-Agent", 'agent "quoted"')]),
        ("GET", tile_path("tt"), "HTTP/1.1", [("User-Agent", "second")]),
        ("HEAD", tile_path("tr"), "HTTP/1.1", []),
        ("GET", "/satellite.json?x=1", "HTTP/1.0", []),
    ])
    # logrotate's way: move the file, then SIGHUP; the server writes on in
    # a new file at the path.
    rotated = tmp_path / "access.log.1"
    os.rename(log, rotated)
    server.signal(signal.SIGHUP)
    server.expect(r"reloaded cache")
    middle = time.time()
    second = send_batch(server.port, [("GET", "/health", "HTTP/1.1", [("User-Agent", "after")])])
    server.stop()  # the last lines are written as it ends
    end = time.time()
    check_log(rotated, first, form, start, middle)
    check_log(log, second, form, middle, end)


def test_log_is_the_access_log_on_stderr(tmp_path, servers):
    server = servers("--synthetic", "--listen", "127.0.0.1:0", "--log")
    reply = get(server.port, tile_path("tr"))
    server.stop()
    lines = [line.rstrip("\n") for line in server.stderr if COMBINED.match(line.rstrip("\n"))]
    assert len(lines) == 1
    assert parse_line(lines[0], "combined")[2:5] == (
        "GET %s HTTP/1.1" % tile_path("tr"), 200, len(reply.body))


# --- systemd ----------------------------------------------------------------

# The exec wrapper: LISTEN_PID can only be the child's own pid, which the
# shell knows as $$ and keeps through exec.
WRAPPER = ["/bin/sh", "-c", 'LISTEN_PID=$$; export LISTEN_PID; exec "$@"', "sh"]


class Notify:
    """A NOTIFY_SOCKET: a unix datagram socket at a path, or an abstract
    one ('@name')."""

    def __init__(self, tmp_path, abstract=False):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        if abstract:
            name = "quilt-test-" + uuid.uuid4().hex
            self.sock.bind("\0" + name)
            self.address = "@" + name
        else:
            self.address = str(tmp_path / ("notify-" + uuid.uuid4().hex[:8]))
            self.sock.bind(self.address)
        self.sock.settimeout(TIMEOUT)

    def expect(self, state):
        """Waits for a datagram holding the line `state`; returns its lines."""
        while True:
            lines = self.sock.recv(4096).decode().split("\n")
            if state in lines:
                return lines


def listener():
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(128)
    return sock


class Activated:
    """A server started the way systemd starts one: its sockets from
    descriptor 3 on, LISTEN_FDS, LISTEN_FDNAMES and NOTIFY_SOCKET set."""

    def __init__(self, argv, sockets, notify, out, env=()):
        names = ":".join(name for _, name in sockets)
        environment = dict(os.environ, LISTEN_FDS=str(len(sockets)), LISTEN_FDNAMES=names,
                           NOTIFY_SOCKET=notify.address, **dict(env))
        environment.pop("LISTEN_PID", None)
        # Copies far above 3 first, so that no dup2 overwrites a socket
        # still to be moved.
        high = [fcntl.fcntl(s.fileno(), fcntl.F_DUPFD_CLOEXEC, 100) for s, _ in sockets]
        actions = [(os.POSIX_SPAWN_OPEN, 1, str(out) + ".out", os.O_WRONLY | os.O_CREAT, 0o644),
                   (os.POSIX_SPAWN_OPEN, 2, str(out) + ".err", os.O_WRONLY | os.O_CREAT, 0o644)]
        actions += [(os.POSIX_SPAWN_DUP2, fd, 3 + i) for i, fd in enumerate(high)]
        try:
            self.pid = os.posix_spawn(WRAPPER[0], WRAPPER + [str(a) for a in argv], environment,
                                      file_actions=actions)
        finally:
            for fd in high:
                os.close(fd)
        self.out = out

    def stop(self):
        os.kill(self.pid, signal.SIGTERM)
        _, status = os.waitpid(self.pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0, open(str(self.out) + ".err").read()


@pytest.fixture
def activated():
    started = []
    yield lambda *args, **kw: started.append(Activated(*args, **kw)) or started[-1]
    for server in started:
        try:
            os.kill(server.pid, signal.SIGKILL)
            os.waitpid(server.pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass


def test_passed_sockets_serve_and_readiness_is_sent(tmp_path, activated):
    cache = tmp_path / "tiles.qcf"
    pack(tmp_path, {"tr": jpeg("tr")}, cache)
    tiles, metrics = listener(), listener()
    notify = Notify(tmp_path, abstract=True)
    server = activated([QUILT, "serve", "--cache", cache],
                       [(tiles, "tiles"), (metrics, "metrics")], notify, tmp_path / "a")
    notify.expect("READY=1")
    port, metrics_port = tiles.getsockname()[1], metrics.getsockname()[1]
    assert get(port, tile_path("tr")).body == jpeg("tr")
    # The socket named metrics serves the page, and nothing else does.
    assert get(port, "/metrics").status == 404
    page = get(metrics_port, "/metrics")
    assert page.status == 200
    assert requests_of(samples(page.body.decode())[0]) == {("tile", "satellite", "200"): 1,
                                                           ("metrics", "none", "404"): 1}
    assert get(metrics_port, tile_path("tr")).status == 404
    assert get(metrics_port, "/ready").status == 200
    # A reload is announced, then readiness again.
    os.kill(server.pid, signal.SIGHUP)
    assert "RELOADING=1" in notify.expect("RELOADING=1")
    notify.expect("READY=1")
    server.stop()
    out = open(str(tmp_path / "a") + ".out").read()
    assert "listening on http://127.0.0.1:%d\n" % port in out
    assert "metrics on http://127.0.0.1:%d/metrics\n" % metrics_port in out


def test_a_restart_on_the_passed_socket_refuses_no_connection(tmp_path, activated):
    cache = tmp_path / "tiles.qcf"
    pack(tmp_path, {"tr": jpeg("tr")}, cache)
    sock = listener()
    port = sock.getsockname()[1]
    argv = [QUILT, "serve", "--cache", cache, "--threads", "2"]
    first_notify = Notify(tmp_path)
    first = activated(argv, [(sock, "tiles")], first_notify, tmp_path / "first")
    first_notify.expect("READY=1")

    stop = threading.Event()
    counts = {"ok": 0, "refused": 0, "failed": 0}
    errors = []
    lock = threading.Lock()

    def load():
        while not stop.is_set():
            try:
                reply = get(port, tile_path("tr"))
                outcome = "ok" if (reply.status, reply.body) == (200, jpeg("tr")) else "failed"
            except ConnectionRefusedError:
                outcome = "refused"
            except OSError as e:
                outcome = "failed"
                errors.append(repr(e))
            with lock:
                counts[outcome] += 1

    def served_more(n):
        with lock:
            target = counts["ok"] + n
        wait_for(lambda: counts["ok"] >= target, "%d more answers" % n)

    threads = [threading.Thread(target=load) for _ in range(4)]
    for t in threads:
        t.start()
    try:
        served_more(200)
        # The next server on the same socket, then the first one stopped.
        second_notify = Notify(tmp_path)
        second = activated(argv, [(sock, "tiles")], second_notify, tmp_path / "second")
        second_notify.expect("READY=1")
        served_more(200)
        first.stop()
        served_more(200)
    finally:
        stop.set()
        for t in threads:
            t.join(TIMEOUT)
    assert counts["refused"] == 0 and counts["failed"] == 0, (counts, errors[:5])
    second.stop()


def unit_entries(path):
    """A unit file as [(section, key, value)], comments and blanks left out."""
    entries, section = [], None
    for line in open(path):
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, value = line.split("=", 1)
        entries.append((section, key.strip(), value.strip()))
    return entries


def test_the_installed_units_exec_start_runs_under_the_launcher(tmp_path, activated):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", os.environ["QUILT_BUILD"], "--prefix", str(prefix)],
                   check=True, capture_output=True, timeout=600)
    units = prefix / "share/quilt/systemd"
    service = unit_entries(units / "quilt-serve.service")
    socket_unit = unit_entries(units / "quilt-serve.socket")
    options = {}
    for section, key, value in service:
        options.setdefault((section, key), []).append(value)

    def one(key):
        assert len(options[("Service", key)]) == 1, key
        return options[("Service", key)][0]

    assert one("Type") == "notify"
    for key, value in [("DynamicUser", "yes"), ("ProtectSystem", "strict"),
                       ("ProtectHome", "yes"), ("PrivateTmp", "yes"), ("NoNewPrivileges", "yes")]:
        assert one(key) == value, key
    assert set(one("RestrictAddressFamilies").split()) == {"AF_INET", "AF_INET6", "AF_UNIX"}
    assert one("ReadOnlyPaths")
    sockets = {key: value for section, key, value in socket_unit if section == "Socket"}
    assert ("Unit", "Requires") in options and "quilt-serve.socket" in options[("Unit",
                                                                               "Requires")][0]

    # ExecStart as systemd expands it: ${NAME} from Environment= (here
    # overridden, as a drop-in would) and from what the manager sets
    # (LOGS_DIRECTORY for LogsDirectory=).
    cache = tmp_path / "tiles.qcf"
    pack(tmp_path, {"tr": jpeg("tr")}, cache)
    logs = tmp_path / "logs"
    logs.mkdir()
    env = dict(value.split("=", 1) for value in options.get(("Service", "Environment"), []))
    assert "QUILT_CACHE" in env
    env.update(QUILT_CACHE=str(cache), LOGS_DIRECTORY=str(logs))
    argv = [re.sub(r"\$\{(\w+)\}", lambda m: env[m.group(1)], word)
            for word in shlex.split(one("ExecStart"))]
    assert argv[0] == os.path.join(os.environ["QUILT_BINDIR"], "quilt")
    argv[0] = str(prefix / "bin/quilt")

    # The socket systemd would bind for ListenStream=, on a free port here.
    assert sockets["ListenStream"]
    sock = listener()
    port = sock.getsockname()[1]
    notify = Notify(tmp_path)
    server = activated(argv, [(sock, sockets["FileDescriptorName"])], notify, tmp_path / "unit")
    notify.expect("READY=1")
    assert get(port, tile_path("tr")).body == jpeg("tr")
    assert get(port, "/metrics").status == 200
    # ExecReload, with $MAINPID the server's.
    reload = [w.replace("$MAINPID", str(server.pid)) for w in shlex.split(one("ExecReload"))]
    subprocess.run(reload, check=True, timeout=TIMEOUT)
    notify.expect("RELOADING=1")
    notify.expect("READY=1")
    server.stop()
    # Each worker writes its lines in order; the workers' lines interleave
    # by buffer.
    lines = (logs / "access.log").read_text().splitlines()
    assert sorted(parse_line(line, "combined")[2:4] for line in lines) == [
        ("GET /metrics HTTP/1.1", 200), ("GET %s HTTP/1.1" % tile_path("tr"), 200)]
