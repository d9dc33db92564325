"""Helpers for test programs whose processes fork under the profiler."""

import os
import time

LISTENING = 0x10000  # __SO_ACCEPTCON in the flags column of /proc/net/unix
SOCKET_NAME = "memory.sock"


def _socket_inodes():
    """The inodes of the sockets that any thread of this process holds: the profiler's threads
    may keep their descriptors in a table of their own, which /proc/self/fd does not show."""
    inodes = set()
    for task in os.listdir("/proc/self/task"):
        try:
            names = os.listdir(f"/proc/self/task/{task}/fd")
        except OSError:
            continue
        for name in names:
            try:
                target = os.readlink(f"/proc/self/task/{task}/fd/{name}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[len("socket:["):-1])
    return inodes


def socket_path():
    """In the first profiled process: the path its listener was bound to, None without the
    profiler (the socket directory is nowhere in the environment)."""
    inodes = _socket_inodes()
    with open("/proc/net/unix", encoding="utf-8") as table:
        next(table)
        for line in table:
            fields = line.split()
            if (len(fields) == 8 and fields[6] in inodes and int(fields[3], 16) & LISTENING
                    and os.path.basename(fields[7]) == SOCKET_NAME):
                return fields[7]
    return None


def socket_directory():
    """In the first profiled process: its socket directory, None without the profiler."""
    path = socket_path()
    return None if path is None else os.path.dirname(path)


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
    path = socket_path()
    if path is None:
        return
    deadline = time.monotonic() + timeout
    while _child_connections(path):
        if time.monotonic() > deadline:
            raise SystemExit(f"the profiler kept a child's connection open for {timeout} s")
        time.sleep(0.001)


def fork_child_holding(mib):
    """Forks a child that holds `mib` MiB and ends normally (its exit hook hands what it holds on
    to the first process), waits for it and for its commands to be taken in; returns its pid and
    exit status."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        held = bytearray(mib << 20)
        os.write(write_end, b"x")
        del held
        raise SystemExit(0)
    os.close(write_end)
    os.read(read_end, 1)
    os.close(read_end)
    _, status = os.waitpid(pid, 0)
    wait_for_ended_children_taken_in()
    return pid, os.waitstatus_to_exitcode(status)
