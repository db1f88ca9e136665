"""quilt fetch --url against a server 20 ms away, beside curl.

One run: 5000 tiles of 20 KB (whole JPEG structures around random bytes) packed into
a compact cache, served by `quilt serve --cache --latency 20` on 127.0.0.1
(started here on an ephemeral port, ended by its pid). Each round fetches
every tile into an empty store with `quilt fetch --url` at --jobs 1, 8 and
32, and with `curl --parallel --parallel-max 8` over the same URL list into
files; then `--rate 100` over the first --rate-tiles tiles. Last, one fetch
at --jobs 8 from a second server that also answers 10 % of requests with
503. Printed: the median tiles/s of each (with the spread over the rounds),
the ratios of --jobs 8 to the ideal 8 / 20 ms = 400 tiles/s and to curl
(as named, and with --parallel-immediate),
the measured rate against 100 tiles/s, and whether every tile arrived
through the 503s. Then, each round, --refresh-tiles tiles (10,000) fetched
at --jobs 8 into an empty store and refreshed at --jobs 8 with
--refresh-before a moment to come: every tile asked again with its ETag and
answered 304; printed, the refresh's time against the first fetch's, and the
bytes the server sent for each (from its /metrics).

  /usr/bin/python3 bench/fetch/fetch_bench.py QUILT [--rounds 3] [--tiles 5000]
      [--refresh-tiles 10000]
"""

import argparse
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from tile_bytes import whole_jpeg  # noqa: E402

ZOOM = 8  # Quilt's zoom level: 128 tiles a side; the web's z is 7
COLUMNS = 100
LATENCY_MS = 20


def tile_name(column, row, zoom):
    name = "t"
    for i in range(zoom - 2, -1, -1):
        right, lower = (column >> i) & 1, (row >> i) & 1
        name += ("s" if right else "t") if lower else ("r" if right else "q")
    return name


def make_cache(quilt, work, count, size):
    rng = random.Random(size)
    store = os.path.join(work, "source")
    os.makedirs(os.path.join(store, str(ZOOM)))
    for i in range(count):
        column, row = i % COLUMNS, i // COLUMNS
        with open(os.path.join(store, str(ZOOM), tile_name(column, row, ZOOM) + ".jpg"), "wb") as f:
            f.write(whole_jpeg(rng, size))
    cache = os.path.join(work, "tiles.qcf")
    subprocess.run([quilt, "pack", store, cache], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return cache


class Server:
    def __init__(self, quilt, args):
        self.process = subprocess.Popen([quilt, "serve", "--listen", "127.0.0.1:0"] + args,
                                        stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if "listening on" not in line:
            self.process.kill()
            raise RuntimeError("quilt serve did not start: " + line)
        self.base = line.split()[-1]

    def sent_bytes(self):
        with urllib.request.urlopen(self.base + "/metrics") as reply:
            text = reply.read().decode()
        return int(float(re.search(r"^quilt_http_sent_bytes_total (\S+)$", text, re.M).group(1)))

    def stop(self):
        self.process.terminate()  # by pid
        self.process.wait(timeout=10)


def timed(argv, cwd=None):
    start = time.perf_counter()
    result = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    return time.perf_counter() - start, result


def region(count):
    rows = (count + COLUMNS - 1) // COLUMNS
    return ["--tiles", f"0,0,{COLUMNS - 1},{rows - 1}", "-z", str(ZOOM - 1)]


def fetch(quilt, store, url, count, extra):
    shutil.rmtree(store, ignore_errors=True)
    seconds, result = timed([quilt, "fetch", "--store", store, "--url", url, "-q"] +
                            region(count) + extra)
    summary = result.stdout.splitlines()[0] if result.stdout else result.stderr.strip()
    return seconds, summary


def curl(urls_file, out_dir, extra=()):
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    seconds, result = timed(["curl", "--parallel", "--parallel-max", "8", *extra, "--silent",
                             "--fail", "--config", urls_file], cwd=out_dir)
    if result.returncode != 0:
        raise RuntimeError("curl failed: " + result.stderr)
    return seconds


def spread(values):
    return f"{min(values):.0f}-{max(values):.0f}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("quilt")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--tiles", type=int, default=5000)
    parser.add_argument("--rate-tiles", type=int, default=1000)
    parser.add_argument("--refresh-tiles", type=int, default=10000)
    args = parser.parse_args()
    if args.tiles % COLUMNS or args.refresh_tiles % COLUMNS:
        sys.exit(f"--tiles and --refresh-tiles must be multiples of {COLUMNS}")

    work = tempfile.mkdtemp(prefix="quilt-fetch-bench-")
    servers = []
    try:
        cache = make_cache(args.quilt, work, max(args.tiles, args.refresh_tiles), 20 * 1024)
        plain = Server(args.quilt, ["--cache", cache, "--latency", str(LATENCY_MS), "--metrics"])
        servers.append(plain)
        url = plain.base + "/satellite/{z}/{x}/{y}.jpg"
        urls_file = os.path.join(work, "urls.cfg")
        with open(urls_file, "w") as f:
            for i in range(args.tiles):
                column, row = i % COLUMNS, i // COLUMNS
                f.write(f'url = "{plain.base}/satellite/{ZOOM - 1}/{column}/{row}.jpg"\n')
                f.write(f'output = "{i}.jpg"\n')
        store = os.path.join(work, "store")

        rates = {"--jobs 1": [], "--jobs 8": [], "--jobs 32": [], "curl --parallel-max 8": [],
                 "curl --parallel-max 8 --parallel-immediate": []}
        paced = []
        first_fetch, refresh = [], []
        first_bytes, refresh_bytes = [], []
        # A moment to come, so that every tile counts as fetched before it.
        future = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 86400))
        for round_number in range(args.rounds):
            for jobs in (1, 8, 32):
                seconds, summary = fetch(args.quilt, store, url, args.tiles, ["--jobs", str(jobs)])
                if f"{args.tiles} downloaded" not in summary:
                    raise RuntimeError(f"--jobs {jobs}: {summary}")
                rates[f"--jobs {jobs}"].append(args.tiles / seconds)
            rates["curl --parallel-max 8"].append(args.tiles / curl(urls_file, os.path.join(work, "curl")))
            # curl's option for not waiting to see whether a connection can
            # be shared, which HTTP/1.1 connections can't.
            rates["curl --parallel-max 8 --parallel-immediate"].append(
                args.tiles / curl(urls_file, os.path.join(work, "curl"), ["--parallel-immediate"]))
            seconds, summary = fetch(args.quilt, store, url, args.rate_tiles,
                                     ["--jobs", "8", "--rate", "100"])
            if f"{args.rate_tiles} downloaded" not in summary:
                raise RuntimeError(f"--rate 100: {summary}")
            paced.append(args.rate_tiles / seconds)
            sent = plain.sent_bytes()
            seconds, summary = fetch(args.quilt, store, url, args.refresh_tiles, ["--jobs", "8"])
            if f"{args.refresh_tiles} downloaded" not in summary:
                raise RuntimeError(f"first fetch: {summary}")
            first_fetch.append(seconds)
            first_bytes.append(plain.sent_bytes() - sent)
            sent = plain.sent_bytes()
            seconds, result = timed([args.quilt, "fetch", "--store", store, "--url", url, "-q",
                                     "--jobs", "8", "--refresh-before", future] +
                                    region(args.refresh_tiles))
            if f"{args.refresh_tiles} not modified" not in result.stdout:
                raise RuntimeError(f"refresh: {result.stdout} {result.stderr}")
            refresh.append(seconds)
            refresh_bytes.append(plain.sent_bytes() - sent)
            print(f"round {round_number + 1}: " +
                  ", ".join(f"{k} {v[-1]:.0f}/s" for k, v in rates.items()) +
                  f", --rate 100 {paced[-1]:.1f}/s, first fetch {first_fetch[-1]:.1f} s, "
                  f"refresh {refresh[-1]:.1f} s", flush=True)

        busy = Server(args.quilt, ["--cache", cache, "--latency", str(LATENCY_MS),
                                   "--status", "503:0.1"])
        servers.append(busy)
        seconds, summary = fetch(args.quilt, store, busy.base + "/satellite/{z}/{x}/{y}.jpg",
                                 args.tiles, ["--jobs", "8", "--retries", "6"])

        print()
        print(f"{args.tiles} tiles of 20 KB, server latency {LATENCY_MS} ms, "
              f"median of {args.rounds} rounds (spread min-max)")
        print()
        print("| fetcher | tiles/s | spread |")
        print("|---|---|---|")
        for name, values in rates.items():
            print(f"| {name} | {statistics.median(values):.0f} | {spread(values)} |")
        print()
        jobs8 = rates["--jobs 8"]
        curl_rates = rates["curl --parallel-max 8"]
        ratio_curl = [a / b for a, b in zip(jobs8, curl_rates)]
        print(f"--jobs 8 / ideal 400 tiles/s: {statistics.median(jobs8) / 400:.2f}x "
              f"(spread {min(jobs8) / 400:.2f}-{max(jobs8) / 400:.2f})")
        print(f"--jobs 8 / curl --parallel-max 8: {statistics.median(ratio_curl):.2f}x "
              f"(spread {min(ratio_curl):.2f}-{max(ratio_curl):.2f})")
        immediate = rates["curl --parallel-max 8 --parallel-immediate"]
        ratio_immediate = [a / b for a, b in zip(jobs8, immediate)]
        print(f"--jobs 8 / curl --parallel-max 8 --parallel-immediate: "
              f"{statistics.median(ratio_immediate):.2f}x "
              f"(spread {min(ratio_immediate):.2f}-{max(ratio_immediate):.2f})")
        print(f"--rate 100 over {args.rate_tiles} tiles: {statistics.median(paced):.1f} tiles/s, "
              f"{(statistics.median(paced) / 100 - 1) * 100:+.1f} % "
              f"(spread {min(paced):.1f}-{max(paced):.1f})")
        print(f"10 % injected 503s, --jobs 8 --retries 6: {summary} "
              f"({args.tiles / seconds:.0f} tiles/s)")
        ratio_refresh = [b / a for a, b in zip(first_fetch, refresh)]
        print(f"refresh of {args.refresh_tiles} unchanged tiles (304s), --jobs 8: "
              f"{statistics.median(refresh):.1f} s against {statistics.median(first_fetch):.1f} s "
              f"for their first fetch: {statistics.median(ratio_refresh):.2f}x "
              f"(spread {min(ratio_refresh):.2f}-{max(ratio_refresh):.2f})")
        ratio_bytes = [b / a for a, b in zip(first_bytes, refresh_bytes)]
        print(f"bytes sent by the server for the refresh: {statistics.median(refresh_bytes) / 1e6:.1f} MB "
              f"against {statistics.median(first_bytes) / 1e6:.1f} MB for the first fetch: "
              f"{statistics.median(ratio_bytes):.3f}x")
    finally:
        for server in servers:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
