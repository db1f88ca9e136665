"""docs/python.md's walk-through, run as it is written: each Python cell
marked <!-- walk-through --> in one namespace, in a scratch folder, with the
server's port put in for 8471, and its output against the text cell after it.

The outputs there are reasoned, not recorded: the box 50..40 N, 0..30 E has
one tile at zoom levels 1 to 3 (x 256 and y 64..78 at zoom level 2 lie in
tile (1, 0); at zoom level 3 x 512..597, y 347..387 in (2, 1)), two at zoom
level 4 (y 694..775 across rows 2 and 3 of column 4) and four at zoom level 5
(test_geometry's tile_range case): 9 in all, the last (9, 6) named trttr.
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
    assert len(found) == 4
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
