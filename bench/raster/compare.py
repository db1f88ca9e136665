"""Compares a tile store of PNG tiles that `quilt tile --kind map` wrote with
the XYZ tree that gdal2tiles --xyz wrote for the same raster and zoom levels
(web zoom level = Quilt zoom level - 1). Prints one line: tiles in both,
tiles only in one (and whether gdal2tiles's extra tiles hold any opaque
pixel), the mean and largest per-tile mean absolute difference over the
pixels opaque in both, and the pixels opaque in one side only.

usage: compare.py STORE XYZ FIRST_ZOOM LAST_ZOOM
"""
import os
import sys

import numpy as np
from PIL import Image

LETTERS = {(0, 0): "q", (1, 0): "r", (1, 1): "s", (0, 1): "t"}


def tile_name(column, row, zoom):
    name = "t"
    for bit in range(zoom - 2, -1, -1):
        name += LETTERS[((column >> bit) & 1, (row >> bit) & 1)]
    return name


def main():
    store, xyz, first, last = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    both = only_quilt = only_gdal = only_gdal_opaque = 0
    diffs = []
    one_sided = 0
    extra_opaque_pixels = 0
    for zoom in range(first, last + 1):
        web = os.path.join(xyz, str(zoom - 1))
        gdal_tiles = set()
        if os.path.isdir(web):
            for x in os.listdir(web):
                for y in os.listdir(os.path.join(web, x)):
                    if y.endswith(".png"):
                        gdal_tiles.add((int(x), int(os.path.splitext(y)[0])))
        quilt_names = set(os.listdir(os.path.join(store, str(zoom))))
        quilt_tiles = set()
        by_name = {tile_name(c, r, zoom): (c, r) for (c, r) in gdal_tiles}
        for name in quilt_names:
            stem = os.path.splitext(name)[0]
            if stem in by_name:
                quilt_tiles.add(by_name[stem])
            else:
                only_quilt += 1
        for (c, r) in gdal_tiles:
            if (c, r) not in quilt_tiles:
                only_gdal += 1
                g = np.asarray(Image.open(os.path.join(web, str(c), f"{r}.png")).convert("RGBA"))
                opaque = int((g[:, :, 3] == 255).sum())
                only_gdal_opaque += int(opaque > 0)
                extra_opaque_pixels = max(extra_opaque_pixels, opaque)
                continue
            both += 1
            g = np.asarray(Image.open(os.path.join(web, str(c), f"{r}.png")).convert("RGBA"))
            q = np.asarray(Image.open(
                os.path.join(store, str(zoom), tile_name(c, r, zoom) + ".png")).convert("RGBA"))
            opaque_g, opaque_q = g[:, :, 3] == 255, q[:, :, 3] == 255
            one_sided += int((opaque_g != opaque_q).sum())
            mask = opaque_g & opaque_q
            if mask.sum() == 0:
                continue
            d = np.abs(g[:, :, :3].astype(np.int16) - q[:, :, :3].astype(np.int16))[mask]
            diffs.append(float(d.mean()))
    print(f"{both} in both, {only_quilt} only from quilt, {only_gdal} only from gdal2tiles "
          f"({only_gdal_opaque} with opaque pixels, at most {extra_opaque_pixels} a tile); "
          f"mean absolute difference a tile over the pixels opaque in both: mean "
          f"{np.mean(diffs):.2f}, max {np.max(diffs):.2f} (of 255); {one_sided} pixels opaque "
          f"in one side's tile only")


if __name__ == "__main__":
    main()
