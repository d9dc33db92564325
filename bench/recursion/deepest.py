"""Recurses until the C stack runs out; the depth reached is kept in the file named by the first
argument (a file mapping, which outlives the crash), as a 64-bit little-endian number."""
import mmap
import os
import struct
import sys

fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)
os.ftruncate(fd, 8)
cell = mmap.mmap(fd, 8)
sys.setrecursionlimit(1_000_000)
pack = struct.pack_into


def down(n):
    pack("q", cell, 0, n)
    down(n + 1)


down(1)
