"""A busy process tree for the profiler, with a peak that does not depend on how the commands of
its processes interleave.

The churn: 64 threads at a time allocate and free, each short-lived (a new one starts as soon as
one ends), three times over 10,000 distinct call stacks (every path of four calls among ten
functions ends in a 1 MiB allocation, which is always sampled), with small and medium objects
beside. The main thread forks eight children while the churn's threads run; they churn with
threads of their own.

In three phases:
1. Two passes of the churn, during which six children are forked; three of them fork again (one
   grandchild forks once more). Every child frees what it allocated and ends normally, and this
   process waits for all of them and for the profiler to have taken in all they sent.
2. The peak: 64 threads of this process hold HOLDER_BYTES each and the main thread holds
   MAIN_BYTES, with no other process of the tree alive and nothing of the churn held.
3. The third pass of the churn, during which the last two children are forked; one ends itself
   with os._exit in the middle of its work and the other with SIGKILL, their threads still
   allocating. What they held when they died stays counted, but their commands reach the
   profiler only after this process's frees of phase 2: it cannot add to the peak.

The tracker's count never comes near the peak outside phase 2: the churn of all processes
together holds a few hundred MiB at most.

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

CHILD_THREADS = 6
CRASHING_CHILD_THREADS = 4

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
CRASHING_KINDS = ("exits", "killed")


def churn_block():
    return bytes(MIB)


def leaf():
    block = churn_block()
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


def surviving_child(paths, kind):
    """Churns (forking again for some kinds) and ends normally, having freed all it allocated."""
    grandchild = None
    if kind in ("forks", "forks twice"):
        grandchild = fork_churning(paths[: len(paths) // 2], CHILD_THREADS,
                                   "forks" if kind == "forks twice" else "plain")
    churn(paths, CHILD_THREADS)
    if grandchild is not None:
        expect_status(grandchild, 0)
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


def hold_the_peak():
    release = threading.Event()
    all_holding = threading.Barrier(THREADS + 1)
    holders = [threading.Thread(target=holder, args=(all_holding, release)) for _ in range(THREADS)]
    for thread in holders:
        thread.start()
    held = main_block()
    all_holding.wait()  # every block is held now: the peak
    del held
    release.set()
    for thread in holders:
        thread.join()


def main():
    children = {}  # number -> (pid, kind)

    def fork_child(number):
        kind = KINDS[number]
        paths = PATHS[number * 500 : (number + 1) * 500]
        pid = os.fork()
        if pid == 0:
            if kind in CRASHING_KINDS:
                crashing_child(paths, kind)
            surviving_child(paths, kind)
        children[number] = (pid, kind)

    def churn_forking(rounds, numbers):
        """Churns over all the paths `rounds` times, forking the children of the numbers one after
        the other while the churn's threads run."""
        fork_points = {10 + 40 * index: number for index, number in enumerate(numbers)}

        def after_batch(batch):
            if batch in fork_points:
                fork_child(fork_points[batch])

        done = churn(PATHS * rounds, THREADS, after_batch)
        if done != len(PATHS) * rounds:
            raise SystemExit(f"the churn ran {done} paths, not {len(PATHS) * rounds}")
        return [children[number] for number in numbers]

    surviving = churn_forking(CHURN_ROUNDS - 1, [n for n, k in KINDS.items()
                                                 if k not in CRASHING_KINDS])
    for pid, _ in surviving:
        expect_status(pid, 0)
    # Every command of the children (their frees above all) is queued before the peak's.
    wait_for_ended_children_taken_in()

    hold_the_peak()

    crashing = churn_forking(1, [n for n, k in KINDS.items() if k in CRASHING_KINDS])
    for pid, kind in crashing:
        expect_status(pid, 3 << 8 if kind == "exits" else signal.SIGKILL)

    print(json.dumps({
        "holder_threads": THREADS,
        "holder_bytes": HOLDER_BYTES,
        "main_bytes": MAIN_BYTES,
        "child_pids": [pid for pid, _ in surviving],
    }))


main()
