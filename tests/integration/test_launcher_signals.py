"""A program interrupted with Ctrl-C (SIGINT) or stopped with SIGTERM through
`python3.9 -m quorvex run` ends with the same status and output as under the plain interpreter,
and its job's report is written whole; also when a second signal comes while the report is
uploaded."""

import json
import os
import signal
import subprocess
import tempfile
import threading
import time

from support import PYTHON, Failures, environment, missing_report_files, read, write_program
from test_report_faults import Service, credentials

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


# SLEEPER with a handler of its own for SIGWINCH, whose line shows that the process lives on
# after the signals sent before it (Python runs the handlers of pending signals in the order of
# their numbers, SIGWINCH's after SIGINT's and SIGTERM's).
SLEEPER_WITH_WINCH = """
    import signal
    signal.signal(signal.SIGWINCH, lambda number, frame: print("winch", flush=True))""" + SLEEPER


class Driven:
    """A command whose output lines are gathered as they come, so that a test can await one."""

    def __init__(self, command, cwd, env):
        self.process = subprocess.Popen(command, cwd=cwd, env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True,
                                        start_new_session=True)
        self.lines = {"stdout": [], "stderr": []}
        self.closed = set()
        self.changed = threading.Condition()
        self.readers = [
            threading.Thread(target=self._read, args=(name, stream), daemon=True)
            for name, stream in (("stdout", self.process.stdout),
                                 ("stderr", self.process.stderr))
        ]
        for reader in self.readers:
            reader.start()

    def _read(self, name, stream):
        for line in stream:
            with self.changed:
                self.lines[name].append(line)
                self.changed.notify_all()
        with self.changed:
            self.closed.add(name)
            self.changed.notify_all()

    def await_line(self, name, text, timeout=180):
        """True once a line of the stream holds `text`; False when the stream ends first."""
        def seen():
            return any(text in line for line in self.lines[name])

        with self.changed:
            self.changed.wait_for(lambda: seen() or name in self.closed, timeout)
            return seen()

    def finish(self, timeout=240):
        """(status, stdout, stderr) once the command has ended (killed after `timeout`)."""
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        for reader in self.readers:
            reader.join()
        return (self.process.returncode, "".join(self.lines["stdout"]),
                "".join(self.lines["stderr"]))


# A second signal while the report is uploaded (the service holds the upload until released).
# Each step: ("signal", number), ("await", stream, text), ("uploaded",) (the service holds the
# upload: the line that announces it comes just before it is sent) or ("release",). name, source, launcher
# options, steps, stdout and status expected (None: the plain run's), message said once.
UPLOAD_CASES = [
    # The local report is kept, the upload abandoned, and the process dies by SIGTERM.
    ("second SIGTERM while uploading", SLEEPER, (),
     [("await", "stdout", "ready"), ("signal", signal.SIGTERM),
      ("await", "stderr", "uploading it to"), ("uploaded",), ("signal", signal.SIGTERM)],
     None, None, "=quorvex= Upload abandoned; the local report is in "),
    ("Ctrl-C while SIGTERM's upload runs", SLEEPER_WITH_WINCH, (),
     [("await", "stdout", "ready"), ("signal", signal.SIGTERM),
      ("await", "stderr", "uploading it to"), ("uploaded",), ("signal", signal.SIGINT)],
     None, None, "=quorvex= Upload abandoned; the local report is in "),
    ("Ctrl-C again while the exit hook's upload runs", JOBS, ("--jobs",),
     [("await", "stdout", "ready"), ("signal", signal.SIGINT),
      ("await", "stderr", "uploading it to"), ("uploaded",), ("signal", signal.SIGINT)],
     None, None, "=quorvex= Upload abandoned; the local report is in "),
]


def wait_until(condition, timeout):
    """True once `condition()` is; False after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def check_second_signals_while_uploading(failures, directory):
    for name, source, options, steps, stdout, status, said in UPLOAD_CASES:
        slug = name.replace(" ", "-").replace("'", "")
        program = write_program(directory, f"{slug}.py", source)
        output = os.path.join(directory, f"{slug}-report")
        first_signal = next(step[1] for step in steps if step[0] == "signal")
        plain = interrupted([PYTHON, program, output + "-plain"], first_signal, directory)
        expected_stdout = plain[1] if stdout is None else stdout
        expected_status = plain[0] if status is None else status
        service = Service(report="held")
        try:
            driven = Driven(
                [PYTHON, "-m", "quorvex", "run", *(options or ("--output", output)), program,
                 output],
                directory,
                environment(XDG_CONFIG_HOME=os.path.join(directory, "config"),
                            **credentials(QUORVEX_SERVER=service.url)))
            done = []
            for step in steps:
                if step[0] == "signal":
                    driven.process.send_signal(step[1])
                elif step[0] == "release":
                    service.release()
                elif step[0] == "uploaded":
                    if not wait_until(lambda: service.uploads(), 60):
                        break
                elif not driven.await_line(step[1], step[2]):
                    break
                done.append(step)
            profiled = driven.finish()
            uploads = service.uploads()
        finally:
            service.stop()
        problems = whole_report(output)
        failures.check(
            f"{name}: every step was taken ({len(done)} of {len(steps)}), status "
            f"{profiled[0]} and output as expected ({expected_status}), report whole: {problems}",
            len(done) == len(steps)
            and profiled[:2] == (expected_status, expected_stdout)
            and not problems,
            f"plain {plain!r}\n  profiled {profiled!r}")
        failures.check(
            f"{name}: said once, and the program's own error output is the plain one",
            profiled[2].count(said) == 1
            and without_report_lines(profiled[2]) == (plain[2] if status is None else ""),
            f"plain {plain!r}\n  profiled {profiled!r}")
        failures.check(f"{name}: the upload had begun", len(uploads) == 1, str(uploads)[:200])


def main():
    failures = Failures()
    with tempfile.TemporaryDirectory() as directory:
        check_second_signals_while_uploading(failures, directory)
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
