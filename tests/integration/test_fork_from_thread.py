"""A child forked from a thread other than the main one ends when that thread ends, as without
the profiler: the profiler's own threads in the child do not keep it alive, and a thread of the
program that still runs in the child is not cut short."""

import os
import re
import signal
import subprocess
import sys
import tempfile
import textwrap

LIBRARY = os.environ["QUORVEX_LIBRARY"]
PYTHON = os.environ.get("QUORVEX_PYTHON", sys.executable)
# Far longer than any of these programs needs; a child kept alive blocks its parent forever.
TIMEOUT = 60

FORK_FROM_THREAD = """
    import os, sys, threading
    def forker():
        pid = os.fork()
        if pid == 0:
            sys.exit(0)
        print("child status", os.waitpid(pid, 0)[1], flush=True)
    thread = threading.Thread(target=forker)
    thread.start()
    thread.join()
    print("done", flush=True)
"""

# In the child, the forking thread ends first; a thread the child started goes on for a while
# and then writes a file and a line, and the child ends when it does.
CHILD_THREAD_OUTLIVES = """
    import os, sys, threading, time
    marker = sys.argv[1]
    def late():
        time.sleep(3)
        with open(marker, "w") as handle:
            handle.write("late")
        print("late thread finished", flush=True)
    def forker():
        pid = os.fork()
        if pid == 0:
            threading.Thread(target=late).start()
            sys.exit(0)
        print("child status", os.waitpid(pid, 0)[1], flush=True)
        with open(marker) as handle:
            print("marker", handle.read(), flush=True)
    thread = threading.Thread(target=forker)
    thread.start()
    thread.join()
"""


# The child's memory, tracked in a child that ends with its forking thread, reaches the report.
CHILD_MEMORY = """
    import os, sys, threading, time
    def forker():
        pid = os.fork()
        if pid == 0:
            data = bytearray(80 * 1024 * 1024)
            time.sleep(0.5)
            sys.exit(0)
        print("child status", os.waitpid(pid, 0)[1], flush=True)
    thread = threading.Thread(target=forker)
    thread.start()
    thread.join()
"""


def environment(profiled):
    result = {
        name: value
        for name, value in os.environ.items()
        if not name.startswith(("QUORVEX_", "__QUORVEX_")) and name != "LD_PRELOAD"
    }
    if profiled:
        result["QUORVEX_LIBRARY"] = LIBRARY
    return result


def run(directory, program, arguments, profiled):
    output = os.path.join(directory, "report")
    command = [PYTHON]
    if profiled:
        command += ["-m", "quorvex", "run", "--output", output]
    # A session of its own: a child that never ends is ended with the rest on a time-out, and
    # does not hold the output pipes open.
    process = subprocess.Popen(
        [*command, program, *arguments],
        cwd=directory,
        env=environment(profiled),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        stdout, stderr = process.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        return None
    return subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)


def without_profiler_lines(text):
    return "".join(line for line in text.splitlines(True) if not line.startswith("=quorvex="))


def reported_peak_mib(stdout):
    match = re.search(r"^=quorvex= Report of job \(peak memory ([0-9.]+) MiB\)", stdout, re.M)
    return float(match.group(1)) if match else None


def check(failures, name, source, make_arguments, expected_stdout, minimum_peak_mib=None):
    with tempfile.TemporaryDirectory() as directory:
        program = os.path.join(directory, "program.py")
        with open(program, "w") as handle:
            handle.write(textwrap.dedent(source))
        results = {}
        for profiled in (False, True):
            arguments = make_arguments(directory, profiled)
            result = run(directory, program, arguments, profiled)
            label = f"{name} ({'profiled' if profiled else 'plain'})"
            if result is None:
                failures.append(f"{label}: did not finish within {TIMEOUT} s")
                continue
            results[profiled] = result
            if result.returncode != 0:
                failures.append(
                    f"{label}: status {result.returncode}\n  stdout {result.stdout!r}"
                    f"\n  stderr {result.stderr[-4000:]!r}"
                )
        if False in results and results[False].stdout != expected_stdout:
            failures.append(f"{name} (plain): unexpected output {results[False].stdout!r}")
        if True in results:
            stdout = without_profiler_lines(results[True].stdout)
            if stdout != expected_stdout:
                failures.append(
                    f"{name} (profiled): output {stdout!r}, expected {expected_stdout!r}"
                    f"\n  stderr {results[True].stderr[-4000:]!r}"
                )
            if minimum_peak_mib is not None:
                peak = reported_peak_mib(results[True].stdout + results[True].stderr)
                if peak is None or peak < minimum_peak_mib:
                    failures.append(
                        f"{name} (profiled): peak {peak} MiB, expected at least"
                        f" {minimum_peak_mib} MiB\n  stderr {results[True].stderr[-4000:]!r}"
                    )


def main():
    failures = []
    check(
        failures,
        "child forked from a thread ends with that thread",
        FORK_FROM_THREAD,
        lambda directory, profiled: [],
        "child status 0\ndone\n",
    )
    check(
        failures,
        "a thread the child started runs to its end",
        CHILD_THREAD_OUTLIVES,
        lambda directory, profiled: [
            os.path.join(directory, f"marker-{'profiled' if profiled else 'plain'}")
        ],
        "late thread finished\nchild status 0\nmarker late\n",
    )
    check(
        failures,
        "the memory of a child that ends with its forking thread is reported",
        CHILD_MEMORY,
        lambda directory, profiled: [],
        "child status 0\n",
        minimum_peak_mib=70,
    )
    for message in failures:
        print(message, file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
