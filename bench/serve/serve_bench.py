"""quilt serve --cache and --store beside nginx serving the same tiles as files.

One run: a tile store of random tiles (JPEG signature, then random bytes) of
each size, packed into a compact cache; nginx (started here on 127.0.0.1 with
a generated configuration and a temporary prefix, ended by its pid, tuned as
its users tune it: sendfile, tcp_nopush, open_file_cache) serves the store's
files, `quilt serve` the cache and the store, each with the same number of
workers. wrk asks for random tiles of the set at each connection count;
every round runs the three servers one after the other, starting with
another each round. Printed: the median requests/s, p99 latency and CPU time
per request (user and system, from /proc) of each, and the ratios to nginx
with their spread over the rounds.

  /usr/bin/python3 bench/serve/serve_bench.py QUILT [--rounds 3] [--seconds 4] [--workers 4]
      [--baseline OTHER_QUILT]

With --baseline, another build of `quilt serve` (say, of an earlier commit)
runs --cache and --store in the same rounds, and its ratios to nginx are
printed beside this one's.
"""

import argparse
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ZOOM = 9  # Quilt's zoom level; the web's z is ZOOM - 1


def tile_name(column, row, zoom):
    name = "t"
    for i in range(zoom - 2, -1, -1):
        right, lower = (column >> i) & 1, (row >> i) & 1
        name += ("s" if right else "t") if lower else ("r" if right else "q")
    return name


def make_store(root, count, size):
    rng = random.Random(size)
    tiles = []
    os.makedirs(os.path.join(root, str(ZOOM)))
    for i in range(count):
        column, row = 37 + i % 16, 91 + i // 16
        name = tile_name(column, row, ZOOM)
        with open(os.path.join(root, str(ZOOM), name + ".jpg"), "wb") as f:
            f.write(b"\xff\xd8\xff\xe0" + rng.randbytes(size - 4))
        tiles.append((column, row, name))
    return tiles


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d" % port)


def start_nginx(work, root, workers, extra="", name="nginx"):
    """nginx serving `root`'s files; `extra` goes in its http block."""
    prefix = os.path.join(work, name)
    os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
    port = free_port()
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""
worker_processes %d;
daemon off;
pid %s/nginx.pid;
error_log %s/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  open_file_cache max=10000 inactive=60s;
  open_file_cache_valid 60s;
  open_file_cache_min_uses 1;
  open_file_cache_errors on;
  keepalive_requests 10000000;
  keepalive_timeout 60;
  types { image/jpeg jpg; image/png png; }
  default_type application/octet-stream;
  client_body_temp_path %s/body;
  proxy_temp_path %s/proxy;
  fastcgi_temp_path %s/fastcgi;
  uwsgi_temp_path %s/uwsgi;
  scgi_temp_path %s/scgi;
  %s
  server {
    listen 127.0.0.1:%d;
    root %s;
  }
}
""" % ((workers, prefix, prefix) + (prefix,) * 5 + (extra, port, root)))
    proc = subprocess.Popen(["/usr/sbin/nginx", "-p", prefix, "-c", conf, "-e",
                             os.path.join(prefix, "logs", "error.log")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port)
    return proc, port


def start_quilt(quilt, flag, path, workers, env=None, extra=()):
    proc = subprocess.Popen([quilt, "serve", flag, path, "--listen", "127.0.0.1:0",
                             "--threads", str(workers), *extra],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            env=env)
    line = proc.stdout.readline()
    match = re.search(r":(\d+)$", line.strip())
    if not match:
        proc.kill()
        raise RuntimeError("quilt serve printed %r" % line)
    port = int(match.group(1))
    wait_port(port)
    return proc, port


def cpu_seconds(pid):
    """User and system time so far of a process and its children that run
    (nginx's workers beside its master)."""
    total = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(entry) == pid or int(fields[1]) == pid:
            total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def to_ms(text):
    value = float(re.match(r"[\d.]+", text).group(0))
    unit = text[len(re.match(r"[\d.]+", text).group(0)):]
    return value * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def run_wrk(port, script, connections, seconds):
    """Requests/s, the p99 and p50 latencies in ms, and the requests made."""
    threads = min(connections, 4)
    out = subprocess.run(["wrk", "-t", str(threads), "-c", str(connections), "-d",
                          "%ds" % seconds, "--latency", "-s", script,
                          "http://127.0.0.1:%d" % port],
                         capture_output=True, text=True, timeout=seconds + 30).stdout
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = to_ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
    if re.search(r"Non-2xx", out) or re.search(r"Socket errors", out):
        raise RuntimeError("wrk saw errors:\n" + out)
    p50 = to_ms(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1))
    return rps, p99, p50, requests


def write_script(path, urls):
    with open(path, "w") as f:
        f.write("local paths = {%s}\n" % ",".join('"%s"' % u for u in urls))
        f.write("""
local counter = 0
function setup(thread) counter = counter + 1; thread:set("seed", counter) end
function init(args) math.randomseed(seed * 7919) end
function request() return wrk.format("GET", paths[math.random(#paths)]) end
""")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("quilt")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=4)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--connections", default="1,16,64")
    parser.add_argument("--sizes", default="20,512")
    parser.add_argument("--baseline", help="another quilt build to measure beside QUILT")
    parser.add_argument("--baseline-libs", help="LD_LIBRARY_PATH for the baseline build")
    args = parser.parse_args()
    connection_counts = [int(c) for c in args.connections.split(",")]
    sizes = [int(s) for s in args.sizes.split(",")]

    work = tempfile.mkdtemp(prefix="quilt-serve-bench-")
    os.chmod(work, 0o755)  # nginx workers started by root read as another user
    try:
        rows = []
        for size_kb in sizes:
            root = os.path.join(work, "store-%d" % size_kb)
            # 20 KB tiles: 256 of them (5 MB); 512 KB: 64 (32 MB). Both stay
            # in the page cache, so the servers, not the disk, are measured.
            tiles = make_store(root, 256 if size_kb < 100 else 64, size_kb * 1024)
            cache = os.path.join(work, "tiles-%d.qcf" % size_kb)
            subprocess.run([args.quilt, "pack", root, cache], check=True,
                           stdout=subprocess.DEVNULL)
            files = os.path.join(work, "files-%d.lua" % size_kb)
            write_script(files, ["/%d/%s.jpg" % (ZOOM, n) for _, _, n in tiles])
            xyz = os.path.join(work, "xyz-%d.lua" % size_kb)
            write_script(xyz, ["/satellite/%d/%d/%d.jpg" % (ZOOM - 1, c, r) for c, r, _ in tiles])
            for connections in connection_counts:
                servers = ["nginx", "cache", "store"]
                if args.baseline:
                    servers += ["base-cache", "base-store"]
                results = {s: [] for s in servers}
                for round_number in range(args.rounds):
                    # The order turns each round, so no server always runs first.
                    turn = round_number % len(servers)
                    for server in servers[turn:] + servers[:turn]:
                        if server == "nginx":
                            proc, port = start_nginx(work, root, args.workers)
                            script = files
                        else:
                            base = server.startswith("base-")
                            kind = server[5:] if base else server
                            env = None
                            if base and args.baseline_libs:
                                env = dict(os.environ, LD_LIBRARY_PATH=args.baseline_libs)
                            proc, port = start_quilt(args.baseline if base else args.quilt,
                                                     "--" + kind,
                                                     cache if kind == "cache" else root,
                                                     args.workers, env)
                            script = xyz
                        try:
                            run_wrk(port, script, connections, 1)  # warm-up
                            before = cpu_seconds(proc.pid)
                            rps, p99, _, requests = run_wrk(port, script, connections, args.seconds)
                            cpu_us = (cpu_seconds(proc.pid) - before) * 1e6 / requests
                            results[server].append((rps, p99, cpu_us))
                        finally:
                            stop(proc)
                rows.append((size_kb, connections, results))
                report(rows[-1:], args, header=len(rows) == 1)
        print()
        report(rows, args, header=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def spread(values, text="%.2fx"):
    return (text + " [" + text.replace("x", "") + "-" + text.replace("x", "") + "]") % (
        statistics.median(values), min(values), max(values))


def report(rows, args, header):
    if header:
        print("wrk, %d rounds of %d s, %d workers each; medians, [min-max] over the rounds"
              % (args.rounds, args.seconds, args.workers))
        print("| tile | conns | nginx req/s | cache req/s | cache/nginx | store req/s | "
              "store/nginx | p99 nginx ms | p99 cache ms | p99 store ms | "
              "CPU µs/req nginx | cache | store | CPU cache/nginx | CPU store/nginx |")
        print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for size_kb, connections, r in rows:
        med = {k: statistics.median([x[0] for x in v]) for k, v in r.items()}
        p99 = {k: statistics.median([x[1] for x in v]) for k, v in r.items()}
        cpu = {k: statistics.median([x[2] for x in v]) for k, v in r.items()}
        ratios = {k: [a[0] / b[0] for a, b in zip(r[k], r["nginx"])] for k in ("cache", "store")}
        cpur = {k: [a[2] / b[2] for a, b in zip(r[k], r["nginx"])] for k in ("cache", "store")}
        print("| %d KB | %d | %.0f | %.0f | %s | %.0f | %s | %.3f | %.3f | %.3f | "
              "%.1f | %.1f | %.1f | %s | %s |"
              % (size_kb, connections, med["nginx"], med["cache"], spread(ratios["cache"]),
                 med["store"], spread(ratios["store"]), p99["nginx"], p99["cache"],
                 p99["store"], cpu["nginx"], cpu["cache"], cpu["store"],
                 spread(cpur["cache"]), spread(cpur["store"])))
        sys.stdout.flush()
    if any("base-cache" in r for _, _, r in rows):
        print()
        print("Baseline build in the same rounds:")
        print("| tile | conns | base cache req/s | base cache/nginx | base store req/s | "
              "base store/nginx | p99 base cache ms | CPU µs/req base cache | base store |")
        print("|---|---|---|---|---|---|---|---|---|")
        for size_kb, connections, r in rows:
            med = {k: statistics.median([x[0] for x in v]) for k, v in r.items()}
            p99 = {k: statistics.median([x[1] for x in v]) for k, v in r.items()}
            cpu = {k: statistics.median([x[2] for x in v]) for k, v in r.items()}
            ratios = {k: [a[0] / b[0] for a, b in zip(r[k], r["nginx"])]
                      for k in ("base-cache", "base-store")}
            print("| %d KB | %d | %.0f | %s | %.0f | %s | %.3f | %.1f | %.1f |"
                  % (size_kb, connections, med["base-cache"], spread(ratios["base-cache"]),
                     med["base-store"], spread(ratios["base-store"]), p99["base-cache"],
                     cpu["base-cache"], cpu["base-store"]))
        sys.stdout.flush()

if __name__ == "__main__":
    main()
