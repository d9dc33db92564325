"""An --output path that is not valid UTF-8: the report is written there, or the run is refused
at start-up with a message; never a program that ran and a report silently dropped."""

import os
import tempfile

from support import PYTHON, Failures, environment, missing_report_files, run, write_program

WRITER = """
    import sys
    with open(sys.argv[1], "w") as handle:
        handle.write("written")
    sys.exit(3)
"""


def main():
    failures = Failures()
    with tempfile.TemporaryDirectory() as directory:
        program = write_program(directory, "writer.py", WRITER)
        target = os.path.join(directory, "written.txt")
        output = os.path.join(os.fsencode(directory), b"report-\xff")
        result = run([PYTHON, "-m", "quorvex", "run", "--output", output, program, target],
                     cwd=directory, env=environment(), timeout=300, text=False)
        stderr = result.stderr.decode("utf-8", "replace")
        written = result.returncode == 3 and not missing_report_files(os.fsdecode(output))
        refused = (result.returncode not in (0, 3) and not os.path.exists(target)
                   and "Traceback" not in stderr and stderr.strip() != "")
        failures.check("an output path that is not UTF-8 works or is refused at start-up",
                       written or refused, f"status {result.returncode}, stderr {stderr!r}")
    failures.finish()


if __name__ == "__main__":
    main()
