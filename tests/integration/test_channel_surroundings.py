"""Unusual surroundings of the channel between the first profiled process and its forked children,
run through the launcher beside the same program run plain:

- a long temporary directory (TMPDIR) that the program can use: the job is profiled, forked
  children included, and the profiler says nothing;
- standard descriptors closed at start (`<&- >&-`, as daemons and supervisors start programs):
  the program's first open() in the first process and in a forked child gets the number it gets
  plain, and a child's C printf after it opened a file onto the closed standard output lands in
  that file;
- a profiled run started by the profiled program: no variable of the profiler reaches the
  program's environment, the inner run writes its own report, and the outer job still follows
  its own forked child."""

import json
import os
import shlex
import tempfile

from support import (MIB, PROGRAMS, PYTHON, Failures, environment, launch, missing_report_files,
                     peak_bytes, run, run_python, write_program)

TIMEOUT = 180

# The forked child holds 48 MiB while the first process waits for it: in the peak only when the
# child is followed.
CHILD_MIB = 48

# Forks a child that holds memory, and writes what happened to argv[1] as JSON.
FORKING = f"""
    import json, sys
    sys.path.insert(0, sys.argv[2])
    from profiled_tree import fork_child_holding
    pid, status = fork_child_holding({CHILD_MIB})
    with open(sys.argv[1], "w") as out:
        json.dump({{"child": pid, "status": status}}, out)
"""


def profiler_lines(text):
    return [line for line in text.splitlines() if line.lower().startswith("=quorvex=")
            and not line.startswith("=quorvex= Report of job")]


def check_long_tmpdir(failures, directory):
    program = write_program(directory, "forking.py", FORKING)
    # Lengths around the 108 bytes of a socket address, and far beyond it.
    for length in (20, 90, 107, 200, 1000):
        # Components of at most 200 bytes (a file name's limit is 255).
        parts = [os.path.join(directory, f"tmp-{length}")]
        rest = length - len(parts[0])
        while rest > 1:
            take = min(rest - 1, 200)
            parts.append("t" * take)
            rest -= take + 1
        tmpdir = "/".join(parts)
        os.makedirs(tmpdir)
        name = f"TMPDIR of {len(tmpdir)} bytes"
        results = {}
        for profiled in (False, True):
            out = os.path.join(directory, f"tmpdir-{length}-{profiled}.json")
            arguments = [program, out, PROGRAMS]
            if profiled:
                report = os.path.join(directory, f"tmpdir-{length}-report")
                result = launch(report, *arguments, cwd=directory, timeout=TIMEOUT,
                                TMPDIR=tmpdir)
            else:
                result = run_python(arguments, cwd=directory, timeout=TIMEOUT,
                                    library_variable=False, TMPDIR=tmpdir)
            written = json.load(open(out)) if os.path.exists(out) else None
            results[profiled] = (result, written)
        (plain, plain_out), (result, out) = results[False], results[True]
        if not failures.check(f"{name}: the program runs as plain",
                              result.returncode == plain.returncode == 0
                              and out is not None and out["status"] == plain_out["status"] == 0,
                              result):
            continue
        failures.check(f"{name}: the profiler says nothing", profiler_lines(result.stderr) == [],
                       result)
        report = os.path.join(directory, f"tmpdir-{length}-report")
        if not failures.check(f"{name}: a report", missing_report_files(report) == [], result):
            continue
        failures.check(f"{name}: the forked child is followed",
                       peak_bytes(report) >= CHILD_MIB * MIB,
                       f"peak {peak_bytes(report) / MIB:.1f} MiB")
        failures.check(f"{name}: nothing is left in TMPDIR", os.listdir(tmpdir) == [],
                       os.listdir(tmpdir))


# With the standard descriptors the command line closed: the first open() of the first process,
# then in a forked child (once it is followed, when it is) its first open(), a C printf to its
# standard output as it is, then a file opened onto the closed standard output and a C printf;
# every descriptor number goes to a file.
CLOSED_STANDARD = """
    import ctypes, os, sys, time
    sys.path.insert(0, sys.argv[2])
    from profiled_tree import _socket_inodes
    out = sys.argv[1]

    def create(name):
        return os.open(os.path.join(out, name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)

    first = create("first")
    os.write(first, f"first process: open() gave {first}\\n".encode())
    profiled = bool(_socket_inodes())
    pid = os.fork()
    if pid == 0:
        held = bytearray(8 << 20)
        deadline = time.monotonic() + 60
        while profiled and not _socket_inodes() and time.monotonic() < deadline:
            time.sleep(0.01)
        os.write(first, f"child: followed {profiled == bool(_socket_inodes())}\\n".encode())
        opened = create("opened")
        os.write(first, f"child: open() gave {opened}\\n".encode())
        os.close(opened)
        # Standard output as the program was started with it (closed, most often).
        libc = ctypes.CDLL(None)
        libc.printf(b"the child's printf to its standard output\\n")
        libc.fflush(None)
        try:
            os.close(1)
        except OSError:
            pass
        printed = create("printed")
        os.write(first, f"child: open() after closing 1 gave {printed}\\n".encode())
        libc.printf(b"the child's printf after it opened a file\\n")
        libc.fflush(None)
        held = bytearray(8 << 20)
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    os.write(first, f"child status {os.waitstatus_to_exitcode(status)}\\n".encode())
"""


def files_of(directory):
    contents = {}
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), "rb") as handle:
            contents[name] = handle.read().decode(errors="replace")
    return contents


def check_closed_standard_descriptors(failures, directory):
    program = write_program(directory, "closed_standard.py", CLOSED_STANDARD)
    # What is closed, and the number the program's first open() gets.
    for index, (closing, first_number) in enumerate([("<&- >&-", 0), ("<&- >&- 2>&-", 0),
                                                     (">&-", 1)]):
        results = {}
        for profiled in (False, True):
            out = os.path.join(directory, f"closed-{index}-{'profiled' if profiled else 'plain'}")
            os.mkdir(out)
            command = [PYTHON]
            if profiled:
                command += ["-m", "quorvex", "run", "--output",
                            os.path.join(directory, f"closed-{index}-report")]
            command += [program, out, PROGRAMS]
            shell = f"exec {shlex.join(command)} {closing}"
            result = run(["sh", "-c", shell], cwd=directory, timeout=TIMEOUT,
                         env=environment(library_variable=profiled))
            results[profiled] = (result, files_of(out))
        (plain, plain_files), (result, files) = results[False], results[True]
        name = f"started with {closing}"
        failures.check(f"{name}: plain, the first open() gives {first_number}",
                       plain_files.get("first", "").startswith(
                           f"first process: open() gave {first_number}\n"), plain_files)
        failures.check(f"{name}: the program's descriptors and files, as plain",
                       result.returncode == plain.returncode == 0 and files == plain_files,
                       json.dumps({"plain": plain_files, "profiled": files,
                                   "stderr": result.stderr[-2000:]}))
        failures.check(f"{name}: the profiler says nothing", profiler_lines(result.stderr) == [],
                       result)


# The outer program: its environment, a forked child that holds memory, and a profiled run of
# INNER started with subprocess.
OUTER = """
    import ctypes, json, os, subprocess, sys
    sys.path.insert(0, sys.argv[3])
    from profiled_tree import fork_child_holding
    libc = ctypes.CDLL(None)
    libc.getenv.restype = ctypes.c_char_p
    ours = ("QUORVEX_MODE", "__QUORVEX_IPC_DIRECTORY", "__QUORVEX_COMMAND_LINE", "LD_PRELOAD")
    variables = {{"environ": sorted(name for name in os.environ if name in ours),
                  "c": sorted(name for name in ours if libc.getenv(name.encode()) is not None)}}
    pid, _ = fork_child_holding({child_mib})
    inner = subprocess.run([sys.executable, "-m", "quorvex", "run", "--output", sys.argv[2],
                            sys.argv[1]], capture_output=True, text=True)
    print(json.dumps({{"variables": variables, "child": pid, "inner_status": inner.returncode,
                      "inner_stdout": inner.stdout, "inner_stderr": inner.stderr}}))
""".format(child_mib=CHILD_MIB)

INNER_MIB = 160
INNER = """
    import os
    held = bytearray({inner_mib} << 20)
    print("inner", os.getpid())
""".format(inner_mib=INNER_MIB)


def check_nested_run(failures, directory):
    outer = write_program(directory, "outer.py", OUTER)
    inner = write_program(directory, "inner.py", INNER)
    outer_report = os.path.join(directory, "outer-report")
    inner_report = os.path.join(directory, "inner-report")
    result = launch(outer_report, outer, inner, inner_report, PROGRAMS, cwd=directory,
                    timeout=TIMEOUT)
    if not failures.check("nested run: the outer program succeeds", result.returncode == 0,
                          result):
        return
    values = json.loads(result.stdout.strip().splitlines()[-1])
    failures.check("nested run: the program's environment holds none of the profiler's variables",
                   values["variables"] == {"environ": [], "c": []}, values["variables"])
    failures.check("nested run: the inner run prints its own output and its own report line",
                   values["inner_status"] == 0 and values["inner_stdout"].startswith("inner ")
                   and "=quorvex= Report of job" in values["inner_stderr"], values)
    if failures.check("nested run: the inner run writes its own report",
                      missing_report_files(inner_report) == [], values):
        failures.check(f"nested run: the inner report holds the inner run's {INNER_MIB} MiB",
                       peak_bytes(inner_report) >= INNER_MIB * MIB,
                       f"peak {peak_bytes(inner_report) / MIB:.1f} MiB")
    if failures.check("nested run: the outer run writes its report",
                      missing_report_files(outer_report) == [], result):
        outer_peak = peak_bytes(outer_report)
        failures.check("nested run: the outer report follows its forked child and holds nothing "
                       "of the inner run",
                       CHILD_MIB * MIB <= outer_peak < INNER_MIB * MIB,
                       f"peak {outer_peak / MIB:.1f} MiB")


def main():
    failures = Failures()
    with tempfile.TemporaryDirectory() as directory:
        check_long_tmpdir(failures, directory)
        check_closed_standard_descriptors(failures, directory)
        check_nested_run(failures, directory)
    failures.finish()


if __name__ == "__main__":
    main()
