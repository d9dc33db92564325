"""A busy process tree under the profiler (tests/integration/programs/stress.py): 64 threads
allocating, started and ended all the time, through 10,000 distinct call stacks; eight forked
children, some forking again, one ending itself with os._exit and one with SIGKILL in the middle
of their work. The program must run to its end as without the profiler, the report must be
complete, and its peak must be the memory the program held at its designed peak."""

import html
import json
import os
import re
import subprocess
import sys
import tempfile

LIBRARY = os.environ["QUORVEX_LIBRARY"]
PYTHON = os.environ.get("QUORVEX_PYTHON", sys.executable)
PROGRAM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "programs", "stress.py")
MIB = 1 << 20

REPORT_FILES = [
    "report.json",
    "peak-memory.svg",
    "peak-memory-reversed.svg",
    "peak-memory.prof",
    "performance.prof",
    "performance.svg",
    "performance-reversed.svg",
    "performance/timeline_axis.svg",
    "index.html",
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
        timeout=500,
    )


def folded_lines(path):
    with open(path, encoding="utf-8") as handle:
        for line in handle.read().splitlines():
            if line.strip():
                stack, count = line.rsplit(" ", 1)
                yield stack.split(";"), int(count)


def bytes_through(prof_path, names):
    """Bytes of the peak's stacks per innermost named function they pass through."""
    per_name = dict.fromkeys(names, 0)
    for frames, count in folded_lines(prof_path):
        for frame in reversed(frames):
            match = FUNCTION.search(frame)
            if match and match.group(1) in per_name:
                per_name[match.group(1)] += count
                break
    return per_name


class Failures:
    def __init__(self):
        self.messages = []

    def check(self, description, condition, detail=""):
        print(("ok     " if condition else "FAILED ") + description)
        if not condition:
            self.messages.append(f"{description}\n{detail}".rstrip())
        return condition


def mib(value):
    return f"{value / MIB:.2f} MiB"


def main():
    failures = Failures()
    with tempfile.TemporaryDirectory() as directory:
        plain = run([PROGRAM], directory, False)
        if not failures.check("the program runs to its end without the profiler",
                              plain.returncode == 0, plain.stderr):
            sys.exit(1)

        output = os.path.join(directory, "report")
        result = run(["-m", "quorvex", "run", "--output", output, PROGRAM], directory, True)
        if not failures.check("the program runs to its end under the profiler",
                              result.returncode == 0, result.stdout + result.stderr):
            sys.exit(1)
        shape = json.loads(result.stdout.strip().splitlines()[-1])
        failures.check(
            "it prints what it printed without the profiler",
            json.loads(plain.stdout.strip().splitlines()[-1]).keys() == shape.keys()
            and result.stdout.count("\n") == plain.stdout.count("\n"),
            result.stdout,
        )
        unexpected = [line for line in result.stderr.splitlines()
                      if not line.startswith("=quorvex= Report of job")]
        failures.check("the profiler writes nothing to standard error but the report's path",
                       not unexpected, "\n".join(unexpected))

        missing = [name for name in REPORT_FILES
                   if not os.path.isfile(os.path.join(output, name))
                   or os.path.getsize(os.path.join(output, name)) == 0]
        failures.check("the report is complete", not missing, f"missing or empty: {missing}")
        if missing:
            sys.exit(1)

        with open(os.path.join(output, "report.json"), encoding="utf-8") as handle:
            report = json.load(handle)
        failures.check("report.json has its fields",
                       report.get("report_json_file_format_version") == 1
                       and report.get("duration_ms", 0) > 0
                       and report.get("start_time_secs_since_epoch", 0) > 0,
                       json.dumps(report))
        peak = report["peak_memory_kb"] * 1024

        # The designed peak: every holder thread's block, the main thread's and one block per
        # surviving child. A sampled block weighs its size plus what its thread allocated since
        # its previous sample, which is less than 1 MiB.
        holders = shape["holder_threads"]
        children = shape["children_holding"]
        parts = bytes_through(os.path.join(output, "peak-memory.prof"),
                              ["holder_block", "main_block", "child_peak_block"])
        holder_low = holders * shape["holder_bytes"]
        failures.check(
            f"the holder threads' blocks are in the peak: {mib(parts['holder_block'])} of "
            f"{mib(holder_low)}",
            holder_low <= parts["holder_block"] < holder_low + holders * MIB,
        )
        failures.check(
            f"the main thread's block is in the peak: {mib(parts['main_block'])} of "
            f"{mib(shape['main_bytes'])}",
            shape["main_bytes"] <= parts["main_block"] < shape["main_bytes"] + MIB,
        )
        # The children's commands reach the tracker over their own connections, so how many of
        # their blocks it saw at once depends on their order there; the program frees its own
        # only after it has taken all of them in, so at least one is in the peak.
        child_high = children * (shape["child_bytes"] + MIB)
        failures.check(
            f"the children's blocks are in the peak: {mib(parts['child_peak_block'])} of "
            f"{children} x {mib(shape['child_bytes'])}",
            shape["child_bytes"] <= parts["child_peak_block"] <= child_high,
        )
        named = sum(parts.values())
        # Beyond the designed blocks: what the two crashing children held when they died (it
        # stays counted), and small change.
        slack = shape["crash_allowance"] + 0.02 * named
        failures.check(
            f"report.json's peak {mib(peak)} is the designed blocks' {mib(named)} and little "
            f"more (at most {mib(slack)})",
            named <= peak <= named + slack,
        )

        page = html.unescape(open(os.path.join(output, "index.html"), encoding="utf-8").read())
        shown = [pid for pid in shape["child_pids"] if f"Process {pid}" in page]
        failures.check("the page shows the threads of the children", shown,
                       f"none of {shape['child_pids']}")
        program_stacks = [frames for frames, _ in
                          folded_lines(os.path.join(output, "performance.prof"))
                          if any(PROGRAM in frame for frame in frames)]
        failures.check("performance.prof holds the program's stacks", program_stacks)

    for message in failures.messages:
        print(message, file=sys.stderr)
    sys.exit(1 if failures.messages else 0)


if __name__ == "__main__":
    main()
