"""A child forked through the interpreter is set up cheaply and out of the program's way, through
the launcher and beside the same program run plain:

- before the child's first statement, the profiler runs no Python code of its own (an audit hook
  of the program sees in the child exactly what it sees plain) and starts one thread, its channel
  thread, which holds no connection: it connects once the child has something to deliver (or has
  lived for nearly a sampling tick), and only then starts its request thread;
- Ctrl-C (SIGINT to the process group) right after forks reaches each child's program as plain:
  a child whose SIGINT handler ran gets its KeyboardInterrupt, nothing of the profiler panics or
  swallows it; and a KeyboardInterrupt that arrives while the child is being set up goes to the
  program, as plain;
- SIGTERM that reaches the child right after the fork, before the interpreter's own after-fork
  step, kills it as plain: it is not taken by the launcher's handler and lost there (a
  multiprocessing pool worker that Pool.terminate stops while it is still starting would live
  on, and the pool's join would wait for ever)."""

import json
import os
import signal
import subprocess
import tempfile
import time

from support import PYTHON, Failures, environment, launch, run_python, write_program

TIMEOUT = 120

# An audit hook lists the events of the child up to its first statement.
FIRST_STATEMENT_EVENTS = """
    import json, os, sys
    parent = os.getpid()
    events = []
    def hook(event, args):
        if os.getpid() != parent and len(events) < 50:
            events.append(event)
    sys.addaudithook(hook)
    pid = os.fork()
    if pid == 0:
        print(json.dumps(list(events)), flush=True)
        os._exit(0)
    os.waitpid(pid, 0)
"""

# The child counts its threads and its sockets at its first statement (calling no Python function
# before); then it runs Python code and allocates, and counts its threads again once there is one
# more (or 30 s on).
FIRST_STATEMENT_THREADS = """
    import json, os, time

    def work():
        return [bytearray(1 << 20) for _ in range(4)]

    pid = os.fork()
    if pid == 0:
        threads = len(os.listdir("/proc/self/task"))
        sockets = 0
        for name in os.listdir("/proc/self/fd"):
            try:
                sockets += os.readlink("/proc/self/fd/" + name).startswith("socket:")
            except OSError:
                pass
        held = work()
        deadline = time.monotonic() + 30
        later = threads
        while later == threads and time.monotonic() < deadline:
            time.sleep(0.01)
            later = len(os.listdir("/proc/self/task"))
        print(json.dumps([threads, sockets, later]), flush=True)
        os._exit(0)
    os.waitpid(pid, 0)
"""

# Ctrl-C arrives in the child at its first audited event: plain, that is the program's own
# `open`, inside its `try`; the program's handler must run there, profiled too.
INTERRUPTED_SETUP = """
    import os, sys, time
    parent = os.getpid()
    sent = []
    def hook(event, args):
        if os.getpid() != parent and not sent:
            sent.append(event)
            os.kill(os.getpid(), 2)
    sys.addaudithook(hook)
    pid = os.fork()
    if pid == 0:
        try:
            open(os.devnull).close()
            time.sleep(30)
            print("child slept through its Ctrl-C", flush=True)
            os._exit(0)
        except KeyboardInterrupt:
            print("child caught KeyboardInterrupt", flush=True)
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    print("child status", os.waitstatus_to_exitcode(status), flush=True)
"""

# Five children wait (sleep) in a `try`; the parent says how many there are, and the test sends
# SIGINT to the process group right away. Each child's SIGINT handler, when it runs, says so and
# raises KeyboardInterrupt; the `except` says it caught it.
CTRL_C_AFTER_FORKS = """
    import os, signal, sys, time
    def handler(number, frame):
        os.write(1, f"handler {os.getpid()}\\n".encode())
        raise KeyboardInterrupt
    signal.signal(signal.SIGINT, handler)
    parent = os.getpid()
    children = []
    for _ in range(5):
        # The child's whole life is inside the `try`, from the return of the fork on.
        try:
            pid = os.fork()
            if pid == 0:
                time.sleep(5)
                os._exit(0)
        except KeyboardInterrupt:
            if os.getpid() == parent:
                raise
            os.write(1, f"caught {os.getpid()}\\n".encode())
            os._exit(1)
        children.append(pid)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    print("forked", len(children), flush=True)
    for pid in children:
        os.waitpid(pid, 0)
"""

# SIGTERM reaches the child inside a C fork handler of the program's own, which runs in the child
# right after the fork, before the interpreter's after-fork step. The fork is made on a thread
# other than the main one, so that no Python signal handler can run before that step.
SIGTERM_AT_FORK = """
    import ctypes, os, signal, threading
    libc = ctypes.CDLL(None)
    @ctypes.CFUNCTYPE(None)
    def terminate_child():
        os.kill(os.getpid(), signal.SIGTERM)
    libc.__register_atfork(None, None, terminate_child, None)
    def fork_and_wait():
        pid = os.fork()
        if pid == 0:
            print("child lived on after its SIGTERM", flush=True)
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        print("child status", os.waitstatus_to_exitcode(status), flush=True)
    thread = threading.Thread(target=fork_and_wait)
    thread.start()
    thread.join()
"""


def profiler_lines(text):
    return [line for line in text.splitlines() if line.lower().startswith("=quorvex=")
            or "panicked" in line]


def other_lines(text):
    return [line for line in text.splitlines()
            if not line.startswith("=quorvex= Report of job")]


def check_first_statement(failures, directory):
    results = {}
    for name, source in (("events", FIRST_STATEMENT_EVENTS), ("threads", FIRST_STATEMENT_THREADS)):
        program = write_program(directory, f"first-{name}.py", source)
        plain = run_python([program], timeout=TIMEOUT, library_variable=False)
        profiled = launch(os.path.join(directory, f"report-first-{name}"), program,
                          timeout=TIMEOUT)
        if not failures.check(f"first statement ({name}): both runs succeed",
                              plain.returncode == 0 and profiled.returncode == 0, profiled):
            return
        results[name] = (json.loads(plain.stdout), json.loads(profiled.stdout))
    plain_events, events = results["events"]
    failures.check("first statement: the program's audit hook sees in the child what it sees plain",
                   events == plain_events, f"plain {plain_events}, profiled {events}")
    (plain_first, plain_sockets, plain_later), (first, sockets, later) = results["threads"]
    failures.check("first statement: the profiler has started its channel thread in the child and "
                   "no other", first == plain_first + 1, f"plain {plain_first}, profiled {first}")
    failures.check("first statement: the channel thread has not connected",
                   sockets == plain_sockets, f"plain {plain_sockets}, profiled {sockets}")
    # Plain, nothing appears (the wait runs out); profiled, the request thread once the child has
    # allocated and its channel thread has connected.
    failures.check("first statement: then the request thread starts",
                   plain_later == plain_first and later == first + 1,
                   f"plain {plain_first} then {plain_later}, profiled {first} then {later}")


def check_interrupted_setup(failures, directory):
    program = write_program(directory, "interrupted.py", INTERRUPTED_SETUP)
    plain = run_python([program], timeout=TIMEOUT, library_variable=False)
    profiled = launch(os.path.join(directory, "report-interrupted"), program, timeout=TIMEOUT)
    failures.check("Ctrl-C during the child's set-up: plain, the child's program catches it",
                   "child caught KeyboardInterrupt" in plain.stdout, plain)
    failures.check("Ctrl-C during the child's set-up: profiled, the same output and status",
                   profiled.stdout == plain.stdout and profiled.returncode == plain.returncode,
                   profiled)
    failures.check("Ctrl-C during the child's set-up: nothing of the profiler is said",
                   not other_lines(profiled.stderr), profiled)


def check_sigterm_at_fork(failures, directory):
    program = write_program(directory, "sigterm_at_fork.py", SIGTERM_AT_FORK)
    plain = run_python([program], timeout=TIMEOUT, library_variable=False)
    profiled = launch(os.path.join(directory, "report-sigterm-at-fork"), program, timeout=TIMEOUT)
    failures.check("SIGTERM right after the fork: plain, the child dies by it",
                   plain.returncode == 0 and plain.stdout == f"child status {-signal.SIGTERM}\n",
                   plain)
    failures.check("SIGTERM right after the fork: profiled, the same output and status",
                   profiled.stdout == plain.stdout and profiled.returncode == plain.returncode,
                   profiled)


def ctrl_c_after_forks(command, env):
    """Runs the program in a process group of its own, sends SIGINT to the group once it has
    forked its children, and returns (stdout, stderr)."""
    process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, start_new_session=True)
    try:
        first = process.stdout.readline()
        if first.startswith("forked"):
            os.killpg(process.pid, signal.SIGINT)
        stdout, stderr = process.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        stdout, stderr = process.communicate()
    return first + stdout, stderr


def check_ctrl_c_after_forks(failures, directory):
    program = write_program(directory, "ctrl_c.py", CTRL_C_AFTER_FORKS)
    for round in range(3):
        output = os.path.join(directory, f"report-ctrl-c-{round}")
        stdout, stderr = ctrl_c_after_forks(
            [PYTHON, "-m", "quorvex", "run", "--output", output, program], environment())
        handled = {line.split()[1] for line in stdout.splitlines() if line.startswith("handler")}
        caught = {line.split()[1] for line in stdout.splitlines() if line.startswith("caught")}
        failures.check(f"Ctrl-C after forks (round {round}): every child whose handler ran "
                       f"caught its KeyboardInterrupt", handled <= caught,
                       f"handled {sorted(handled)}, caught {sorted(caught)}\n{stdout}{stderr}")
        failures.check(f"Ctrl-C after forks (round {round}): no panic, no line of the profiler",
                       not profiler_lines("\n".join(other_lines(stderr))), stderr)


def main():
    failures = Failures()
    with tempfile.TemporaryDirectory() as directory:
        check_first_statement(failures, directory)
        check_interrupted_setup(failures, directory)
        check_sigterm_at_fork(failures, directory)
        check_ctrl_c_after_forks(failures, directory)
    failures.finish()


if __name__ == "__main__":
    main()
