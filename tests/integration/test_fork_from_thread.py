"""A child forked from a thread other than the main one ends when that thread ends, as without
the profiler: the profiler's own threads in the child do not keep it alive, and a thread of the
program that still runs in the child is not cut short."""

import os
import subprocess
import tempfile

from support import (Failures, launch, reported_peak_mib, run_python, without_profiler_lines,
                     write_program)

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


def run(directory, program, arguments, profiled):
    """The program's run, plain or through the launcher, or None if it did not end in time (then
    it and every process it started have been killed)."""
    try:
        if profiled:
            return launch(os.path.join(directory, "report"), program, *arguments, cwd=directory,
                          timeout=TIMEOUT)
        return run_python([program, *arguments], cwd=directory, timeout=TIMEOUT,
                          library_variable=False)
    except subprocess.TimeoutExpired:
        return None


def check(failures, name, source, make_arguments, expected_stdout, minimum_peak_mib=None):
    with tempfile.TemporaryDirectory() as directory:
        program = write_program(directory, "program.py", source)
        results = {}
        for profiled in (False, True):
            arguments = make_arguments(directory, profiled)
            result = run(directory, program, arguments, profiled)
            label = f"{name} ({'profiled' if profiled else 'plain'})"
            if not failures.check(f"{label}: finishes within {TIMEOUT} s", result is not None):
                continue
            results[profiled] = result
            failures.check(f"{label}: status 0", result.returncode == 0, result)
        if False in results:
            failures.check(f"{name} (plain): output {expected_stdout!r}",
                           results[False].stdout == expected_stdout,
                           f"output {results[False].stdout!r}")
        if True in results:
            stdout = without_profiler_lines(results[True].stdout)
            failures.check(f"{name} (profiled): output {expected_stdout!r}",
                           stdout == expected_stdout,
                           f"output {stdout!r}\n  stderr {results[True].stderr[-4000:]!r}")
            if minimum_peak_mib is not None:
                peak = reported_peak_mib(results[True].stdout + results[True].stderr)
                failures.check(
                    f"{name} (profiled): a peak of at least {minimum_peak_mib} MiB",
                    peak is not None and peak >= minimum_peak_mib,
                    f"peak {peak} MiB\n  stderr {results[True].stderr[-4000:]!r}",
                )


def main():
    failures = Failures()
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
    failures.finish()


if __name__ == "__main__":
    main()
