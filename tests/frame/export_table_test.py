#!/usr/bin/python3
"""quilt.dll's export table, as objdump reads it: exactly the names of
exports.txt, each at its ordinal (line n of exports.txt is ordinal n)."""
import re
import subprocess
import sys

objdump, dll, expected_list = sys.argv[1:4]
expected = {}
with open(expected_list) as f:
    for line in f:
        if line.strip():
            expected[line.strip()] = len(expected) + 1
assert len(expected) == 21, f"{expected_list} holds {len(expected)} names, not 21"

dump = subprocess.run([objdump, "-p", dll], check=True, capture_output=True, text=True,
                      timeout=60).stdout
base = re.search(r"Export Address Table -- Ordinal Base (\d+)", dump)
table = re.search(r"\[Ordinal/Name Pointer\] Table\n((?:\t\[\s*\d+\] \S+\n)+)", dump)
if base is None or table is None:
    sys.exit("no export table in the objdump output")
found = {}
for index, name in re.findall(r"\[\s*(\d+)\] (\S+)", table.group(1)):
    if name in found:
        sys.exit(f"{name} is exported twice")
    found[name] = int(index) + int(base.group(1))

# Every entry of the address table has a name: no export by ordinal alone.
addresses = re.search(r"Export Address Table\s+([0-9a-f]+)", dump)
if addresses is None or int(addresses.group(1), 16) != len(found):
    sys.exit(f"the address table holds {addresses and int(addresses.group(1), 16)} entries, "
             f"the name table {len(found)}")

if found != expected:
    for name in sorted(set(found) | set(expected), key=lambda n: expected.get(n, 99)):
        if found.get(name) != expected.get(name):
            print(f"{name}: ordinal {found.get(name)} in the DLL, {expected.get(name)} expected")
    sys.exit(1)
print(f"{len(found)} exports, names and ordinals as listed")
