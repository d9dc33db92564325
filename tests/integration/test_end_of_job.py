"""The end of a job through `python3.9 -m quorvex run`, whatever comes meanwhile: SIGTERM or
Ctrl-C while the report is written (the report is kept, and the process ends as it was asked
to, without a traceback), Ctrl-C while the launcher starts the interpreter again, a job that a
--jobs program leaves running at its normal end, and the browser opener, which must not hold on
to the program's output. Each case is run beside the plain interpreter where one compares.

The report step is held where the test can see it: the program puts a stream of its own in
place of sys.stderr, whose write of the result's line (which the report step's call of the
package's `_log_result` makes once the report is written) waits for a file the test creates."""

import os
import signal
import subprocess
import tempfile
import time

from support import (PYTHON, Failures, environment, missing_report_files, read, run,
                     without_profiler_lines, write_program)
from test_launcher_signals import Driven, whole_report

HELD_RESULT = """
    import os, signal, sys, time
    signal.signal(signal.SIGWINCH, lambda number, frame: print("winch", flush=True))
    release, output = sys.argv[1], sys.argv[2]
    held = bytearray(8 * 1024 * 1024)
    import quorvex.api as api

    class HeldStream:
        def __init__(self, stream):
            self.stream = stream

        def write(self, text):
            if text.startswith("=quorvex= Report of job"):
                # The report is written; its result call waits here until the test lets it go.
                print("in the result call", flush=True)
                while not os.path.exists(release):
                    time.sleep(0.01)
                self.stream.write(text)
                print("result told", flush=True)
                return len(text)
            return self.stream.write(text)

        def flush(self):
            self.stream.flush()

    if api.is_initialized():
        sys.stderr = HeldStream(sys.stderr)
    if len(sys.argv) > 3:
        api.start_job("own", output)
    print("last line", flush=True)
    if len(sys.argv) > 3:
        api.finish_job()
        print("after the finish", flush=True)
"""

# name, launcher options, program arguments after the release file and the output, steps
# (("await", text) on standard output, ("signal", number) or ("release",)), status and standard
# output expected.
HELD_CASES = [
    ("SIGTERM while the report is written", (), (),
     [("await", "in the result call"), ("signal", signal.SIGTERM), ("signal", signal.SIGWINCH),
      ("await", "winch"), ("release",)],
     -signal.SIGTERM, "last line\nin the result call\nwinch\nresult told\n"),
    ("a second SIGTERM while the report is written", (), (),
     [("await", "in the result call"), ("signal", signal.SIGTERM), ("signal", signal.SIGTERM),
      ("signal", signal.SIGWINCH), ("await", "winch"), ("release",)],
     -signal.SIGTERM, "last line\nin the result call\nwinch\nresult told\n"),
    ("SIGTERM during the program's own finish_job", ("--jobs",), ("jobs",),
     [("await", "in the result call"), ("signal", signal.SIGTERM), ("signal", signal.SIGWINCH),
      ("await", "winch"), ("release",)],
     -signal.SIGTERM, "last line\nin the result call\nwinch\nresult told\n"),
    # The program ended by itself: its status is its own (plain: 0).
    ("two Ctrl-C while the report is written", (), (),
     [("await", "in the result call"), ("signal", signal.SIGINT), ("signal", signal.SIGINT),
      ("signal", signal.SIGWINCH), ("await", "winch"), ("release",)],
     0, "last line\nin the result call\nwinch\nresult told\n"),
]


def check_signals_while_the_report_is_written(failures, directory):
    program = write_program(directory, "held.py", HELD_RESULT)
    for number, (name, options, arguments, steps, status, stdout) in enumerate(HELD_CASES):
        output = os.path.join(directory, f"held-{number}")
        release = os.path.join(directory, f"release-{number}")
        launcher = ("--output", output) if not options else options
        driven = Driven([PYTHON, "-m", "quorvex", "run", *launcher, program, release, output,
                         *arguments], directory, environment())
        done = 0
        for step in steps:
            if step[0] == "await":
                if not driven.await_line("stdout", step[1]):
                    break
            elif step[0] == "signal":
                driven.process.send_signal(step[1])
            else:
                open(release, "w").close()
            done += 1
        if done < len(steps):
            # Whatever held the report goes, so that the run ends.
            open(release, "w").close()
        profiled = driven.finish()
        problems = whole_report(output)
        failures.check(
            f"{name}: every step was taken ({done} of {len(steps)}), status {profiled[0]} "
            f"({status} expected), the program's output, the report whole: {problems}",
            done == len(steps) and profiled[:2] == (status, stdout) and not problems,
            f"profiled {profiled!r}")
        failures.check(
            f"{name}: the report is announced once, and nothing else is said",
            profiled[2].count("=quorvex= Report of job") == 1
            and without_profiler_lines(profiled[2]) == "", f"profiled {profiled!r}")


JOB_LEFT_RUNNING = """
    import sys
    import quorvex.api as api
    if api.is_initialized():
        api.start_job("left running", sys.argv[1])
    held = bytearray(8 * 1024 * 1024)
    print("last line")
    if sys.argv[2] != "end":
        sys.exit(int(sys.argv[2]))
"""


def check_a_job_left_running(failures, directory):
    """--jobs: a job that is still running when the program ends normally is finished then."""
    program = write_program(directory, "left_running.py", JOB_LEFT_RUNNING)
    for ending in ("end", "4"):
        output = os.path.join(directory, f"left-running-{ending}")
        plain = run([PYTHON, program, output + "-plain", ending], cwd=directory,
                    env=environment())
        profiled = run([PYTHON, "-m", "quorvex", "run", "--jobs", program, output, ending],
                       cwd=directory, env=environment())
        problems = whole_report(output)
        failures.check(
            f"a job left running ({ending}): status and output as plain ({plain.returncode}), "
            f"report whole: {problems}",
            (profiled.returncode, profiled.stdout) == (plain.returncode, plain.stdout)
            and not problems
            and profiled.stderr.count("=quorvex= Report of job left running") == 1
            and without_profiler_lines(profiled.stderr) == plain.stderr,
            f"plain {plain!r}\n  profiled {profiled!r}")


def proc_status_mask(pid, field):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1], 16)
    except OSError:
        pass
    return 0


def reexecuted(pid):
    """Whether the launcher has started the interpreter again, preloaded."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as environ:
            return b"__QUORVEX_LAUNCHER_PRELOAD=1" in environ.read().split(b"\0")
    except OSError:
        return False


def check_ctrl_c_while_starting_again(failures, directory):
    """Ctrl-C once the launcher's second interpreter has its own SIGINT handler but before the
    program runs: the run ends by SIGINT (after the job is finished), with no traceback, and the
    program never starts."""
    program = write_program(directory, "starting.py", 'print("the program ran")\n')
    output = os.path.join(directory, "starting-report")
    process = subprocess.Popen([PYTHON, "-m", "quorvex", "run", "--output", output, program],
                               cwd=directory, env=environment(), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    deadline = time.monotonic() + 120
    sigint = 1 << (signal.SIGINT - 1)
    while time.monotonic() < deadline and process.poll() is None and not (
            reexecuted(process.pid) and proc_status_mask(process.pid, "SigCgt") & sigint):
        time.sleep(0.0005)
    process.send_signal(signal.SIGINT)
    try:
        stdout, stderr = process.communicate(timeout=240)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        stdout, stderr = process.communicate()
    failures.check(
        f"Ctrl-C while the interpreter starts again: killed by SIGINT ({process.returncode}), "
        "no traceback, the program never ran",
        process.returncode == -signal.SIGINT and stdout == "" and "Traceback" not in stderr
        and without_profiler_lines(stderr) == "",
        f"status {process.returncode}\n  stdout {stdout!r}\n  stderr {stderr!r}")


OPENER = """#!/bin/sh
# A browser opener that talks, and keeps running until the test lets it go.
state="$QUORVEX_TEST_OPENER_STATE"
echo "opener on standard output"
echo "opener on standard error" >&2
in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2)
session=$(cut -d' ' -f6 /proc/$$/stat)
printf '%s\\n' "$in" "$out" "$err" > "$state.tmp"
test "$session" = $$ && echo "own session" >> "$state.tmp"
grep SigBlk /proc/$$/status >> "$state.tmp"
mv "$state.tmp" "$state"
while [ ! -e "$state.release" ]; do sleep 0.05; done
"""


def check_browser_opener(failures, directory):
    """QUORVEX_OPEN_BROWSER=yes: the opener says nothing into the program's output and does not
    keep it open: a pipe the program writes to ends when the program does."""
    bin_directory = os.path.join(directory, "bin")
    os.makedirs(bin_directory)
    opener = write_program(bin_directory, "xdg-open", OPENER)
    os.chmod(opener, 0o755)
    state = os.path.join(directory, "opener-state")
    program = write_program(directory, "opened.py", 'print("program done")\n')
    output = os.path.join(directory, "opened-report")
    env = environment(QUORVEX_OPEN_BROWSER="yes", QUORVEX_TEST_OPENER_STATE=state,
                      PATH=bin_directory + os.pathsep + os.environ.get("PATH", ""))
    process = subprocess.Popen([PYTHON, "-m", "quorvex", "run", "--output", output, program],
                               cwd=directory, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        # Both pipes end once the program has ended: nothing else holds them.
        stdout, stderr = process.communicate(timeout=120)
        ended = True
    except subprocess.TimeoutExpired:
        ended = False
        stdout = stderr = ""
    finally:
        open(state + ".release", "w").close()
        if not ended:
            stdout, stderr = process.communicate()
    deadline = time.monotonic() + 60
    while not os.path.exists(state) and time.monotonic() < deadline:
        time.sleep(0.01)
    opened = read(state) if os.path.exists(state) else None
    failures.check(
        "the browser opener: the program's output ends with the program and holds nothing of "
        "the opener",
        ended and process.returncode == 0 and stdout == "program done\n"
        and "opener" not in stderr and not missing_report_files(output),
        f"status {process.returncode}\n  stdout {stdout!r}\n  stderr {stderr!r}")
    failures.check(
        f"the browser opener: started on /dev/null, in a session of its own, no signal blocked "
        f"({opened!r})",
        opened == "/dev/null\n/dev/null\n/dev/null\nown session\nSigBlk:\t0000000000000000\n")


def main():
    failures = Failures()
    with tempfile.TemporaryDirectory() as directory:
        check_signals_while_the_report_is_written(failures, directory)
        check_a_job_left_running(failures, directory)
        check_ctrl_c_while_starting_again(failures, directory)
        check_browser_opener(failures, directory)
    failures.finish()


if __name__ == "__main__":
    main()
