"""The profiler runs none of the program's files and depends on no name the program can replace:
files named like standard modules beside the script (never imported by the program) are not
executed however the job ends, nor when the program deletes a builtin, replaces the import
function or replaces sys.path and the entries of sys.modules. Each case runs through
`python3.9 -m quorvex run` beside the plain interpreter: the program's output and status are the
plain ones, no stand-in module ran, and the job's end is announced as usual."""

import os
import tempfile
import textwrap

from support import PYTHON, Failures, environment, run, write_program

# Stand-ins for modules that the profiler's end used to import, or may be tempted to; each
# leaves a mark when it runs.
STAND_INS = ("re", "pathlib", "functools", "logging", "linecache", "tokenize", "contextlib",
             "ctypes", "fnmatch", "traceback", "quorvex")

ENDS_NORMALLY = """
    held = bytearray(4 << 20)
    print("done")
"""

# The program's own job, run only when profiled (plain, there is no profiler to start it).
OWN_JOB = """
    import sys
    import quorvex.api as api
    if api.is_initialized():
        with api.job("own", sys.argv[1]):
            held = bytearray(4 << 20)
    print("done")
"""

INTERRUPTED = """
    held = bytearray(4 << 20)
    raise KeyboardInterrupt
"""

# SIGTERM, without importing signal.
TERMINATED = """
    import os, time
    held = bytearray(4 << 20)
    os.kill(os.getpid(), 15)
    time.sleep(60)
"""

FORKS = """
    import os, sys
    child = os.fork()
    if child == 0:
        held = bytearray(4 << 20)
        sys.exit(0)
    os.waitpid(child, 0)
    print("done")
"""

DELETES_PRINT = """
    import builtins
    held = bytearray(4 << 20)
    print("done")
    del builtins.print
"""

REPLACES_IMPORT = """
    import builtins, os
    held = bytearray(4 << 20)
    original = builtins.__import__
    def marking_import(name, *arguments, **keywords):
        open(os.path.join(MARKS, "import-" + name), "w").close()
        return original(name, *arguments, **keywords)
    builtins.__import__ = marking_import
    print("done")
"""

REPLACES_PATH = """
    import sys
    held = bytearray(4 << 20)
    sys.path[:] = [ELSEWHERE]
    for name in list(sys.modules):
        if name.split(".")[0] in STAND_INS:
            del sys.modules[name]
    print("done")
"""

# name, program, launcher options, extra environment, what the profiler says once
CASES = [
    ("ends normally", ENDS_NORMALLY, (), {}, "=quorvex= Report of job ("),
    ("its report fails (no report service answers)", ENDS_NORMALLY, (),
     dict(QUORVEX_SERVER="http://127.0.0.1:9", QUORVEX_ACCESS_KEY="key",
          QUORVEX_ACCESS_SECRET="secret"),
     "Failed to generate or upload Quorvex report: "),
    ("a job of its own (api.job)", OWN_JOB, ("--jobs",), {}, "=quorvex= Report of job own ("),
    ("ends by KeyboardInterrupt", INTERRUPTED, (), {}, "=quorvex= Report of job ("),
    ("ends by SIGTERM", TERMINATED, (), {}, "=quorvex= Report of job ("),
    ("forks a child that exits", FORKS, (), {}, "=quorvex= Report of job ("),
    ("deletes builtins.print", DELETES_PRINT, (), {}, "=quorvex= Report of job ("),
    ("replaces the import function", REPLACES_IMPORT, (), {}, "=quorvex= Report of job ("),
    ("replaces sys.path and sys.modules", REPLACES_PATH, (), {}, "=quorvex= Report of job ("),
]


def without_profiler_lines(text):
    """The text without what the profiler says: its lines, a failed report's message and the
    report service's log lines."""
    return "".join(
        line for line in text.splitlines(True)
        if not line.startswith(("=quorvex=", "Failed to generate or upload Quorvex report: "))
        and " ERROR vrk_client] " not in line)


def write_stand_ins(directory, marks, names):
    for name in names:
        source = f"open({os.path.join(marks, name)!r}, 'w').close()\n"
        if name == "quorvex":
            package = os.path.join(directory, name)
            os.makedirs(package)
            write_program(package, "__init__.py", source)
        else:
            write_program(directory, f"{name}.py", source)


def check_case(failures, scratch, number, case):
    name, source, options, extra, said = case
    marks = os.path.join(scratch, f"marks-{number}")
    os.makedirs(marks)
    beside = os.path.join(scratch, f"beside-{number}")
    elsewhere = os.path.join(scratch, f"elsewhere-{number}")
    os.makedirs(beside)
    os.makedirs(elsewhere)
    # Beside the script: not the quorvex package, which the plain run of a jobs program imports.
    write_stand_ins(beside, marks, [name for name in STAND_INS if name != "quorvex"])
    write_stand_ins(elsewhere, marks, STAND_INS)
    header = f"MARKS = {marks!r}\nELSEWHERE = {elsewhere!r}\nSTAND_INS = {STAND_INS!r}\n"
    program = write_program(beside, "program.py", header + textwrap.dedent(source))
    output = os.path.join(scratch, f"report-{number}")
    environment_of_run = environment(XDG_CONFIG_HOME=os.path.join(scratch, "config"), **extra)
    plain = run([PYTHON, program, output + "-plain"], cwd=scratch, env=environment_of_run)
    marked_by_plain = sorted(os.listdir(marks))
    launcher = options if options else ("--output", output)
    profiled = run([PYTHON, "-m", "quorvex", "run", *launcher, program, output], cwd=scratch,
                   env=environment_of_run)
    marked = sorted(os.listdir(marks))
    failures.check(
        f"{name}: status {profiled.returncode} and output as plain ({plain.returncode})",
        (profiled.returncode, profiled.stdout) == (plain.returncode, plain.stdout)
        and without_profiler_lines(profiled.stderr) == plain.stderr,
        f"plain {plain!r}\n  profiled {profiled!r}")
    failures.check(f"{name}: no stand-in ran ({marked}; plain: {marked_by_plain})",
                   not marked_by_plain and not marked, profiled)
    failures.check(f"{name}: the end of the job is said once ({said!r})",
                   profiled.stderr.count(said) == 1 and "Error logging result" not in
                   profiled.stderr, profiled)


def main():
    failures = Failures()
    with tempfile.TemporaryDirectory() as scratch:
        for number, case in enumerate(CASES):
            check_case(failures, scratch, number, case)
    failures.finish()


if __name__ == "__main__":
    main()
