#!/usr/bin/python3
"""Checks that every relative link in README.md and docs/*.md names a file in
the tree: /usr/bin/python3 scripts/check_links.py (exit 1 when one does not)."""
import os
import re
import sys

os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
bad = 0
files = ["README.md"] + ["docs/" + f for f in os.listdir("docs") if f.endswith(".md")]
for f in files:
    text = open(f).read()
    text = re.sub(r"```.*?```", "", text, flags=re.S)
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"[a-z]+:", target): continue
        path = target.split("#")[0]
        full = os.path.normpath(os.path.join(os.path.dirname(f), path))
        if not os.path.exists(full):
            print("%s: %s does not resolve" % (f, target)); bad += 1
print("links checked in", len(files), "files;", bad, "broken")
sys.exit(bad != 0)
