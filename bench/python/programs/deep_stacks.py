"""Thousands of distinct deep stacks, as a long test-suite run has them: every "test" runs under
the same deep runner, then goes down its own chain of library functions to one of a few dozen
hot leaves, which use the CPU or wait. Several threads run tests at once so that a run of some
seconds yields thousands of samples, nearly every one with a stack of its own; some tests keep a
little memory, so that the peak also has many stacks. The functions are written to a module
file first, so that the report shows their source lines, as it does for real code."""
import os
import random
import sys
import tempfile
import threading
import time

RUNNER_DEPTH = 30
LIBRARY_FUNCTIONS = 400
LEAVES = 60
CHAIN = (10, 40)
THREADS = 6
SECONDS = 20.0
TEST_MS = 40


def write_module(directory):
    lines = ["import time", ""]
    for i in range(RUNNER_DEPTH):
        callee = "runner_%d" % (i + 1) if i + 1 < RUNNER_DEPTH else "run_test"
        lines += ["def runner_%d(test):" % i,
                  "    # the test runner's own frames, the same for every test",
                  "    return %s(test)" % callee, ""]
    lines += ["def run_test(test):",
              "    return CALL[test[0]](test, 1)", ""]
    for i in range(LIBRARY_FUNCTIONS):
        lines += ["def library_%d(test, at):" % i,
                  "    value = at * %d" % (i + 1),
                  "    return CALL[test[at]](test, at + 1) + value - value", ""]
    for i in range(LEAVES):
        lines += ["def leaf_%d(test, at):" % i,
                  "    end = time.perf_counter() + test[-1] / 1000.0",
                  "    if %s:" % ("True" if i % 3 else "False"),
                  "        while time.perf_counter() < end:",
                  "            pass",
                  "    else:",
                  "        time.sleep(test[-1] / 1000.0)",
                  "    if test[-2]:",
                  "        KEPT.append(bytearray(96 * 1024))",
                  "    return at", ""]
    lines += ["KEPT = []",
              "CALL = [%s]" % ", ".join(
                  ["library_%d" % i for i in range(LIBRARY_FUNCTIONS)] +
                  ["leaf_%d" % i for i in range(LEAVES)]), ""]
    path = os.path.join(directory, "deep_stacks_generated.py")
    with open(path, "w") as out:
        out.write("\n".join(lines))
    return path


def make_test(rng):
    chain = [rng.randrange(LIBRARY_FUNCTIONS) for _ in range(rng.randint(*CHAIN))]
    leaf = LIBRARY_FUNCTIONS + rng.randrange(LEAVES)
    return chain + [leaf, rng.random() < 0.3, TEST_MS]


def worker(module, seed, deadline):
    rng = random.Random(seed)
    while time.monotonic() < deadline:
        module.runner_0(make_test(rng))


def main():
    with tempfile.TemporaryDirectory(prefix="deep-stacks-") as directory:
        write_module(directory)
        sys.path.insert(0, directory)
        import deep_stacks_generated as module

        deadline = time.monotonic() + SECONDS
        threads = [threading.Thread(target=worker, args=(module, seed, deadline))
                   for seed in range(THREADS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()


if __name__ == "__main__":
    sys.setrecursionlimit(10000)
    main()
