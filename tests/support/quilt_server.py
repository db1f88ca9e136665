"""`quilt serve` for the Python tests: started on a free loopback port (it
prints the address it listens on) and ended by its pid."""

import re
import subprocess

LISTENING = re.compile(r"listening on (https?)://127\.0\.0\.1:(\d+)$")


class QuiltServer:
    """`QUILT serve --listen 127.0.0.1:0 ARGS` until stop(): `port`,
    `scheme` and `base` (its origin) from the line it prints; url(PATH)."""

    def __init__(self, quilt, *args, timeout=30):
        self.timeout = timeout
        self.process = subprocess.Popen(
            [str(quilt), "serve", "--listen", "127.0.0.1:0", *map(str, args)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        match = LISTENING.match(line.strip())
        if not match:
            self.process.kill()
            said = self.process.stderr.read()
            self.process.wait()
            raise AssertionError(f"quilt serve said {line!r}: {said}")
        self.scheme, self.port = match.group(1), int(match.group(2))
        self.base = f"{self.scheme}://127.0.0.1:{self.port}"

    def url(self, path):
        return self.base + path

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()  # by its pid
        self.process.wait(timeout=self.timeout)
        self.process.stdout.close()
        self.process.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
