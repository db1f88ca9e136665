"""The build step of the wheel: libquilt, libquilt-host and libquilt-bulk,
built with CMake from the source tree this folder is part of, go into
quilt/_lib, and quilt/_location.py names them, so that a wheel is
self-contained. The rest is in pyproject.toml.

Environment:
  QUILT_CMAKE_BUILD_DIR  an existing CMake build of the source tree: only the
                         three libraries are brought up to date there and
                         taken (saves building them again)
  QUILT_PYTHON_BUNDLE=0  no libraries in the package: it loads an installed
                         libquilt (the dynamic linker's search path, or
                         QUILT_LIBRARY_PATH)
  CMAKE                  the cmake program (default: cmake)
  CMAKE_BUILD_PARALLEL_LEVEL  build jobs (default 4)
"""
import os
import shutil
import subprocess
from pathlib import Path

import setuptools
from setuptools import setup
from setuptools.command.build_py import build_py
from wheel.bdist_wheel import bdist_wheel

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent.parent
BUNDLE = os.environ.get("QUILT_PYTHON_BUNDLE", "1") != "0"
# Only the libraries: no tests, benchmarks, tool, Python package or install rules.
LIBRARY_OPTIONS = ["-DCMAKE_BUILD_TYPE=Release", "-DQUILT_BUILD_TESTS=OFF",
                   "-DQUILT_BUILD_BENCH=OFF", "-DQUILT_BUILD_TOOLS=OFF",
                   "-DQUILT_BUILD_PYTHON=OFF", "-DQUILT_INSTALL=OFF"]
TARGETS = ["quilt", "quilt_host", "quilt_bulk"]


def cmake(*args):
    command = [os.environ.get("CMAKE", "cmake"), *map(str, args)]
    print(" ".join(command), flush=True)
    subprocess.run(command, check=True)


def build_libraries(scratch):
    """The paths of the three libraries, built (or brought up to date) by CMake."""
    build = os.environ.get("QUILT_CMAKE_BUILD_DIR")
    if build:
        build = Path(build).resolve()
    else:
        if not (SOURCE / "CMakeLists.txt").is_file() or not (SOURCE / "bindings/bulk").is_dir():
            raise SystemExit("quilt-tiles: the libraries are built from the Quilt source tree "
                             "around bindings/python, which is not at %s; build the wheel "
                             "there, or set QUILT_PYTHON_BUNDLE=0 to package no libraries"
                             % SOURCE)
        build = Path(scratch).resolve() / "cmake"
        cmake("-S", SOURCE, "-B", build, *LIBRARY_OPTIONS)
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
    cmake("--build", build, "-j", jobs, "--target", *TARGETS)
    # The build tree lists them (bindings/bulk/CMakeLists.txt).
    listing = build / "python-libraries.txt"
    return [Path(line) for line in listing.read_text().split()]


class BuildPy(build_py):
    """The pure files, then the libraries and the _location.py that names them."""

    def run(self):
        super().run()
        if not BUNDLE:
            return
        package = Path(self.build_lib) / "quilt"
        libraries = package / "_lib"
        libraries.mkdir(parents=True, exist_ok=True)
        build_temp = self.get_finalized_command("build").build_temp
        names = []
        for path in build_libraries(build_temp):
            # By soname, as plain files (a wheel holds no links).
            shutil.copyfile(path, libraries / path.name)
            names.append(path.name)
        quilt, host, bulk = names
        (package / "_location.py").write_text(
            "# Written by setup.py: the libraries the package carries, relative to this "
            "folder.\nLIBQUILT = \"_lib/%s\"\nLIBQUILT_HOST = \"_lib/%s\"\n"
            "LIBQUILT_BULK = \"_lib/%s\"\n" % (quilt, host, bulk))


class Distribution(setuptools.Distribution):
    """With the libraries the package installs as a platform's (platlib)."""

    def has_ext_modules(self):
        return BUNDLE


class BdistWheel(bdist_wheel):
    """With the libraries a wheel is for one platform, any Python 3 (ctypes)."""

    def get_tag(self):
        python, abi, platform = super().get_tag()
        return ("py3", "none", platform) if BUNDLE else (python, abi, platform)


setup(distclass=Distribution, cmdclass={"build_py": BuildPy, "bdist_wheel": BdistWheel})
