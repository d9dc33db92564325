#!/usr/bin/env python3
"""Checks that every include in src/ points down the layers, never up.

The layers, lowest first: util, linux readers, configuration, memory, python, threads,
recording, then flame graphs and performance, report, then ipc, jobs and setup, then exports.
A file may include files of its own layer and of the layers below it; every source file lives
in the folder of its layer, in namespace quorvex::<folder> (the utilities in quorvex). Prints
each include that points up, and each misplaced file or namespace, and exits 1 if any.
"""
import os
import re
import sys

RANKS = {
    "util": 0,
    "linux": 1,
    "configuration": 2,
    "memory": 3,
    "python": 4,
    "threads": 5,
    "recording": 6,
    "flamegraph": 7,
    "performance": 7,
    "report": 8,
    "ipc": 9,
    "jobs": 10,
    "setup": 11,
    "exports": 12,
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
NAMESPACE = re.compile(r"^namespace (quorvex(?:::\w+)*) \{")


def layer_of(path):
    parts = path.split("/")
    return parts[0] if len(parts) > 1 and parts[0] in RANKS else None


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    root = os.path.normpath(root)
    bad = []
    for directory, _, files in os.walk(root):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp", ".c")):
                continue
            full = os.path.join(directory, name)
            rel = os.path.relpath(full, root)
            own = layer_of(rel)
            if own is None:
                # Every source file belongs to a layer's folder, so that its place is known.
                bad.append(f"src/{rel}: not in the folder of a layer")
                continue
            with open(full, encoding="utf-8") as source:
                for number, line in enumerate(source, 1):
                    # The namespace follows the folder; the small utilities live in quorvex itself.
                    declared = NAMESPACE.match(line)
                    if declared and own != "util":
                        parts = declared.group(1).split("::")
                        if len(parts) < 2 or parts[1] != own:
                            bad.append(f"src/{rel}:{number}: namespace {declared.group(1)} "
                                       f"outside quorvex::{own}")
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = layer_of(match.group(1))
                    if target is not None and RANKS[target] > RANKS[own]:
                        bad.append(f"src/{rel}:{number}: {own} includes {match.group(1)} ({target})")
    for line in bad:
        print(line)
    if bad:
        print(f"{len(bad)} problem(s) with the layers")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
