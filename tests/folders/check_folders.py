"""Each folder of the Linux layer includes only itself, platform/'s own headers and the folders
that the table (dependencies.txt) lets it, and the table names for a folder only folders above
it, so that no two folders include each other, however indirectly.

Usage: check_folders.py LAYER_FOLDER  (exit 1 with one line a fault)
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"platform/linux/([^/"]+)/')
SOURCE_SUFFIXES = (".c", ".cpp", ".h")


def read_table(path):
    """The folders in their order, each with the set it may include; faults of the table."""
    order = []
    allowed = {}
    faults = []
    with open(path, encoding="utf-8") as table:
        for number, line in enumerate(table, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            folder, colon, rest = line.partition(":")
            folder = folder.strip()
            if not colon or not folder:
                faults.append("%s:%d: not 'folder: folders'" % (path, number))
                continue
            if folder in allowed:
                faults.append("%s:%d: %s is named twice" % (path, number, folder))
                continue
            for used in rest.split():
                if used not in allowed:
                    faults.append("%s:%d: %s may include %s, which is not above it"
                                  % (path, number, folder, used))
            order.append(folder)
            allowed[folder] = set(rest.split())
    return order, allowed, faults


def check(layer):
    table = os.path.join(layer, "dependencies.txt")
    order, allowed, faults = read_table(table)
    for folder in sorted(os.listdir(layer)):
        top = os.path.join(layer, folder)
        if not os.path.isdir(top):
            continue
        if folder not in allowed:
            faults.append("%s: a folder that %s does not name" % (top, table))
            continue
        for root, _, files in os.walk(top):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(root, name)
                with open(path, encoding="utf-8") as source:
                    for number, line in enumerate(source, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        used = match.group(1)
                        if used != folder and used not in allowed[folder]:
                            faults.append("%s:%d: %s includes %s, which it may not (%s)"
                                          % (path, number, folder, used, table))
    return order, faults


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    order, faults = check(sys.argv[1])
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print("folders in order: " + " ".join(order))
    return 0


if __name__ == "__main__":
    sys.exit(main())
