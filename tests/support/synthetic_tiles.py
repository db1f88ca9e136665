"""What a browser must show of `quilt serve --synthetic`: the tiles'
documented colours (tools/serve/synthetic_tile.h)."""


def synthetic_color(zoom, column, row):
    """The colour of tile (column, row) of Quilt's zoom level `zoom`."""
    return (64 + (47 * column + 13 * zoom) % 160,
            64 + (59 * row + 29 * zoom) % 160,
            64 + (31 * (column + row) + 71 * zoom) % 160)


# Tiles of a 1024-pixel-wide world (the web's z 2, Quilt's zoom level 3)
# clear of a view's corner controls.
CLEAR_TILES = ((1, 1), (2, 1), (0, 2), (1, 2), (2, 2), (1, 3), (2, 3))


def colour_problems(image, zoom, top, tiles=CLEAR_TILES, tolerance=10):
    """Checks plain cell centres of each tile, laid out 256 pixels a tile from
    the world's left edge and from world row `top` at the image's top. Returns
    the problems found and the number of pixels checked."""
    problems, checked = [], 0
    for column, row in tiles:
        color = synthetic_color(zoom, column, row)
        for i in range(1, 7):
            for offset_y in (16, 240):  # plain cell centres of the tile
                sx, sy = 256 * column + 16 + 32 * i, 256 * row + offset_y - top
                if not 0 <= sy < image.size[1]:
                    continue
                got = image.getpixel((sx, sy))
                checked += 1
                if any(abs(g - w) > tolerance for g, w in zip(got, color)):
                    problems.append("pixel %d,%d of tile %d,%d is %s, not %s"
                                    % (sx, sy, column, row, got, color))
    return problems, checked
