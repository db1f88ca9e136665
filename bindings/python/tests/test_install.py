"""`import quilt` from the build tree, from an install prefix, and through QUILT_LIBRARY_PATH."""
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

SOURCE_PACKAGE = Path(__file__).resolve().parent.parent  # holds quilt/ without _location.py
PROBE = "import quilt, quilt._native as n; print(quilt.tile_name(9, 4, 5)); print(n.LIBQUILT_PATH)"


def build_dir():
    path = os.environ.get("QUILT_BUILD_DIR")
    if not path:
        pytest.skip("QUILT_BUILD_DIR is not set")
    return Path(path).resolve()


def probe(tmp_path, **environment):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "QUILT_LIBRARY_PATH")}
    env.update(environment)
    done = subprocess.run([sys.executable, "-c", PROBE], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout.split(), done.stderr


def test_from_the_build_tree(tmp_path):
    build = build_dir()
    code, out, err = probe(tmp_path, PYTHONPATH=str(build / "python"))
    assert code == 0, err
    assert out[0] == "trtqr"
    assert Path(out[1]).resolve() == (build / "libquilt.so.1").resolve()


def test_from_an_install_prefix(tmp_path):
    build = build_dir()
    prefix = tmp_path / "prefix"
    subprocess.run([os.environ.get("QUILT_CMAKE", "cmake"), "--install", str(build), "--prefix",
                    str(prefix)], check=True, capture_output=True, timeout=120)
    # The prefix's site folder as Python lays it out.
    site = sysconfig.get_path("purelib", "posix_prefix", vars={"base": str(prefix)})
    assert (Path(site) / "quilt" / "py.typed").is_file()
    code, out, err = probe(tmp_path, PYTHONPATH=site)
    assert code == 0, err
    assert out[0] == "trtqr"
    assert Path(out[1]).resolve().parent == (prefix / "lib").resolve()


def test_library_path_from_the_environment(tmp_path):
    build = build_dir()
    code, out, err = probe(tmp_path, PYTHONPATH=str(SOURCE_PACKAGE),
                           QUILT_LIBRARY_PATH=str(build / "libquilt.so"))
    assert code == 0, err
    assert out == ["trtqr", str(build / "libquilt.so")]
    code, out, err = probe(tmp_path, PYTHONPATH=str(SOURCE_PACKAGE))
    assert code != 0 and "QUILT_LIBRARY_PATH" in err
