"""The peak is held by six threads at once: four run `larger` (24 MiB each, as 4 KiB blocks and
a few large buffers), two run `smaller` (the same). A barrier keeps every thread's memory alive
until all have allocated.

With --tracemalloc the program traces itself and prints tracemalloc's peak as JSON."""

import threading

from measured import MIB, print_peaks

THREADS_LARGER = 4
THREADS_SMALLER = 2
ALL_ALLOCATED = threading.Barrier(THREADS_LARGER + THREADS_SMALLER)


def allocate():
    # 16 MiB of 4 KiB heap blocks, each far below the 1 MiB sampling threshold, then 8 MiB in two
    # buffers. The list is made at its full length first: a list grown block by block is
    # reallocated over and over, and a sample that falls on one of those short-lived copies
    # leaves with the weight of the blocks allocated since the previous sample.
    blocks = [None] * (16 * MIB // 4096)
    for index in range(len(blocks)):
        blocks[index] = bytes(4096)
    buffers = [bytearray(4 * MIB) for _ in range(2)]
    return blocks, buffers


def larger():
    held = allocate()
    ALL_ALLOCATED.wait()
    del held


def smaller():
    held = allocate()
    ALL_ALLOCATED.wait()
    del held


def main():
    threads = [threading.Thread(target=larger) for _ in range(THREADS_LARGER)]
    threads += [threading.Thread(target=smaller) for _ in range(THREADS_SMALLER)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


main()
print_peaks()
