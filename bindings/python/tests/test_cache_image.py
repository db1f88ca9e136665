"""Packing, compact caches and composition, against the quilt tool's own output."""
import numpy as np
import pytest

import quilt
from conftest import run_tool

PIL = pytest.importorskip("PIL.Image")

REGION = ((50.0, 0.0), (40.0, 30.0))  # latitudes 50 to 40, longitudes 0 to 30


@pytest.fixture(scope="module")
def packed(proxy, tmp_path_factory):
    """A tile store of the region over zoom levels 1 to 5 fetched from the
    synthetic server, packed by the package and by the tool."""
    work = tmp_path_factory.mktemp("packed")
    store = work / "store"
    with quilt.Session(store, proxy=proxy) as session:
        for zoom in range(1, 6):
            for column, row in quilt.tile_range(*REGION, zoom):
                session.fetch(column, row, zoom)
    ours, theirs = work / "ours.qcf", work / "tool.qcf"
    assert quilt.pack(store, ours) == ours
    run_tool("pack", "--quiet", store, theirs)
    return store, ours, theirs


def read_png(path):
    return np.asarray(PIL.open(path).convert("RGB"))


def test_pack_matches_the_tool(packed):
    _, ours, theirs = packed
    assert ours.read_bytes() == theirs.read_bytes()
    # Extending with nothing new leaves it as it was.
    before = ours.read_bytes()
    quilt.pack(packed[0], ours)
    assert ours.read_bytes() == before


def test_render_matches_the_tool(packed, tmp_path):
    store, ours, theirs = packed
    tiles = quilt.tile_range(*REGION, 5)
    with quilt.Cache(ours) as cache:
        image = quilt.render(tiles, 5, cache=cache)
    assert isinstance(image, np.ndarray) and image.dtype == np.uint8
    assert image.shape == (len(tiles.rows) * 256, len(tiles.columns) * 256, 4)
    assert (image[..., 3] == 255).all()
    out = tmp_path / "render.png"
    # The tool counts z from 0: the library's zoom level 5 is its z 4.
    run_tool("render", "--cache", theirs, "-z", 4, "--tiles", "%d,%d,%d,%d" % (
        tiles.first_column, tiles.first_row, tiles.last_column, tiles.last_row), "-o", out)
    assert np.array_equal(image[..., :3], read_png(out))
    # The tile store gives the same picture.
    assert np.array_equal(quilt.render(tiles, 5, store=store), image)


@pytest.mark.parametrize("resolution", [None, 1.5])
def test_window_matches_the_tool(packed, tmp_path, resolution):
    _, ours, theirs = packed
    options = []
    if resolution is not None:
        resolution = int(quilt.resolution(49.0, 5) * resolution)
        options = ["-r", resolution]
    with quilt.Cache(ours) as cache:
        image = quilt.window(49.0, 2.0, 300, 200, 5, cache=cache, resolution=resolution)
    assert image.shape == (200, 300, 4)
    out = tmp_path / "window.png"
    run_tool("window", "--cache", theirs, "--lat", 49, "--lon", 2, "-W", 300, "-H", 200, "-z", 4,
             *options, "-o", out)
    assert np.array_equal(image[..., :3], read_png(out))


def test_render_downloads_through_the_proxy(proxy, tmp_path):
    store = tmp_path / "store"
    image = quilt.render((0, 0, 1, 1), 2, store=store, download=True, proxy=proxy)
    assert sorted(p.name for p in (store / "2").iterdir()) == ["tq.jpg", "tr.jpg", "ts.jpg",
                                                                "tt.jpg"]
    out = tmp_path / "render.png"
    run_tool("render", "--store", store, "-z", 1, "--tiles", "0,0,1,1", "-o", out)
    assert np.array_equal(image[..., :3], read_png(out))


def solid_jpeg(path, colour):
    path.parent.mkdir(parents=True, exist_ok=True)
    PIL.new("RGB", (256, 256), colour).save(path, "JPEG", quality=95)


def test_channels_are_rgba(tmp_path):
    solid_jpeg(tmp_path / "1" / "t.jpg", (250, 40, 10))
    # Zoom level 2 has no tiles: each is drawn from the zoom level 1 tile.
    for zoom, tiles in ((1, (0, 0, 0, 0)), (2, (0, 0, 1, 1))):
        image = quilt.render(tiles, zoom, store=tmp_path)
        assert np.abs(image.astype(int) - (250, 40, 10, 255)).max() <= 3, zoom
    # A square without a tile or an ancestor stays white.
    white = quilt.render((0, 0, 0, 0), 1, store=tmp_path / "1")
    assert (white == 255).all()


def test_image_shows_in_pil_and_notebooks(tmp_path):
    solid_jpeg(tmp_path / "1" / "t.jpg", (0, 0, 255))
    image = quilt.window(0.0, 0.0, 40, 30, 1, store=tmp_path)
    picture = image.to_pil()
    assert (picture.mode, picture.size) == ("RGBA", (40, 30))
    assert picture.getpixel((5, 5))[2] >= 250
    assert image._repr_png_()[:8] == b"\x89PNG\r\n\x1a\n"


def test_cache_failures_say_why(packed, tmp_path):
    _, ours, _ = packed
    with pytest.raises(quilt.CacheMissingError, match="no such compact cache"):
        quilt.Cache(tmp_path / "absent.qcf")
    assert issubclass(quilt.CacheMissingError, FileNotFoundError)
    with quilt.Cache(ours) as cache:
        with pytest.raises(quilt.CacheHeldError, match="open elsewhere"):
            quilt.Cache(ours)
        with pytest.raises(quilt.CacheHeldError):
            quilt.pack(packed[0], ours)
    assert cache.closed
    with pytest.raises(ValueError, match="closed"):
        quilt.render((0, 0, 0, 0), 1, cache=cache)
    cases = [
        (b"not a cache at all", "not a compact cache"),
        (b" qcf\0\0\0\0" + bytes(8) + bytes(4), "unfinished build"),
        # An index offset past the end of the file.
        (b" qcf\0\0\0\0" + (1000).to_bytes(8, "little"), "damaged"),
    ]
    for content, reason in cases:
        damaged = tmp_path / "damaged.qcf"
        damaged.write_bytes(content)
        with pytest.raises(quilt.CacheDamagedError, match=reason):
            quilt.Cache(damaged)
        with pytest.raises(quilt.CacheDamagedError, match=reason):
            quilt.pack(packed[0], damaged)
        assert damaged.read_bytes() == content
    with pytest.raises(quilt.CacheError, match="directory"):
        quilt.Cache(tmp_path)


def test_pack_failures_say_why(packed, tmp_path):
    store = packed[0]
    with pytest.raises(quilt.StoreMissingError, match="no such tile store"):
        quilt.pack(tmp_path / "absent", tmp_path / "x.qcf")
    with pytest.raises(quilt.CacheError, match="no such folder"):
        quilt.pack(store, tmp_path / "absent" / "x.qcf")


@pytest.mark.parametrize("call", [
    lambda s: quilt.render((0, 0, 0, 0), 1),  # neither cache nor store
    lambda s: quilt.render((1, 0, 0, 0), 1, store=s),  # first east of last
    lambda s: quilt.render((0, 0, 0, 0), 28, store=s),
    lambda s: quilt.render((0, 0, 2**14, 2**14), 16, store=s),  # beyond 2**28 pixels
    lambda s: quilt.window(0.0, 0.0, 0, 10, 3, store=s),
    lambda s: quilt.window(0.0, 0.0, 10, 10, 3, store=s, resolution=0),
    lambda s: quilt.window(0.0, 0.0, 10, 10, 28, store=s),
    lambda s: quilt.window(0.0, 0.0, 512, 512, 20, store=s, resolution=10**7),
])
def test_bad_composition_arguments_raise(tmp_path, call):
    with pytest.raises(ValueError):
        call(tmp_path)


def test_missing_store_raises(tmp_path):
    with pytest.raises(quilt.StoreMissingError):
        quilt.render((0, 0, 0, 0), 1, store=tmp_path / "absent")
