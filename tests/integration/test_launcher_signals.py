"""A program interrupted with Ctrl-C (SIGINT) or stopped with SIGTERM through
`python3.9 -m quorvex run` ends with the same status and output as under the plain interpreter,
and its job's report is written whole."""

import json
import os
import signal
import subprocess
import tempfile

from support import PYTHON, Failures, environment, missing_report_files, read, write_program

# Each program prints "ready" once it is where the signal is to find it, then waits, on the same
# line: a traceback shows that line whether the signal comes during the print or the wait.
SLEEPER = """
    import atexit, time
    atexit.register(print, "exit hook ran")
    def wait():
        print("ready", flush=True); time.sleep(120)
    held = bytearray(8 * 1024 * 1024)
    try:
        wait()
    finally:
        print("finally ran")
"""

# Jobs of its own (only when profiled: the plain interpreter has no profiler to start them);
# the signal comes while a job runs.
JOBS = """
    import sys, time
    from quorvex import api
    def wait():
        print("ready", flush=True); time.sleep(120)
    if api.is_initialized():
        api.start_job("interrupted", sys.argv[1])
    held = bytearray(8 * 1024 * 1024)
    wait()
"""

# A program that handles both signals itself.
HANDLER = """
    import signal, sys, time
    def stop(number, frame):
        print("stopping on", number, flush=True)
        sys.exit(5)
    signal.signal(signal.SIGTERM, stop)
    try:
        print("ready", flush=True); time.sleep(120)
    except KeyboardInterrupt:
        print("interrupted")
"""

# name, source, launcher options, signal
CASES = [
    ("sleeper-int", SLEEPER, (), signal.SIGINT),
    ("sleeper-term", SLEEPER, (), signal.SIGTERM),
    ("jobs-int", JOBS, ("--jobs",), signal.SIGINT),
    ("jobs-term", JOBS, ("--jobs",), signal.SIGTERM),
    ("handler-int", HANDLER, (), signal.SIGINT),
    ("handler-term", HANDLER, (), signal.SIGTERM),
]


def interrupted(command, number, cwd):
    """Runs the command until it prints "ready", sends it the signal and returns (status,
    stdout, stderr). Nothing but the program's own line is awaited."""
    process = subprocess.Popen(command, cwd=cwd, env=environment(), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        first = process.stdout.readline()
        if first == "ready\n":
            process.send_signal(number)
        stdout, stderr = process.communicate(timeout=240)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        stdout, stderr = process.communicate()
    return process.returncode, first + stdout, stderr


def whole_report(output):
    """What is wrong with the report directory (nothing: an empty list)."""
    problems = [f"missing or empty {name}" for name in missing_report_files(output, nonempty=True)]
    if problems:
        return problems
    if not read(os.path.join(output, "index.html")).rstrip().endswith("</html>"):
        problems.append("index.html is cut")
    try:
        json.loads(read(os.path.join(output, "report.json")))
    except ValueError as error:
        problems.append(f"report.json: {error}")
    return problems


def without_report_lines(text):
    return "".join(line for line in text.splitlines(True) if not line.startswith("=quorvex="))


def main():
    failures = Failures()
    with tempfile.TemporaryDirectory() as directory:
        for name, source, options, number in CASES:
            program = write_program(directory, f"{name}.py", source)
            output = os.path.join(directory, f"{name}-report")
            plain = interrupted([PYTHON, program, output + "-plain"], number, directory)
            launch_options = options if options else ("--output", output)
            profiled = interrupted(
                [PYTHON, "-m", "quorvex", "run", *launch_options, program, output], number,
                directory)
            problems = whole_report(output)
            failures.check(
                f"{name}: status {profiled[0]} and output as plain ({plain[0]}), "
                f"report whole: {problems}",
                plain[1].startswith("ready\n")
                and profiled[:2] == plain[:2]
                and without_report_lines(profiled[2]) == plain[2]
                and not problems,
                f"plain {plain!r}\n  profiled {profiled!r}",
            )
    failures.finish()


if __name__ == "__main__":
    main()
