"""The tool's plug-ins: the help lists every command, a missing or damaged
plug-in is named, and each command loads the libraries of its own plug-in
only (seen through the dynamic loader's LD_DEBUG=libs report).

    QUILT=build/release/tools/quilt /usr/bin/python3 -m pytest -q plugins_test.py
"""
import os
import re
import shutil
import subprocess

import pytest

QUILT = os.environ["QUILT"]

# Every command of the Linux build, as docs/tool.md lists them.
COMMANDS = ["info", "geo", "fetch", "pack", "cache", "bookmarks", "store", "render", "window",
            "serve", "export", "import", "tile"]
# Libraries only some plug-ins need: GDAL, libcurl (through libquilt), SQLite,
# cairo, Boost, OpenSSL, libquilt itself and its codecs, and the tools' WebP and AVIF.
HEAVY = ["libgdal", "libcurl", "libsqlite3", "libcairo", "libboost", "libssl", "libcrypto",
         "libquilt", "libpng", "libjpeg", "libwebp", "libavif"]


def quilt(*args, program=QUILT, env=None):
    return subprocess.run([program, *args], capture_output=True, text=True, env=env, timeout=60)


def loaded(*args):
    """The base names of the shared objects the loader initialised for a run."""
    done = quilt(*args, env=dict(os.environ, LD_DEBUG="libs"))
    return done, {os.path.basename(path)
                  for path in re.findall(r"calling init: (\S+)", done.stderr)}


def heavy_in(names):
    return sorted(n for n in names if any(n.startswith(h) for h in HEAVY))


def subcommands(help_text):
    section = help_text.split("Subcommands:", 1)[1]
    return re.findall(r"^  (\S+)", section, re.M)


@pytest.mark.parametrize("flag", ["--help", "-h", "--help-all"])
def test_the_help_lists_every_command(flag):
    done = quilt(flag)
    assert done.returncode == 0, done.stderr
    if flag == "--help-all":
        for command in COMMANDS:
            assert re.search(r"^%s\b" % command, done.stdout, re.M), command
    else:
        assert subcommands(done.stdout) == COMMANDS


@pytest.mark.parametrize("args", [
    ["geo", "tile", "3", "0", "-z", "2"],
    ["info"],
    ["--version"],
    ["geo", "--help"],
])
def test_light_commands_load_no_heavy_library(args):
    done, names = loaded(*args)
    assert done.returncode == 0, done.stderr
    assert names, "LD_DEBUG reported nothing"
    assert heavy_in(names) == []


# Each plug-in's command loads what that plug-in is for (so the check above
# sees libraries when they are there), and not another plug-in's. GDAL
# itself needs libcurl and SQLite, so tile and serve load those too, and so
# do fetch and export, whose --region reads any vector file through OGR;
# render and window draw without it, and libquilt opens libcurl only for a
# download.
@pytest.mark.parametrize("command, present, absent", [
    ("fetch", ["libquilt", "libcurl", "libgdal"], ["libcairo"]),
    ("window", ["libquilt", "libpng"], ["libgdal", "libsqlite3", "libcairo", "libcurl"]),
    ("export", ["libsqlite3", "libgdal"], ["libcairo"]),
    ("tile", ["libgdal"], ["libquilt", "libcairo"]),
    ("serve", ["libcairo", "libssl", "libgdal"], []),
])
def test_each_command_loads_its_own_plugin(command, present, absent):
    done, names = loaded(command, "--help")
    assert done.returncode == 0, done.stderr
    found = heavy_in(names)
    for prefix in present:
        assert any(n.startswith(prefix) for n in found), (prefix, found)
    for prefix in absent:
        assert not any(n.startswith(prefix) for n in found), (prefix, found)


def test_libquilt_leaves_webp_and_avif_to_the_tools():
    """The library's tiles are JPEG and PNG: it needs no libwebp or libavif,
    while the plug-ins that draw, cut and serve tiles do."""
    done = quilt("window", "--help", env=dict(os.environ, LD_DEBUG="libs"))
    paths = re.findall(r"calling init: (\S+)", done.stderr)
    library = [p for p in paths if os.path.basename(p).startswith("libquilt.so")]
    assert library, paths
    needed = subprocess.run(["readelf", "-d", library[0]], capture_output=True, text=True,
                            check=True).stdout
    assert "NEEDED" in needed and "libwebp" not in needed and "libavif" not in needed
    assert any(os.path.basename(p).startswith("libwebp") for p in paths)


def lone_copy(tmp_path):
    """The executable alone in a folder of its own: no plug-in beside it or
    where an installed one would look."""
    folder = tmp_path / "bin"
    folder.mkdir()
    program = folder / "quilt"
    shutil.copy2(QUILT, program)
    return str(program)


def test_a_missing_plugin_is_named(tmp_path):
    program = lone_copy(tmp_path)
    for args, plugin in [(["fetch", "--help"], "quilt-lib.so"), (["serve"], "quilt-serve.so"),
                         (["export", "a", "b"], "quilt-mbtiles.so"),
                         (["tile", "--help"], "quilt-raster.so")]:
        done = quilt(*args, program=program)
        assert done.returncode == 1, (args, done.stderr)
        assert done.stderr.count("\n") == 1, done.stderr
        match = re.search(r"the plug-in (\S+) is missing", done.stderr)
        assert match, done.stderr
        path = match.group(1)
        assert os.path.basename(path) == plugin
        assert path.startswith(str(tmp_path)), path
        assert not os.path.exists(path)
    # The commands of the executable itself still run.
    done = quilt("geo", "tile", "3", "0", "-z", "2", program=program)
    assert (done.returncode, done.stdout) == (0, "trr\n")


def test_a_damaged_plugin_is_named(tmp_path):
    program = lone_copy(tmp_path)
    damaged = os.path.join(os.path.dirname(program), "quilt-lib.so")
    with open(damaged, "w") as out:
        out.write("not a shared object")
    done = quilt("fetch", "--help", program=program)
    assert done.returncode == 1
    assert done.stderr.count("\n") == 1, done.stderr
    assert "cannot load the plug-in " + damaged in done.stderr, done.stderr
