"""The peak is shared by a forked child and its parent: the child's `child_buffers` holds 64 MiB
while the parent's `parent_buffers` holds 32 MiB. Pipes order the two so that both are held at
once. tracemalloc cannot see into the child, so the program states the known size."""

import os
import sys

from measured import MIB, print_peaks
from profiled_tree import wait_for_ended_children_taken_in


def child_buffers():
    return [bytearray(16 * MIB) for _ in range(4)]


def parent_buffers():
    return [bytearray(16 * MIB) for _ in range(2)]


def main():
    child_ready_read, child_ready_write = os.pipe()
    parent_done_read, parent_done_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        held = child_buffers()
        os.write(child_ready_write, b"x")
        os.read(parent_done_read, 1)
        del held
        # A normal exit: the interpreter's exit hooks run, among them the profiler's, which
        # hands what the child still has queued to the parent.
        sys.exit(0)
    os.read(child_ready_read, 1)
    held = parent_buffers()
    os.write(parent_done_write, b"x")
    _, status = os.waitpid(pid, 0)
    if status != 0:
        raise SystemExit(f"child ended with status {status}")
    # The child's memory is counted once the profiler has its commands: they must come before
    # this process frees its own.
    wait_for_ended_children_taken_in()
    del held


main()
print_peaks(known_peak=96 * MIB)
