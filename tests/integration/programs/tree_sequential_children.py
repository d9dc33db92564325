"""Forks `count` children one after another; each ends while it still holds 60 MiB (a global
that its exit does not free before the profiler's exit hook has run). The true peak is one
child's 60 MiB plus what the first process itself holds, however many children there are."""

import os
import sys

from profiled_tree import wait_for_ended_children_taken_in

MIB = 1 << 20
held = None


def child_holds():
    global held
    held = bytearray(60 * MIB)


def main():
    for _ in range(int(sys.argv[1])):
        pid = os.fork()
        if pid == 0:
            child_holds()
            sys.exit(0)
        _, status = os.waitpid(pid, 0)
        if status != 0:
            raise SystemExit(f"child ended with status {status}")
        # The next child starts only once this one's commands have all been taken in.
        wait_for_ended_children_taken_in()
    print("children done", flush=True)


main()
