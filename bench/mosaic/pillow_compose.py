#!/usr/bin/python3
"""Composes tiles of zoom level 4 from a tile store with Pillow, the way a
script would, and prints the time of one composition (the median of the runs).

  pillow_compose.py STORE_ROOT [RUNS]
      the 8 x 8 tiles, each opened and pasted into a 2048 x 2048 picture
  pillow_compose.py STORE_ROOT RUNS WINDOWS_FILE
      each window of WINDOWS_FILE (lines "name x y source_width source_height
      width height first_column first_row last_column last_row", as
      mosaic_bench --windows prints them), two ways, both printed: as the
      window is defined (its whole tile rectangle pasted, the source cut out)
      and as a script would do it (only the tiles under the source pasted);
      then resized to the output with the box (area) filter unless the extents
      match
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


def paste_tiles(root, picture, x, y):
    """Pastes every tile under the picture, whose top-left is global (x, y)."""
    width, height = picture.size
    for row in range(max(y // 256, 0), min((y + height - 1) // 256, SIDE - 1) + 1):
        for column in range(max(x // 256, 0), min((x + width - 1) // 256, SIDE - 1) + 1):
            path = os.path.join(root, str(ZOOM), tile_name(column, row, ZOOM) + ".jpg")
            with Image.open(path) as tile:
                tile.load()
                picture.paste(tile, (column * 256 - x, row * 256 - y))


def compose(root):
    picture = Image.new("RGB", (SIDE * 256, SIDE * 256), "white")
    paste_tiles(root, picture, 0, 0)
    return picture


def window_shown(root, x, y, source_width, source_height, width, height, *_):
    """A script's window: only the tiles under the source, then resized."""
    picture = Image.new("RGB", (source_width, source_height), "white")
    paste_tiles(root, picture, x, y)
    if (source_width, source_height) != (width, height):
        picture = picture.resize((width, height), Image.BOX)
    return picture


def window_rectangle(root, x, y, source_width, source_height, width, height,
                     first_column, first_row, last_column, last_row):
    """The window as defined: its whole tile rectangle composed, the source
    cut out of it and resized."""
    picture = Image.new("RGB", ((last_column - first_column + 1) * 256,
                                (last_row - first_row + 1) * 256), "white")
    paste_tiles(root, picture, first_column * 256, first_row * 256)
    left, top = x - first_column * 256, y - first_row * 256
    picture = picture.crop((left, top, left + source_width, top + source_height))
    if (source_width, source_height) != (width, height):
        picture = picture.resize((width, height), Image.BOX)
    return picture


def median_ms(runs, work):
    work()  # warm the page cache and Pillow's plug-ins
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1000


def main():
    root = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    if len(sys.argv) > 3:
        with open(sys.argv[3]) as cases:
            for line in cases:
                name, *numbers = line.split()
                args = [int(n) for n in numbers]
                print("pillow_window_ms %s %.3f %.3f" % (
                    name, median_ms(runs, lambda: window_rectangle(root, *args)),
                    median_ms(runs, lambda: window_shown(root, *args))))
        return
    print("pillow_compose_ms %.2f" % median_ms(runs, lambda: compose(root)))


if __name__ == "__main__":
    main()
