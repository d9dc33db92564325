"""Deep recursion goes as deep profiled as plain: the frame hook adds little C stack per Python
frame.

Each case runs plain and through the launcher, with an 8 MiB stack limit:
- a recursion to the interpreter's limit (sys.setrecursionlimit(20000)), caught as
  RecursionError, on the main thread and on a thread of its own: the profiled run catches it too,
  as plain does, instead of dying by SIGSEGV;
- the deepest recursion before the C stack runs out (the limit set far beyond it, the depth kept
  in a file mapping that outlives the crash): profiled it reaches at least 95 % of plain's."""

import os
import tempfile

from support import PYTHON, Failures, environment, run, without_profiler_lines

STACK_KIB = 8192

CAUGHT_MAIN = """
import sys
sys.setrecursionlimit(20000)
def down(n):
    return down(n + 1)
try:
    down(1)
except RecursionError:
    print("caught")
"""

CAUGHT_THREAD = """
import sys, threading
sys.setrecursionlimit(20000)
def down(n):
    return down(n + 1)
def body():
    try:
        down(1)
    except RecursionError:
        print("caught in a thread")
thread = threading.Thread(target=body)
thread.start()
thread.join()
"""

# The benchmark's program (bench/recursion/run measures the same depth).
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench",
                       "recursion", "deepest.py")) as _source:
    DEEPEST = _source.read()


def run_program(directory, name, source, profiled, *arguments):
    """Runs the program plain or through the launcher (no report) under the stack limit."""
    path = os.path.join(directory, name + ".py")
    with open(path, "w") as handle:
        handle.write(source)
    command = [PYTHON, *(["-m", "quorvex", "run"] if profiled else []), path, *arguments]
    limited = ["sh", "-c", f'ulimit -s {STACK_KIB} && exec "$@"', "sh", *command]
    env = environment(library_variable=profiled, QUORVEX_NO_REPORT="1")
    return run(limited, cwd=directory, env=env, timeout=300)


def deepest(directory, profiled):
    cell = os.path.join(directory, "depth-" + ("profiled" if profiled else "plain"))
    result = run_program(directory, "deepest", DEEPEST, profiled, cell)
    if not os.path.exists(cell):  # the program did not get as far as its first frame
        return 0, result
    with open(cell, "rb") as handle:
        return int.from_bytes(handle.read(8), "little"), result


def main():
    failures = Failures()
    with tempfile.TemporaryDirectory() as directory:
        for name, source, expected in (("caught_main", CAUGHT_MAIN, "caught\n"),
                                       ("caught_thread", CAUGHT_THREAD, "caught in a thread\n")):
            plain = run_program(directory, name, source, False)
            profiled = run_program(directory, name, source, True)
            failures.check(f"{name}: the plain run catches RecursionError",
                           plain.returncode == 0 and plain.stdout == expected, plain)
            failures.check(f"{name}: the profiled run catches it as the plain one does",
                           profiled.returncode == 0
                           and without_profiler_lines(profiled.stdout) == plain.stdout, profiled)

        plain_depth, plain = deepest(directory, False)
        profiled_depth, profiled = deepest(directory, True)
        print(f"deepest recursion: plain {plain_depth}, profiled {profiled_depth} "
              f"({profiled_depth / max(plain_depth, 1):.1%})")
        failures.check("the plain probe ran out of stack deep down", plain_depth > 5000, plain)
        failures.check("profiled, recursion goes at least 95 % as deep as plain",
                       profiled_depth >= 0.95 * plain_depth,
                       profiled)
    failures.finish()


if __name__ == "__main__":
    main()
