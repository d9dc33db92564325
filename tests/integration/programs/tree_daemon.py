"""The first process forks a child and ends at once. The child waits until the first process has
exited and its socket is gone, then allocates and frees for `seconds` seconds, and writes its
resident size before and after (bytes) to `result_path` as JSON."""

import json
import os
import sys
import time

from profiled_tree import socket_path

# Far longer than the first process needs to finish its job and exit.
PATIENCE = 120


def resident_bytes():
    with open("/proc/self/status", encoding="utf-8") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise SystemExit("no VmRSS")


def wait_for_first_process_to_end(first, first_socket):
    deadline = time.monotonic() + PATIENCE
    while os.getppid() == first or (first_socket and os.path.exists(first_socket)):
        if time.monotonic() > deadline:
            raise SystemExit("the first process did not end")
        time.sleep(0.01)


def churn(seconds):
    end = time.monotonic() + seconds
    kept = []
    while time.monotonic() < end:
        for _ in range(100):
            block = bytearray(256 * 1024)
            kept.append(bytearray(100))
            if len(kept) > 1000:
                kept.clear()
        del block


def main():
    result_path, seconds = sys.argv[1], float(sys.argv[2])
    first = os.getpid()
    first_socket = socket_path()
    if os.fork() != 0:
        sys.exit(0)
    os.setsid()
    wait_for_first_process_to_end(first, first_socket)
    before = resident_bytes()
    churn(seconds)
    after = resident_bytes()
    with open(result_path, "w", encoding="utf-8") as out:
        json.dump({"before": before, "after": after}, out)


main()
