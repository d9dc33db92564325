"""The peak memory of a profiled program matches what it really held, and the peak's call stacks
name the functions that held it in the right proportions.

Each program (tests/integration/programs/accuracy_*.py) runs twice: once under the profiler
(`python3.9 -m quorvex run`), once plainly, tracing itself with tracemalloc. Its peak in
report.json must lie within 5 % of tracemalloc's peak, or of the size the program is known to
hold where tracemalloc cannot see the memory (anonymous mappings, a forked child). In
peak-memory.prof, the stacks through the program's two named functions must carry nearly the whole
peak, split between them as the program splits its memory."""

import json
import os
import re
import subprocess
import sys
import tempfile

LIBRARY = os.environ["QUORVEX_LIBRARY"]
PYTHON = os.environ.get("QUORVEX_PYTHON", sys.executable)
PROGRAMS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "programs")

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

FUNCTION = re.compile(r" \(([^()]*)\)$")


def environment(profiled):
    result = {
        name: value
        for name, value in os.environ.items()
        if not name.startswith(("QUORVEX_", "__QUORVEX_")) and name != "LD_PRELOAD"
    }
    if profiled:
        result["QUORVEX_LIBRARY"] = LIBRARY
    return result


def run(arguments, cwd, profiled):
    return subprocess.run(
        [PYTHON, *arguments],
        cwd=cwd,
        env=environment(profiled),
        capture_output=True,
        text=True,
        timeout=300,
    )


def last_json_line(text):
    return json.loads(text.strip().splitlines()[-1])


def folded_lines(path):
    """(frames, count) for every line of a folded-stack file."""
    with open(path, encoding="utf-8") as handle:
        for line in handle.read().splitlines():
            if line.strip():
                stack, count = line.rsplit(" ", 1)
                yield stack.split(";"), int(count)


def function_name(frame):
    match = FUNCTION.search(frame)
    return match.group(1) if match else None


def bytes_per_named_function(prof_path, names):
    """Bytes in the peak's stacks that pass through each named function (the innermost named one
    when a stack passes through several), and the bytes of all stacks."""
    per_name = dict.fromkeys(names, 0)
    total = 0
    for frames, count in folded_lines(prof_path):
        total += count
        for frame in reversed(frames):
            name = function_name(frame)
            if name in per_name:
                per_name[name] += count
                break
    return per_name, total


def within(value, reference, tolerance):
    return abs(value - reference) <= tolerance * reference


def check_case(failures, directory, program_name, reference_kind, shares):
    program = os.path.join(PROGRAMS, program_name + ".py")
    output = os.path.join(directory, program_name)

    profiled = run(["-m", "quorvex", "run", "--output", output, program], directory, True)
    if profiled.returncode != 0:
        failures.append(f"{program_name}: the profiled run failed ({profiled.returncode}):\n"
                        f"{profiled.stdout}{profiled.stderr}")
        return
    if reference_kind == "tracemalloc":
        plain = run([program, "--tracemalloc"], directory, False)
        if plain.returncode != 0:
            failures.append(f"{program_name}: the plain run failed:\n{plain.stderr}")
            return
        reference = last_json_line(plain.stdout)["tracemalloc_peak"]
    else:
        reference = last_json_line(profiled.stdout)["known_peak"]

    with open(os.path.join(output, "report.json"), encoding="utf-8") as handle:
        peak = json.load(handle)["peak_memory_kb"] * 1024
    per_name, total = bytes_per_named_function(os.path.join(output, "peak-memory.prof"), shares)
    named = sum(per_name.values())
    (first, first_share), (second, second_share) = sorted(shares.items(), key=lambda i: -i[1])
    expected_ratio = first_share / second_share
    ratio = per_name[first] / per_name[second] if per_name[second] else float("inf")

    summary = (f"{program_name}: peak {peak / 2**20:.2f} MiB, {reference_kind} "
               f"{reference / 2**20:.2f} MiB ({(peak / reference - 1) * 100:+.2f} %); "
               f"{first} {per_name[first] / 2**20:.2f} MiB, {second} "
               f"{per_name[second] / 2**20:.2f} MiB (ratio {ratio:.3f}, expected "
               f"{expected_ratio:.3f}); named stacks {named / max(total, 1) * 100:.1f} % of "
               f"peak-memory.prof")
    print(summary)
    if not within(peak, reference, PEAK_TOLERANCE):
        failures.append(f"{summary}\n  the peak is not within {PEAK_TOLERANCE:.0%} of the "
                        f"reference")
    if named < NAMED_SHARE * peak:
        failures.append(f"{summary}\n  the stacks through {first} and {second} carry less than "
                        f"{NAMED_SHARE:.0%} of the peak")
    if not within(ratio, expected_ratio, RATIO_TOLERANCE):
        failures.append(f"{summary}\n  {first} and {second} do not carry the peak in the ratio "
                        f"{expected_ratio:.1f}")


def main():
    failures = []
    with tempfile.TemporaryDirectory() as directory:
        for case in CASES:
            check_case(failures, directory, *case)
    for message in failures:
        print(message, file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
