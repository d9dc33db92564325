"""`python3.9 -m quorvex` at its edges, as users meet them: help and usage errors, other
interpreters, closed standard streams, the user's own LD_PRELOAD, scripts that do not compile,
whatever else the plain interpreter runs (a directory, a zip application, a compiled script, a
script that reads itself through its loader, a working directory that is gone), the jobs API
misused, the command shown in the report, a relative output path and store-token's errors."""

import glob
import os
import py_compile
import tempfile
import zipapp

from support import (PYTHON, Failures, environment, launch, missing_report_files, page_text, read,
                     run, run_python, without_profiler_lines, write_program)

ENVIRONMENT_VARIABLES = ("QUORVEX_OUTPUT_PATH", "QUORVEX_JOB_ID", "QUORVEX_NO_REPORT",
                         "QUORVEX_OPEN_BROWSER", "QUORVEX_SERVER", "QUORVEX_LOG")

WRITER = """
    import sys
    with open(sys.argv[1], "w") as handle:
        handle.write("written")
    print("to standard output")
    print("to standard error", file=sys.stderr)
    sys.exit(3)
"""


def quorvex(*arguments, cwd=None, **extra):
    return run_python(["-m", "quorvex", *arguments], cwd=cwd, timeout=120, **extra)


def check_help(failures, directory):
    program = write_program(directory, "never.py", 'print("the program ran")\n')
    for arguments, words in (
        (("run", "--help"), ("--output", "--job-id", "--jobs", *ENVIRONMENT_VARIABLES)),
        (("run", "-h"), ("--output", "--job-id", "--jobs", *ENVIRONMENT_VARIABLES)),
        (("run", "--output", "somewhere", "--help", program), ("--output",)),
        (("store-token", "--help"), ("--metadata", "ACCESS_KEY", "XDG_CONFIG_HOME")),
        (("--help",), ("run", "store-token", "library")),
    ):
        result = quorvex(*arguments, cwd=directory)
        failures.check(
            f"{' '.join(arguments)}: usage on standard output, status 0",
            result.returncode == 0 and result.stdout.startswith("usage: ")
            and all(word in result.stdout for word in words)
            and "``" not in result.stdout and result.stderr == ""
            and "the program ran" not in result.stdout,
            result,
        )
    result = quorvex("--version")
    failures.check("--version prints the version",
                   result.returncode == 0 and result.stdout.startswith("quorvex ")
                   and result.stdout.split()[1][0].isdigit(), result)
    for arguments in (("run", "--bogus", program), ("store-token", "--bogus"), ("bogus",)):
        result = quorvex(*arguments, cwd=directory)
        last = result.stderr.splitlines()[-1] if result.stderr else ""
        failures.check(
            f"{' '.join(arguments)}: a usage error that names --help, status 2",
            result.returncode == 2 and result.stdout == "" and "bogus" in last
            and last.startswith("quorvex: ") and "--help" in last,
            result,
        )


def check_refused_options(failures, directory):
    """Options that make no sense together, or an empty output name: refused before the program
    runs, in one line."""
    program = write_program(directory, "refused.py", 'print("ran")\n')
    for options in (("--output", ""), ("--output=",), ("--jobs", "--output", "elsewhere"),
                    ("--jobs", "--job-id", "named")):
        result = quorvex("run", *options, program, cwd=directory)
        last = result.stderr.splitlines()[-1] if result.stderr else ""
        failures.check(
            f"run {' '.join(repr(option) for option in options)}: refused before the program",
            result.returncode == 2 and result.stdout == "" and last.startswith("quorvex: ")
            and "Traceback" not in result.stderr
            and not os.path.exists(os.path.join(directory, "index.html")),
            result,
        )


def check_other_interpreters(failures, directory):
    program = write_program(directory, "anywhere.py", 'print("ran")\n')
    root = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    found = 0
    for interpreter in sorted(glob.glob(os.path.join(root, "versions", "3.*", "bin", "python3"))):
        version = interpreter.split(os.sep)[-3]
        minor = int(version.split(".")[1])
        if minor == 9 or minor < 7:
            continue
        found += 1
        result = run([interpreter, "-m", "quorvex", "run", program], cwd=directory,
                     env=environment(), timeout=120)
        failures.check(
            f"CPython {version}: refused in one line naming it and 3.9",
            result.returncode == 1 and result.stdout == ""
            and len(result.stderr.splitlines()) == 1
            and f"CPython {version}" in result.stderr and "3.9" in result.stderr,
            result,
        )
    if not found:
        print(f"skipped: no interpreter other than 3.9 under {root}")


def check_closed_streams(failures, directory):
    program = write_program(directory, "writer.py", WRITER)
    for number, closing in enumerate((">&-", "2>&-", ">&- 2>&- <&-")):
        statuses = []
        for name, launcher in (("plain", ()), ("profiled", ("-m", "quorvex", "run", "--output"))):
            target = os.path.join(directory, f"written-{name}")
            output = os.path.join(directory, f"closed-{number}-report")
            arguments = [*launcher, output] if launcher else []
            result = run(["sh", "-c", f'exec "$@" {closing}', "sh", PYTHON, *arguments, program,
                          target], cwd=directory, env=environment(), timeout=300)
            statuses.append((result.returncode, os.path.isfile(target) and read(target)))
        failures.check(
            f"standard streams closed ({closing}): the program runs, status {statuses}, "
            "report complete",
            statuses[0] == statuses[1] == (3, "written") and not missing_report_files(output),
        )


PRELOADED = """
    import os, subprocess, sys
    library = sys.argv[1]
    with open("/proc/self/maps") as maps:
        mapped = maps.read()
    child = subprocess.run(["sh", "-c", 'echo "$LD_PRELOAD"; cat /proc/self/maps'],
                           capture_output=True, text=True).stdout
    print(library in mapped, os.environ.get("LD_PRELOAD") == library,
          child.splitlines()[0] == library, library in child, "quorvex_profiler" in child,
          "__QUORVEX_COMMAND_LINE" in os.environ)
"""


def user_library():
    """A shared library that the interpreter does not load by itself: zlib, which the zlib
    module links (found in this process's mappings after importing it); None without one."""
    import zlib  # noqa: F401

    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            if os.path.basename(path).startswith("libz.so"):
                return path
    return None


def check_user_preload(failures, directory):
    library = user_library()
    if library is None:
        print("skipped: no shared zlib to preload")
        return
    program = write_program(directory, "preloaded.py", PRELOADED)
    result = launch(os.path.join(directory, "preload-report"), program, library, cwd=directory,
                    LD_PRELOAD=library)
    failures.check(
        "the user's LD_PRELOAD stays for the program and its children, the profiler's goes",
        result.returncode == 0 and result.stdout == "True True True True False False\n",
        result,
    )


def check_syntax_error(failures, directory):
    program = write_program(directory, "broken.py", "x = 1\ndef f(:\n    pass\n")
    plain = run_python([program], cwd=directory)
    result = launch(os.path.join(directory, "broken-report"), program, cwd=directory)
    failures.check(
        "a SyntaxError is shown as the plain interpreter shows it",
        plain.returncode == result.returncode == 1 and "line 2" in plain.stderr
        and without_profiler_lines(result.stderr) == plain.stderr,
        result,
    )


# What the interpreter gives a program about itself: its __main__ module, its loader (which reads
# its source and its file), sys.argv and the module search path's first entry.
ABOUT_ITSELF = """
    import sys
    loader = __loader__
    print(sys.argv, sys.path[0], __file__, __name__, __package__, __cached__,
          __spec__ and __spec__.name, type(loader).__name__, sorted(globals()))
    print(getattr(loader, "name", None), getattr(loader, "path", None))
    source = loader.get_source(__name__)
    print(source is None or "loader.get_source" in source, len(loader.get_data(__file__)))
"""


def check_runs_what_the_interpreter_runs(failures, directory):
    """Every kind of program that `python3.9 PATH` runs, run through the launcher with the same
    output and status, the profiler's lines aside; where the working directory is gone and no
    --output is given, one line says that no local report is written."""
    place = os.path.join(directory, "programs")
    package = os.path.join(place, "package")
    os.makedirs(package)
    write_program(package, "__main__.py", ABOUT_ITSELF)
    zipped = os.path.join(place, "zipped")
    os.makedirs(zipped)
    write_program(zipped, "__main__.py", ABOUT_ITSELF)
    zipapp.create_archive(zipped, os.path.join(place, "application.pyz"))
    write_program(place, "about.py", ABOUT_ITSELF)
    py_compile.compile(os.path.join(place, "about.py"), cfile=os.path.join(place, "compiled.pyc"),
                       doraise=True)
    with open(os.path.join(place, "null_byte.py"), "wb") as handle:
        # The interpreter reads a line up to its first null byte.
        handle.write(b'print("first")\n\0 ignored\nprint("second")\n')
    os.makedirs(os.path.join(place, "no_main"))
    write_program(place, "where.py", """
        import sys
        print(sys.argv, sys.path[0], __file__, __loader__.path)
    """)
    gone = "mkdir -p gone && cd gone && rmdir ../gone && exec \"$@\""
    # name, program as given (a path, or arguments), how it is started (a shell command that ends in `exec "$@"`, or
    # none), launcher options, what the profiler says once (or None)
    cases = [
        ("a directory with __main__.py", "package", None, True, None),
        ("a zip application", "application.pyz", None, True, None),
        ("a script that reads itself", "about.py", None, True, None),
        ("a compiled script", "compiled.pyc", None, True, None),
        ("a script with a null byte", "null_byte.py", None, True, None),
        ("a directory without __main__.py", "no_main", None, True, None),
        ("a missing script", "missing.py", None, True, None),
        ("a missing module", ("-m", "missing_module"), None, True, None),
        ("a working directory that is gone, an absolute path", os.path.join(place, "where.py"),
         gone, False, "=quorvex= No local report: the working directory no longer exists"),
        ("a working directory that is gone, a relative path", "../where.py", gone, True, None),
    ]
    for number, (name, program, shell, with_output, said) in enumerate(cases):
        output = os.path.join(directory, f"as-plain-{number}")
        launcher = ["-m", "quorvex", "run", *(["--output", output] if with_output else [])]
        results = []
        for arguments in ([], launcher):
            given = [program] if isinstance(program, str) else list(program)
            command = [PYTHON, *arguments, *given, "an argument"]
            if shell is not None:
                command = ["sh", "-c", shell, "sh", *command]
            results.append(run(command, cwd=place, env=environment(), timeout=120))
        plain, profiled = results
        failures.check(
            f"{name}: output and status as plain ({plain.returncode})",
            (profiled.returncode, profiled.stdout) == (plain.returncode, plain.stdout)
            and without_profiler_lines(profiled.stderr) == plain.stderr
            and "Traceback" not in profiled.stderr.replace(plain.stderr, ""),
            f"plain {plain!r}\n  profiled {profiled!r}")
        if said is not None:
            failures.check(f"{name}: said once ({said!r})", profiled.stderr.count(said) == 1,
                           profiled)
        if with_output and plain.returncode == 0:
            missing = missing_report_files(output)
            failures.check(f"{name}: profiled, its report complete (missing: {missing})",
                           not missing)


JOBS_SCRIPT = """
    from quorvex import api
    api.start_job("mine", "report-of-mine")
    print("started")
"""


def check_jobs_misuse(failures, directory):
    program = write_program(directory, "jobs_script.py", JOBS_SCRIPT)
    for what, result, expected in (
        ("without the launcher", run_python([program], cwd=directory), "not preloaded"),
        ("under run without --jobs",
         launch(os.path.join(directory, "misuse-report"), program, cwd=directory), "--jobs"),
    ):
        lines = without_profiler_lines(result.stderr).splitlines()
        last = lines[-1] if lines else ""
        failures.check(
            f"a jobs script {what}: RuntimeError that says {expected!r}",
            result.returncode == 1 and result.stdout == ""
            and last.startswith("RuntimeError: ") and expected in last
            and "static TLS" not in result.stderr,
            result,
        )


COMMAND = """
    import os, subprocess
    print("__QUORVEX_COMMAND_LINE" in os.environ,
          subprocess.run(["sh", "-c", 'echo "${__QUORVEX_COMMAND_LINE-unset}"'],
                         capture_output=True, text=True).stdout.strip())
"""


def check_command_line(failures, directory):
    program = write_program(directory, "command.py", COMMAND)
    output = os.path.join(directory, "command-report")
    hostile = "<script>alert(1)</script>&amp;"
    result = launch(output, program, hostile, cwd=directory)
    if not failures.check("the command program ran", result.returncode == 0
                          and result.stdout == "False unset\n", result):
        return
    raw = read(os.path.join(output, "index.html"))
    typed = f"{PYTHON} -m quorvex run --output {output} {program} {hostile}"
    failures.check(
        "the report shows the command typed, escaped, not the launcher's re-execution",
        f"<b>Command:</b> <code>{typed}</code>" in page_text(output)
        and "<script>alert" not in raw and "from quorvex.launcher" not in raw,
        typed,
    )


MOVING = """
    import os, sys
    os.chdir(sys.argv[1])
    print(os.getcwd())
"""


def check_relative_output(failures, directory):
    program = write_program(directory, "moving.py", MOVING)
    elsewhere = os.path.join(directory, "elsewhere")
    os.makedirs(elsewhere, exist_ok=True)
    result = launch("relative-report", program, elsewhere, cwd=directory)
    failures.check(
        "a relative --output is taken from the working directory at start-up",
        result.returncode == 0
        and not missing_report_files(os.path.join(directory, "relative-report"))
        and not os.path.exists(os.path.join(elsewhere, "relative-report")),
        result,
    )


def check_store_token_errors(failures, directory):
    not_a_directory = write_program(directory, "config-file", "")
    for what, extra, given in (
        ("an unusable configuration directory", {"XDG_CONFIG_HOME": not_a_directory},
         "s3cr3t-value\n"),
        ("no secret on standard input", {}, ""),
    ):
        result = quorvex("store-token", "key", cwd=directory, input=given, **extra)
        failures.check(
            f"store-token with {what}: one line, status 1",
            result.returncode == 1 and len(result.stderr.splitlines()) == 1
            and result.stderr.startswith("quorvex: ") and "s3cr3t" not in result.stderr,
            result,
        )


def main():
    failures = Failures()
    with tempfile.TemporaryDirectory() as directory:
        for check in (
            check_help,
            check_refused_options,
            check_other_interpreters,
            check_closed_streams,
            check_user_preload,
            check_syntax_error,
            check_runs_what_the_interpreter_runs,
            check_jobs_misuse,
            check_command_line,
            check_relative_output,
            check_store_token_errors,
        ):
            check(failures, directory)
    failures.finish()


if __name__ == "__main__":
    main()
