"""docs/python.md's walk-through, run as it is written: each Python cell
marked <!-- walk-through --> in one namespace, in a scratch folder, with the
server's port put in for 8471, and its output against the text cell after it.

The outputs there are reasoned, not recorded: the box 50..40 N, 0..30 E has
one tile at zoom levels 1 to 3 (x 256 and y 64..78 at zoom level 2 lie in
tile (1, 0); at zoom level 3 x 512..597, y 347..387 in (2, 1)), two at zoom
level 4 (y 694..775 across rows 2 and 3 of column 4) and four at zoom level 5
(test_geometry's tile_range case): 9 in all, the last (9, 6) named trttr.

The web's cell, at z 4 (16 tiles a side): longitude 2 is x (2/360 + 0.5) * 16
= 8.09, 29 is 9.29 and 0..30 columns 8..9 (0 lies on column 8's west edge);
the rows from y = (0.5 - ln(tan(45 + lat/2 degrees)) / 2 pi) * 16: 49 N gives
ln(2.675) = 0.984, 5.49; 50 N ln(2.747) = 1.011, 5.43; 40 N ln(2.145) =
0.763, 6.06: rows 5 and 6. Tile (8, 5)'s west is 8/16 * 360 - 180 = 0, and
its quadkey takes the bits of x = 1000 and y = 0101 from the top, x + 2y per
digit: 1, 2, 0, 2.
"""
import contextlib
import io
import re
from pathlib import Path

DOC = Path(__file__).resolve().parents[3] / "docs" / "python.md"
CELL = re.compile(r"<!-- walk-through -->\n```python\n(.*?)```\n(?:\n```text\n(.*?)```\n)?", re.S)


def cells():
    return CELL.findall(DOC.read_text(encoding="utf-8"))


def test_the_walk_through_runs_as_written(proxy, tmp_path, monkeypatch):
    found = cells()
    assert len(found) == 5
    assert "8471" in found[0][0]
    monkeypatch.chdir(tmp_path)
    namespace: dict = {}
    for code, expected in found:
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compile(code.replace("8471", str(proxy[1])), str(DOC), "exec"), namespace)
        assert out.getvalue() == expected
    assert (tmp_path / "region.qcf").is_file()
    assert (tmp_path / "window.png").read_bytes()[:4] == b"\x89PNG"
    # Drawn from the synthetic tiles, not left white.
    picture = namespace["picture"]
    assert (picture[..., :3] != 255).any()
