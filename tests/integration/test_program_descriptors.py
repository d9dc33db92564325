"""The program's descriptors stay its own, through the launcher and beside the same program run
plain: a program that closes every descriptor it did not open (as daemons do), or puts its own
files where the profiler's descriptors were (dup2), then opens and writes files, in the first
process or in a forked child, writes exactly what it writes plain, and a child forked as the
program's very first statement holds no listening socket of its parent.

The profiler knows its descriptors by what they are, not by their numbers: it never closes,
reads, writes or waits on a number that the program has taken over. When the program has closed
or replaced the first process's, that process stops following its children and says so in one
line."""

import json
import os
import tempfile

from support import Failures, launch, run_python, write_program

TIMEOUT = 120

# The first process closes everything, opens 12 files (which get the numbers the profiler's
# descriptors had) and forks a worker that writes each of them while it holds memory.
CLOSE_THEN_FORK = """
    import os, sys
    out = sys.argv[1]
    os.closerange(3, 1024)
    files = [os.open(f"{out}/file-{i}", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
             for i in range(12)]
    pid = os.fork()
    if pid == 0:
        held = []
        failed = []
        for round in range(8):
            held.append(bytearray(1 << 20))
            for i, fd in enumerate(files):
                try:
                    os.write(fd, f"worker {round} {i}\\n".encode())
                except OSError as error:
                    failed.append((i, error.errno))
        print("worker failures", failed, flush=True)
        os._exit(3 if failed else 0)
    _, status = os.waitpid(pid, 0)
    for i, fd in enumerate(files):
        os.write(fd, f"parent {i}\\n".encode())
    print("worker status", os.waitstatus_to_exitcode(status), flush=True)
"""

# The worker, once the profiler has connected it to the first process (a socket appears in it;
# only when its parent holds one, that is never plain), closes everything it inherited, the
# profiler's connection with it, opens 12 files and writes them while it allocates and works: no
# byte of the profiler may land in them.
FORK_THEN_CLOSE = """
    import os, sys, time
    out = sys.argv[1]

    def sockets():
        found = set()
        for name in os.listdir("/proc/self/fd"):
            try:
                if os.readlink(f"/proc/self/fd/{name}").startswith("socket:"):
                    found.add(int(name))
            except OSError:
                pass
        return found

    profiled = bool(sockets())
    pid = os.fork()
    if pid == 0:
        deadline = time.monotonic() + 60
        while profiled and not sockets() and time.monotonic() < deadline:
            time.sleep(0.01)
        os.closerange(3, 1024)
        files = [os.open(f"{out}/file-{i}", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                 for i in range(12)]
        held = []
        end = time.monotonic() + 1
        round = 0
        while round < 20 or time.monotonic() < end:
            held.append(bytearray(1 << 20))
            held.append([str(n) for n in range(2000)])
            del held[:-8]
            if round < 20:
                for i, fd in enumerate(files):
                    os.write(fd, f"worker {round} {i}\\n".encode())
            round += 1
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    print("worker status", os.waitstatus_to_exitcode(status), flush=True)
"""

# The first process forks a child and, once the profiler has connected it (a descriptor the
# program did not open appears; never, plain), puts its own file on every descriptor it did not
# open, writes through it and works a while before it lets the child go. Then it forks a second
# child, which writes the file too.
REPLACE_WITH_CHILD_CONNECTED = """
    import os, sys, time
    out = sys.argv[1]

    def descriptors():
        names = os.listdir("/proc/self/fd")
        return {int(name) for name in names if os.path.exists(f"/proc/self/fd/{name}")}

    def is_socket(fd):
        try:
            return os.readlink(f"/proc/self/fd/{fd}").startswith("socket:")
        except OSError:
            return False

    go_read, go_write = os.pipe()
    mine = {0, 1, 2, go_read, go_write}
    before = descriptors()
    pid = os.fork()
    if pid == 0:
        os.read(go_read, 1)
        os._exit(0)
    # Plain, no socket is open here and nothing appears.
    if any(is_socket(fd) for fd in before):
        deadline = time.monotonic() + 60
        while descriptors() <= before and time.monotonic() < deadline:
            time.sleep(0.01)
    path = f"{out}/file"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    mine.add(fd)
    for number in sorted(descriptors() - mine):
        os.dup2(fd, number)
    os.write(fd, b"program\\n")
    # Work for a while (the profiler's sampler ticks meanwhile).
    end = time.monotonic() + 0.5
    total = 0
    while time.monotonic() < end:
        total += sum(range(1000))
    os.write(go_write, b"g")
    os.waitpid(pid, 0)
    second = os.fork()
    if second == 0:
        os.write(fd, b"second child\\n")
        os._exit(0)
    _, status = os.waitpid(second, 0)
    os.write(fd, b"end\\n")
    print("second child status", os.waitstatus_to_exitcode(status), flush=True)
"""

# A fork as the program's first statement: the child lists the listening sockets it holds.
FORK_FIRST = """
    import os
    pid = os.fork()
    if pid == 0:
        import socket
        listening = 0
        for name in os.listdir("/proc/self/fd"):
            try:
                probe = socket.socket(fileno=os.dup(int(name)))
            except OSError:
                continue
            try:
                listening += probe.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN)
            except OSError:
                pass
            finally:
                probe.close()
        print("listening sockets in the child:", listening, flush=True)
        os._exit(0)
    os.waitpid(pid, 0)
"""

# name, source, lines of the profiler expected on standard error at most
CASES = [
    ("closerange in the first process, then a worker writes its files", CLOSE_THEN_FORK, 1),
    ("closerange in a worker, then it writes its files", FORK_THEN_CLOSE, 0),
    ("dup2 over the first process's descriptors with a child connected",
     REPLACE_WITH_CHILD_CONNECTED, 1),
    ("a fork as the program's first statement", FORK_FIRST, 0),
]


def files_of(directory):
    contents = {}
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), "rb") as handle:
            contents[name] = handle.read()
    return contents


def profiler_lines(text):
    return [line for line in text.splitlines() if line.lower().startswith("=quorvex=")]


def program_lines(text):
    return "".join(line for line in text.splitlines(True)
                   if not line.lower().startswith("=quorvex="))


def main():
    failures = Failures()
    with tempfile.TemporaryDirectory() as directory:
        for index, (name, source, most_lines) in enumerate(CASES):
            program = write_program(directory, f"program-{index}.py", source)
            results = {}
            for profiled in (False, True):
                out = os.path.join(directory, f"out-{index}-{'profiled' if profiled else 'plain'}")
                os.mkdir(out)
                if profiled:
                    result = launch(os.path.join(directory, f"report-{index}"), program, out,
                                    cwd=directory, timeout=TIMEOUT)
                else:
                    result = run_python([program, out], cwd=directory, timeout=TIMEOUT,
                                        library_variable=False)
                results[profiled] = (result, files_of(out))
            (plain, plain_files), (profiled, profiled_files) = results[False], results[True]
            failures.check(f"{name}: plain, the program succeeds", plain.returncode == 0, plain)
            failures.check(f"{name}: the program's exit status and output, as plain",
                           profiled.returncode == plain.returncode
                           and profiled.stdout == plain.stdout
                           and program_lines(profiled.stderr) == plain.stderr, profiled)
            failures.check(f"{name}: the program's files, as plain",
                           profiled_files == plain_files,
                           json.dumps({"plain": {k: v.decode(errors="replace")
                                                 for k, v in plain_files.items()},
                                       "profiled": {k: v.decode(errors="replace")
                                                    for k, v in profiled_files.items()}})[:3000])
            lines = [line for line in profiler_lines(profiled.stderr)
                     if not line.startswith("=quorvex= Report of job")]
            failures.check(f"{name}: at most {most_lines} line(s) of the profiler besides the "
                           f"report's", len(lines) <= most_lines, profiled)
    failures.finish()


if __name__ == "__main__":
    main()
