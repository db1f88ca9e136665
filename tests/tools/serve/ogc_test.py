"""The OGC services of `quilt serve` to the GIS clients that find them:
GDAL's WMTS and WMS drivers, OWSLib and QGIS, and the capabilities
documents against the elements the OGC schemas require.

The oracle for a map is `quilt window` of the same corner, size and
resolution (the library's own composition), and for PNG map tiles the
store's tiles stitched and cropped here with PIL. A store is made from
`quilt serve --synthetic`: every tile of a window at ZOOM, less one whose
parent at ZOOM - 1 is there, so that both the tiles and the ancestor
fallback are seen. Run by CTest with Debian's /usr/bin/python3 (pytest);
QUILT names the tool under test. Every server listens on 127.0.0.1.
"""
import io
import math
import os
import re
import subprocess
import sys
import urllib.error
import urllib.request
import xml.etree.ElementTree as ET

import numpy
import pytest
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from quilt_server import QuiltServer  # noqa: E402

QUILT = os.environ["QUILT"]
TIMEOUT = 60
ZOOM = 12  # Quilt's zoom level; WMTS matrix ZOOM - 1
SIZE = 512
HALF = 20037508.342789244  # pi * 6378137: half the map's side in EPSG:3857 metres
WORLD = 256 * 2 ** (ZOOM - 1)  # pixels a side at ZOOM

OWS = "{http://www.opengis.net/ows/1.1}"
WMTS = "{http://www.opengis.net/wmts/1.0}"
WMS = "{http://www.opengis.net/wms}"
XLINK = "{http://www.w3.org/1999/xlink}"


def run(*args):
    result = subprocess.run(list(map(str, args)), capture_output=True, text=True, timeout=TIMEOUT)
    if result.returncode != 0:
        raise AssertionError(f"{args}: {result.returncode}\n{result.stdout}\n{result.stderr}")
    return result.stdout


class Server(QuiltServer):
    """`quilt serve ARGS` (tests/support/quilt_server.py) until stop()."""

    def __init__(self, *args):
        super().__init__(QUILT, *args, timeout=TIMEOUT)

    def get(self, path):
        """(status, content type, body) of a GET."""
        try:
            with urllib.request.urlopen(self.base + path, timeout=TIMEOUT) as reply:
                return reply.status, reply.headers["Content-Type"], reply.read()
        except urllib.error.HTTPError as error:
            return error.code, error.headers["Content-Type"], error.read()


def tile_name(column, row, zoom):
    """Quilt's tile name: "t", then per level q (north-west), r (north-east),
    s (south-east) or t (south-west), from the top level down."""
    name = "t"
    for level in range(zoom - 2, -1, -1):
        right, lower = (column >> level) & 1, (row >> level) & 1
        name += ("s" if right else "t") if lower else ("r" if right else "q")
    return name


def point(latitude, longitude):
    """The library's global pixel and native resolution of a point at ZOOM."""
    # The tool's z is the zoom level minus 1.
    found = run(QUILT, "geo", "point", latitude, longitude, "-z", ZOOM - 1, "--json")
    pixel = list(map(int, re.search(r'"pixel": \[(\d+), (\d+)\]', found).groups()))
    return pixel, int(re.search(r'"resolution_cm": (\d+)', found).group(1))


def bbox_3857(left, top, right, bottom):
    """Global pixels of ZOOM to minx, miny, maxx, maxy in metres."""
    x = lambda p: p / WORLD * 2 * HALF - HALF
    y = lambda p: HALF - p / WORLD * 2 * HALF
    return x(left), y(bottom), x(right), y(top)


def rgba(data):
    return numpy.asarray(Image.open(io.BytesIO(data) if isinstance(data, bytes) else data)
                         .convert("RGBA"), dtype=numpy.int16)


class World:
    """The store, the served store, and the window's corner."""

    def __init__(self, folder):
        # A corner whose native resolution is even, so that 1.5 times it is a
        # whole number of centimetres and the window's ratio is exactly 1.5.
        for latitude in (48.8566, 48.86, 48.87, 48.88, 48.89, 48.9):
            (self.left, self.top), self.native = point(latitude, 2.3522)
            self.latitude, self.longitude = latitude, 2.3522
            if self.native % 2 == 0:
                break
        assert self.native % 2 == 0
        self.store = folder / "store"
        first_col, first_row = self.left // 256, self.top // 256
        # The tiles under a window of 1.5 * SIZE pixels, and one more a side.
        span = (SIZE * 3 // 2) // 256 + 2
        self.columns = range(first_col, first_col + span)
        self.rows = range(first_row, first_row + span)
        self.missing = (first_col + 1, first_row + 1)
        synthetic = Server("--synthetic")
        try:
            for column in self.columns:
                for row in self.rows:
                    tiles = [(column, row, ZOOM)]
                    if (column, row) == self.missing:
                        tiles = [(column // 2, row // 2, ZOOM - 1)]
                    for c, r, z in tiles:
                        for kind, ext in (("satellite", "jpg"), ("map", "png")):
                            status, _, body = synthetic.get(f"/{kind}/{z - 1}/{c}/{r}.{ext}")
                            assert status == 200
                            path = self.store / str(z) / f"{tile_name(c, r, z)}.{ext}"
                            path.parent.mkdir(parents=True, exist_ok=True)
                            path.write_bytes(body)
        finally:
            synthetic.stop()
        self.server = Server("--store", self.store)
        self.folder = folder

    def window(self, name, resolution=None, width=SIZE, height=SIZE, zoom=ZOOM):
        """`quilt window` of the corner as RGBA pixels."""
        out = self.folder / name
        extra = ["-r", resolution] if resolution else []
        run(QUILT, "window", "--store", self.store, "--lat", self.latitude, "--lon",
            self.longitude, "-W", width, "-H", height, "-z", zoom - 1, *extra, "-o", out)
        return rgba(out)

    def stitched(self, ext, left, top, width, height):
        """The store's tiles of ZOOM stitched, the missing one from its
        parent's quarter with each pixel repeated 2 x 2, and cropped."""
        first_col, first_row = self.columns[0], self.rows[0]
        mosaic = Image.new("RGBA", (256 * len(self.columns), 256 * len(self.rows)))
        for column in self.columns:
            for row in self.rows:
                if (column, row) == self.missing:
                    parent = Image.open(self.store / str(ZOOM - 1) /
                                        f"{tile_name(column // 2, row // 2, ZOOM - 1)}.{ext}")
                    qx, qy = 128 * (column % 2), 128 * (row % 2)
                    tile = parent.convert("RGBA").crop((qx, qy, qx + 128, qy + 128)).resize(
                        (256, 256), Image.NEAREST)
                else:
                    tile = Image.open(self.store / str(ZOOM) /
                                      f"{tile_name(column, row, ZOOM)}.{ext}").convert("RGBA")
                mosaic.paste(tile, (256 * (column - first_col), 256 * (row - first_row)))
        x, y = left - 256 * first_col, top - 256 * first_row
        return numpy.asarray(mosaic.crop((x, y, x + width, y + height)), dtype=numpy.int16)

    def bbox(self, pixels=SIZE):
        return bbox_3857(self.left, self.top, self.left + pixels, self.top + pixels)

    def getmap(self, layer, bbox, width=SIZE, height=SIZE, crs="EPSG:3857", extra=""):
        query = (f"/wms?SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&LAYERS={layer}&STYLES=&CRS={crs}"
                 f"&BBOX={','.join(repr(v) for v in bbox)}&WIDTH={width}&HEIGHT={height}"
                 f"&FORMAT=image/png{extra}")
        status, kind, body = self.server.get(query)
        assert (status, kind) == (200, "image/png"), body[:400]
        return body


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    folder = tmp_path_factory.mktemp("ogc")
    # GDAL's WMS and WMTS drivers keep a block cache; it goes here, not into the working folder.
    os.environ["GDAL_DEFAULT_WMS_CACHE_PATH"] = str(folder / "gdal-cache")
    w = World(folder)
    yield w
    w.server.stop()


def assert_same(actual, expected, tolerance=0):
    assert actual.shape == expected.shape
    difference = numpy.abs(actual - expected)
    assert difference.max() <= tolerance, (difference.max(), numpy.argwhere(difference > tolerance)[:5])


# --- the WMS against the library's window --------------------------------

def test_getmap_is_the_window_at_native_and_reduced_resolutions(world):
    # Native: the box is the window's pixels of ZOOM; no scaling at all. The
    # map is PNG, so the window's pixels arrive as the server decoded them.
    assert_same(rgba(world.getmap("satellite", world.bbox()))[..., :3],
                world.window("native.png")[..., :3])
    # 1.5 times coarser: the box spans 768 pixels of ZOOM drawn at 512, the
    # coarsest level at least as fine is still ZOOM, and both average the
    # same 1.5 x 1.5 blocks with the one area filter.
    assert_same(rgba(world.getmap("satellite", world.bbox(SIZE * 3 // 2)))[..., :3],
                world.window("reduced.png", resolution=world.native * 3 // 2)[..., :3])


def test_getmap_of_png_tiles_is_the_stitched_store(world):
    # Independent oracle for the map kind: PIL's decode of the PNG tiles, and
    # the missing tile as its parent's quarter enlarged by pixel repetition.
    assert_same(rgba(world.getmap("map", world.bbox())),
                world.stitched("png", world.left, world.top, SIZE, SIZE))


def test_getmap_axis_order_and_background(world):
    # 1.3.0's EPSG:4326 is latitude first; CRS:84 is longitude first: the two
    # boxes name the same ground and must give the same map.
    lat_lon = world.getmap("map", (48.80, 2.30, 48.90, 2.40), 256, 256, "EPSG:4326")
    lon_lat = world.getmap("map", (2.30, 48.80, 2.40, 48.90), 256, 256, "CRS:84")
    assert rgba(lat_lon).tolist() == rgba(lon_lat).tolist()
    # Far off the store, only the background: BGCOLOR, or nothing with TRANSPARENT.
    away = bbox_3857(0, 0, 256, 256)
    red = rgba(world.getmap("map", away, 64, 64, extra="&BGCOLOR=0xFF0000"))
    assert (red == [255, 0, 0, 255]).all()
    clear = rgba(world.getmap("map", away, 64, 64, extra="&TRANSPARENT=TRUE"))
    assert (clear[..., 3] == 0).all()


def test_getmap_in_degrees_agrees_with_gdalwarp_of_the_plane(world, tmp_path):
    # GDAL's own warp of the EPSG:3857 map to the same EPSG:4326 grid is the
    # oracle; the server warps from its own plane picture, so they agree to
    # within resampling.
    west, south, east, north = 2.36, 48.80, 2.44, 48.84
    mercator_y = lambda lat: numpy.log(numpy.tan((90 + lat) * numpy.pi / 360)) / numpy.pi * HALF
    x0, x1 = west / 180 * HALF, east / 180 * HALF
    y0, y1 = mercator_y(south), mercator_y(north)
    plane = tmp_path / "plane.png"
    plane.write_bytes(world.getmap("map", (x0, y0, x1, y1), 1024, 1024))
    run("gdal_translate", "-q", "-a_srs", "EPSG:3857", "-a_ullr", x0, y1, x1, y0, plane,
        tmp_path / "plane.tif")
    run("gdalwarp", "-q", "-t_srs", "EPSG:4326", "-te", west, south, east, north, "-ts", 256, 256,
        "-r", "bilinear", tmp_path / "plane.tif", tmp_path / "degrees.tif")
    expected = rgba(tmp_path / "degrees.tif")[..., :3]
    actual = rgba(world.getmap("map", (south, west, north, east), 256, 256, "EPSG:4326"))[..., :3]
    assert numpy.abs(actual - expected).mean() < 6


# --- GDAL's drivers ---------------------------------------------------------

def test_gdal_wmts_reads_the_tiles(world, tmp_path):
    # The window's box from matrix ZOOM - 1. GDAL decodes the JPEG tiles
    # itself, with Debian's libjpeg-turbo at its default settings as the
    # library does, so even the satellite pixels are exact; the PNG map tiles
    # are exact by nature. GDAL has no ancestor fallback: the missing tile's
    # square is left empty.
    capabilities = world.server.base + "/wmts/1.0.0/WMTSCapabilities.xml"
    minx, miny, maxx, maxy = world.bbox()
    mx, my = world.missing[0] * 256 - world.left, world.missing[1] * 256 - world.top
    for layer, oracle, tolerance in (
            ("map", world.stitched("png", world.left, world.top, SIZE, SIZE), 0),
            ("satellite", world.window("wmts.png"), 0)):
        out = tmp_path / f"{layer}.png"
        run("gdal_translate", "-q", "-of", "PNG", "-projwin", minx, maxy, maxx, miny,
            f"WMTS:{capabilities},layer={layer},tilematrix={ZOOM - 1}", out)
        actual = rgba(out)
        assert actual.shape == (SIZE, SIZE, 4)
        square = numpy.zeros((SIZE, SIZE), dtype=bool)
        square[max(my, 0):my + 256, max(mx, 0):mx + 256] = True
        assert (actual[square][:, 3] == 0).all()
        assert_same(actual[~square][:, :3], oracle[~square][:, :3], tolerance)


def test_gdal_wms_reads_getmap(world, tmp_path):
    # GDAL's WMS driver from a service description: one block, the window's box.
    minx, miny, maxx, maxy = world.bbox()
    description = tmp_path / "wms.xml"
    description.write_text(f"""<GDAL_WMS>
  <Service name="WMS"><Version>1.3.0</Version><ServerUrl>{world.server.base}/wms?</ServerUrl>
    <CRS>EPSG:3857</CRS><ImageFormat>image/png</ImageFormat><Layers>satellite</Layers></Service>
  <DataWindow><UpperLeftX>{minx!r}</UpperLeftX><UpperLeftY>{maxy!r}</UpperLeftY>
    <LowerRightX>{maxx!r}</LowerRightX><LowerRightY>{miny!r}</LowerRightY>
    <SizeX>{SIZE}</SizeX><SizeY>{SIZE}</SizeY></DataWindow>
  <BlockSizeX>{SIZE}</BlockSizeX><BlockSizeY>{SIZE}</BlockSizeY><BandsCount>3</BandsCount>
</GDAL_WMS>""")
    out = tmp_path / "wms.png"
    run("gdal_translate", "-q", "-of", "PNG", description, out)
    assert_same(rgba(out)[..., :3], world.window("gdal_wms.png")[..., :3])
    # And the WMS: connection string of a GetMap URL, as GIS users paste it.
    url = (f"{world.server.base}/wms?SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&LAYERS=map"
           f"&CRS=EPSG:3857&BBOX={minx!r},{miny!r},{maxx!r},{maxy!r}&FORMAT=image/png")
    info = run("gdalinfo", f"WMS:{url}")
    assert "PROJCRS" in info or "PROJCS" in info


# --- OWSLib -----------------------------------------------------------------

def test_owslib_reads_both_capabilities_and_fetches(world):
    from owslib.wms import WebMapService
    from owslib.wmts import WebMapTileService

    wmts = WebMapTileService(world.server.base + "/wmts?SERVICE=WMTS&REQUEST=GetCapabilities")
    assert sorted(wmts.contents) == ["map", "satellite"]
    matrices = wmts.tilematrixsets["WebMercatorQuad"].tilematrix
    # The store holds ZOOM - 1 and ZOOM: matrices 0 up to ZOOM - 1.
    assert sorted(matrices, key=int) == [str(z) for z in range(ZOOM)]
    # 559082264.0287178 = 2 pi 6378137 / 256 / 0.00028, matrix 0's scale.
    assert matrices["0"].scaledenominator == pytest.approx(559082264.0287178, rel=1e-12)
    assert matrices["0"].topleftcorner == (-20037508.3427892, 20037508.3427892)
    column, row = world.columns[0], world.rows[0]
    tile = wmts.gettile(layer="map", tilematrixset="WebMercatorQuad", tilematrix=str(ZOOM - 1),
                        row=row, column=column, format="image/png").read()
    assert tile == (world.store / str(ZOOM) / f"{tile_name(column, row, ZOOM)}.png").read_bytes()

    wms = WebMapService(world.server.base + "/wms?", version="1.3.0")
    assert sorted(wms.contents) == ["map", "satellite"]
    assert "EPSG:4326" in wms["map"].crsOptions
    image = wms.getmap(layers=["map"], styles=[""], srs="EPSG:3857", bbox=world.bbox(),
                       size=(SIZE, SIZE), format="image/png").read()
    assert_same(rgba(image), world.stitched("png", world.left, world.top, SIZE, SIZE))


# --- the documents against the schemas' required elements ------------------

def test_wmts_capabilities_carry_the_required_elements(world):
    for path in ("/wmts?SERVICE=WMTS&REQUEST=GetCapabilities", "/wmts/1.0.0/WMTSCapabilities.xml"):
        status, kind, body = world.server.get(path)
        assert status == 200 and "xml" in kind
        root = ET.fromstring(body)
        assert root.tag == WMTS + "Capabilities" and root.get("version") == "1.0.0"
        identification = root.find(OWS + "ServiceIdentification")
        assert identification.findtext(OWS + "ServiceType") == "OGC WMTS"
        assert identification.findtext(OWS + "ServiceTypeVersion") == "1.0.0"
        operations = {op.get("name") for op in root.iter(OWS + "Operation")}
        assert {"GetCapabilities", "GetTile"} <= operations
        contents = root.find(WMTS + "Contents")
        layers = contents.findall(WMTS + "Layer")
        assert {l.findtext(OWS + "Identifier") for l in layers} == {"map", "satellite"}
        for layer in layers:
            # Identifier, a Style with an Identifier, a Format, a TileMatrixSetLink.
            assert layer.find(WMTS + "Style").findtext(OWS + "Identifier") == "default"
            assert layer.findtext(WMTS + "Format") == (
                "image/png" if layer.findtext(OWS + "Identifier") == "map" else "image/jpeg")
            link = layer.find(WMTS + "TileMatrixSetLink")
            assert link.findtext(WMTS + "TileMatrixSet") == "WebMercatorQuad"
            limits = link.find(WMTS + "TileMatrixSetLimits").findall(WMTS + "TileMatrixLimits")
            assert [l.findtext(WMTS + "TileMatrix") for l in limits] == [str(ZOOM - 2), str(ZOOM - 1)]
            deepest = limits[-1]
            assert int(deepest.findtext(WMTS + "MinTileCol")) == world.columns[0]
            assert int(deepest.findtext(WMTS + "MaxTileCol")) == world.columns[-1]
            assert int(deepest.findtext(WMTS + "MinTileRow")) == world.rows[0]
            assert int(deepest.findtext(WMTS + "MaxTileRow")) == world.rows[-1]
            box = layer.find(OWS + "WGS84BoundingBox")
            west, south = map(float, box.findtext(OWS + "LowerCorner").split())
            # The store's west edge: its first column at ZOOM, in degrees.
            assert west == pytest.approx(world.columns[0] / 2 ** (ZOOM - 1) * 360 - 180, abs=1e-9)
            url = layer.find(WMTS + "ResourceURL")
            assert url.get("resourceType") == "tile"
            assert url.get("template").startswith(world.server.base + "/wmts/1.0.0/")
        # The 256-pixel set and its 512-pixel twin (the @2x tiles), whose
        # matrices have the same tiles at half the scale denominator.
        sets = contents.findall(WMTS + "TileMatrixSet")
        assert [s.findtext(OWS + "Identifier") for s in sets] == ["WebMercatorQuad",
                                                                  "WebMercatorQuadx2"]
        for scale, matrix_set in ((1, sets[0]), (2, sets[1])):
            assert matrix_set.findtext(OWS + "SupportedCRS") == "urn:ogc:def:crs:EPSG::3857"
            for matrix in matrix_set.findall(WMTS + "TileMatrix"):
                z = int(matrix.findtext(OWS + "Identifier"))
                for name in ("ScaleDenominator", "TopLeftCorner", "TileWidth", "TileHeight",
                             "MatrixWidth", "MatrixHeight"):
                    assert matrix.find(WMTS + name) is not None, name
                assert matrix.findtext(WMTS + "TopLeftCorner") == \
                    "-20037508.3427892 20037508.3427892"
                assert int(matrix.findtext(WMTS + "MatrixWidth")) == 2 ** z
                assert int(matrix.findtext(WMTS + "TileWidth")) == 256 * scale
                # 2 pi 6378137 m over 256 * 2^z pixels of 0.28 mm.
                assert float(matrix.findtext(WMTS + "ScaleDenominator")) == pytest.approx(
                    2 * math.pi * 6378137 / (256 * scale * 2 ** z) / 0.00028, rel=1e-12)


def test_wms_capabilities_carry_the_required_elements(world):
    status, kind, body = world.server.get("/wms?SERVICE=WMS&REQUEST=GetCapabilities")
    assert status == 200 and "xml" in kind
    root = ET.fromstring(body)
    assert root.tag == WMS + "WMS_Capabilities" and root.get("version") == "1.3.0"
    service = root.find(WMS + "Service")
    assert service.findtext(WMS + "Name") == "WMS"
    assert service.findtext(WMS + "Title")
    assert service.find(WMS + "OnlineResource").get(XLINK + "href") == world.server.base + "/wms?"
    capability = root.find(WMS + "Capability")
    request = capability.find(WMS + "Request")
    for operation in ("GetCapabilities", "GetMap"):
        element = request.find(WMS + operation)
        assert element.find(WMS + "Format") is not None
        assert element.find(f"{WMS}DCPType/{WMS}HTTP/{WMS}Get/{WMS}OnlineResource") is not None
    assert capability.find(f"{WMS}Exception/{WMS}Format").text == "XML"
    top = capability.find(WMS + "Layer")
    assert top.findtext(WMS + "Title")
    assert {c.text for c in top.findall(WMS + "CRS")} == {"EPSG:3857", "EPSG:4326", "CRS:84"}
    for layer in top.findall(WMS + "Layer"):
        assert layer.findtext(WMS + "Name") in ("map", "satellite")
        box = {b.get("CRS"): b for b in layer.findall(WMS + "BoundingBox")}
        geographic = layer.find(WMS + "EX_GeographicBoundingBox")
        west = float(geographic.findtext(WMS + "westBoundLongitude"))
        south = float(geographic.findtext(WMS + "southBoundLatitude"))
        # EPSG:4326 in 1.3.0 puts latitude first; CRS:84 longitude.
        assert float(box["EPSG:4326"].get("minx")) == south
        assert float(box["EPSG:4326"].get("miny")) == west
        assert float(box["CRS:84"].get("minx")) == west


@pytest.mark.parametrize("path, status, code, locator", [
    ("/wmts?REQUEST=GetCapabilities", 400, "MissingParameterValue", "SERVICE"),
    ("/wmts?SERVICE=WMTS&REQUEST=GetTile&LAYER=map&TILEMATRIXSET=WebMercatorQuad&TILEMATRIX=3"
     "&TILEROW=1&FORMAT=image/png", 400, "MissingParameterValue", "TILECOL"),
    ("/wmts?SERVICE=WMTS&REQUEST=GetTile&LAYER=roads&TILEMATRIXSET=WebMercatorQuad&TILEMATRIX=3"
     "&TILEROW=1&TILECOL=1&FORMAT=image/png", 400, "InvalidParameterValue", "LAYER"),
    # Matrix 3 is 8 tiles a side: row 8 is off it.
    ("/wmts?SERVICE=WMTS&REQUEST=GetTile&LAYER=map&TILEMATRIXSET=WebMercatorQuad&TILEMATRIX=3"
     "&TILEROW=8&TILECOL=1&FORMAT=image/png", 400, "TileOutOfRange", "TILEROW"),
    ("/wmts/1.0.0/map/default/WebMercatorQuad/3/1/8.png", 400, "TileOutOfRange", "TILECOL"),
    ("/wmts/1.0.0/roads/default/WebMercatorQuad/3/1/1.png", 404, "InvalidParameterValue", "LAYER"),
])
def test_wmts_exceptions(world, path, status, code, locator):
    got, kind, body = world.server.get(path)
    assert got == status and "xml" in kind
    exception = ET.fromstring(body).find(OWS + "Exception")
    assert (exception.get("exceptionCode"), exception.get("locator")) == (code, locator)


def test_wmts_get_tile_is_the_xyz_tile(world):
    column, row = world.columns[0], world.rows[0]
    xyz = world.server.get(f"/map/{ZOOM - 1}/{column}/{row}.png")
    for path in (f"/wmts/1.0.0/map/default/WebMercatorQuad/{ZOOM - 1}/{row}/{column}.png",
                 f"/wmts?SERVICE=WMTS&REQUEST=GetTile&VERSION=1.0.0&LAYER=map&STYLE=default"
                 f"&TILEMATRIXSET=WebMercatorQuad&TILEMATRIX={ZOOM - 1}&TILEROW={row}"
                 f"&TILECOL={column}&FORMAT=image/png",
                 f"/ogc/collections/map/map/tiles/WebMercatorQuad/{ZOOM - 1}/{row}/{column}"):
        assert world.server.get(path) == xyz


def test_ogc_api_tiles_documents(world):
    import json
    get = lambda path: json.loads(world.server.get(path)[2])
    landing = get("/ogc")
    assert {"conformance", "data"} <= {link["rel"] for link in landing["links"]}
    conformance = get("/ogc/conformance")["conformsTo"]
    assert "http://www.opengis.net/spec/ogcapi-tiles-1/1.0/conf/core" in conformance
    assert {c["id"] for c in get("/ogc/collections")["collections"]} == {"map", "satellite"}
    tilesets = get("/ogc/collections/map/map/tiles")["tilesets"]
    assert tilesets[0]["tileMatrixSetURI"].endswith("/WebMercatorQuad")
    tileset = get("/ogc/collections/map/map/tiles/WebMercatorQuad")
    limits = {l["tileMatrix"]: l for l in tileset["tileMatrixSetLimits"]}
    assert limits[str(ZOOM - 1)]["minTileCol"] == world.columns[0]
    item = [l for l in tileset["links"] if l["rel"] == "item"][0]
    assert item["href"].endswith("/{tileMatrix}/{tileRow}/{tileCol}") and item["type"] == "image/png"
    matrices = get("/ogc/tileMatrixSets/WebMercatorQuad")["tileMatrices"]
    assert matrices[0]["pointOfOrigin"] == [-20037508.3427892, 20037508.3427892]
    assert matrices[1]["cellSize"] == pytest.approx(2 * HALF / 512, rel=1e-12)


# --- QGIS -------------------------------------------------------------------

@pytest.fixture(scope="module")
def qgis():
    os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
    from qgis.core import QgsApplication
    application = QgsApplication([], False)
    application.initQgis()
    yield application
    application.exitQgis()


def render(layer, extent, size):
    """The layer's provider drawing extent (minx, miny, maxx, maxy, EPSG:3857)
    at size x size pixels, as RGBA. (A map canvas of the same extent asks
    for 513 pixels, from QGIS's own rounding of the extent.)"""
    from qgis.core import QgsRectangle
    assert layer.isValid(), layer.error().summary()
    block = layer.dataProvider().block(1, QgsRectangle(*extent), size, size)
    # ARGB32 pixels: B, G, R, A bytes on this little-endian machine.
    pixels = numpy.frombuffer(bytes(block.data()), dtype=numpy.uint8).reshape(size, size, 4)
    return pixels[..., [2, 1, 0, 3]].astype(numpy.int16)


def test_qgis_draws_the_wms_and_wmts_layers_as_the_window(world, qgis):
    from qgis.core import QgsRasterLayer
    base = world.server.base
    wms = QgsRasterLayer(f"crs=EPSG:3857&format=image/png&layers=satellite&styles=&url={base}/wms",
                         "wms", "wms")
    # The WMS is asked for the whole box at once: the window exactly.
    assert_same(render(wms, world.bbox(), SIZE)[..., :3], world.window("qgis_wms.png")[..., :3])
    # The WMTS layer at the box's resolution is matrix ZOOM - 1, tile for tile;
    # PNG tiles, so exact but for the missing tile's square, which QGIS leaves empty.
    wmts = QgsRasterLayer(
        f"crs=EPSG:3857&format=image/png&layers=map&styles=default&tileMatrixSet=WebMercatorQuad"
        f"&url={base}/wmts/1.0.0/WMTSCapabilities.xml", "wmts", "wms")
    drawn = render(wmts, world.bbox(), SIZE)
    mx, my = world.missing[0] * 256 - world.left, world.missing[1] * 256 - world.top
    square = numpy.zeros((SIZE, SIZE), dtype=bool)
    square[max(my, 0):my + 256, max(mx, 0):mx + 256] = True
    expected = world.stitched("png", world.left, world.top, SIZE, SIZE)
    assert_same(drawn[~square], expected[~square])
