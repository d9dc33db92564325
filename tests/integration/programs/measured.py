"""For the accuracy programs, which import this first: with --tracemalloc on the command line the
program traces its own allocations from then on, and print_peaks() ends its output with one JSON
line of the peak it knows it held (or None) and tracemalloc's peak (None when not tracing)."""

import json
import sys
import tracemalloc

MIB = 1 << 20
MEASURE = "--tracemalloc" in sys.argv
if MEASURE:
    tracemalloc.start()


def print_peaks(known_peak=None):
    print(json.dumps({"known_peak": known_peak,
                      "tracemalloc_peak": tracemalloc.get_traced_memory()[1] if MEASURE else None}))
