"""The peak is a million small objects (64-byte tuples, each in the interpreter's small-object
allocator) made by `more`, and half as many made by `fewer`.

With --tracemalloc the program traces itself and prints tracemalloc's peak as JSON."""

from measured import print_peaks

COUNT = 1_000_000


def more():
    item = None
    # A three-item tuple is 64 bytes with its garbage-collector header: no rounding up.
    return [(item, item, item) for _ in range(COUNT)]


def fewer():
    item = None
    return [(item, item, item) for _ in range(COUNT // 2)]


def main():
    first = more()
    second = fewer()
    del first, second


main()
print_peaks()
