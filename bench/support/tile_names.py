"""Quilt's tile names for the benchmarks' stores: "t", then one of q r s t
per level below the first (q north-west, r north-east, s south-east, t
south-west)."""


def name_of(column, row, zoom):
    """The name of tile (column, row) of Quilt's zoom level `zoom`."""
    letters = "t"
    for level in range(zoom - 2, -1, -1):
        letters += "qrts"[((row >> level) & 1) * 2 + ((column >> level) & 1)]
    return letters


def names(count):
    """(zoom, name) of zoom levels 1, 2, ... in full until there are count."""
    zoom = 1
    while count > 0:
        side = 1 << (zoom - 1)
        for row in range(side):
            for column in range(side):
                if count == 0:
                    return
                count -= 1
                yield zoom, name_of(column, row, zoom)
        zoom += 1
