"""Mapping and allocation patterns whose peak the program knows: `python mapping_patterns.py
PATTERN`. It ends its output with one JSON line: the most bytes it had mapped accessible (or
allocated) at once ("known_peak") and how far its VmHWM (/proc/self/status) rose while it ran the
pattern ("vmhwm_growth").

Every pattern touches every page it maps accessible, so the two agree, except `noreserve`, which
maps 32 GiB and touches 10 MiB of it (mapped bytes are what the peak counts)."""

import ctypes
import errno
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
libc.mremap.restype = ctypes.c_void_p
libc.mremap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_int]
libc.free.argtypes = [ctypes.c_void_p]
libc.memalign.restype = ctypes.c_void_p
libc.memalign.argtypes = [ctypes.c_size_t, ctypes.c_size_t]
libc.valloc.restype = ctypes.c_void_p
libc.valloc.argtypes = [ctypes.c_size_t]
libc.pvalloc.restype = ctypes.c_void_p
libc.pvalloc.argtypes = [ctypes.c_size_t]

PROT_NONE, PROT_RW = 0, mmap.PROT_READ | mmap.PROT_WRITE
MAP_PRIVATE_ANONYMOUS = mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS
MAP_FIXED = 0x10
MAP_NORESERVE = 0x4000
MADV_DONTNEED = 4
MREMAP_MAYMOVE = 1
MAP_FAILED = ctypes.c_void_p(-1).value
PAGE = mmap.PAGESIZE


def check(result, what):
    if result in (-1, MAP_FAILED, None):
        error = ctypes.get_errno()
        raise OSError(error, f"{what}: {os.strerror(error)}")
    return result


def map_anonymous(size, prot=PROT_RW, flags=0, address=None, offset=0):
    return check(libc.mmap(address, size, prot, MAP_PRIVATE_ANONYMOUS | flags, -1, offset), "mmap")


def refused(call, what):
    """Runs a call that the kernel must refuse with EINVAL."""
    try:
        call()
    except OSError as error:
        if error.errno == errno.EINVAL:
            return
        raise
    raise RuntimeError(f"{what} was not refused")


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


def after_a_refused_call(refused_call, what):
    """100 MiB mapped and filled, a call over it that the kernel refuses (refused_call, given the
    mapping's address), then 50 MiB more mapped and filled."""
    def run():
        first = map_anonymous(100 * MIB)
        touch(first, 100 * MIB)
        refused(lambda: refused_call(first), what)
        second = map_anonymous(50 * MIB)
        touch(second, 50 * MIB)
        check(libc.munmap(second, 50 * MIB), "munmap")
        check(libc.munmap(first, 100 * MIB), "munmap")
        return 150 * MIB
    return run


def remap_unrounded():
    """5000 bytes mapped (two pages), grown by mremap from 8192 bytes to 100 MiB and filled."""
    small = map_anonymous(5000)
    grown = check(libc.mremap(small, 8192, 100 * MIB, MREMAP_MAYMOVE), "mremap")
    touch(grown, 100 * MIB)
    check(libc.munmap(grown, 100 * MIB), "munmap")
    return 100 * MIB


def open_page_by_page():
    """A PROT_NONE reservation of 100 MiB opened one page at a time with mprotect(page, 1) and
    filled."""
    base = map_anonymous(100 * MIB, PROT_NONE, MAP_NORESERVE)
    for offset in range(0, 100 * MIB, PAGE):
        check(libc.mprotect(base + offset, 1, PROT_RW), "mprotect")
    touch(base, 100 * MIB)
    check(libc.munmap(base, 100 * MIB), "munmap")
    return 100 * MIB


def aligned_blocks(allocate):
    """200 blocks of 1 MiB from one of the older aligned allocators, filled, then freed."""
    def run():
        blocks = [check(allocate(MIB), "allocation") for _ in range(200)]
        for block in blocks:
            touch(block, MIB)
        for block in blocks:
            libc.free(block)
        return 200 * MIB
    return run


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
    # An unaligned address.
    "failed_munmap": after_a_refused_call(
        lambda first: check(libc.munmap(first + 1, 100 * MIB - 1), "munmap"),
        "an munmap at an unaligned address"),
    # An unaligned offset.
    "failed_map_fixed": after_a_refused_call(
        lambda first: map_anonymous(100 * MIB, flags=MAP_FIXED, address=first, offset=1),
        "a fixed mapping at an unaligned offset"),
    "remap_unrounded": remap_unrounded,
    "open_page_by_page": open_page_by_page,
    "memalign": aligned_blocks(lambda size: libc.memalign(64, size)),
    "valloc": aligned_blocks(libc.valloc),
    "pvalloc": aligned_blocks(libc.pvalloc),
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
