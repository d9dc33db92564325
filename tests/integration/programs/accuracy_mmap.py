"""The peak is anonymous memory mappings, every page touched: 64 MiB mapped by `larger`, 32 MiB by
`smaller`. tracemalloc does not see mappings, so the program states their known size."""

import json
import mmap
import sys
import tracemalloc

MEASURE = "--tracemalloc" in sys.argv
if MEASURE:
    tracemalloc.start()

MIB = 1 << 20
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
print(json.dumps({"known_peak": 96 * MIB,
                  "tracemalloc_peak": tracemalloc.get_traced_memory()[1] if MEASURE else None}))
