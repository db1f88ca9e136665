"""Serving and writing PMTiles archives, each beside its reference, in one run.

1. `quilt serve --pmtiles` and `quilt serve --cache` from local files beside
   nginx serving the same tiles as files (4 workers, sendfile, tcp_nopush,
   open_file_cache), at 1, 16 and 64 connections: requests/s, and each
   server's CPU time per request.
2. `quilt serve --pmtiles http://...` reading the archive by ranges from
   nginx on loopback (the object store), its block cache warm, beside
   `quilt serve --pmtiles` of the same archive on local disk.
3. `quilt export` of one tile store to PMTiles beside `quilt export` of it to
   MBTiles: wall time.

Every round runs each pair back to back; printed are medians over the
rounds and each ratio's median with its [lowest, highest] round.

  /usr/bin/python3 bench/archives/archives_bench.py QUILT [--rounds 3] [--seconds 3]
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "serve"))
from serve_bench import (ZOOM, cpu_seconds, make_store, run_wrk, start_nginx,  # noqa: E402
                         start_quilt, stop, tile_name, write_script)

def spread(values):
    return "%.2fx [%.2f, %.2f]" % (statistics.median(values), min(values), max(values))


def measure(start, script, connections, seconds):
    """Requests/s and the server's CPU time (user and system) per request in µs."""
    proc, port = start()
    try:
        run_wrk(port, script, connections, 1)  # warm-up: page cache, open files, blocks
        before = cpu_seconds(proc.pid)
        rps, _, _, requests = run_wrk(port, script, connections, seconds)
        return rps, (cpu_seconds(proc.pid) - before) * 1e6 / requests
    finally:
        stop(proc)


def export_store(root, count):
    """A store of `count` 20 KB JPEG tiles, 64 to a row, at zoom level ZOOM + 2."""
    rng = random.Random(count)
    zoom = ZOOM + 2
    folder = os.path.join(root, str(zoom))
    os.makedirs(folder)
    for i in range(count):
        with open(os.path.join(folder, tile_name(i % 64, i // 64, zoom) + ".jpg"), "wb") as f:
            f.write(b"\xff\xd8\xff\xe0" + rng.randbytes(20 * 1024 - 4))


def timed(args):
    start = time.perf_counter()
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("quilt")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=3)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--export-tiles", type=int, default=16384)
    args = parser.parse_args()
    q = args.quilt
    work = tempfile.mkdtemp(prefix="quilt-archives-bench-")
    os.chmod(work, 0o755)  # nginx workers started by root read as another user
    try:
        root = os.path.join(work, "store")
        tiles = make_store(root, 256, 20 * 1024)
        cache = os.path.join(work, "tiles.qcf")
        subprocess.run([q, "pack", root, cache], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        objects = os.path.join(work, "objects")
        os.makedirs(objects)
        archive = os.path.join(objects, "tiles.pmtiles")
        subprocess.run([q, "export", "--store", root, archive], check=True,
                       stdout=subprocess.DEVNULL)
        files = os.path.join(work, "files.lua")
        write_script(files, ["/%d/%s.jpg" % (ZOOM, n) for _, _, n in tiles])
        xyz = os.path.join(work, "xyz.lua")
        write_script(xyz, ["/satellite/%d/%d/%d.jpg" % (ZOOM - 1, c, r) for c, r, _ in tiles])
        # The object store: nginx serving the archive as a file, with ranges.
        # start_nginx tunes it as users tune a static tile host (hot files kept open).
        store_proc, store_port = start_nginx(work, objects, args.workers, name="object-store")
        url = "http://127.0.0.1:%d/tiles.pmtiles" % store_port
        w = args.workers
        servers = {
            "nginx": (lambda: start_nginx(work, root, w), files),
            "pmtiles": (lambda: start_quilt(q, "--pmtiles", archive, w), xyz),
            "cache": (lambda: start_quilt(q, "--cache", cache, w), xyz),
            "remote": (lambda: start_quilt(q, "--pmtiles", url, w), xyz),
        }
        rows = []
        try:
            for connections in (1, 16, 64):
                results = {name: [] for name in servers}
                for _ in range(args.rounds):
                    for name, (start, script) in servers.items():
                        results[name].append(measure(start, script, connections, args.seconds))
                rows.append((connections, results))
                print("done %d connections" % connections, file=sys.stderr)
        finally:
            stop(store_proc)

        export_root = os.path.join(work, "export-store")
        export_store(export_root, args.export_tiles)
        times = {"pmtiles": [], "mbtiles": []}
        for round_index in range(args.rounds):
            order = ["pmtiles", "mbtiles"] if round_index % 2 == 0 else ["mbtiles", "pmtiles"]
            for kind in order:
                out = os.path.join(work, "out." + kind)
                if os.path.exists(out):
                    os.remove(out)
                times[kind].append(timed([q, "export", "--store", export_root, out]))

        print("wrk, %d rounds of %d s each, %d workers per server; 256 tiles of 20 KB; "
              "medians, ratios [lowest, highest round]" % (args.rounds, args.seconds, w))
        print()
        print("| conns | nginx req/s | --pmtiles req/s | --pmtiles / nginx | --cache req/s | "
              "--cache / nginx | --pmtiles URL req/s | URL / local |")
        print("|---|---|---|---|---|---|---|---|")
        for connections, r in rows:
            rps = {k: [x[0] for x in v] for k, v in r.items()}
            med = {k: statistics.median(v) for k, v in rps.items()}
            ratio = lambda a, b: spread([x / y for x, y in zip(rps[a], rps[b])])  # noqa: E731
            print("| %d | %.0f | %.0f | %s | %.0f | %s | %.0f | %s |" % (
                connections, med["nginx"], med["pmtiles"], ratio("pmtiles", "nginx"),
                med["cache"], ratio("cache", "nginx"), med["remote"],
                ratio("remote", "pmtiles")))
        print()
        print("| conns | nginx CPU µs/req | --pmtiles CPU µs/req | nginx / --pmtiles | "
              "--cache CPU µs/req | nginx / --cache |")
        print("|---|---|---|---|---|---|")
        for connections, r in rows:
            cpu = {k: [x[1] for x in v] for k, v in r.items()}
            med = {k: statistics.median(v) for k, v in cpu.items()}
            # The peer's cost over ours, so that above 1.0x is ahead, as for rates.
            ratio = lambda a: spread([y / x for x, y in zip(cpu[a], cpu["nginx"])])  # noqa: E731
            print("| %d | %.1f | %.1f | %s | %.1f | %s |" % (
                connections, med["nginx"], med["pmtiles"], ratio("pmtiles"), med["cache"],
                ratio("cache")))
        print()
        print("| export of %d tiles of 20 KB | PMTiles s | MBTiles s | PMTiles / MBTiles |"
              % args.export_tiles)
        print("|---|---|---|---|")
        print("| `quilt export --store` | %.2f | %.2f | %s |" % (
            statistics.median(times["pmtiles"]), statistics.median(times["mbtiles"]),
            spread([a / b for a, b in zip(times["pmtiles"], times["mbtiles"])])))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
