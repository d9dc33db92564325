"""Helpers for test programs whose processes fork under the profiler."""

import os
import time

# Set by the first profiled process of a tree for the processes it forks.
IPC_DIRECTORY_VARIABLE = "__QUORVEX_IPC_DIRECTORY"
LISTENING = 0x10000  # __SO_ACCEPTCON in the flags column of /proc/net/unix


def _child_connections(socket_path):
    """The sockets of the first process's listening address other than the listener itself:
    connections from children that the first process has accepted and not yet closed, or that
    still wait in its listening queue."""
    with open("/proc/net/unix", encoding="utf-8") as table:
        next(table)
        return [
            line
            for line in table
            if line.split()[-1] == socket_path and not int(line.split()[3], 16) & LISTENING
        ]


def wait_for_ended_children_taken_in(timeout=120.0):
    """Call in the first profiled process once its forked children have ended (waited for).

    A child's tracking commands reach the first process over a socket, one connection per child,
    which the first process reads to its end, handing every command on to its tracker, and then
    closes. When this returns, every connection of an ended child has been closed, so each of
    their commands is queued before anything this process does next. Without the profiler there
    is nothing to wait for."""
    directory = os.environ.get(IPC_DIRECTORY_VARIABLE)
    if directory is None:
        return
    socket_path = os.path.join(directory, "memory.sock")
    deadline = time.monotonic() + timeout
    while _child_connections(socket_path):
        if time.monotonic() > deadline:
            raise SystemExit(f"the profiler kept a child's connection open for {timeout} s")
        time.sleep(0.001)
