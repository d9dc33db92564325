"""The peak-memory flame graphs and profile add up to the peak. A program that holds 16,384 call
stacks of one 4 KiB page each at its peak (64 MiB) has more stacks than the graph draws one by
one: the stacks left out are drawn as one frame that says how many they are and what they hold,
so that the whole of the straight and the reversed picture, and of peak-memory.prof, is the peak
of the title and of report.json."""

import os
import re
import tempfile

from support import (MIB, Failures, describe, folded, launch, missing_report_files, peak_bytes,
                     read, write_program)

TIMEOUT = 300

# 2^14 distinct call stacks: at every level of the recursion one of two call sites, by one bit of
# the stack's number. Each stack maps one page.
PROGRAM = """
    import mmap

    held = []

    def leaf():
        held.append(mmap.mmap(-1, 4096, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS))

    def level(depth, bits):
        if depth == 14:
            leaf()
        elif bits & (1 << depth):
            level(depth + 1, bits)
        else:
            level(depth + 1, bits)

    for bits in range(1 << 14):
        level(0, bits)
    print(len(held), flush=True)
"""

_ALL = re.compile(r"<title>all \(([0-9,.]+) MiB, 100(?:\.00)?%\)</title>")
_TITLE = re.compile(r">Peak tracked memory usage \(([0-9.]+) MiB\)(, Reversed)?<")
_REST = re.compile(r"^\[(\d+) smaller call stacks?, [0-9.]+ (?:MiB|KiB|bytes)\]$")


def main():
    failures = Failures()
    with tempfile.TemporaryDirectory() as directory:
        program = write_program(directory, "program.py", PROGRAM)
        output = os.path.join(directory, "out")
        run = launch(output, program, timeout=TIMEOUT)
        if not failures.check("the program ran and its report is complete",
                              run.returncode == 0 and run.stdout.strip() == "16384"
                              and not missing_report_files(output), describe(run)):
            failures.finish()
        peak = peak_bytes(output)
        failures.check("the peak holds the 64 MiB of pages", peak >= 64 * MIB, peak)

        lines = folded(os.path.join(output, "peak-memory.prof"))
        whole = sum(count for _, count in lines)
        failures.check("peak-memory.prof adds up to the peak", whole // 1024 * 1024 == peak,
                       f"{whole} bytes in the profile, {peak} at the peak")
        rest = [(frames, count) for frames, count in lines
                if len(frames) == 1 and _REST.match(frames[0])]
        failures.check("peak-memory.prof has one line for the stacks left out", len(rest) == 1,
                       [frames for frames, _ in lines if len(frames) == 1])
        if rest:
            stacks = int(_REST.match(rest[0][0][0]).group(1))
            failures.check("it names every stack that has no line of its own",
                           stacks + len(lines) - 1 >= 1 << 14, (stacks, len(lines)))

        for picture in ("peak-memory.svg", "peak-memory-reversed.svg"):
            svg = read(os.path.join(output, picture))
            title = _TITLE.search(svg)
            whole_frame = _ALL.search(svg)
            if not failures.check(f"{picture}: it has a title and a whole",
                                  title is not None and whole_frame is not None, svg[:2000]):
                continue
            drawn = float(whole_frame.group(1).replace(",", ""))
            failures.check(f"{picture}: the whole is the peak of the title",
                           abs(drawn - peak / MIB) < 0.01 and
                           abs(float(title.group(1)) - peak / MIB) < 0.06,
                           f"drawn {drawn} MiB, title {title.group(1)} MiB, peak {peak / MIB}")
            failures.check(f"{picture}: the stacks left out are one frame of their own",
                           "smaller call stacks, " in svg)
    failures.finish()


if __name__ == "__main__":
    main()
