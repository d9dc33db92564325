"""The peak memory of a profiled program matches what it really held, and the peak's call stacks
name the functions that held it in the right proportions.

Each program (tests/integration/programs/accuracy_*.py) runs twice: once under the profiler
(`python3.9 -m quorvex run`), once plainly, tracing itself with tracemalloc. Its peak in
report.json must lie within 5 % of tracemalloc's peak, or of the size the program is known to
hold where tracemalloc cannot see the memory (anonymous mappings, a forked child). In
peak-memory.prof, the stacks through the program's two named functions must carry nearly the whole
peak, split between them as the program splits its memory.

Mapping patterns (programs/mapping_patterns.py): reservations opened and closed by mprotect (also
one byte at a time), mappings replaced in place (MAP_FIXED), resized by mremap (mmap.resize(), and
from a length short of whole pages), a 32 GiB MAP_NORESERVE mapping, an munmap and a fixed mmap
that the kernel refuses, blocks of memalign, valloc and pvalloc, some of them in a forked child.
The peak must lie within 5 % of the bytes the program knows it held at once, and for the patterns
that touch every page they map, the plain run's VmHWM (/proc/self/status) must have risen by that
much too."""

import os
import tempfile

from support import (MIB, PROGRAMS, Failures, bytes_through, last_json_line, launch, peak_bytes,
                     run_python)

PEAK_TOLERANCE = 0.05
# The share of the peak that the stacks through the named functions carry at least, and how far
# their ratio may stray from the program's own.
NAMED_SHARE = 0.90
RATIO_TOLERANCE = 0.10

# program, reference for the peak, {function: its share of the memory in the program's units}
CASES = [
    ("accuracy_buffers", "tracemalloc", {"larger": 2, "smaller": 1}),
    ("accuracy_small_objects", "tracemalloc", {"more": 2, "fewer": 1}),
    # tracemalloc does not see anonymous mappings: the mapped size is the reference.
    ("accuracy_mmap", "known", {"larger": 2, "smaller": 1}),
    ("accuracy_threads", "tracemalloc", {"larger": 2, "smaller": 1}),
    # tracemalloc does not see into a forked child: the size both processes hold is the reference.
    ("accuracy_fork", "known", {"child_buffers": 2, "parent_buffers": 1}),
]


def within(value, reference, tolerance):
    return abs(value - reference) <= tolerance * reference


def check_case(failures, directory, program_name, reference_kind, shares):
    program = os.path.join(PROGRAMS, program_name + ".py")
    output = os.path.join(directory, program_name)

    profiled = launch(output, program, cwd=directory)
    if not failures.check(f"{program_name}: the profiled run succeeds", profiled.returncode == 0,
                          profiled):
        return
    if reference_kind == "tracemalloc":
        plain = run_python([program, "--tracemalloc"], cwd=directory, library_variable=False)
        if not failures.check(f"{program_name}: the plain run succeeds", plain.returncode == 0,
                              plain):
            return
        reference = last_json_line(plain.stdout)["tracemalloc_peak"]
    else:
        reference = last_json_line(profiled.stdout)["known_peak"]

    peak = peak_bytes(output)
    per_name, total = bytes_through(os.path.join(output, "peak-memory.prof"), shares)
    named = sum(per_name.values())
    (first, first_share), (second, second_share) = sorted(shares.items(), key=lambda i: -i[1])
    expected_ratio = first_share / second_share
    ratio = per_name[first] / per_name[second] if per_name[second] else float("inf")

    summary = (f"{program_name}: peak {peak / MIB:.2f} MiB, {reference_kind} "
               f"{reference / MIB:.2f} MiB ({(peak / reference - 1) * 100:+.2f} %); "
               f"{first} {per_name[first] / MIB:.2f} MiB, {second} "
               f"{per_name[second] / MIB:.2f} MiB (ratio {ratio:.3f}, expected "
               f"{expected_ratio:.3f}); named stacks {named / max(total, 1) * 100:.1f} % of "
               f"peak-memory.prof")
    print(summary)
    failures.check(f"{program_name}: the peak is within {PEAK_TOLERANCE:.0%} of the reference",
                   within(peak, reference, PEAK_TOLERANCE), summary)
    failures.check(f"{program_name}: the stacks through {first} and {second} carry at least "
                   f"{NAMED_SHARE:.0%} of the peak", named >= NAMED_SHARE * peak, summary)
    failures.check(f"{program_name}: {first} and {second} carry the peak in the ratio "
                   f"{expected_ratio:.1f}", within(ratio, expected_ratio, RATIO_TOLERANCE),
                   summary)


# pattern, whether it touches every page it maps (so that VmHWM rises by its known peak)
MAPPING_CASES = [
    ("reservation", True),
    ("map_fixed", True),
    ("resize_shrink", True),
    ("resize_grow", True),
    # Mapped bytes are what the peak counts: 32 GiB, though only 10 MiB are touched.
    ("noreserve", False),
    ("child_reservation", True),
    ("child_resize_grow", True),
    # Calls the kernel refuses change nothing.
    ("failed_munmap", True),
    ("failed_map_fixed", True),
    # The kernel maps and protects whole pages.
    ("remap_unrounded", True),
    ("open_page_by_page", True),
    # The older aligned allocators count as posix_memalign does.
    ("memalign", True),
    ("valloc", True),
    ("pvalloc", True),
]


def check_mapping_case(failures, directory, pattern, touches_everything):
    program = os.path.join(PROGRAMS, "mapping_patterns.py")
    output = os.path.join(directory, "mapping_" + pattern)
    plain = run_python([program, pattern], cwd=directory, library_variable=False)
    if not failures.check(f"{pattern}: the plain run succeeds", plain.returncode == 0, plain):
        return
    measured = last_json_line(plain.stdout)
    known, growth = measured["known_peak"], measured["vmhwm_growth"]
    profiled = launch(output, program, pattern, cwd=directory)
    if not failures.check(f"{pattern}: the profiled run succeeds", profiled.returncode == 0,
                          profiled):
        return
    peak = peak_bytes(output)
    summary = (f"{pattern}: peak {peak / MIB:.1f} MiB, known {known / MIB:.1f} MiB, plain VmHWM "
               f"rose {growth / MIB:.1f} MiB")
    print(summary)
    if touches_everything:
        failures.check(f"{pattern}: VmHWM rose by the known peak", within(growth, known,
                                                                          PEAK_TOLERANCE), summary)
    failures.check(f"{pattern}: the peak is within {PEAK_TOLERANCE:.0%} of the known peak",
                   within(peak, known, PEAK_TOLERANCE), summary)


def main():
    failures = Failures()
    with tempfile.TemporaryDirectory() as directory:
        for case in CASES:
            check_case(failures, directory, *case)
        for case in MAPPING_CASES:
            check_mapping_case(failures, directory, *case)
    failures.finish()


if __name__ == "__main__":
    main()
