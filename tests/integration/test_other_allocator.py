"""Programs run with another allocator preloaded (jemalloc, Debian's libjemalloc2): the profiler
cannot profile them, so every interposed heap function goes to that allocator and the program
runs exactly as it does plainly with it (the same output and exit status), the profiled run
saying why in one line and writing no report. Skipped (77) where jemalloc is not installed.

Each program runs plainly (`LD_PRELOAD=libjemalloc.so.2 python3.9 p.py`) and through the launcher
(`LD_PRELOAD=libjemalloc.so.2 python3.9 -m quorvex run p.py`, which puts the profiler first in
LD_PRELOAD). A last case preloads jemalloc in front of the profiler and initialises it from the
program."""

import os
import sys
import tempfile
import textwrap

from support import Failures, launch, library, run_python, write_program

JEMALLOC = "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2"
REFUSAL = ("=quorvex= Profiling is off: You do not appear to be using glibc's malloc(): malloc "
           f"comes from {JEMALLOC}\n")

# What the programs share: the process's own allocation functions through ctypes.
PRELUDE = """
import ctypes
process = ctypes.CDLL(None, use_errno=True)
for name in ("malloc", "calloc", "realloc", "memalign", "valloc", "aligned_alloc"):
    getattr(process, name).restype = ctypes.c_void_p
process.malloc.argtypes = [ctypes.c_size_t]
process.calloc.argtypes = [ctypes.c_size_t, ctypes.c_size_t]
process.realloc.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
process.free.argtypes = [ctypes.c_void_p]
process.memalign.argtypes = [ctypes.c_size_t, ctypes.c_size_t]
process.aligned_alloc.argtypes = [ctypes.c_size_t, ctypes.c_size_t]
process.valloc.argtypes = [ctypes.c_size_t]
process.posix_memalign.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_size_t,
                                   ctypes.c_size_t]
process.malloc_usable_size.argtypes = [ctypes.c_void_p]
process.malloc_usable_size.restype = ctypes.c_size_t
# jemalloc's own question about a block: the size class of one of its blocks.
process.sallocx.argtypes = [ctypes.c_void_p, ctypes.c_int]
process.sallocx.restype = ctypes.c_size_t
"""

# name, whether the program starts with PRELUDE, the rest of its source
PROGRAMS = [
    ("a thread", False, """
        import threading
        results = []
        thread = threading.Thread(target=lambda: results.append(sum(range(1000))))
        thread.start()
        thread.join()
        print("thread done", results)
    """),
    ("50 allocations of 100 KB", False, """
        blocks = [bytearray(100 * 1024) for _ in range(50)]
        print("allocated", sum(len(block) for block in blocks))
        del blocks
        print("freed")
    """),
    ("realloc and free mixed", True, """
        block = process.malloc(10)
        for size in (100, 20000, 1 << 20, 10 << 20, 50):
            block = process.realloc(block, size)
            ctypes.memset(block, 7, size)
        process.free(block)
        kept = [process.realloc(process.calloc(1000, 100), 300000) for _ in range(100)]
        for item in kept:
            process.free(item)
        grown = []
        for i in range(20000):
            grown.append(str(i))
        print("mixed done", len(grown), len("".join(grown)))
    """),
    # (Not pvalloc: jemalloc has none, so the program has glibc's, whose block jemalloc's
    # malloc_usable_size and free cannot take, with the profiler as without it.)
    ("the older aligned allocators, as a C extension calls them", True, """
        blocks = [process.memalign(64, 100), process.valloc(5000),
                  process.aligned_alloc(256, 4096), process.memalign(4096, 3 << 20)]
        pointer = ctypes.c_void_p()
        print("posix_memalign", process.posix_memalign(ctypes.byref(pointer), 128, 1000))
        blocks.append(pointer.value)
        print("all blocks", all(blocks))
        print("usable sizes large enough",
              all(process.malloc_usable_size(b) >= 100 for b in blocks))
        for block in blocks:
            process.free(block)
    """),
    ("the process's blocks are jemalloc's", True, """
        for size in (100, 5000, 1 << 20):
            block = process.malloc(size)
            print(size, "in a size class of", process.sallocx(block, 0))
            process.free(block)
    """),
    ("a forked child", False, """
        import os
        pid = os.fork()
        if pid == 0:
            data = [bytearray(200 * 1024) for _ in range(20)]
            os._exit(len(data))
        _, status = os.waitpid(pid, 0)
        print("child status", os.WEXITSTATUS(status))
    """),
]

# jemalloc preloaded in front of the profiler: the program asks for it itself.
IN_FRONT = PRELUDE + """
from quorvex import api
try:
    api.initialize("single-job")
    print("initialized")
except RuntimeError as error:
    print("refused:", error)
block = process.malloc(100)
print("in a size class of", process.sallocx(block, 0))
process.free(block)
"""


def check_program(failures, directory, number, name, prelude, body):
    source = (PRELUDE if prelude else "") + textwrap.dedent(body)
    path = write_program(directory, f"program_{number}.py", source)
    plain = run_python([path], cwd=directory, library_variable=False, LD_PRELOAD=JEMALLOC)
    output = os.path.join(directory, "report-" + os.path.basename(path))
    profiled = launch(output, path, cwd=directory, LD_PRELOAD=JEMALLOC)
    shown = (f"plain: {plain.returncode} {plain.stdout!r} {plain.stderr!r}; profiled: "
             f"{profiled.returncode} {profiled.stdout!r} {profiled.stderr!r}")
    failures.check(f"{name}: the plain run succeeds", plain.returncode == 0, shown)
    failures.check(f"{name}: the same exit status", profiled.returncode == plain.returncode, shown)
    failures.check(f"{name}: the same output", profiled.stdout == plain.stdout, shown)
    failures.check(f"{name}: one line says why the job is not profiled",
                   profiled.stderr == REFUSAL + plain.stderr, shown)
    failures.check(f"{name}: no report", not os.path.exists(output), shown)


def check_in_front(failures, directory):
    path = write_program(directory, "in_front.py", IN_FRONT)
    result = run_python([path], cwd=directory, LD_PRELOAD=f"{JEMALLOC} {library()}")
    expected = ("refused: You do not appear to be using glibc's malloc(): malloc comes from "
                f"{JEMALLOC}\n")
    failures.check("jemalloc in front of the profiler: refused, and the blocks are jemalloc's",
                   result.returncode == 0 and result.stdout.startswith(expected)
                   and "in a size class of 112" in result.stdout and result.stderr == "",
                   f"{result.returncode} {result.stdout!r} {result.stderr!r}")


def main():
    if not os.path.exists(JEMALLOC):
        print(f"skipped: {JEMALLOC} is not installed (Debian's libjemalloc2)")
        sys.exit(77)
    failures = Failures()
    with tempfile.TemporaryDirectory() as directory:
        for number, (name, prelude, body) in enumerate(PROGRAMS):
            check_program(failures, directory, number, name, prelude, body)
        check_in_front(failures, directory)
    failures.finish()


if __name__ == "__main__":
    main()
