#!/usr/bin/env python3
"""Checks that every include in src/, vrk_crypt/ and vrk_client/ points down the layers, never up.

The layers, lowest first: util; the linux readers, the report archive (vrk_crypt) and the local
report directory (local_report); configuration and the report-service client (vrk_client);
the allocator (the interposed functions' heap blocks, own heap and per-thread tracking state)
and memory (the data model: call stacks, fingerprints, line tables, function locations, the
range map, the flame-graph input, the allocation tracker), side by side since neither uses the
other; the tracker (its commands, the state thread and its handle, a child's command queue,
broken state); python, threads, recording; flame graphs and performance; report; ipc, jobs and
setup; exports. The layers are the folders of src/ and the top-level libraries. A file may
include files of its own layer and of the layers below it; every source file lives in the folder
of its layer, in namespace quorvex::<folder> (the utilities in quorvex). Prints each include
that points up, and each misplaced file or namespace, and exits 1 if any.
"""
import os
import re
import sys

RANKS = {
    "util": 0,
    "linux": 1,
    "vrk_crypt": 1,
    "local_report": 1,
    "configuration": 2,
    "vrk_client": 2,
    "allocator": 3,
    "memory": 3,
    "tracker": 4,
    "python": 5,
    "threads": 6,
    "recording": 7,
    "flamegraph": 8,
    "performance": 8,
    "report": 9,
    "ipc": 10,
    "jobs": 11,
    "setup": 12,
    "exports": 13,
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
NAMESPACE = re.compile(r"^namespace (quorvex(?:::\w+)*) \{")


def layer_of(path):
    parts = path.split("/")
    return parts[0] if len(parts) > 1 and parts[0] in RANKS else None


# Where the layers' folders are, relative to the top of the tree: the folders of src/, and the
# top-level libraries, each a layer of its own. Includes name a file from either root
# ("memory/callstack.h", "vrk_crypt/io.h").
ROOTS = ("src", "vrk_crypt", "vrk_client")


def sources(top):
    for start in ROOTS:
        # A top-level library is one layer: its files are named from the top of the tree.
        base = os.path.join(top, "src") if start == "src" else top
        for directory, _, files in os.walk(os.path.join(top, start)):
            for name in sorted(files):
                if name.endswith((".h", ".cpp", ".c")):
                    full = os.path.join(directory, name)
                    yield full, os.path.relpath(full, base), os.path.relpath(full, top)


def main():
    top = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    bad = []
    for full, rel, shown in sources(top):
        own = layer_of(rel)
        if own is None:
            # Every source file belongs to a layer's folder, so that its place is known.
            bad.append(f"{shown}: not in the folder of a layer")
            continue
        with open(full, encoding="utf-8") as source:
            for number, line in enumerate(source, 1):
                # The namespace follows the folder; the small utilities live in quorvex itself.
                declared = NAMESPACE.match(line)
                if declared and own != "util":
                    parts = declared.group(1).split("::")
                    if len(parts) < 2 or parts[1] != own:
                        bad.append(f"{shown}:{number}: namespace {declared.group(1)} "
                                   f"outside quorvex::{own}")
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = layer_of(match.group(1))
                if target is not None and RANKS[target] > RANKS[own]:
                    bad.append(f"{shown}:{number}: {own} includes {match.group(1)} ({target})")
    for line in bad:
        print(line)
    if bad:
        print(f"{len(bad)} problem(s) with the layers")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
