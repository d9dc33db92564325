"""The profiler's Python API misused, through `python3.9 -m quorvex run`, beside the plain
interpreter: a second initialisation is refused in one line and the job goes on to its report;
a program that empties sys.modules as it ends still gets its report (plain, it exits quietly)."""

import os
import tempfile

from support import (PYTHON, Failures, environment, missing_report_files, run,
                     without_profiler_lines, write_program)

# Initialises again (only when profiled: the plain interpreter has no profiler), then runs a job
# of its own.
INITIALIZED_AGAIN = """
    import sys
    import quorvex.api as api
    if api.is_initialized():
        again = {
            "api": lambda: api.initialize(sys.argv[2]),
            "library": lambda: api._load_module("_quorvex_setup").quorvex_initialize(
                api._load_module("_quorvex_setup").InitializationMode.ParentProcessMultipleJobs),
        }[sys.argv[3]]
        try:
            again()
        except RuntimeError as error:
            print("refused:", error)
        if sys.argv[2] == "multiple-jobs":
            api.start_job("after", sys.argv[1])
    held = bytearray(4 * 1024 * 1024)
    if api.is_initialized() and sys.argv[2] == "multiple-jobs":
        api.finish_job()
    print("program done")
"""

EMPTIED = """
    import sys
    import quorvex.api as api
    if api.is_initialized() and len(sys.argv) > 2:
        api.start_job("emptied", sys.argv[1])
    held = bytearray(4 * 1024 * 1024)
    print("program done", flush=True)
    sys.modules.clear()
"""


def check_initialized_again(failures, directory):
    program = write_program(directory, "again.py", INITIALIZED_AGAIN)
    refusal = ("refused: Quorvex is already initialized in this process: initialize it once per "
               "process\n")
    for mode, options in (("multiple-jobs", ("--jobs",)), ("single-job", None)):
        for how in ("api", "library"):
            output = os.path.join(directory, f"again-{mode}-{how}")
            plain = run([PYTHON, program, output + "-plain", mode, how], cwd=directory,
                        env=environment())
            launcher = options if options else ("--output", output)
            profiled = run([PYTHON, "-m", "quorvex", "run", *launcher, program, output, mode,
                            how], cwd=directory, env=environment())
            missing = missing_report_files(output)
            failures.check(
                f"initialized again ({mode}, through the {how}): refused in one line, the "
                f"program's output otherwise and its status as plain, the report written "
                f"(missing: {missing})",
                profiled.returncode == plain.returncode == 0
                and profiled.stdout == refusal + plain.stdout
                and without_profiler_lines(profiled.stderr) == plain.stderr
                and profiled.stderr.count("=quorvex= Report of job") == 1 and not missing,
                f"plain {plain!r}\n  profiled {profiled!r}")


def check_emptied_modules(failures, directory):
    program = write_program(directory, "emptied.py", EMPTIED)
    for options, arguments in ((None, ()), (("--jobs",), ("own job",))):
        output = os.path.join(directory, f"emptied-{len(arguments)}")
        plain = run([PYTHON, program, output + "-plain", *arguments], cwd=directory,
                    env=environment())
        launcher = options if options else ("--output", output)
        profiled = run([PYTHON, "-m", "quorvex", "run", *launcher, program, output, *arguments],
                       cwd=directory, env=environment())
        missing = missing_report_files(output)
        what = "sys.modules emptied at the end" + (" (--jobs)" if options else "")
        failures.check(
            f"{what}: output and status as plain ({plain.returncode}), the report written and "
            f"announced (missing: {missing})",
            (profiled.returncode, profiled.stdout) == (plain.returncode, plain.stdout)
            and without_profiler_lines(profiled.stderr) == plain.stderr
            and profiled.stderr.count("=quorvex= Report of job") == 1 and not missing,
            f"plain {plain!r}\n  profiled {profiled!r}")


def main():
    failures = Failures()
    with tempfile.TemporaryDirectory() as directory:
        check_initialized_again(failures, directory)
        check_emptied_modules(failures, directory)
    failures.finish()


if __name__ == "__main__":
    main()
