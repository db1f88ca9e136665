"""Fixtures: the quilt tool and its tile server on an ephemeral loopback port.

CTest sets QUILT_TOOL (the tool), QUILT_BUILD_DIR and QUILT_CMAKE; tests that
need them are skipped without them.
"""
import os
import select
import subprocess

import pytest


def tool_path():
    path = os.environ.get("QUILT_TOOL")
    if not path:
        pytest.skip("QUILT_TOOL is not set")
    return path


@pytest.fixture(scope="session")
def tool():
    return tool_path()


def run_tool(*args):
    """Runs the quilt tool; returns its stdout, failing the test on a nonzero exit."""
    done = subprocess.run([tool_path(), *map(str, args)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture(scope="module")
def proxy(tool):
    """(host, port) of `quilt serve --synthetic` on 127.0.0.1: the proxy through
    which fetches reach it while their URLs keep the library's addresses."""
    server = subprocess.Popen([tool, "serve", "--synthetic", "--listen", "127.0.0.1:0"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        ready, _, _ = select.select([server.stdout], [], [], 30)
        assert ready, "quilt serve did not start within 30 s"
        line = server.stdout.readline()
        assert line.startswith("listening on http://127.0.0.1:"), line
        yield ("127.0.0.1", int(line.rsplit(":", 1)[1]))
    finally:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
