"""MapLibre GL JS renders `quilt serve` from another origin, with no flag;
or, with --pmtiles, a PMTiles archive `quilt export` wrote, served by nginx
alone and read through the pmtiles package's protocol.

Starts `quilt serve --synthetic` on an ephemeral port, and a second web
server on another port (another origin) for a page that loads MapLibre GL JS
(from the npm registry, installed by tests/js/install.sh) with a raster
source read from the tile server's TileJSON. With --pmtiles, the synthetic
tiles of that view are fetched into a store and exported to an archive
first, the server is stopped, and nginx serves the page, the scripts and the
archive (by range requests) from one folder. Headless Chromium draws it with
its software WebGL; the check: no console error, exception or failed request,
and the screenshot's colours are the synthetic tiles' documented colours
(tools/serve/synthetic_tile.h) where the view puts them.

  /usr/bin/python3 maplibre_test.py QUILT CHROMIUM NODE_MODULES [--pmtiles NGINX] [--save PNG]
"""

import argparse
import base64
import functools
import http.server
import io
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from devtools import (DevTools, open_page, problems, requested,  # noqa: E402
                      stop, wait_for)
from nginx import Nginx  # noqa: E402
from synthetic_tiles import colour_problems  # noqa: E402

DEADLINE = 90
WIDTH, HEIGHT = 1024, 768
started = time.monotonic()

# Web z 1 with 256-pixel raster tiles: MapLibre's world is 512 * 2^1 = 1024
# pixels wide there and shows the z 2 tiles (the library's zoom level 3) at
# their own size. Centred on 0, 0, the 768-pixel view shows world rows 128 to
# 895, so screen (x, y) is world pixel (x, y + 128), as in the viewer test.
PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><link rel="icon" href="data:,">
<link rel="stylesheet" href="/maplibre-gl/dist/maplibre-gl.css">
<script src="/maplibre-gl/dist/maplibre-gl.js"></script>
<style>html, body, #map { margin: 0; width: 100%%; height: 100%%; }</style>
</head><body><div id="map"></div><script>
const map = new maplibregl.Map({
  container: "map", center: [0, 0], zoom: 1, fadeDuration: 0, attributionControl: false,
  style: {version: 8, sources: {quilt: {type: "raster", url: "%s/satellite.json", tileSize: 256}},
          layers: [{id: "quilt", type: "raster", source: "quilt",
                    paint: {"raster-fade-duration": 0, "raster-resampling": "nearest"}}]}
});
map.on("idle", () => { window.rendered = true; });
map.on("error", e => console.error("maplibre: " + (e.error && e.error.message)));
</script></body></html>
"""

# The same view of the archive through the pmtiles package's protocol, which
# reads the header and directories by range and gives MapLibre a TileJSON.
PMTILES_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><link rel="icon" href="data:,">
<link rel="stylesheet" href="/maplibre-gl/dist/maplibre-gl.css">
<script src="/maplibre-gl/dist/maplibre-gl.js"></script>
<script src="/pmtiles/dist/pmtiles.js"></script>
<style>html, body, #map { margin: 0; width: 100%; height: 100%; }</style>
</head><body><div id="map"></div><script>
const protocol = new pmtiles.Protocol();
maplibregl.addProtocol("pmtiles", protocol.tile);
const map = new maplibregl.Map({
  container: "map", center: [0, 0], zoom: 1, fadeDuration: 0, attributionControl: false,
  style: {version: 8, sources: {quilt: {type: "raster", tileSize: 256,
                                        url: "pmtiles://" + location.origin + "/world.pmtiles"}},
          layers: [{id: "quilt", type: "raster", source: "quilt",
                    paint: {"raster-fade-duration": 0, "raster-resampling": "nearest"}}]}
});
map.on("idle", () => { window.rendered = true; });
map.on("error", e => console.error("maplibre: " + (e.error && e.error.message)));
</script></body></html>
"""


def left():
    remaining = DEADLINE - (time.monotonic() - started)
    if remaining <= 0:
        raise TimeoutError("the MapLibre test ran out of time")
    return remaining


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def quilt(*args):
    subprocess.run(list(map(str, args)), check=True, capture_output=True, timeout=left())


def write_archive(quilt_path, tiles, site):
    """The synthetic tiles of z 2 fetched into a store and exported to
    site/world.pmtiles, with the tool alone."""
    store = os.path.join(site, "..", "store")
    quilt(quilt_path, "fetch", "-q", "--store", store, "--tiles", "0,0,3,3", "--zoom", 2,
          "--url", tiles + "/satellite/{z}/{x}/{y}.jpg")
    quilt(quilt_path, "export", "--store", store, os.path.join(site, "world.pmtiles"))


def archive_problems(events, archive):
    """The archive was read by range requests only (206), all from nginx."""
    replies = [e["params"]["response"] for e in events
               if e.get("method") == "Network.responseReceived"
               and e["params"]["response"]["url"] == archive]
    if len(replies) < 2:  # the header and root, then tiles
        return ["%d replies for the archive" % len(replies)]
    return ["HTTP %d for a read of the archive" % r["status"] for r in replies
            if r["status"] != 206]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("quilt")
    parser.add_argument("chromium")
    parser.add_argument("node_modules")
    parser.add_argument("--pmtiles", metavar="NGINX",
                        help="render an exported archive that this nginx serves")
    parser.add_argument("--save", help="also write the screenshot here")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="quilt-maplibre-")
    site = os.path.join(work, "site")
    os.mkdir(site)
    profile = tempfile.mkdtemp(prefix="quilt-maplibre-profile-")
    server = subprocess.Popen([args.quilt, "serve", "--synthetic", "--listen", "127.0.0.1:0",
                               "--threads", "2"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    page_server = nginx = None
    tools = None
    try:
        line = server.stdout.readline()
        port = int(re.search(r":(\d+)$", line.strip()).group(1))
        tiles = "http://127.0.0.1:%d" % port
        for package in ("maplibre-gl", "pmtiles"):
            os.symlink(os.path.join(os.path.abspath(args.node_modules), package),
                       os.path.join(site, package))
        if args.pmtiles:
            write_archive(args.quilt, tiles, site)
            stop(server)
            with open(os.path.join(site, "index.html"), "w") as page:
                page.write(PMTILES_PAGE)
            nginx = Nginx(pathlib.Path(work, "nginx"), "root %s;" % site, binary=args.pmtiles,
                          timeout=left(), http="""access_log off;
  types { text/html html; text/css css; application/javascript js; }
  default_type application/octet-stream;""")
            origin = nginx.base
        else:
            with open(os.path.join(site, "index.html"), "w") as page:
                page.write(PAGE % tiles)
            page_server = http.server.ThreadingHTTPServer(
                ("127.0.0.1", 0), functools.partial(Quiet, directory=site))
            threading.Thread(target=page_server.serve_forever, daemon=True).start()
            origin = "http://127.0.0.1:%d" % page_server.server_address[1]

        # Software WebGL: the machine has no GPU.
        tools = DevTools(args.chromium, profile, size=(WIDTH, HEIGHT), deadline=left,
                         extra=["--use-angle=swiftshader", "--enable-unsafe-swiftshader"])
        session = open_page(tools, origin + "/index.html", (WIDTH, HEIGHT))
        try:
            wait_for(tools, session, "window.rendered === true", "MapLibre's first render",
                     seconds=60)
        except TimeoutError:
            for problem in problems(tools.events):
                print("FAIL:", problem)
            raise

        failures = []
        shot = tools.send("Page.captureScreenshot", {"format": "png"}, session)
        image = Image.open(io.BytesIO(base64.b64decode(shot["data"]))).convert("RGB")
        if args.save:
            image.save(args.save)
        urls = requested(tools.events)
        if args.pmtiles:
            failures += archive_problems(tools.events, origin + "/world.pmtiles")
        else:
            if tiles + "/satellite.json" not in urls:
                failures.append("no request for the TileJSON")
            for column in range(4):
                for row in range(4):
                    want = "%s/satellite/2/%d/%d.jpg" % (tiles, column, row)
                    if want not in urls:
                        failures.append("no request for " + want)
        found, checked = colour_problems(image, 3, 128)
        failures += found
        if checked < 60:
            failures.append("only %d pixels checked" % checked)
        failures += problems(tools.events)
        for failure in failures[:40]:
            print("FAIL:", failure)
        print("maplibre test: %d problems, %d requests" % (len(failures), len(urls)))
        return 1 if failures else 0
    finally:
        if tools:
            tools.close()
        if page_server:
            page_server.shutdown()
        if nginx:
            nginx.stop()
        stop(server)
        shutil.rmtree(profile, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
