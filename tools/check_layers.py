#!/usr/bin/env python3
"""Checks that every include in src/ points down the layers, never up.

The layers, lowest first: util, linux readers, memory, python, threads, then flame graphs,
performance and report, then ipc, jobs and setup, then exports. A file may include files of its
own layer and of the layers below it. Prints each include that points up and exits 1 if any.

Includes that predate the layout are listed in layer_exceptions.txt beside this script, one
"file included" pair per line, until they are moved; a listed pair that no longer occurs is an
error too, so the list only shrinks.
"""
import os
import re
import sys

RANKS = {
    "util": 0,
    "linux": 1,
    "memory": 2,
    "python": 3,
    "threads": 4,
    "flamegraph": 5,
    "performance": 5,
    "report": 6,
    "ipc": 7,
    "jobs": 8,
    "setup": 9,
    "exports": 10,
}

# Files at the top of src/ that predate the layout, by the layer they serve.
TOP_LEVEL = {
    "configuration": "memory",
    "panics": "util",
    "processmem": "linux",
    "native_thread": "threads",
    "flamegraph": "flamegraph",
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(path):
    parts = path.split("/")
    if len(parts) == 1:
        stem = os.path.splitext(parts[0])[0]
        return TOP_LEVEL.get(stem)
    return parts[0] if parts[0] in RANKS else None


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    root = os.path.normpath(root)
    exceptions_path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "layer_exceptions.txt")
    with open(exceptions_path, encoding="utf-8") as listed:
        exceptions = {
            tuple(line.split())
            for line in listed
            if line.strip() and not line.startswith("#")
        }
    seen = set()
    bad = []
    for directory, _, files in os.walk(root):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp", ".c")):
                continue
            full = os.path.join(directory, name)
            rel = os.path.relpath(full, root)
            own = layer_of(rel)
            if own is None:
                continue
            with open(full, encoding="utf-8") as source:
                for number, line in enumerate(source, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = layer_of(match.group(1))
                    if target is not None and RANKS[target] > RANKS[own]:
                        pair = (f"src/{rel}", match.group(1))
                        if pair in exceptions:
                            seen.add(pair)
                            continue
                        bad.append(f"src/{rel}:{number}: {own} includes {match.group(1)} ({target})")
    for pair in sorted(exceptions - seen):
        bad.append(f"{pair[0]}: no longer includes {pair[1]}; remove it from layer_exceptions.txt")
    for line in bad:
        print(line)
    if bad:
        print(f"{len(bad)} problem(s) with the direction of includes")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
