"""Debian's nginx on a free loopback port, as the tests' other side (a file
server with ranges, a caching proxy, a load balancer, an HTTP/2 server): the
settings every such nginx shares (in the foreground, all its files in one
folder) around a test's own `http` settings and one server block."""

import socket
import subprocess
import time

NGINX = "/usr/sbin/nginx"

CONFIG = """
daemon off;
master_process off;
error_log {dir}/error.log;
pid {dir}/nginx.pid;
events {{ }}
http {{
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  {http}
  server {{
    listen 127.0.0.1:{port}{listen};
    {server}
  }}
}}
"""


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Nginx:
    """nginx in `folder` (a pathlib.Path, made if missing) until stop():
    `server` the server block's settings, `http` the http block's (a log
    format, a cache path), `listen` what follows the address (" ssl http2").
    Ready once it accepts a connection; `port`, `base` (its http:// origin),
    `log` (its access.log, where the settings write one). `binary` is the
    nginx to run."""

    def __init__(self, folder, server, http="access_log off;", listen="", timeout=30,
                 binary=NGINX):
        folder.mkdir(parents=True, exist_ok=True)
        self.timeout = timeout
        self.log = folder / "access.log"
        errors = folder / "error.log"
        for _ in range(5):  # the port is free when picked, but may be taken by the start
            self.port = free_port()
            self.base = f"http://127.0.0.1:{self.port}"
            (folder / "nginx.conf").write_text(CONFIG.format(
                dir=folder, port=self.port, listen=listen, http=http, server=server))
            self.process = subprocess.Popen(
                [binary, "-p", folder, "-e", errors, "-c", folder / "nginx.conf"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + timeout
            while self.process.poll() is None and time.monotonic() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    return
                except OSError:
                    time.sleep(0.05)
            self.stop()
            said = errors.read_text() if errors.exists() else ""
            if "Address already in use" not in said:
                raise RuntimeError("nginx did not start: " + said)
        raise RuntimeError("nginx could not get a port")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()  # by its pid
        self.process.wait(timeout=self.timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
