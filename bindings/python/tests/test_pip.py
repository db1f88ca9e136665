"""pip install into fresh virtual environments, offline: from the source
folder and from a wheel built by python3 -m build, then the pytest suite
against each installed copy; and a wheel without libraries, which loads an
installed libquilt.

The wheels' libraries come from this build (QUILT_CMAKE_BUILD_DIR), so that
the test builds nothing again; a plain pip install builds them itself.
"""
import glob
import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

PACKAGE = Path(__file__).resolve().parent.parent  # bindings/python
TESTS = Path(__file__).resolve().parent
PROBE = ("import quilt, quilt._native as n, quilt.arrays as a; print(quilt.tile_name(9, 4, 5)); "
         "print(n.LIBQUILT_PATH); print(n.LIBQUILT_BULK_PATH); print(a.pixel([60.0], 30, 5)[0][0])")


def build_dir():
    path = os.environ.get("QUILT_BUILD_DIR")
    if not path:
        pytest.skip("QUILT_BUILD_DIR is not set")
    return Path(path).resolve()


def clean_environment(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "QUILT_LIBRARY_PATH", "PIP_INDEX_URL", "PIP_EXTRA_INDEX_URL")}
    env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PYTHONDONTWRITEBYTECODE="1")
    env.update(extra)
    return env


def run(args, env, cwd, timeout=300):
    done = subprocess.run([str(a) for a in args], env=env, cwd=cwd, capture_output=True,
                          text=True, timeout=timeout)
    assert done.returncode == 0, "%s\n%s\n%s" % (" ".join(map(str, args)), done.stdout,
                                                  done.stderr)
    return done.stdout


def venv(path):
    # Debian's numpy and pytest come from the system's site folder.
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(path)],
                   check=True, timeout=120)
    return path / "bin" / "python"


def source_copy(tmp_path):
    """The package's folder without what earlier builds left in it."""
    copy = tmp_path / "source"
    shutil.copytree(PACKAGE, copy, ignore=shutil.ignore_patterns(
        "build", "dist", "*.egg-info", "__pycache__", "tests"))
    return copy


def probe(python, tmp_path, **extra):
    done = subprocess.run([str(python), "-c", PROBE], cwd=tmp_path, env=clean_environment(**extra),
                          capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout.split(), done.stderr


def suite(python, tmp_path):
    """The package's tests against the installed copy (this file left out)."""
    run([python, "-m", "pytest", "-q", "-p", "no:cacheprovider", TESTS,
         "--ignore", TESTS / "test_pip.py"], clean_environment(), tmp_path, timeout=600)


def test_pip_install_from_the_source_folder(tmp_path):
    build = build_dir()
    python = venv(tmp_path / "venv")
    env = clean_environment(QUILT_CMAKE_BUILD_DIR=str(build))
    run([python, "-m", "pip", "install", "--no-build-isolation", source_copy(tmp_path)], env,
        tmp_path)
    shown = run([python, "-m", "pip", "show", "-f", "quilt-tiles"], env, tmp_path)
    assert "Name: quilt-tiles" in shown and "quilt/_lib/libquilt.so.1" in shown
    code, out, err = probe(python, tmp_path)
    assert code == 0, err
    site = (tmp_path / "venv").resolve()
    # 9, 4 at zoom level 5 is "trtqr" (test_geometry's table); (60, 30) is x 2389.
    assert out[0] == "trtqr" and out[3] == "2389"
    assert Path(out[1]).resolve().is_relative_to(site) and out[1].endswith("_lib/libquilt.so.1")
    assert Path(out[2]).resolve().is_relative_to(site)
    suite(python, tmp_path)


def test_wheel_is_self_contained(tmp_path):
    build = build_dir()
    env = clean_environment(QUILT_CMAKE_BUILD_DIR=str(build))
    run([sys.executable, "-m", "build", "--no-isolation", "--wheel", "--outdir",
         tmp_path / "dist", source_copy(tmp_path)], env, tmp_path)
    wheels = glob.glob(str(tmp_path / "dist" / "*.whl"))
    assert len(wheels) == 1
    # Any Python 3 (ctypes), one platform (the libraries).
    assert Path(wheels[0]).name.startswith("quilt_tiles-1.0.0-py3-none-linux_")
    names = set(zipfile.ZipFile(wheels[0]).namelist())
    for library in ("libquilt.so.1", "libquilt-host.so.1", "libquilt-bulk.so.1"):
        assert "quilt/_lib/" + library in names
    python = venv(tmp_path / "venv")
    run([python, "-m", "pip", "install", wheels[0]], clean_environment(), tmp_path)
    # The build tree may go: the installed copy needs nothing of it.
    code, out, err = probe(python, tmp_path)
    assert code == 0, err
    assert Path(out[1]).resolve().is_relative_to((tmp_path / "venv").resolve())
    suite(python, tmp_path)


def test_wheel_without_libraries_loads_an_installed_libquilt(tmp_path):
    build = build_dir()
    env = clean_environment(QUILT_PYTHON_BUNDLE="0")
    run([sys.executable, "-m", "build", "--no-isolation", "--wheel", "--outdir",
         tmp_path / "dist", source_copy(tmp_path)], env, tmp_path)
    wheels = glob.glob(str(tmp_path / "dist" / "*.whl"))
    assert len(wheels) == 1 and Path(wheels[0]).name.endswith("-py3-none-any.whl")
    assert not any("_lib/" in n or "_location" in n for n in zipfile.ZipFile(wheels[0]).namelist())
    python = venv(tmp_path / "venv")
    run([python, "-m", "pip", "install", wheels[0]], clean_environment(), tmp_path)
    # An installed libquilt: one the dynamic linker finds by its soname.
    prefix = tmp_path / "prefix"
    subprocess.run([os.environ.get("QUILT_CMAKE", "cmake"), "--install", str(build), "--prefix",
                    str(prefix)], check=True, capture_output=True, timeout=120)
    code, out, err = probe(python, tmp_path, LD_LIBRARY_PATH=str(prefix / "lib"))
    assert code == 0, err
    assert out[0] == "trtqr" and out[1] == "libquilt.so.1" and out[3] == "2389"
    # Or the one QUILT_LIBRARY_PATH names, libquilt-bulk from its folder.
    code, out, err = probe(python, tmp_path, QUILT_LIBRARY_PATH=str(build / "libquilt.so"))
    assert code == 0, err
    assert out[1] == str(build / "libquilt.so") and out[2] == str(build / "libquilt-bulk.so.1")
    code, out, err = probe(python, tmp_path)
    assert code != 0 and "QUILT_LIBRARY_PATH" in err
