"""quilt serve --cache with its metrics and access log on, against the same
server with both off, in the same rounds.

One run: a tile store of random 20 KB tiles (JPEG signature, then random
bytes) packed into a compact cache; `quilt serve --cache` with the same
number of workers, once plain and once with `--metrics --access-log FILE`
(the combined format, to a file in the run's scratch folder). wrk asks for
random tiles of the set at each connection count; each round runs both
servers back to back, in turn first. Printed: the median requests/s, p99
latency and the server's CPU time per request (user and system, from
/proc) of each, and the ratios on/off with their spread over the rounds.
The CPU time moves far less with the machine's load than the rates do. The
goal is at least 0.95x the requests/s.

  /usr/bin/python3 bench/serve/operations_bench.py QUILT [--rounds 3] [--seconds 4] [--workers 4]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_bench import ZOOM, make_store, run_wrk, start_quilt, stop, write_script  # noqa: E402


def cpu_seconds(pid):
    """User and system time of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("quilt")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=4)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--connections", default="16,64")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="quilt-operations-bench-")
    try:
        root = os.path.join(work, "store")
        tiles = make_store(root, 256, 20 * 1024)
        cache = os.path.join(work, "tiles.qcf")
        subprocess.run([args.quilt, "pack", root, cache], check=True, stdout=subprocess.DEVNULL)
        script = os.path.join(work, "xyz.lua")
        write_script(script, ["/satellite/%d/%d/%d.jpg" % (ZOOM - 1, c, r) for c, r, _ in tiles])
        log = os.path.join(work, "access.log")
        modes = {"off": (), "on": ("--metrics", "--access-log", log)}
        rows = []
        for connections in [int(c) for c in args.connections.split(",")]:
            results = {mode: [] for mode in modes}
            for round_number in range(args.rounds):
                order = list(modes) if round_number % 2 == 0 else list(modes)[::-1]
                for mode in order:
                    proc, port = start_quilt(args.quilt, "--cache", cache, args.workers,
                                             extra=modes[mode])
                    try:
                        run_wrk(port, script, connections, 1)  # warm-up
                        before = cpu_seconds(proc.pid)
                        rps, p99 = run_wrk(port, script, connections, args.seconds)[:2]
                        cpu = cpu_seconds(proc.pid) - before
                        results[mode].append((rps, p99, cpu * 1e6 / (rps * args.seconds)))
                    finally:
                        stop(proc)
                    if os.path.exists(log):
                        os.unlink(log)
            rows.append((connections, results))
        print("wrk, %d rounds of %d s, %d workers, 20 KB tiles; medians, [min-max] over the rounds"
              % (args.rounds, args.seconds, args.workers))
        print("| conns | off req/s | on req/s | on/off | p99 off ms | p99 on ms | "
              "CPU off µs/req | CPU on µs/req | CPU on/off |")
        print("|---|---|---|---|---|---|---|---|---|")
        for connections, r in rows:
            ratios = [a[0] / b[0] for a, b in zip(r["on"], r["off"])]
            cpu = [a[2] / b[2] for a, b in zip(r["on"], r["off"])]
            print("| %d | %.0f | %.0f | %.2fx [%.2f-%.2f] | %.3f | %.3f | %.2f | %.2f | "
                  "%.2fx [%.2f-%.2f] |"
                  % (connections, statistics.median(x[0] for x in r["off"]),
                     statistics.median(x[0] for x in r["on"]), statistics.median(ratios),
                     min(ratios), max(ratios), statistics.median(x[1] for x in r["off"]),
                     statistics.median(x[1] for x in r["on"]),
                     statistics.median(x[2] for x in r["off"]),
                     statistics.median(x[2] for x in r["on"]), statistics.median(cpu),
                     min(cpu), max(cpu)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
