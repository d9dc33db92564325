"""The profiler library preloaded into programs that never initialise it: they must behave
exactly as without it (same output, same exit status), and the interposed names must be the
library's."""

import os
import re
import shutil
import subprocess
import tempfile
import textwrap

from support import PROGRAMS, PYTHON, Failures, environment, library, run

LIBRARY = library()

# Python code that exercises every interposed function without touching the profiler.
UNRELATED_PYTHON = textwrap.dedent(
    """
    import mmap, os, sys, threading, tempfile, zlib
    blocks = [bytearray(3 * 1024 * 1024) for _ in range(8)]
    data = zlib.compress(b"quorvex" * 200000)
    results = []
    def work(n):
        results.append(sum(len(bytes(i % 251)) for i in range(n)))
    threads = [threading.Thread(target=work, args=(2000 + i,)) for i in range(6)]
    for t in threads: t.start()
    for t in threads: t.join()
    anonymous = mmap.mmap(-1, 1 << 20)
    anonymous[0:5] = b"hello"
    anonymous.resize(8 << 20)  # mremap
    anonymous[(8 << 20) - 1] = 1
    with tempfile.TemporaryFile() as f:
        f.write(b"file-backed" * 1000)
        f.flush()
        backed = mmap.mmap(f.fileno(), 0)
        first = bytes(backed[0:11])
        backed.close()
    anonymous.close()
    pid = os.fork()
    if pid == 0:
        os._exit(len(bytearray(5 * 1024 * 1024)) % 7)
    _, status = os.waitpid(pid, 0)
    print(sorted(results), len(data), first, os.WEXITSTATUS(status))
    print("to stderr", file=sys.stderr)
    sys.exit(5)
    """
)

# Daemon threads still running when the interpreter exits: CPython ends each of them with
# pthread_exit, whose forced unwinding passes through the library's thread-start frame.
DAEMON_THREADS_AT_EXIT = textwrap.dedent(
    """
    import threading, time
    def spin():
        while True:
            time.sleep(0.001)
    for _ in range(4):
        threading.Thread(target=spin, daemon=True).start()
    time.sleep(0.1)
    print("main done")
    """
)

# Immediate binding: the loader resolves every reference of the library when it loads it, also
# in programs that have no interpreter.
BIND_NOW = {"LD_BIND_NOW": "1"}

CASES = [
    ("true", ["/bin/true"], {}),
    ("false", ["/bin/false"], {}),
    ("shell", ["sh", "-c", "echo out; ls / >/dev/null; echo err >&2; exit 7"], {}),
    ("shell pipeline", ["sh", "-c", "seq 1 20000 | sort -r | head -n 3"], {}),
    ("python", [PYTHON, "-c", UNRELATED_PYTHON], {}),
    ("python, daemon threads at exit", [PYTHON, "-c", DAEMON_THREADS_AT_EXIT], {}),
    ("true, immediate binding", ["/bin/true"], BIND_NOW),
    ("shell, immediate binding", ["sh", "-c", "echo out; echo err >&2; exit 3"], BIND_NOW),
    ("python, immediate binding", [PYTHON, "-c", UNRELATED_PYTHON], BIND_NOW),
]


def run_bytes(argv, preload, extra_env):
    # The test's own environment as it is (the profiler's variables too), but for LD_PRELOAD.
    env = environment(library_variable=False, preload=preload, clean=False, **extra_env)
    return run(argv, env=env, text=False)


def check_same_behaviour(failures):
    for name, argv, extra_env in CASES:
        plain = run_bytes(argv, False, extra_env)
        preloaded = run_bytes(argv, True, extra_env)
        for field in ("returncode", "stdout", "stderr"):
            failures.check(
                f"{name}: the same {field} with the library preloaded",
                getattr(plain, field) == getattr(preloaded, field),
                f"without {getattr(plain, field)!r}, with {getattr(preloaded, field)!r}",
            )


# The one list of the interposed functions: X(name, result, (parameters)) lines.
INTERPOSED_LIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src",
                               "allocator", "interposed_functions.h")


def interposed_names():
    with open(INTERPOSED_LIST) as listing:
        return re.findall(r"^\s*X\((\w+),", listing.read(), re.M)


# Inside a preloaded Python process: the process's mmap is the library's, under all three names,
# and so is every interposed name.
NAMES_CHECK = textwrap.dedent(
    """
    import ctypes, sys
    process = ctypes.CDLL(None)
    library = ctypes.CDLL(sys.argv[1])
    libc = ctypes.CDLL("libc.so.6")
    address = lambda lib, name: ctypes.cast(getattr(lib, name), ctypes.c_void_p).value
    mmap = address(process, "mmap")
    assert mmap == address(process, "mmap64") == address(library, "quorvex_mmap_impl"), "aliases"
    for name in sys.argv[2:]:
        # The library's own definition (a name it lacks would be found in the C library).
        assert address(process, name) == address(library, name) != address(libc, name), name
    print("ok")
    """
)


def check_interposed_names(failures):
    names = interposed_names()
    if not failures.check("the list of interposed functions is read", "malloc" in names, names):
        return
    result = run([PYTHON, "-c", NAMES_CHECK, LIBRARY, *names], timeout=120, text=False,
                 env=environment(library_variable=False, preload=True, clean=False))
    failures.check(f"the interposed names are the library's: {' '.join(names)}",
                   result.returncode == 0 and result.stdout == b"ok\n",
                   f"{result.returncode} {result.stdout!r} {result.stderr!r}")


# The library's references to the interpreter are all weak: a strong one ("U") fails to resolve
# in a program without an interpreter as soon as the loader binds it.
def check_interpreter_references_weak(failures):
    symbols = subprocess.run(
        ["nm", "-D", "--undefined-only", LIBRARY], capture_output=True, check=True, text=True
    ).stdout
    strong = [
        line.split()[-1]
        for line in symbols.splitlines()
        if line.split()[0] == "U" and line.split()[-1].lstrip("_").startswith("Py")
    ]
    failures.check(f"no strong reference to the interpreter: {strong}", not strong)


# A C program (not Python, so the library stays inert in it) compares posix_memalign,
# aligned_alloc, memalign, valloc and pvalloc as the process has them with the C library's own,
# request by request: with the library preloaded they must answer alike (result, errno, *memptr
# untouched on failure).
def check_allocator_contract(failures):
    compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if not failures.check("a C compiler for the allocator-contract program", compiler is not None,
                          "set CC or put cc on the PATH"):
        return
    with tempfile.TemporaryDirectory() as directory:
        program = os.path.join(directory, "allocator_contract")
        built = subprocess.run(
            [compiler, "-O1", "-o", program, os.path.join(PROGRAMS, "allocator_contract.c"),
             "-ldl", "-lpthread"], capture_output=True, text=True)
        if not failures.check("the allocator-contract program builds", built.returncode == 0,
                              built.stderr):
            return
        for name, preload, extra_env in (("plain", False, {}), ("preloaded", True, {}),
                                         ("preloaded, immediate binding", True, BIND_NOW)):
            result = run_bytes([program], preload, extra_env)
            failures.check(f"allocator contract, {name}: answers as glibc's",
                           result.returncode == 0,
                           f"{result.returncode} {result.stdout.decode(errors='replace')}"
                           f"{result.stderr.decode(errors='replace')}")


def main():
    failures = Failures()
    check_same_behaviour(failures)
    check_interposed_names(failures)
    check_allocator_contract(failures)
    check_interpreter_references_weak(failures)
    failures.finish()


if __name__ == "__main__":
    main()
