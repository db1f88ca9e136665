#!/usr/bin/python3
"""Composes the 8 x 8 tiles of zoom level 4 from a tile store with Pillow
(open and paste each tile into a 2048 x 2048 picture), the way a script
would, and prints the time of one composition (the median of the runs).

Usage: pillow_compose.py STORE_ROOT [RUNS]
"""
import os
import statistics
import sys
import time

from PIL import Image

ZOOM = 4
SIDE = 8


def tile_name(column, row, zoom):
    # "t" for the world, then one letter per level: q r / t s quarters.
    name = "t"
    half = 1 << (zoom - 1)
    for _ in range(2, zoom + 1):
        half //= 2
        if row < half:
            name += "q" if column < half else "r"
        else:
            name += "t" if column < half else "s"
            row -= half
        if column >= half:
            column -= half
    return name


def compose(root):
    picture = Image.new("RGB", (SIDE * 256, SIDE * 256), "white")
    for row in range(SIDE):
        for column in range(SIDE):
            path = os.path.join(root, str(ZOOM), tile_name(column, row, ZOOM) + ".jpg")
            with Image.open(path) as tile:
                tile.load()
                picture.paste(tile, (column * 256, row * 256))
    return picture


def main():
    root = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    compose(root)  # warm the page cache and Pillow's plug-ins
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        compose(root)
        times.append(time.perf_counter() - start)
    print("pillow_compose_ms %.2f" % (statistics.median(times) * 1000))


if __name__ == "__main__":
    main()
