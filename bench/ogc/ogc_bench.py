"""quilt serve's WMS GetMap beside MapProxy's WMS on the same tiles, and its
WMTS GetTile beside its XYZ route.

One run: a tile store of synthetic JPEG tiles (from `quilt serve
--synthetic`) over a 16 x 16 block of zoom level 13 and its ancestors up to
zoom level 10, packed into a compact cache that `quilt serve --cache` serves.
MapProxy (Debian's mapproxy, under gunicorn with the same number of workers)
gets its own file cache, seeded with mapproxy-seed from `quilt serve --store`
of the same store, which is stopped before measuring, so MapProxy answers
from its cache alone; a second MapProxy on the same cache is set to
24-bit PNG (`paletted: false`), lossless as Quilt's PNG maps are. After a
second of each map list, unmeasured, wrk
asks both WMSs for the same list of 512 x 512 GetMaps in EPSG:3857 at random
places in the block and random resolutions between zoom levels 13 and 10
(log-uniform); then quilt serve for random
tiles of zoom level 13 through the XYZ route, WMTS RESTful and WMTS KVP.
Both WMSs are asked for PNG and for JPEG. Every round runs each one after
the other. Printed: median requests/s, p50 and p99 over the rounds, the mean
answer size, and the medians of the rounds' ratios with their range.

  /usr/bin/python3 bench/ogc/ogc_bench.py QUILT [--rounds 3] [--seconds 4] [--workers 4]
      [--connections 8]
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
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "serve"))
from serve_bench import free_port, run_wrk, start_quilt, stop, tile_name, wait_port, write_script  # noqa: E402

DEEPEST = 13  # Quilt's zoom level; the web's z is DEEPEST - 1
COARSEST = 10
FIRST_COL, FIRST_ROW = 2072, 1408  # the block's north-west tile at DEEPEST
BLOCK = 16
HALF = 20037508.342789244


def make_store(quilt, root):
    proc = subprocess.Popen([quilt, "serve", "--synthetic", "--listen", "127.0.0.1:0"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    port = int(re.search(r":(\d+)$", proc.stdout.readline().strip()).group(1))
    try:
        for zoom in range(COARSEST, DEEPEST + 1):
            shift = DEEPEST - zoom
            folder = os.path.join(root, str(zoom))
            os.makedirs(folder, exist_ok=True)
            for column in range(FIRST_COL >> shift, ((FIRST_COL + BLOCK - 1) >> shift) + 1):
                for row in range(FIRST_ROW >> shift, ((FIRST_ROW + BLOCK - 1) >> shift) + 1):
                    url = "http://127.0.0.1:%d/satellite/%d/%d/%d.jpg" % (port, zoom - 1, column, row)
                    with urllib.request.urlopen(url) as reply:
                        data = reply.read()
                    with open(os.path.join(folder, tile_name(column, row, zoom) + ".jpg"), "wb") as f:
                        f.write(data)
    finally:
        stop(proc)


def block_bbox():
    """The block in EPSG:3857 metres: minx, miny, maxx, maxy."""
    side = 2 ** (DEEPEST - 1)
    x = lambda c: c / side * 2 * HALF - HALF
    y = lambda r: HALF - r / side * 2 * HALF
    return x(FIRST_COL), y(FIRST_ROW + BLOCK), x(FIRST_COL + BLOCK), y(FIRST_ROW)


def windows(count):
    """Boxes of 512 x 512 pixels at random resolutions and places inside the block."""
    rng = random.Random(7)
    minx, miny, maxx, maxy = block_bbox()
    boxes = []
    for _ in range(count):
        zoom = rng.uniform(COARSEST, DEEPEST)  # log-uniform resolution
        side = 512 * 2 * HALF / (256 * 2 ** (zoom - 1))
        side = min(side, maxx - minx)
        x0 = rng.uniform(minx, maxx - side)
        y0 = rng.uniform(miny, maxy - side)
        boxes.append((x0, y0, x0 + side, y0 + side))
    return boxes


MAPPROXY = """
services:
  wms:
    srs: ['EPSG:3857']
    image_formats: ['image/png', 'image/jpeg']
    max_output_pixels: [4096, 4096]
layers:
  - name: satellite
    title: satellite
    sources: [satellite_cache]
caches:
  satellite_cache:
    grids: [webmercator]
    sources: [quilt]
    format: image/jpeg
    cache:
      type: file
      directory: %(cache)s
grids:
  webmercator:
    base: GLOBAL_WEBMERCATOR
sources:
  quilt:
    type: tile
    grid: webmercator
    url: http://127.0.0.1:%(port)d/satellite/%%(z)s/%%(x)s/%%(y)s.jpg
globals:
  image:
    resampling_method: bilinear
"""

# The same MapProxy with lossless 24-bit PNG maps, as Quilt's are.
TRUE_COLOUR = """    paletted: false
"""

SEED = """
seeds:
  all:
    caches: [satellite_cache]
    levels:
      from: %d
      to: %d
    coverages: [block]
coverages:
  block:
    bbox: [%r, %r, %r, %r]
    srs: 'EPSG:3857'
"""


def start_mapproxy(work, workers, app):
    port = free_port()
    proc = subprocess.Popen(["/usr/bin/python3", "-m", "gunicorn", "--chdir", work, "-w", str(workers),
                             "-b", "127.0.0.1:%d" % port, "--log-level", "warning",
                             app + ":application"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port, timeout=30)
    return proc, port


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("quilt")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=4)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--connections", type=int, default=8)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="quilt-ogc-bench-")
    try:
        store = os.path.join(work, "store")
        make_store(args.quilt, store)
        cache = os.path.join(work, "tiles.qcf")
        subprocess.run([args.quilt, "pack", store, cache], check=True, stdout=subprocess.DEVNULL)

        # MapProxy's own cache, seeded from the same store through its XYZ route.
        seeder, seed_port = start_quilt(args.quilt, "--store", store, args.workers)
        config = os.path.join(work, "mapproxy.yaml")
        with open(config, "w") as f:
            f.write(MAPPROXY % {"cache": os.path.join(work, "mapproxy-cache"), "port": seed_port})
        with open(os.path.join(work, "seed.yaml"), "w") as f:
            f.write(SEED % ((COARSEST - 1, DEEPEST - 1) + block_bbox()))
        true_colour = os.path.join(work, "mapproxy-rgb.yaml")
        with open(true_colour, "w") as f:
            f.write(MAPPROXY % {"cache": os.path.join(work, "mapproxy-cache"), "port": seed_port}
                    + TRUE_COLOUR)
        for app, app_config in (("app", config), ("app_rgb", true_colour)):
            with open(os.path.join(work, app + ".py"), "w") as f:
                f.write("from mapproxy.wsgiapp import make_wsgi_app\n"
                        "application = make_wsgi_app(%r)\n" % app_config)
        subprocess.run(["/usr/bin/mapproxy-seed", "-f", config, "-s", os.path.join(work, "seed.yaml"),
                        "-c", "1", "--quiet"], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        stop(seeder)

        boxes = windows(200)
        getmap = "REQUEST=GetMap&SERVICE=WMS&VERSION=1.3.0&LAYERS=satellite&STYLES=&CRS=EPSG:3857" \
                 "&WIDTH=512&HEIGHT=512&FORMAT=image/png&BBOX=%r,%r,%r,%r"
        scripts = {}
        for fmt in ("png", "jpeg"):
            query = getmap.replace("image/png", "image/" + fmt)
            scripts["quilt-wms-" + fmt] = [("/wms?" + query) % b for b in boxes]
            scripts["mapproxy-wms-" + fmt] = [("/service?" + query) % b for b in boxes]
        scripts["mapproxy-rgb-wms-png"] = scripts["mapproxy-wms-png"]
        rng = random.Random(11)
        tiles = [(FIRST_COL + rng.randrange(BLOCK), FIRST_ROW + rng.randrange(BLOCK)) for _ in range(256)]
        z = DEEPEST - 1
        scripts["xyz"] = ["/satellite/%d/%d/%d.jpg" % (z, c, r) for c, r in tiles]
        scripts["wmts-rest"] = ["/wmts/1.0.0/satellite/default/WebMercatorQuad/%d/%d/%d.jpg" % (z, r, c)
                                for c, r in tiles]
        scripts["wmts-kvp"] = ["/wmts?SERVICE=WMTS&REQUEST=GetTile&VERSION=1.0.0&LAYER=satellite"
                               "&STYLE=default&TILEMATRIXSET=WebMercatorQuad&TILEMATRIX=%d"
                               "&TILEROW=%d&TILECOL=%d&FORMAT=image/jpeg" % (z, r, c) for c, r in tiles]
        files = {}
        for name, urls in scripts.items():
            files[name] = os.path.join(work, name + ".lua")
            write_script(files[name], urls)

        results = {name: [] for name in scripts}
        sizes = {}
        for round_number in range(args.rounds):
            quilt, quilt_port = start_quilt(args.quilt, "--cache", cache, args.workers)
            mapproxy, mapproxy_port = start_mapproxy(work, args.workers, "app")
            mapproxy_rgb, mapproxy_rgb_port = start_mapproxy(work, args.workers, "app_rgb")

            def port_of(name):
                if name.startswith("mapproxy-rgb"):
                    return mapproxy_rgb_port
                return mapproxy_port if name.startswith("mapproxy") else quilt_port
            try:
                if not sizes:
                    # The mean answer size of the first 20 requests of each list.
                    for name, urls in scripts.items():
                        port = port_of(name)
                        sizes[name] = statistics.mean(
                            len(urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, u)).read())
                            for u in urls[:20])
                # A second of each map list first, unmeasured: Quilt's decoded
                # tiles and MapProxy's cache files in the page cache, as on a
                # server that has been up a while.
                for name in scripts:
                    if "-wms-" in name:
                        port = port_of(name)
                        run_wrk(port, files[name], args.connections, 1)
                for name in scripts:
                    port = port_of(name)
                    results[name].append(
                        run_wrk(port, files[name], args.connections, args.seconds)[:3])
                    print("round %d %-13s %8.0f req/s  p99 %.1f ms  p50 %.1f ms"
                          % ((round_number + 1, name) + results[name][-1]), flush=True)
            finally:
                stop(quilt)
                stop(mapproxy)
                stop(mapproxy_rgb)

        def ratio(a, b):
            values = [x[0] / y[0] for x, y in zip(results[a], results[b])]
            return "%.2fx [%.2f, %.2f]" % (statistics.median(values), min(values), max(values))

        print()
        print("| request | server | requests/s | p50 ms | p99 ms | bytes |")
        print("|---|---|---:|---:|---:|---:|")
        labels = {"quilt-wms-png": ("GetMap 512 × 512 PNG", "`quilt serve --cache` /wms"),
                  "mapproxy-wms-png": ("GetMap 512 × 512 PNG", "MapProxy under gunicorn"),
                  "mapproxy-rgb-wms-png": ("GetMap 512 × 512 PNG", "MapProxy, 24-bit PNG"),
                  "quilt-wms-jpeg": ("GetMap 512 × 512 JPEG", "`quilt serve --cache` /wms"),
                  "mapproxy-wms-jpeg": ("GetMap 512 × 512 JPEG", "MapProxy under gunicorn"),
                  "xyz": ("one tile", "`quilt serve --cache` XYZ"),
                  "wmts-rest": ("one tile", "`quilt serve --cache` WMTS RESTful"),
                  "wmts-kvp": ("one tile", "`quilt serve --cache` WMTS KVP")}
        for name, (request, server) in labels.items():
            print("| %s | %s | %.0f | %.1f | %.1f | %d |" % (
                request, server, statistics.median(r[0] for r in results[name]),
                statistics.median(r[2] for r in results[name]),
                statistics.median(r[1] for r in results[name]), sizes[name]))
        print()
        print("| ratio | median [range] |")
        print("|---|---|")
        print("| quilt GetMap ÷ MapProxy GetMap, PNG | %s |" % ratio("quilt-wms-png", "mapproxy-wms-png"))
        print("| quilt GetMap ÷ MapProxy GetMap, PNG, both 24-bit | %s |"
              % ratio("quilt-wms-png", "mapproxy-rgb-wms-png"))
        print("| quilt GetMap ÷ MapProxy GetMap, JPEG | %s |" % ratio("quilt-wms-jpeg", "mapproxy-wms-jpeg"))
        for fmt in ("png", "jpeg"):
            values = [q[1] / m[2] for q, m in zip(results["quilt-wms-" + fmt],
                                                  results["mapproxy-wms-" + fmt])]
            print("| quilt GetMap p99 ÷ MapProxy GetMap p50, %s | %.2fx [%.2f, %.2f] |"
                  % (fmt.upper(), statistics.median(values), min(values), max(values)))
        print("| WMTS RESTful ÷ XYZ | %s |" % ratio("wmts-rest", "xyz"))
        print("| WMTS KVP ÷ XYZ | %s |" % ratio("wmts-kvp", "xyz"))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
