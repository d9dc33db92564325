"""A busy process tree under the profiler (tests/integration/programs/stress.py): 64 threads
allocating, started and ended all the time, through 10,000 distinct call stacks; eight forked
children, some forking again, one ending itself with os._exit and one with SIGKILL in the middle
of their work. The program must run to its end as without the profiler, the report must be
complete, and its peak must be the memory the program held at its designed peak."""

import os
import tempfile

from support import (MIB, PROGRAMS, Failures, bytes_through, folded, last_json_line, launch,
                     missing_report_files, peak_bytes, processes_shown, report_json, run_python)

PROGRAM = os.path.join(PROGRAMS, "stress.py")
TIMEOUT = 500
# What the report's peak may hold beyond the designed blocks: what the processes of the tree keep
# for their whole life (modules, the program's paths, the threads' objects), of which the profiler
# sees the sampled part, each sample weighing at least 1 MiB.
PEAK_TOLERANCE = 0.02


def mib(value):
    return f"{value / MIB:.2f} MiB"


def main():
    failures = Failures()
    with tempfile.TemporaryDirectory() as directory:
        plain = run_python([PROGRAM], cwd=directory, timeout=TIMEOUT, library_variable=False)
        if not failures.check("the program runs to its end without the profiler",
                              plain.returncode == 0, plain):
            failures.finish()

        output = os.path.join(directory, "report")
        result = launch(output, PROGRAM, cwd=directory, timeout=TIMEOUT)
        if not failures.check("the program runs to its end under the profiler",
                              result.returncode == 0, result):
            failures.finish()
        shape = last_json_line(result.stdout)
        failures.check(
            "it prints what it printed without the profiler",
            last_json_line(plain.stdout).keys() == shape.keys()
            and result.stdout.count("\n") == plain.stdout.count("\n"),
            result.stdout,
        )
        unexpected = [line for line in result.stderr.splitlines()
                      if not line.startswith("=quorvex= Report of job")]
        failures.check("the profiler writes nothing to standard error but the report's path",
                       not unexpected, "\n".join(unexpected))

        missing = missing_report_files(output, nonempty=True)
        if not failures.check("the report is complete", not missing,
                              f"missing or empty: {missing}"):
            failures.finish()

        report = report_json(output)
        failures.check("report.json has its fields",
                       report.get("report_json_file_format_version") == 1
                       and report.get("duration_ms", 0) > 0
                       and report.get("start_time_secs_since_epoch", 0) > 0,
                       str(report))
        peak = peak_bytes(output)

        # The designed peak: every holder thread's block and the main thread's, nothing else of
        # the program. A sampled block weighs its size plus what its thread allocated since its
        # previous sample, which is less than 1 MiB.
        holders = shape["holder_threads"]
        parts, _ = bytes_through(os.path.join(output, "peak-memory.prof"),
                                 ["holder_block", "main_block", "churn_block"])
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
        # The churn's 1 MiB blocks of this process and of every child that lived before the peak
        # were all freed, and the children's frees taken in, before the peak. (Its small objects
        # may leave an arena of the interpreter's allocator in use, which counts as residue.)
        failures.check(
            f"none of the churn's blocks is in the peak: {mib(parts['churn_block'])}",
            parts["churn_block"] == 0,
        )
        designed = holder_low + shape["main_bytes"]
        failures.check(
            f"report.json's peak {mib(peak)} is the designed peak {mib(designed)} "
            f"({(peak / designed - 1) * 100:+.2f} %, at most +{PEAK_TOLERANCE:.0%})",
            designed <= peak <= designed * (1 + PEAK_TOLERANCE),
        )

        shown = processes_shown(output, shape["child_pids"])
        failures.check("the page shows the threads of the children", shown,
                       f"none of {shape['child_pids']}")
        program_stacks = [frames for frames, _ in folded(os.path.join(output, "performance.prof"))
                          if any(PROGRAM in frame for frame in frames)]
        failures.check("performance.prof holds the program's stacks", program_stacks)

    failures.finish()


if __name__ == "__main__":
    main()
