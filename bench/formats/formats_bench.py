"""Tile formats: what each costs to make and to serve.

One run: the raster benchmark's GeoTIFF (bench/raster/make_raster.py) at
2048 x 2048 pixels, whose own resolution is the web's z 6, cut at z 6 by
`quilt tile` as lossless PNG (the pixels), as JPEG q85 (Quilt's store) and
as WebP q80 (an XYZ tree). Then, per round:

- encode_bench (bench/formats) encodes every tile's pixels as JPEG q85, PNG,
  WebP q75, WebP lossless and AVIF q60: bytes and microseconds per tile;
- wrk (bench/serve/serve_bench.py's runner), 16 connections, every request
  with Chromium's Accept, asks for random tiles of the set from `quilt serve
  --threads 4` three ways: the stored WebP tree (--store); the JPEG store
  with --transcode webp after every tile was converted once (warm); and the
  JPEG store with --transcode webp --transcode-cache 0 --slow-threads 4, so
  that every request converts on 4 threads (cold).

  /usr/bin/python3 bench/formats/formats_bench.py BUILD_DIR [--rounds 3] [--seconds 3]
"""

import argparse
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "serve"))
from serve_bench import run_wrk, start_quilt, stop  # noqa: E402

ACCEPT = "image/avif,image/webp,image/apng,*/*;q=0.8"
Z = 6


def write_script(path, urls):
    with open(path, "w") as f:
        f.write("local paths = {%s}\n" % ",".join('"%s"' % u for u in urls))
        f.write("""
local counter = 0
function setup(thread) counter = counter + 1; thread:set("seed", counter) end
function init(args) math.randomseed(seed * 7919) end
function request()
  return wrk.format("GET", paths[math.random(#paths)], {["Accept"] = "%s"})
end
""" % ACCEPT)


def spread(values, fmt="%.2f", unit="x"):
    return (fmt + unit + " [" + fmt + ", " + fmt + "]") % (
        statistics.median(values), min(values), max(values))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=3)
    args = parser.parse_args()
    quilt = os.path.join(args.build, "tools", "quilt")
    encode = os.path.join(args.build, "bench", "formats", "encode_bench")
    work = tempfile.mkdtemp(prefix="quilt-formats-bench-")
    try:
        raster = os.path.join(work, "raster.tif")
        subprocess.run(["/usr/bin/python3", os.path.join(HERE, "..", "raster", "make_raster.py"),
                        raster, "2048"], check=True)
        stores = {"png": ["--kind", "map"], "jpeg": [],
                  "webp": ["--format", "webp", "--quality", "80"]}
        for name, options in stores.items():
            subprocess.run([quilt, "tile", raster, "--store", os.path.join(work, name), "-z",
                            str(Z), "-q", *options], check=True, stdout=subprocess.DEVNULL)
        pngs = sorted(glob.glob(os.path.join(work, "png", str(Z + 1), "*.png")))
        webps = sorted(glob.glob(os.path.join(work, "webp", str(Z), "*", "*.webp")))
        urls = ["/satellite/%d/%s/%s.jpg" % (Z, p.split("/")[-2], p.split("/")[-1][:-5])
                for p in webps]
        script = os.path.join(work, "tiles.lua")
        write_script(script, urls)

        encoded = {}
        servers = {"stored": ("--store", os.path.join(work, "webp"), []),
                   "warm": ("--store", os.path.join(work, "jpeg"), ["--transcode", "webp"]),
                   "cold": ("--store", os.path.join(work, "jpeg"),
                            ["--transcode", "webp", "--transcode-cache", "0",
                             "--slow-threads", "4"])}
        rates = {name: [] for name in servers}
        for _ in range(args.rounds):
            out = subprocess.run([encode, "1", *pngs], check=True, capture_output=True,
                                 text=True).stdout
            for line in out.splitlines():
                name, size, us = line.split()
                encoded.setdefault(name, []).append((float(size), float(us)))
            for name, (flag, path, extra) in servers.items():
                proc, port = start_quilt(quilt, flag, path, 4, extra=extra)
                try:
                    # Every tile once: the warm server converts them all here.
                    for url in urls:
                        request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, url),
                                                         headers={"Accept": ACCEPT})
                        with urllib.request.urlopen(request, timeout=30) as reply:
                            assert reply.headers["Content-Type"] == "image/webp"
                            reply.read()
                    rates[name].append(run_wrk(port, script, 16, args.seconds)[0])
                finally:
                    stop(proc)

        print("%d tiles of z %d, %d rounds; medians, [lowest, highest round]" % (
            len(pngs), Z, args.rounds))
        print()
        print("| format | bytes per tile | bytes / JPEG's | encode µs per tile | time / JPEG's |")
        print("|---|---|---|---|---|")
        jpeg = encoded["jpeg-q85"]
        labels = {"jpeg-q85": "JPEG q85", "png": "PNG", "webp-q75": "WebP q75",
                  "webp-lossless": "WebP lossless", "avif-q60": "AVIF q60 (speed 8)"}
        for name, label in labels.items():
            rows = encoded[name]
            print("| %s | %.0f | %s | %.0f | %s |" % (
                label, statistics.median(r[0] for r in rows),
                spread([r[0] / j[0] for r, j in zip(rows, jpeg)]),
                statistics.median(r[1] for r in rows),
                spread([r[1] / j[1] for r, j in zip(rows, jpeg)])))
        print()
        print("| `quilt serve --threads 4`, 16 connections, Accept: image/webp | tiles/s | "
              "/ stored WebP |")
        print("|---|---|---|")
        words = {"stored": "stored WebP (`--store` of an XYZ tree of .webp)",
                 "warm": "`--transcode webp` from JPEG, warm cache",
                 "cold": "`--transcode webp` from JPEG, cold (every request converts, "
                         "4 slow threads)"}
        for name, label in words.items():
            print("| %s | %.0f | %s |" % (label, statistics.median(rates[name]),
                                         spread([a / b for a, b in zip(rates[name],
                                                                       rates["stored"])])))
        print()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
