"""The channel between the first profiled process and the processes it forks holds up, run through
the launcher:

- a process that inherits the socket directory sends nothing to a directory or a listener that
  is not its own user's (or that others may write to), says so once, and its program's output
  and exit status are its own;
- a forked child holds one descriptor more than without the profiler (its connection), however
  many connections the first process has accepted;
- a child that outlives its first process does not keep its tracking commands in memory;
- children that end one after another while holding memory do not add up in the peak."""

import json
import os
import subprocess
import tempfile

from support import (MIB, PROGRAMS, PYTHON, Failures, environment, launch, peak_bytes,
                     run_python, write_program)

TIMEOUT = 180
IPC_DIRECTORY_VARIABLE = "__QUORVEX_IPC_DIRECTORY"
NOBODY = 65534

# A program with output on both streams, memory to track and an exit status of its own.
PROGRAM = """
    import sys
    held = [bytearray(1 << 20) for _ in range(16)]
    print("program output", flush=True)
    print("program error output", file=sys.stderr, flush=True)
    sys.exit(3)
"""


def program(name):
    return os.path.join(PROGRAMS, name)


def is_profiler_line(line):
    # The launcher's lines and the library's ("=Quorvex= ...").
    return line.lower().startswith("=quorvex=")


def profiler_lines(text):
    return [line for line in text.splitlines() if is_profiler_line(line)]


def program_lines(text):
    return "".join(line for line in text.splitlines(True) if not is_profiler_line(line))


class Listener:
    """tree_listener.py on `socket_path`, listening as `user` (this process's user when None)."""

    def __init__(self, socket_path, user=None):
        command = [PYTHON, program("tree_listener.py"), socket_path]
        if user is not None:
            command.append(str(user))
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, env=environment(library_variable=False))
        self.ready = self.process.stdout.readline().strip() == "listening"

    def received(self):
        """Ends the listener; the bytes all connections brought, or None if it failed."""
        self.process.stdin.close()
        try:
            self.process.wait(timeout=60)
            output = self.process.stdout.read()
        except subprocess.TimeoutExpired:
            self.process.kill()
            return None
        words = output.split()
        return int(words[1]) if len(words) == 2 and words[0] == "received" else None


def check_trust(failures, directory):
    """A table of socket directories and listeners, the first of them trusted."""
    root = os.geteuid() == 0
    script = write_program(directory, "program.py", PROGRAM)
    plain = run_python([script], cwd=directory, library_variable=False, timeout=TIMEOUT)

    def own(path):
        os.chmod(path, 0o700)

    def writable_by_others(path):
        os.chmod(path, 0o777)

    def another_users(path):
        os.chmod(path, 0o700)
        os.chown(path, NOBODY, NOBODY)

    # name, how the directory is made after the listener is in it, the listener's user, the
    # words of the reason (None: trusted), whether it needs root
    cases = [
        ("own directory and listener", own, None, None, False),
        ("a directory others may write to", writable_by_others, None,
         "other users may write to it", False),
        ("another user's directory", another_users, None, f"belongs to user {NOBODY}", True),
        ("a listener of another user", own, NOBODY, f"of user {NOBODY}, not of", True),
    ]
    for index, (name, make, user, reason, needs_root) in enumerate(cases):
        if needs_root and not root:
            print(f"skipped {name}: needs root to act as another user")
            continue
        socket_directory = os.path.join(directory, f"socket-{index}")
        os.mkdir(socket_directory, 0o700)
        listener = Listener(os.path.join(socket_directory, "memory.sock"), user)
        if not failures.check(f"{name}: the listener starts", listener.ready):
            continue
        make(socket_directory)
        result = run_python(["-m", "quorvex", "run", script], cwd=directory, timeout=TIMEOUT,
                            **{IPC_DIRECTORY_VARIABLE: socket_directory})
        received = listener.received()
        if reason is None:
            failures.check(f"{name}: the listener receives the child's commands",
                           received is not None and received > 0, f"received {received}")
        else:
            failures.check(f"{name}: the listener receives 0 bytes", received == 0,
                           f"received {received}")
            lines = profiler_lines(result.stderr)
            failures.check(
                f"{name}: one message names the directory and why",
                len(lines) == 1 and socket_directory in lines[0] and reason in lines[0],
                result)
        failures.check(f"{name}: the program's own exit status",
                       result.returncode == plain.returncode == 3, result)
        failures.check(f"{name}: the program's own output",
                       result.stdout == plain.stdout
                       and program_lines(result.stderr) == plain.stderr, result)


def check_descriptors(failures, directory):
    """The last of 40 children alive at once, against the same program run plainly: beyond what
    it holds plain, its connection to the first process (a socket), and for an instant, while it
    answers a sampling request, the files under /proc it reads (three at most)."""
    held = {}
    for profiled in (False, True):
        arguments = [program("tree_descriptors.py"), "40"]
        if profiled:
            result = launch(os.path.join(directory, "descriptors-report"), *arguments,
                            cwd=directory, timeout=TIMEOUT)
        else:
            result = run_python(arguments, cwd=directory, timeout=TIMEOUT,
                                library_variable=False)
        label = "profiled" if profiled else "plain"
        if not failures.check(f"40 children ({label}): the program succeeds",
                              result.returncode == 0, result):
            return
        held[profiled] = json.loads(program_lines(result.stdout))
    print(f"descriptors of the 40th child: {len(held[False])} plain, {len(held[True])} profiled")
    extra = list(held[True])
    for kind in held[False]:
        if kind in extra:
            extra.remove(kind)
    lasting = [kind for kind in extra if not kind.startswith("/proc/")]
    reading = [kind for kind in extra if kind.startswith("/proc/")]
    failures.check("the 40th of 40 children holds its connection beyond what it holds plain, "
                   "and nothing else that lasts",
                   lasting in ([], ["socket"]) and len(reading) <= 3, f"beyond plain: {extra}")


def check_daemon(failures, directory):
    """A child churning allocations for 10 s after its first process exited."""
    result_path = os.path.join(directory, "daemon.json")
    result = launch(os.path.join(directory, "daemon-report"), program("tree_daemon.py"),
                    result_path, "10", cwd=directory, timeout=TIMEOUT)
    if not failures.check("daemonised child: the first process succeeds", result.returncode == 0,
                          result):
        return
    if not failures.check("daemonised child: it reports its sizes", os.path.exists(result_path),
                          result):
        return
    with open(result_path, encoding="utf-8") as handle:
        sizes = json.load(handle)
    growth = sizes["after"] - sizes["before"]
    print(f"daemonised child: resident {sizes['before'] / MIB:.1f} MiB -> "
          f"{sizes['after'] / MIB:.1f} MiB")
    failures.check("daemonised child: grows by less than 20 MiB in 10 s", growth < 20 * MIB,
                   f"grew {growth / MIB:.1f} MiB\n  stderr {result.stderr[-2000:]!r}")


def check_sequential_children(failures, directory):
    """Four children, each ending while it holds 60 MiB, give the peak that one such child
    gives."""
    peaks = {}
    for count in (1, 4):
        output = os.path.join(directory, f"sequential-{count}")
        result = launch(output, program("tree_sequential_children.py"), str(count),
                        cwd=directory, timeout=TIMEOUT)
        if not failures.check(f"{count} children one after another: the program succeeds",
                              result.returncode == 0, result):
            return
        peaks[count] = peak_bytes(output)
    print(f"peaks: one child {peaks[1] / MIB:.1f} MiB, four children {peaks[4] / MIB:.1f} MiB")
    failures.check("one child holding 60 MiB is in the peak", peaks[1] >= 60 * MIB,
                   f"peaks {peaks}")
    failures.check("four children ending one after another give one child's peak (within 5 %)",
                   abs(peaks[4] - peaks[1]) <= 0.05 * peaks[1], f"peaks {peaks}")


def main():
    failures = Failures()
    with tempfile.TemporaryDirectory() as directory:
        check_trust(failures, directory)
        check_descriptors(failures, directory)
        check_daemon(failures, directory)
        check_sequential_children(failures, directory)
    failures.finish()


if __name__ == "__main__":
    main()
