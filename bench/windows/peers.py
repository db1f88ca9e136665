#!/usr/bin/python3
"""GDAL and Pillow composing the windows window_stream composes, from the
same tile store; prints "WAY RATIO MS" lines like window_stream's (the
median over PASSES passes of the mean time per window).

  peers.py STORE WINDOWS PASSES

gdal_kept: one GDAL dataset, a VRT of the 64 tiles, kept open across the
windows, its block cache warmed by one pass first (as a long-lived GDAL
process has it); each window read with ReadRaster into 512 x 512 with the
average resampling. gdal_fresh: the VRT opened for each window.
pillow_shown: Pillow opening and pasting only the tiles under the window's
source, then resizing it with the box filter (bench/mosaic/pillow_compose.py).
"""
import os
import statistics
import sys
import time

from osgeo import gdal

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mosaic"))
import pillow_compose  # noqa: E402

SIDE = 512
gdal.UseExceptions()


def make_vrt(store):
    sources = []
    for row in range(8):
        for column in range(8):
            path = os.path.join(store, "4", pillow_compose.tile_name(column, row, 4) + ".jpg")
            sources.append(
                '<SimpleSource><SourceFilename relativeToVRT="0">%s</SourceFilename>'
                '<SourceBand>%%d</SourceBand><SrcRect xOff="0" yOff="0" xSize="256" ySize="256"/>'
                '<DstRect xOff="%d" yOff="%d" xSize="256" ySize="256"/></SimpleSource>'
                % (path, column * 256, row * 256))
    bands = "".join('<VRTRasterBand dataType="Byte" band="%d">%s</VRTRasterBand>'
                    % (band, "".join(s % band for s in sources)) for band in (1, 2, 3))
    return '<VRTDataset rasterXSize="2048" rasterYSize="2048">%s</VRTDataset>' % bands


def read(dataset, ratio, x, y):
    return dataset.ReadRaster(x, y, SIDE * ratio, SIDE * ratio, SIDE, SIDE,
                              resample_alg=gdal.GRIORA_Average)


def timed(windows, work):
    start = time.perf_counter()
    for w in windows:
        work(*w)
    return (time.perf_counter() - start) / len(windows) * 1000


def main():
    store, windows_file, passes = sys.argv[1], sys.argv[2], int(sys.argv[3])
    vrt = make_vrt(store)
    by_ratio = {}
    for line in open(windows_file):
        ratio, x, y = map(int, line.split())
        by_ratio.setdefault(ratio, []).append((ratio, x, y))
    for ratio, windows in sorted(by_ratio.items()):
        kept = gdal.Open(vrt)
        timed(windows, lambda r, x, y: read(kept, r, x, y))
        times = {"gdal_kept": [], "gdal_fresh": [], "pillow_shown": []}
        for _ in range(passes):
            times["gdal_kept"].append(timed(windows, lambda r, x, y: read(kept, r, x, y)))
            times["gdal_fresh"].append(timed(windows, lambda r, x, y: read(gdal.Open(vrt), r, x, y)))
            times["pillow_shown"].append(timed(windows, lambda r, x, y: pillow_compose.window_shown(
                store, x, y, SIDE * r, SIDE * r, SIDE, SIDE)))
        kept = None
        for way, values in times.items():
            print("%s %d %.4f" % (way, ratio, statistics.median(values)))


if __name__ == "__main__":
    main()
