"""Writes the benchmark's GeoTIFF: SIZE x SIZE pixels in EPSG:4326 over
longitudes 0 to 45 E and latitudes 10 to 55 N, the whole-Earth picture's
Europe enlarged with fine noise on top, so the tiles have texture to encode.

usage: make_raster.py OUTPUT.tif [SIZE]
"""
import sys

import numpy as np
from osgeo import gdal

gdal.UseExceptions()


def main():
    output = sys.argv[1]
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 8192
    west, east, south, north = 0.0, 45.0, 10.0, 55.0
    earth = "/usr/share/xplanet/images/earth.jpg"
    # The picture spans 360 x 180 degrees; cut the region out and enlarge it.
    placed = gdal.Translate("", earth, format="VRT", outputSRS="EPSG:4326",
                            outputBounds=[-180, 90, 180, -90])
    enlarged = gdal.Translate("", placed, format="MEM", width=size, height=size,
                              resampleAlg="bilinear", projWin=[west, north, east, south])
    rng = np.random.default_rng(13)
    driver = gdal.GetDriverByName("GTiff")
    out = driver.Create(output, size, size, 3, gdal.GDT_Byte,
                        options=["TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256"])
    out.SetGeoTransform([west, (east - west) / size, 0, north, 0, -(north - south) / size])
    out.SetProjection(enlarged.GetProjection())
    rows = 1024
    for b in range(1, 4):
        source = enlarged.GetRasterBand(b)
        target = out.GetRasterBand(b)
        for y in range(0, size, rows):
            h = min(rows, size - y)
            block = source.ReadAsArray(0, y, size, h).astype(np.int16)
            block += rng.integers(-12, 13, size=block.shape, dtype=np.int16)
            target.WriteArray(np.clip(block, 0, 255).astype(np.uint8), 0, y)
    out.FlushCache()
    out = None


if __name__ == "__main__":
    main()
