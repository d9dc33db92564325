"""Every forked child that lives across a sampling tick is in the time profile, also one that
never gives the profiler a reason to hear from it (no new Python frame, no sampled allocation):
tests/integration/programs/quiet_children.py forks three children at module level, which run a
loop inline, sleep, or block in a C call for 1.5 s (some 30 ticks). Each of them is one of the
report's processes, and the inline loop's line is in its samples."""

import os
import tempfile

from support import PROGRAMS, Failures, folded, last_json_line, launch, processes_shown

PROGRAM = os.path.join(PROGRAMS, "quiet_children.py")
TIMEOUT = 120


def main():
    failures = Failures()
    with tempfile.TemporaryDirectory() as directory:
        output = os.path.join(directory, "report")
        result = launch(output, PROGRAM, cwd=directory, timeout=TIMEOUT)
        if not failures.check("the program runs profiled", result.returncode == 0, result):
            failures.finish()
        children = last_json_line(result.stdout)
        shown = processes_shown(output, list(children.values()))
        for kind, pid in children.items():
            failures.check(f"the child that {kind} is one of the report's processes",
                           pid in shown, f"children {children}, shown {shown}")
        # The loop's own line, as the samples of the loop's child name it.
        with open(PROGRAM) as source:
            loop_line = next(number for number, line in enumerate(source, 1)
                             if line.strip() == "while time.monotonic() < end:")
        stacks = folded(os.path.join(output, "performance.prof"))
        failures.check("the inline loop is in the samples, at its line",
                       any(f"{PROGRAM}:{loop_line} (<module>)" in frames for frames, _ in stacks),
                       "\n".join(";".join(frames) for frames, _ in stacks[:20]))
    failures.finish()


if __name__ == "__main__":
    main()
