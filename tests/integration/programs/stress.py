"""A busy process tree for the profiler.

First the churn: 64 threads at a time allocate and free, each short-lived (a new one starts as
soon as one ends), three times over 10,000 distinct call stacks (every path of four calls among ten
functions ends in a 1 MiB allocation, which is always sampled), with small and medium objects
beside. While they run, the main thread forks eight children, which churn with threads of their
own; three of them fork again (one grandchild forks once more), one ends itself with os._exit in
the middle of its work and one with SIGKILL.

Then the peak: 64 threads of this process hold HOLDER_BYTES each and the main thread holds
MAIN_BYTES, while every surviving child holds CHILD_BYTES. The children free theirs and exit, and
only once the profiler has taken in all they sent does this process free its own.

Prints one JSON line with what the peak should be made of."""

import json
import os
import signal
import sys
import threading

from profiled_tree import wait_for_ended_children_taken_in

MIB = 1 << 20
THREADS = 64
BATCH = 20  # paths per churn thread
PATHS = [tuple(int(digit) for digit in f"{number:04d}") for number in range(10_000)]
CHURN_ROUNDS = 3  # passes of this process's churn over all the paths

HOLDER_BYTES = 8 * MIB
MAIN_BYTES = 64 * MIB
CHILD_BYTES = 8 * MIB

CHILD_THREADS = 6
CRASHING_CHILD_THREADS = 4
# What the churn of one thread holds at most at any moment, as the profiler counts it: one 1 MiB
# block whose sample weight also carries what the thread allocated since its previous sample,
# and the samples among its small objects.
CHURN_HOLD_PER_THREAD = 3 * MIB

# child number -> what it does besides its churn
KINDS = {
    0: "forks",
    1: "forks twice",
    2: "forks",
    3: "exits",
    4: "killed",
    5: "plain",
    6: "plain",
    7: "plain",
}


def leaf():
    block = bytes(MIB)
    small = [(index, index) for index in range(32)]
    medium = [bytes(3000) for _ in range(4)]
    return len(block) + len(small) + len(medium)


# Ten functions, each calling on through the next digit of its path: every path is its own call
# stack.
def s0(path): return STEPS[path[0]](path[1:]) if path else leaf()  # noqa: E704
def s1(path): return STEPS[path[0]](path[1:]) if path else leaf()  # noqa: E704
def s2(path): return STEPS[path[0]](path[1:]) if path else leaf()  # noqa: E704
def s3(path): return STEPS[path[0]](path[1:]) if path else leaf()  # noqa: E704
def s4(path): return STEPS[path[0]](path[1:]) if path else leaf()  # noqa: E704
def s5(path): return STEPS[path[0]](path[1:]) if path else leaf()  # noqa: E704
def s6(path): return STEPS[path[0]](path[1:]) if path else leaf()  # noqa: E704
def s7(path): return STEPS[path[0]](path[1:]) if path else leaf()  # noqa: E704
def s8(path): return STEPS[path[0]](path[1:]) if path else leaf()  # noqa: E704
def s9(path): return STEPS[path[0]](path[1:]) if path else leaf()  # noqa: E704


STEPS = [s0, s1, s2, s3, s4, s5, s6, s7, s8, s9]


def churn_worker(paths, slots, done):
    for path in paths:
        STEPS[path[0]](path[1:])
    done.append(len(paths))
    slots.release()


def churn(paths, threads, after_batch=None):
    """Runs the paths in short-lived threads, at most `threads` at a time; after_batch(n) is
    called on the calling thread after the n-th thread has started."""
    slots = threading.BoundedSemaphore(threads)
    done = []
    started = []
    for number, start in enumerate(range(0, len(paths), BATCH)):
        slots.acquire()
        thread = threading.Thread(target=churn_worker, args=(paths[start : start + BATCH], slots, done))
        thread.start()
        started.append(thread)
        if after_batch is not None:
            after_batch(number)
    for thread in started:
        thread.join()
    return sum(done)


def fork_churning(paths, threads, kind):
    """Forks a process that churns and then ends normally; returns its pid."""
    pid = os.fork()
    if pid == 0:
        if kind == "forks twice":
            grandchild = fork_churning(paths[: len(paths) // 2], threads, "forks")
        elif kind == "forks":
            grandchild = fork_churning(paths[: len(paths) // 2], threads, "plain")
        else:
            grandchild = None
        churn(paths, threads)
        if grandchild is not None:
            expect_status(grandchild, 0)
        sys.exit(0)
    return pid


def expect_status(pid, expected):
    _, status = os.waitpid(pid, 0)
    if status != expected:
        raise SystemExit(f"process {pid} ended with status {status}, not {expected}")


def crashing_child(paths, kind):
    """Churns in threads and ends the process abruptly once half of the paths are done, while
    its threads are still allocating."""
    half_done = threading.Event()

    def progress(number):
        if (number + 1) * BATCH >= len(paths) // 2:
            half_done.set()

    worker = threading.Thread(target=churn, args=(paths, CRASHING_CHILD_THREADS, progress))
    worker.start()
    half_done.wait()
    if kind == "exits":
        os._exit(3)
    os.kill(os.getpid(), signal.SIGKILL)


def child_peak_block():
    return bytes(CHILD_BYTES)


def surviving_child(paths, kind, commands, replies):
    """Churns (forking again for some kinds), then takes part in the peak on command."""
    grandchild = None
    if kind in ("forks", "forks twice"):
        grandchild = fork_churning(paths[: len(paths) // 2], CHILD_THREADS,
                                   "forks" if kind == "forks twice" else "plain")
    churn(paths, CHILD_THREADS)
    if grandchild is not None:
        expect_status(grandchild, 0)
    os.write(replies, b"c")  # churned
    os.read(commands, 1)  # allocate
    held = child_peak_block()
    os.write(replies, b"h")  # holding
    os.read(commands, 1)  # free
    del held
    # A normal exit, so that the profiler's exit hook hands on what is still queued.
    sys.exit(0)


def holder_block():
    return bytes(HOLDER_BYTES)


def holder(all_holding, release):
    held = holder_block()
    all_holding.wait()
    release.wait()
    del held


def main_block():
    return bytes(MAIN_BYTES)


def main():
    children = {}  # number -> (pid, kind, commands write end, replies read end)

    def fork_child(number):
        kind = KINDS[number]
        paths = PATHS[number * 500 : (number + 1) * 500]
        commands_read, commands_write = os.pipe()
        replies_read, replies_write = os.pipe()
        pid = os.fork()
        if pid == 0:
            if kind in ("exits", "killed"):
                crashing_child(paths, kind)
            surviving_child(paths, kind, commands_read, replies_write)
        os.close(commands_read)
        os.close(replies_write)
        children[number] = (pid, kind, commands_write, replies_read)

    # Fork the children one after the other while the churn's threads run.
    fork_points = {10 + 40 * number: number for number in KINDS}

    def after_batch(number):
        if number in fork_points:
            fork_child(fork_points[number])

    done = churn(PATHS * CHURN_ROUNDS, THREADS, after_batch)
    if done != len(PATHS) * CHURN_ROUNDS:
        raise SystemExit(f"the churn ran {done} paths, not {len(PATHS) * CHURN_ROUNDS}")

    surviving = []
    for pid, kind, commands, replies in children.values():
        if kind == "exits":
            expect_status(pid, 3 << 8)
        elif kind == "killed":
            expect_status(pid, signal.SIGKILL)
        else:
            if os.read(replies, 1) != b"c":
                raise SystemExit(f"child {pid} did not finish its churn")
            surviving.append((pid, commands, replies))

    release = threading.Event()
    all_holding = threading.Barrier(THREADS + 1)
    holders = [threading.Thread(target=holder, args=(all_holding, release)) for _ in range(THREADS)]
    for thread in holders:
        thread.start()
    held = main_block()
    all_holding.wait()
    for _, commands, _ in surviving:
        os.write(commands, b"a")
    for pid, _, replies in surviving:
        if os.read(replies, 1) != b"h":
            raise SystemExit(f"child {pid} does not hold its memory")
    for _, commands, _ in surviving:
        os.write(commands, b"f")
    for pid, _, _ in surviving:
        expect_status(pid, 0)
    wait_for_ended_children_taken_in()
    del held
    release.set()
    for thread in holders:
        thread.join()

    crashing = [kind for _, kind, _, _ in children.values() if kind in ("exits", "killed")]
    print(json.dumps({
        "holder_threads": THREADS,
        "holder_bytes": HOLDER_BYTES,
        "main_bytes": MAIN_BYTES,
        "child_bytes": CHILD_BYTES,
        "children_holding": len(surviving),
        "child_pids": [pid for pid, _, _ in surviving],
        # A child that dies leaves what it held in the count: at most its churn's share.
        "crash_allowance": len(crashing) * CRASHING_CHILD_THREADS * CHURN_HOLD_PER_THREAD,
    }))


main()
