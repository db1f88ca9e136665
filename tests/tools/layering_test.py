"""The rooms of tools/ and which way their includes run: the commands (and
main.cpp and the plug-ins that gather them) above the engines, the engines above cli/, and core/, platform/ and
the public headers below them all. No file shares its name with a folder
beside it, so an include names one thing.

  /usr/bin/python3 layering_test.py TOOLS_DIR
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
BELOW_ALL = ("core", "platform", "quilt")


def room(relative):
    top = relative.split("/")[0]
    if top in ("commands", "plugins", "main.cpp"):
        return "commands"
    if top == "cli":
        return "cli"
    return "engine"


def allowed(source_room, source_folder, target_folder):
    if target_folder in BELOW_ALL:
        return True
    if source_room == "cli":
        return target_folder == "cli"
    if source_room == "engine":
        return target_folder not in ("commands",)
    return True


def main():
    tools = sys.argv[1]
    problems = []
    for folder, dirs, files in os.walk(tools):
        stems = {os.path.splitext(f)[0] for f in files}
        for d in dirs:
            if d in stems:
                problems.append("%s: a file shares its name with the folder %s"
                                % (os.path.relpath(folder, tools), d))
        for name in files:
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, tools)
            source_room = room(relative)
            for target in INCLUDE.findall(open(path, encoding="utf-8").read()):
                target_folder = target.split("/")[0] if "/" in target else None
                if target_folder is None:
                    problems.append("%s includes %s without its folder" % (relative, target))
                elif not allowed(source_room, relative.split("/")[0], target_folder):
                    problems.append("%s (%s) includes %s" % (relative, source_room, target))
    for problem in problems:
        print("FAIL:", problem)
    print("layering: %d problems" % len(problems))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
