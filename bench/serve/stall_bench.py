"""The latency of a stored tile from `quilt serve --upstream` while requests
for missing tiles stall on an upstream that never answers.

The upstream (a socket server here on 127.0.0.1) takes connections, reads
the requests and never answers. `quilt serve --store S --upstream URL` runs
with its defaults for the slow pool and two workers; STALLED connections
each ask for a missing tile, then the stored tile is asked for ROUNDS times
on a kept-alive connection opened before the stalls and on a new connection
each time. Printed: the median, p99 and worst latency of each in ms. The
goal is a p99 under 10 ms with 1,000 requests stalled.

  /usr/bin/python3 bench/serve/stall_bench.py QUILT [--stalled 1000] [--rounds 500]
"""

import argparse
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

JPEG = b"\xff\xd8\xff\xe0" + bytes(range(256)) * 4


def stalling_upstream():
    """A listener that reads every request and answers none."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1024)
    held = []

    def accept():
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            held.append(connection)  # kept open, never answered

    threading.Thread(target=accept, daemon=True).start()
    return listener, held


def tile_name(i):
    return "t" + "".join("qrst"[(i >> (2 * k)) & 3] for k in range(8))


def read_reply(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("the server closed the connection")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"Content-Length: (\d+)", head, re.I).group(1))
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("the server closed the connection mid-body")
        body += chunk
    status = int(head.split(b" ", 2)[1])
    return status, body


def timed_get(sock, target):
    start = time.perf_counter()
    sock.sendall(b"GET %s HTTP/1.1\r\nHost: h\r\n\r\n" % target.encode())
    status, body = read_reply(sock)
    elapsed = (time.perf_counter() - start) * 1000
    if status != 200 or body != JPEG:
        raise RuntimeError("the stored tile came back as %d" % status)
    return elapsed


def summary(name, values):
    values = sorted(values)
    p99 = values[min(len(values) - 1, int(len(values) * 0.99))]
    print("%-28s median %.3f ms, p99 %.3f ms, worst %.3f ms"
          % (name, statistics.median(values), p99, values[-1]))
    return p99


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("quilt")
    parser.add_argument("--stalled", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=500)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    work = tempfile.mkdtemp(prefix="quilt-stall-bench-")
    listener, _ = stalling_upstream()
    upstream = "http://127.0.0.1:%d/{name}" % listener.getsockname()[1]
    os.makedirs(os.path.join(work, "store", "2"))
    with open(os.path.join(work, "store", "2", "tq.jpg"), "wb") as f:
        f.write(JPEG)
    proc = subprocess.Popen([args.quilt, "serve", "--store", os.path.join(work, "store"),
                             "--upstream", upstream, "--upstream-retries", "0",
                             "--threads", "2", "--listen", "127.0.0.1:0"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    stalled = []
    try:
        match = re.search(r":(\d+)$", proc.stdout.readline().strip())
        if not match:
            raise RuntimeError("quilt serve printed no port")
        port = int(match.group(1))
        before = socket.create_connection(("127.0.0.1", port))
        before.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        timed_get(before, "/kh?v=1&t=tq")
        for i in range(args.stalled):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"GET /kh?v=1&t=%s HTTP/1.1\r\nHost: h\r\n\r\n" % tile_name(i).encode())
            stalled.append(s)
        time.sleep(1)  # every stalled request has reached the server and waits
        print("%d requests stalled on the upstream, %d rounds" % (args.stalled, args.rounds))
        kept = [timed_get(before, "/kh?v=1&t=tq") for _ in range(args.rounds)]
        fresh = []
        for _ in range(args.rounds):
            start = time.perf_counter()
            with socket.create_connection(("127.0.0.1", port)) as s:
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                timed_get(s, "/kh?v=1&t=tq")
            fresh.append((time.perf_counter() - start) * 1000)
        worst = max(summary("kept-alive connection:", kept),
                    summary("new connection (connect+GET):", fresh))
        print("goal: p99 under 10 ms: %s" % ("met" if worst < 10 else "NOT met"))
    finally:
        for s in stalled:
            s.close()
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        listener.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
