"""The map viewer of `quilt serve`, in headless Chromium.

Starts `quilt serve --synthetic` on an ephemeral port and Chromium headless,
drives the page over the DevTools protocol on a pipe (standard library only)
and checks: no console error, exception or failed request; the requests for
the tiles of the start view; the layer switch and the outline overlay; and
the screenshot's colours, which must be the synthetic tiles' documented
colours (tools/serve/synthetic_tile.h) at the places the view puts them.

  /usr/bin/python3 viewer_test.py QUILT CHROMIUM [--save PNG] [--view HASH]

Everything waits at most DEADLINE seconds in all.
"""

import argparse
import base64
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from PIL import Image

DEADLINE = 90
WIDTH, HEIGHT = 1024, 768
started = time.monotonic()


def left():
    remaining = DEADLINE - (time.monotonic() - started)
    if remaining <= 0:
        raise TimeoutError("the viewer test ran out of time")
    return remaining


def synthetic_color(zoom, column, row):
    return (64 + (47 * column + 13 * zoom) % 160,
            64 + (59 * row + 29 * zoom) % 160,
            64 + (31 * (column + row) + 71 * zoom) % 160)


class DevTools:
    """The DevTools protocol over --remote-debugging-pipe: JSON messages, each
    ended by a NUL, written to the browser's fd 3 and read from its fd 4."""

    def __init__(self, chromium, profile):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()

        def child_fds():
            os.dup2(to_browser_r, 3)
            os.dup2(from_browser_w, 4)

        self.process = subprocess.Popen(
            [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--no-default-browser-check", "--disable-extensions", "--disable-sync",
             "--disable-background-networking", "--disable-component-update",
             "--force-device-scale-factor=1", "--hide-scrollbars",
             "--window-size=%d,%d" % (WIDTH, HEIGHT), "--user-data-dir=" + profile,
             "--remote-debugging-pipe", "about:blank"],
            pass_fds=(3, 4, to_browser_r, from_browser_w), preexec_fn=child_fds,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []
        os.set_blocking(self.from_browser, False)

    def close(self):
        try:
            self.send("Browser.close", timeout=5)
        except Exception:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self.to_browser)
        os.close(self.from_browser)

    def _read_message(self, timeout):
        import select
        end = time.monotonic() + timeout
        while b"\0" not in self.buffer:
            wait = min(end - time.monotonic(), left())
            if wait <= 0:
                return None
            ready, _, _ = select.select([self.from_browser], [], [], wait)
            if ready:
                chunk = os.read(self.from_browser, 1 << 20)
                if not chunk:
                    raise RuntimeError("the browser closed its pipe")
                self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def send(self, method, params=None, session=None, timeout=30):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        while True:
            reply = self._read_message(timeout)
            if reply is None:
                raise TimeoutError(method + " got no answer")
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})
            self.events.append(reply)

    def pump(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            message = self._read_message(end - time.monotonic())
            if message is not None:
                self.events.append(message)


def evaluate(tools, session, expression):
    result = tools.send("Runtime.evaluate", {"expression": expression, "returnByValue": True},
                        session)
    return result.get("result", {}).get("value")


def wait_for(tools, session, expression, what, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if evaluate(tools, session, expression):
            return
        tools.pump(0.2)
    raise TimeoutError("waited in vain for " + what)


def problems(events):
    found = []
    for e in events:
        method, p = e.get("method"), e.get("params", {})
        if method == "Runtime.consoleAPICalled" and p.get("type") in ("error", "assert"):
            found.append("console: %s" % [a.get("value", a.get("description")) for a in p["args"]])
        elif method == "Runtime.exceptionThrown":
            found.append("exception: %s" % p["exceptionDetails"].get("text"))
        elif method == "Log.entryAdded" and p["entry"].get("level") == "error":
            found.append("log: %s" % p["entry"].get("text"))
        elif method == "Network.loadingFailed" and not p.get("canceled"):
            found.append("failed request: %s" % p.get("errorText"))
        elif method == "Network.responseReceived" and p["response"]["status"] >= 400:
            found.append("HTTP %d for %s" % (p["response"]["status"], p["response"]["url"]))
    return found


def requested(events):
    return [e["params"]["request"]["url"] for e in events
            if e.get("method") == "Network.requestWillBeSent"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("quilt")
    parser.add_argument("chromium")
    parser.add_argument("--save", help="also write the screenshot here")
    parser.add_argument("--view", default="2/0/0", help="z/lat/lon[/map][/outlines] to show")
    args = parser.parse_args()
    if not os.access(args.chromium, os.X_OK):
        print("no browser at %s" % args.chromium)
        return 1

    profile = tempfile.mkdtemp(prefix="quilt-viewer-test-")
    server = subprocess.Popen([args.quilt, "serve", "--synthetic", "--listen", "127.0.0.1:0",
                               "--threads", "2"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    tools = None
    try:
        line = server.stdout.readline()
        port = int(re.search(r":(\d+)$", line.strip()).group(1))
        base = "http://127.0.0.1:%d" % port
        tools = DevTools(args.chromium, profile)
        targets = tools.send("Target.getTargets")["targetInfos"]
        page = next(t for t in targets if t["type"] == "page")
        session = tools.send("Target.attachToTarget",
                             {"targetId": page["targetId"], "flatten": True})["sessionId"]
        for domain in ("Runtime", "Log", "Network", "Page"):
            tools.send(domain + ".enable", {}, session)
        tools.send("Emulation.setDeviceMetricsOverride",
                   {"width": WIDTH, "height": HEIGHT, "deviceScaleFactor": 1, "mobile": False},
                   session)
        tools.send("Page.navigate", {"url": base + "/#" + args.view}, session)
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
            for want in ("/leaflet/leaflet.js", "/leaflet/leaflet.css", "/satellite.json"):
                if base + want not in urls:
                    failures.append("no request for " + want)
            if image.size != (WIDTH, HEIGHT):
                failures.append("screenshot is %s" % (image.size,))
            checked = 0
            # Tiles clear of the controls in the corners.
            for column, row in ((1, 1), (2, 1), (0, 2), (1, 2), (2, 2), (1, 3), (2, 3)):
                color = synthetic_color(3, column, row)
                for i in range(1, 7):
                    for offset_y in (16, 240):  # plain cell centres of the tile
                        sx, sy = 256 * column + 16 + 32 * i, 256 * row + offset_y - 128
                        if not 0 <= sy < HEIGHT:
                            continue
                        got = image.getpixel((sx, sy))
                        checked += 1
                        if any(abs(g - w) > 10 for g, w in zip(got, color)):
                            failures.append("pixel %d,%d of tile %d,%d is %s, not %s"
                                            % (sx, sy, column, row, got, color))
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
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
