"""The peak is anonymous memory mappings, every page touched: 64 MiB mapped by `larger`, 32 MiB by
`smaller`. tracemalloc does not see mappings, so the program states their known size."""

import mmap

from measured import MIB, print_peaks

PAGE = mmap.PAGESIZE


def mapped(size):
    region = mmap.mmap(-1, size)
    for offset in range(0, size, PAGE):
        region[offset] = 1
    return region


def larger():
    return mapped(64 * MIB)


def smaller():
    return mapped(32 * MIB)


def main():
    first = larger()
    second = smaller()
    first.close()
    second.close()


main()
print_peaks(known_peak=96 * MIB)
