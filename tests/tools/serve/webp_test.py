"""WebP tiles end to end: `quilt tile --format webp` against GDAL's own WebP
driver, byte-for-byte round trips through pack, export (MBTiles and PMTiles),
import and serve, the WMS, render and window drawing them, and `serve
--transcode webp` (and avif) negotiating by Accept, directly and through
nginx's proxy_cache.

Run by CTest with Debian's /usr/bin/python3 (numpy, Pillow with its WebP
decoder, python3-gdal, pytest) and nginx; QUILT names the tool under test.
Every server listens on 127.0.0.1.
"""
import io
import json
import os
import sqlite3
import subprocess
import sys
import urllib.error
import urllib.request
from pathlib import Path

import numpy as np
import pytest
from osgeo import gdal, osr
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from nginx import Nginx  # noqa: E402
from quilt_server import QuiltServer  # noqa: E402

QUILT = os.environ["QUILT"]
TIMEOUT = 120
HALF = 20037508.342789244  # metres from the centre to the edge of the web's map
SIDE = 512  # the raster: z 1's four tiles at their own resolution


def quilt(*args, check=True):
    run = subprocess.run([QUILT, *map(str, args)], capture_output=True, text=True, timeout=TIMEOUT)
    assert run.returncode == 0 or not check, f"quilt {args}: {run.returncode}\n{run.stdout}\n{run.stderr}"
    return run


def pixels(data):
    return np.asarray(Image.open(io.BytesIO(data)).convert("RGB")).astype(int)


def files(root):
    root = Path(root)
    return {p.relative_to(root): p.read_bytes() for p in root.rglob("*") if p.is_file()}


class Server(QuiltServer):
    """`quilt serve --threads 2 ARGS` (tests/support/quilt_server.py) until stop()."""

    def __init__(self, *args):
        super().__init__(QUILT, "--threads", 2, *args, timeout=TIMEOUT)


def get(url, **headers):
    """(status, headers, body) of a GET with these header fields."""
    request = urllib.request.Request(url, headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=TIMEOUT) as reply:
            return reply.status, reply.headers, reply.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read()


@pytest.fixture(scope="module")
def raster(tmp_path_factory):
    """A GeoTIFF in the web's Mercator covering the world at z 1's resolution:
    gradients with a ripple, so that a lossy coder has work to do."""
    path = tmp_path_factory.mktemp("raster") / "world.tif"
    y, x = np.mgrid[0:SIDE, 0:SIDE]
    bands = [(x // 2) % 256, (y // 2) % 256, ((x + y) // 4 + 40 * np.sin(x / 9.0)).astype(int) % 256]
    ds = gdal.GetDriverByName("GTiff").Create(str(path), SIDE, SIDE, 3, gdal.GDT_Byte)
    ds.SetGeoTransform((-HALF, 2 * HALF / SIDE, 0, HALF, 0, -2 * HALF / SIDE))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(3857)
    ds.SetProjection(srs.ExportToWkt())
    for i, band in enumerate(bands):
        ds.GetRasterBand(i + 1).WriteArray(band.astype(np.uint8))
    ds = None
    return path


@pytest.fixture(scope="module")
def store(raster, tmp_path_factory):
    """z 0-1 cut as lossless WebP into an XYZ tree (tile's default for WebP)."""
    root = tmp_path_factory.mktemp("store") / "webp"
    quilt("tile", raster, "--store", root, "-z", "0-1", "--format", "webp", "--lossless",
          "--resampling", "nearest", "-q")
    return root


def test_tile_format_webp_matches_gdals_webp_driver(raster, tmp_path):
    """z 1's tiles are the raster's pixels as they lie (a raster of the web's
    Mercator at z 1's resolution, nearest resampling), so GDAL's WEBP driver
    on the same window of the raster is an independent encoder of the same
    pixels. Lossless: every pixel equals the raster's and GDAL's. Lossy at
    quality 75 (both defaults): both are libwebp at the same quality and
    method on the same RGB, so their decodes agree to within the rounding of
    the conversion to YUV: a mean difference of at most 0.5 and 99.9 % of
    samples within 2 levels; and Quilt's error against the raster is no
    larger than GDAL's plus 0.1."""
    source = gdal.Open(str(raster)).ReadAsArray().transpose(1, 2, 0).astype(int)
    for options, creation in ((["--lossless"], ["LOSSLESS=TRUE"]), ([], ["QUALITY=75"]),
                              (["--quality", "40"], ["QUALITY=40"])):
        root = tmp_path / "-".join(["t", *options])
        quilt("tile", raster, "--store", root, "-z", "1", "--format", "webp",
              "--resampling", "nearest", "-q", *options)
        for column, row in ((0, 0), (1, 0), (0, 1), (1, 1)):
            ours = pixels((root / "1" / str(column) / f"{row}.webp").read_bytes())
            reference = tmp_path / "gdal.webp"
            gdal.Translate(str(reference), str(raster), format="WEBP", creationOptions=creation,
                           srcWin=[column * 256, row * 256, 256, 256])
            theirs = pixels(reference.read_bytes())
            window = source[row * 256:(row + 1) * 256, column * 256:(column + 1) * 256]
            if options == ["--lossless"]:
                assert (ours == window).all() and (theirs == window).all()
                continue
            difference = np.abs(ours - theirs)
            assert difference.mean() <= 0.5, (options, difference.mean())
            assert np.quantile(difference, 0.999) <= 2, options
            assert np.abs(ours - window).mean() <= np.abs(theirs - window).mean() + 0.1


@pytest.mark.parametrize("options, message", [
    (["--lossless"], "--lossless is WebP's"),
    (["--kind", "map", "--quality", "50"], "--quality: PNG has none"),
    (["--format", "webp", "--layout", "quilt"], "holds no WebP"),
])
def test_tile_refuses_options_its_format_lacks(raster, tmp_path, options, message):
    run = quilt("tile", raster, "--store", tmp_path / "s", "-z", "0", "-q", *options, check=False)
    assert run.returncode == 2 and message in run.stderr, run.stderr


def test_webp_tiles_round_trip_byte_for_byte(store, tmp_path):
    tiles = files(store)
    assert sorted(str(p) for p in tiles) == ["0/0/0.webp", "1/0/0.webp", "1/0/1.webp",
                                             "1/1/0.webp", "1/1/1.webp"]
    assert all(b[:4] == b"RIFF" and b[8:16] == b"WEBPVP8L" for b in tiles.values())
    cache = tmp_path / "tiles.qcf"
    quilt("pack", store, cache, "-q")
    quilt("cache", "verify", cache)
    info = json.loads(quilt("cache", "info", cache, "--json").stdout)
    assert info["kinds"] == {"jpeg": 0, "png": 0, "webp": 5, "other": 0}

    # MBTiles 1.3: format webp, rows numbered from the south.
    mbtiles = tmp_path / "tiles.mbtiles"
    quilt("export", cache, mbtiles)
    db = sqlite3.connect(mbtiles)
    assert dict(db.execute("SELECT name, value FROM metadata"))["format"] == "webp"
    rows = {(z, x, (1 << z) - 1 - y): bytes(data) for z, x, y, data in
            db.execute("SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles")}
    db.close()
    assert rows == {(int(p.parts[0]), int(p.parts[1]), int(p.stem)): b for p, b in tiles.items()}

    # PMTiles v3: tile type 4 (WebP) at byte 99 of the header.
    pmtiles = tmp_path / "tiles.pmtiles"
    quilt("export", cache, pmtiles)
    assert pmtiles.read_bytes()[99] == 4

    for archive in (mbtiles, pmtiles):
        back = tmp_path / ("back-" + archive.suffix[1:])
        quilt("import", archive, back, "--store-layout", "xyz")
        assert files(back) == tiles, archive
    # A store of Quilt's layout holds no WebP: the rows are left out, and say where they go.
    run = quilt("import", mbtiles, tmp_path / "quilt-layout", check=False)
    assert run.returncode == 1 and run.stdout.count("WebP goes to --store-layout xyz") == 5

    # Served from the store and from the cache: the same bytes on either
    # kind's route, as image/webp.
    for source in (["--store", store], ["--cache", cache]):
        server = Server(*source)
        try:
            for path, body in tiles.items():
                z, x, y = path.parts[0], path.parts[1], path.stem
                for route in (f"/satellite/{z}/{x}/{y}.webp", f"/map/{z}/{x}/{y}.png",
                              f"/tms/map/{z}/{x}/{(1 << int(z)) - 1 - int(y)}.webp"):
                    status, headers, got = get(server.base + route)
                    assert (status, headers["Content-Type"], got) == (200, "image/webp", body), \
                        (source, route)
        finally:
            server.stop()


def test_wms_draws_webp_tiles(store):
    """GetMap of z 1's north-west tile at its own size is that tile's pixels."""
    server = Server("--store", store)
    try:
        status, headers, body = get(
            server.base + "/wms?SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&LAYERS=satellite"
            f"&STYLES=&CRS=EPSG:3857&BBOX={-HALF},0,0,{HALF}&WIDTH=256&HEIGHT=256"
            "&FORMAT=image/png")
        assert status == 200 and headers["Content-Type"] == "image/png", body[:200]
        tile = pixels((store / "1" / "0" / "0.webp").read_bytes())
        assert np.abs(pixels(body) - tile).mean() < 1.0
    finally:
        server.stop()


def test_render_and_window_draw_webp_tiles(store, tmp_path):
    """The library composes JPEG, so a cache's WebP tiles are drawn through
    JPEG at quality 95 with full chroma: within a level or so of the tiles
    (the mean error of such a JPEG over smooth gradients), and never the
    blank a tile that doesn't decode would leave."""
    cache = tmp_path / "tiles.qcf"
    quilt("pack", store, cache, "-q")
    tiles = np.zeros((512, 512, 3), int)
    for column in range(2):
        for row in range(2):
            tiles[row * 256:(row + 1) * 256, column * 256:(column + 1) * 256] = \
                pixels((store / "1" / str(column) / f"{row}.webp").read_bytes())
    render = tmp_path / "render.png"
    quilt("render", "--cache", cache, "-z", "1", "--tiles", "0,0,1,1", "-o", render)
    drawn = pixels(render.read_bytes())
    assert np.abs(drawn - tiles).mean() < 1.5
    # The window from 0 N 0 E, the corner of z 1's south-east tile, at its own resolution.
    window = tmp_path / "window.png"
    quilt("window", "--cache", cache, "--lat", "0", "--lon", "0", "-W", "256", "-H", "256",
          "-z", "1", "-o", window)
    assert np.abs(pixels(window.read_bytes()) - tiles[256:, 256:]).mean() < 1.5
    assert not list(tmp_path.glob(".quilt-webp-*"))  # the stand-in went


WEBP = "image/avif,image/webp,image/apng,*/*;q=0.8"  # as Chromium asks for pictures


def test_transcode_negotiates_by_accept_with_an_etag_per_representation(store):
    server = Server("--synthetic", "--transcode", "webp")
    try:
        for kind, stored_type in (("satellite", "image/jpeg"), ("map", "image/png")):
            url = f"{server.base}/{kind}/3/2/5.jpg"
            status, plain, stored = get(url)
            assert (status, plain["Content-Type"], plain["Vary"]) == (200, stored_type, "Accept")
            for accept in ("*/*", "image/webp;q=0", "image/png"):
                assert get(url, Accept=accept)[2] == stored, accept
            status, asked, webp = get(url, Accept=WEBP)
            assert (status, asked["Content-Type"], asked["Vary"]) == (200, "image/webp", "Accept")
            assert webp[:4] == b"RIFF" and webp[8:12] == b"WEBP"
            assert asked["ETag"] != plain["ETag"]
            assert asked["ETag"].startswith('"') and plain["ETag"].startswith('"')  # strong
            # The same picture: PNG converts lossless, JPEG at quality 80 over
            # an already lossy tile of flat colours and labels (mean error
            # well under 3 levels).
            difference = np.abs(pixels(webp) - pixels(stored))
            if kind == "map":
                assert difference.max() == 0
            else:
                assert difference.mean() < 3.0
            # Each representation validates by its own tag only.
            for accept, tag, want in ((WEBP, asked["ETag"], 304), (WEBP, plain["ETag"], 200),
                                      (None, plain["ETag"], 304), (None, asked["ETag"], 200)):
                fields = {"If-None-Match": tag}
                if accept:
                    fields["Accept"] = accept
                status, headers, _ = get(url, **fields)
                assert status == want, (kind, accept, tag)
                assert headers["Vary"] == "Accept"
                assert headers["ETag"] == (asked if accept else plain)["ETag"]
            assert get(url, Accept=WEBP)[2] == webp  # the kept conversion
        # WMTS names its format in the request: no negotiation there.
        status, headers, body = get(server.base + "/wmts/1.0.0/satellite/default/"
                                    "WebMercatorQuad/3/2/5.jpg", Accept=WEBP)
        assert (status, headers["Content-Type"], headers["Vary"]) == (200, "image/jpeg", None)
    finally:
        server.stop()
    # With one allowed origin, CORS varies by Origin too: one field names both.
    server = Server("--synthetic", "--transcode", "webp", "--cors", "https://maps.example.org")
    try:
        status, headers, _ = get(server.base + "/map/1/0/0.png", Accept=WEBP)
        assert (status, headers.get_all("Vary")) == (200, ["Origin, Accept"])
    finally:
        server.stop()
    # Stored WebP is sent as it is to everyone.
    server = Server("--store", store, "--transcode", "webp")
    try:
        body = (store / "1" / "1" / "0.webp").read_bytes()
        for fields in ({}, {"Accept": WEBP}):
            status, headers, got = get(server.base + "/satellite/1/1/0.jpg", **fields)
            assert (status, headers["Content-Type"], headers["Vary"], got) == \
                (200, "image/webp", "Accept", body)
    finally:
        server.stop()


def test_transcode_avif_negotiates_likewise():
    """AVIF through the same seams: its own type, tag and validation. The
    pixels are the viewer test's to check (Chromium decodes AVIF; Debian's
    Pillow and GDAL don't)."""
    server = Server("--synthetic", "--transcode", "avif")
    try:
        url = f"{server.base}/map/3/2/5.png"
        _, plain, stored = get(url)
        status, asked, avif = get(url, Accept=WEBP)
        assert (status, asked["Content-Type"], asked["Vary"]) == (200, "image/avif", "Accept")
        assert avif[4:12] == b"ftypavif"
        assert asked["ETag"] == plain["ETag"][:-1] + '.avif"'
        assert get(url, Accept="image/webp")[2] == stored  # names no AVIF
        assert get(url, Accept=WEBP, **{"If-None-Match": asked["ETag"]})[0] == 304
        assert get(url, **{"If-None-Match": asked["ETag"]})[0] == 200
    finally:
        server.stop()


def test_a_caching_proxy_keeps_the_representations_apart(tmp_path):
    """nginx's proxy_cache keys a response by its URL and, through Vary, by
    the Accept it answered: each client gets its own representation, the
    second time from the proxy's cache."""
    server = Server("--synthetic", "--transcode", "webp")
    folder = tmp_path / "nginx"
    try:
        with Nginx(folder, """
    location / {
      proxy_pass http://127.0.0.1:%d;
      proxy_cache tiles;
      add_header X-Cache-Status $upstream_cache_status;
    }""" % server.port, http="access_log off;\n  proxy_cache_path %s keys_zone=tiles:1m;"
                   % (folder / "cache"), timeout=TIMEOUT) as nginx:
            url = nginx.base + "/satellite/2/1/1.jpg"
            seen = []
            for accept in ("*/*", WEBP, "*/*", WEBP, "*/*"):
                status, headers, _ = get(url, Accept=accept)
                seen.append((status, headers["Content-Type"], headers["X-Cache-Status"]))
            assert seen == [(200, "image/jpeg", "MISS"), (200, "image/webp", "MISS"),
                            (200, "image/jpeg", "HIT"), (200, "image/webp", "HIT"),
                            (200, "image/jpeg", "HIT")]
    finally:
        server.stop()
