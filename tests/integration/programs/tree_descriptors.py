"""Forks `count` children that all live at once; the last one forked reports how many descriptors
it holds (the count of /proc/self/fd, the directory's own descriptor included) on standard
output. Children end normally."""

import os
import sys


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
                os.write(report_write, str(len(os.listdir("/proc/self/fd"))).encode())
            sys.exit(0)
        children.append(pid)
        os.read(ready_read, 1)
    os.write(go_write, b"g" * count)
    print("descriptors", os.read(report_read, 100).decode(), flush=True)
    for pid in children:
        _, status = os.waitpid(pid, 0)
        if status != 0:
            raise SystemExit(f"child ended with status {status}")


main()
