"""The peak is a few large buffers: `larger` holds four of 24 MiB, `smaller` two.

With --tracemalloc the program traces itself and prints tracemalloc's peak as JSON."""

from measured import MIB, print_peaks


def larger():
    return [bytearray(24 * MIB) for _ in range(4)]


def smaller():
    return [bytearray(24 * MIB) for _ in range(2)]


def main():
    first = larger()
    second = smaller()
    # Both held here: this is the peak.
    del first, second


main()
print_peaks(known_peak=6 * 24 * MIB)
