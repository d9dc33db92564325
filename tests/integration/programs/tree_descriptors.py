"""Forks `count` children that all live at once; the last one forked reports the descriptors it
holds on standard output, as JSON: what each is ("socket", "pipe", "anon_inode:[eventfd]", a
path), the directory listing's own descriptor left out. Children end normally."""

import json
import os
import re
import sys


def descriptors():
    kinds = []
    for name in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{name}")
        except OSError:
            continue  # the listing's own descriptor, closed by now
        kinds.append(re.sub(r":\[\d+\]$", "", target))
    return sorted(kinds)


def main():
    count = int(sys.argv[1])
    report_read, report_write = os.pipe()
    go_read, go_write = os.pipe()
    ready_read, ready_write = os.pipe()
    children = []
    for index in range(count):
        pid = os.fork()
        if pid == 0:
            os.write(ready_write, b"r")
            # Every child is alive until all have been forked.
            os.read(go_read, 1)
            if index == count - 1:
                os.write(report_write, json.dumps(descriptors()).encode())
            sys.exit(0)
        children.append(pid)
        os.read(ready_read, 1)
    os.write(go_write, b"g" * count)
    print(os.read(report_read, 65536).decode(), flush=True)
    for pid in children:
        _, status = os.waitpid(pid, 0)
        if status != 0:
            raise SystemExit(f"child ended with status {status}")


main()
