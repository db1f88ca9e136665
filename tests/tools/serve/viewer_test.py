"""The map viewer of `quilt serve`, in headless Chromium.

Starts `quilt serve --synthetic` on an ephemeral port and Chromium headless,
drives the page over the DevTools protocol on a pipe (standard library only)
and checks: no console error, exception or failed request; the requests for
the tiles of the start view; the layer switch and the outline overlay; and
the screenshot's colours, which must be the synthetic tiles' documented
colours (tools/serve/synthetic_tile.h) at the places the view puts them.

  /usr/bin/python3 viewer_test.py QUILT CHROMIUM [--save PNG] [--view HASH]
      [--transcode webp|avif]

With --transcode the server converts tiles to WebP or AVIF for clients that
take it (Chromium takes both): the start view's tiles must then come as
image/webp or image/avif, and decode to the same colours.

Everything waits at most DEADLINE seconds in all.
"""

import argparse
import base64
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from devtools import (DevTools, evaluate, open_page, problems, requested,  # noqa: E402
                      stop, wait_for)
from synthetic_tiles import colour_problems  # noqa: E402

DEADLINE = 90
WIDTH, HEIGHT = 1024, 768
started = time.monotonic()


def left():
    remaining = DEADLINE - (time.monotonic() - started)
    if remaining <= 0:
        raise TimeoutError("the viewer test ran out of time")
    return remaining


def high_density(tools, session, base):
    """The same view on a screen of two device pixels a CSS pixel: the viewer
    asks for the @2x tiles, each the four z 3 tiles (Quilt's zoom level 4)
    below it at 512 pixels, so the screenshot shows a 2048-pixel world of
    those tiles from its row 256 at one image pixel a device pixel."""
    failures = []
    mark = len(tools.events)
    tools.send("Emulation.setDeviceMetricsOverride",
               {"width": WIDTH, "height": HEIGHT, "deviceScaleFactor": 2, "mobile": False},
               session)
    tools.send("Page.navigate", {"url": base + "/index.html#2/0/0"}, session)
    wait_for(tools, session, "location.pathname == '/index.html' && window.devicePixelRatio == 2"
             " && window.quiltViewer && window.quiltViewer.ready", "the @2x view's tiles")
    tools.pump(1.0)  # tiles fade in
    urls = requested(tools.events[mark:])
    for x in range(4):
        for y in range(4):
            want = "%s/satellite/2/%d/%d@2x.jpg" % (base, x, y)
            if want not in urls:
                failures.append("no request for " + want)
    shot = tools.send("Page.captureScreenshot", {"format": "png"}, session)
    image = Image.open(io.BytesIO(base64.b64decode(shot["data"]))).convert("RGB")
    if image.size != (2 * WIDTH, 2 * HEIGHT):
        failures.append("the @2x screenshot is %s" % (image.size,))
        return failures
    # The middle 4 x 4 tiles, clear of the corner controls.
    tiles = [(column, row) for column in range(2, 6) for row in range(2, 6)]
    found, checked = colour_problems(image, 4, 256, tiles)
    failures += ["@2x: " + f for f in found]
    if checked < 150:
        failures.append("only %d pixels checked at @2x" % checked)
    return failures


def response_type(events, url):
    for e in events:
        if e.get("method") == "Network.responseReceived" and e["params"]["response"]["url"] == url:
            return e["params"]["response"]["mimeType"]
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("quilt")
    parser.add_argument("chromium")
    parser.add_argument("--save", help="also write the screenshot here")
    parser.add_argument("--view", default="2/0/0", help="z/lat/lon[/map][/outlines] to show")
    parser.add_argument("--transcode", choices=["webp", "avif"], help="serve --transcode FORMAT")
    args = parser.parse_args()
    if not os.access(args.chromium, os.X_OK):
        print("no browser at %s" % args.chromium)
        return 1

    profile = tempfile.mkdtemp(prefix="quilt-viewer-test-")
    server = subprocess.Popen([args.quilt, "serve", "--synthetic", "--listen", "127.0.0.1:0",
                               "--threads", "2", *(["--transcode", args.transcode] if args.transcode else [])],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    tools = None
    try:
        line = server.stdout.readline()
        port = int(re.search(r":(\d+)$", line.strip()).group(1))
        base = "http://127.0.0.1:%d" % port
        tools = DevTools(args.chromium, profile, size=(WIDTH, HEIGHT), deadline=left)
        session = open_page(tools, base + "/#" + args.view, (WIDTH, HEIGHT))
        wait_for(tools, session, "window.quiltViewer && window.quiltViewer.ready",
                 "the first view's tiles")
        tools.pump(1.0)  # tiles fade in

        failures = []
        shot = tools.send("Page.captureScreenshot", {"format": "png"}, session)
        image = Image.open(io.BytesIO(base64.b64decode(shot["data"]))).convert("RGB")
        if args.save:
            image.save(args.save)

        if args.view == "2/0/0":
            # z 2 (Quilt's zoom level 3) centred on 0, 0: the world is 1024
            # pixels square and the 768-pixel view shows its rows 128 to 895,
            # so screen (x, y) is world pixel (x, y + 128).
            urls = requested(tools.events)
            for x in range(4):
                for y in range(4):
                    want = "%s/satellite/2/%d/%d.jpg" % (base, x, y)
                    if want not in urls:
                        failures.append("no request for " + want)
                    elif args.transcode and \
                            response_type(tools.events, want) != "image/" + args.transcode:
                        failures.append("%s came as %s" % (want, response_type(tools.events, want)))
            for want in ("/leaflet/leaflet.js", "/leaflet/leaflet.css", "/satellite.json"):
                if base + want not in urls:
                    failures.append("no request for " + want)
            if image.size != (WIDTH, HEIGHT):
                failures.append("screenshot is %s" % (image.size,))
            found, checked = colour_problems(image, 3, 128)
            failures += found
            if checked < 60:
                failures.append("only %d pixels checked" % checked)

            # The layer switch offers both kinds and the outlines; the map
            # layer, once chosen, asks for map tiles.
            labels = evaluate(tools, session,
                              "[...document.querySelectorAll('.leaflet-control-layers label')]"
                              ".map(l => l.textContent.trim())")
            if labels != ["Satellite", "Map", "Tile outlines"]:
                failures.append("layer switch shows %s" % labels)
            evaluate(tools, session,
                     "document.querySelectorAll('.leaflet-control-layers-base input')[1].click();"
                     "document.querySelector('.leaflet-control-layers-overlays input').click();")
            wait_for(tools, session,
                     "document.querySelectorAll('.quilt-outline').length >= 16",
                     "the outlines", seconds=10)
            outline = evaluate(tools, session,
                               "[...document.querySelectorAll('.quilt-outline')]"
                               ".map(t => t.textContent)")
            # tts: lower left, then lower right: x = 01, y = 11 at z 2.
            if "2/1/3 \u00b7 tts" not in (outline or []):
                failures.append("outline labels: %s" % outline)
            end = time.monotonic() + 10
            while time.monotonic() < end and \
                    base + "/map/2/1/1.png" not in requested(tools.events):
                tools.pump(0.2)
            if base + "/map/2/1/1.png" not in requested(tools.events):
                failures.append("the map layer asked for no map tile")
            # The cursor's position: the centre of the view is 0, 0.
            tools.send("Input.dispatchMouseEvent",
                       {"type": "mouseMoved", "x": WIDTH // 2, "y": HEIGHT // 2}, session)
            tools.pump(0.3)
            position = evaluate(tools, session,
                                "document.querySelector('.quilt-position').textContent")
            if position != "lat 0.00000  lon 0.00000":
                failures.append("position shows %r" % position)

            failures += high_density(tools, session, base)

        tools.pump(0.5)
        failures += problems(tools.events)
        for failure in failures:
            print("FAIL:", failure)
        print("viewer test: %d problems, %d requests" % (len(failures),
                                                          len(requested(tools.events))))
        return 1 if failures else 0
    finally:
        if tools:
            tools.close()
        stop(server)
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
