"""Mapping patterns whose peak the program knows: `python mapping_patterns.py PATTERN`. It ends its
output with one JSON line: the most bytes it had mapped accessible at once ("known_peak") and how
far its VmHWM (/proc/self/status) rose while it ran the pattern ("vmhwm_growth").

Every pattern touches every page it maps accessible, so the two agree, except `noreserve`, which
maps 32 GiB and touches 10 MiB of it (mapped bytes are what the peak counts)."""

import ctypes
import json
import mmap
import os
import sys

MIB = 1 << 20
GIB = 1 << 30

libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                      ctypes.c_long]
libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
libc.madvise.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]

PROT_NONE, PROT_RW = 0, mmap.PROT_READ | mmap.PROT_WRITE
MAP_PRIVATE_ANONYMOUS = mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS
MAP_FIXED = 0x10
MAP_NORESERVE = 0x4000
MADV_DONTNEED = 4
MAP_FAILED = ctypes.c_void_p(-1).value


def check(result, what):
    if result in (-1, MAP_FAILED, None):
        error = ctypes.get_errno()
        raise OSError(error, f"{what}: {os.strerror(error)}")
    return result


def map_anonymous(size, prot=PROT_RW, flags=0, address=None):
    return check(libc.mmap(address, size, prot, MAP_PRIVATE_ANONYMOUS | flags, -1, 0), "mmap")


def touch(address, size):
    ctypes.memset(address, 1, size)


def vmhwm():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM")


def reservation():
    """A 64 GiB PROT_NONE reservation: 64 MiB of it opened and filled, given back and closed,
    then 32 MiB more opened and filled."""
    base = map_anonymous(64 * GIB, PROT_NONE, MAP_NORESERVE)
    check(libc.mprotect(base, 64 * MIB, PROT_RW), "mprotect")
    touch(base, 64 * MIB)
    check(libc.madvise(base, 64 * MIB, MADV_DONTNEED), "madvise")
    check(libc.mprotect(base, 64 * MIB, PROT_NONE), "mprotect")
    check(libc.mprotect(base + 128 * MIB, 32 * MIB, PROT_RW), "mprotect")
    touch(base + 128 * MIB, 32 * MIB)
    check(libc.munmap(base, 64 * GIB), "munmap")
    return 64 * MIB


def map_fixed():
    """100 MiB mapped and filled, then mapped over in place 20 times, filled each time."""
    base = map_anonymous(100 * MIB)
    touch(base, 100 * MIB)
    for _ in range(20):
        check(map_anonymous(100 * MIB, flags=MAP_FIXED, address=base), "mmap")
        touch(base, 100 * MIB)
    check(libc.munmap(base, 100 * MIB), "munmap")
    return 100 * MIB


def filled(size):
    # Private: a shared anonymous mapping keeps its first size behind it, so that a grown one
    # faults beyond it.
    region = mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE)
    for offset in range(0, size, mmap.PAGESIZE):
        region[offset] = 1
    return region


def resize_shrink():
    """300 MiB filled, shrunk to 10 MiB (mremap), then 200 MiB more filled."""
    first = filled(300 * MIB)
    first.resize(10 * MIB)
    second = filled(200 * MIB)
    second.close()
    first.close()
    return 300 * MIB


def resize_grow():
    """10 MiB grown to 300 MiB (mremap, the kernel may move it) and filled."""
    region = filled(10 * MIB)
    region.resize(300 * MIB)
    for offset in range(0, 300 * MIB, mmap.PAGESIZE):
        region[offset] = 1
    region.close()
    return 300 * MIB


def noreserve():
    """A read-write MAP_NORESERVE mapping of 32 GiB with 10 MiB of it touched."""
    base = map_anonymous(32 * GIB, flags=MAP_NORESERVE)
    touch(base, 10 * MIB)
    check(libc.munmap(base, 32 * GIB), "munmap")
    return 32 * GIB


def in_child(pattern):
    """The pattern run by a forked child, which sends back its known peak and VmHWM growth."""
    def run():
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            before = vmhwm()
            known = pattern()
            os.write(write_end, json.dumps([known, vmhwm() - before]).encode())
            sys.exit(0)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            known, growth = json.loads(pipe.read())
        _, status = os.waitpid(pid, 0)
        if status != 0:
            raise RuntimeError(f"the child ended with status {status}")
        return known, growth
    return run


PATTERNS = {
    "reservation": reservation,
    "map_fixed": map_fixed,
    "resize_shrink": resize_shrink,
    "resize_grow": resize_grow,
    "noreserve": noreserve,
}
CHILD_PATTERNS = {"child_" + name: in_child(pattern) for name, pattern in PATTERNS.items()}


def main():
    name = sys.argv[1]
    if name in CHILD_PATTERNS:
        known, growth = CHILD_PATTERNS[name]()
    else:
        before = vmhwm()
        known = PATTERNS[name]()
        growth = vmhwm() - before
    print(json.dumps({"known_peak": known, "vmhwm_growth": growth}))


main()
