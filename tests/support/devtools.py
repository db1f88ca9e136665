"""Headless Chromium driven over the DevTools protocol on a pipe, with the
standard library only: what the browser tests share.

Chromium is started with the flags that keep it off the network
(background networking, component updates, sync) and in a profile folder of
the caller's; without its sandbox only when running as root, where it won't
start otherwise.
"""

import json
import os
import select
import signal
import subprocess
import time

ROOT_ONLY = ["--no-sandbox"] if hasattr(os, "geteuid") and os.geteuid() == 0 else []


class DevTools:
    """The DevTools protocol over --remote-debugging-pipe: JSON messages, each
    ended by a NUL, written to the browser's fd 3 and read from its fd 4."""

    def __init__(self, chromium, profile, extra=(), size=(1024, 768), deadline=None):
        self.deadline = deadline or (lambda: 30)
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()

        def child_fds():
            os.dup2(to_browser_r, 3)
            os.dup2(from_browser_w, 4)

        self.process = subprocess.Popen(
            [chromium, "--headless", *ROOT_ONLY, *extra, "--disable-gpu", "--no-first-run",
             "--no-default-browser-check", "--disable-extensions", "--disable-sync",
             "--disable-background-networking", "--disable-component-update", "--disable-quic",
             "--force-device-scale-factor=1", "--hide-scrollbars",
             "--window-size=%d,%d" % size, "--user-data-dir=" + profile,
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
        end = time.monotonic() + timeout
        while b"\0" not in self.buffer:
            wait = min(end - time.monotonic(), self.deadline())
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


def stop(process, timeout=10):
    """Ends a server the test started: SIGTERM, then SIGKILL after `timeout`."""
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def open_page(tools, url, size):
    """Attaches to the browser's page with the domains the tests read
    enabled, sets its viewport to size (width, height) at one device pixel
    a CSS pixel, and navigates to url; returns the session."""
    targets = tools.send("Target.getTargets")["targetInfos"]
    page = next(t for t in targets if t["type"] == "page")
    session = tools.send("Target.attachToTarget",
                         {"targetId": page["targetId"], "flatten": True})["sessionId"]
    for domain in ("Runtime", "Log", "Network", "Page"):
        tools.send(domain + ".enable", {}, session)
    tools.send("Emulation.setDeviceMetricsOverride",
               {"width": size[0], "height": size[1], "deviceScaleFactor": 1, "mobile": False},
               session)
    tools.send("Page.navigate", {"url": url}, session)
    return session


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
