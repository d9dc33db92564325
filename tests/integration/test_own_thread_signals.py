"""The program's signals reach the program's threads: a program that blocks a signal in all its
threads and takes it with `sigwait` in one of them gets it there, profiled as plain, in the first
process and in a forked child, because every thread the profiler starts blocks every asynchronous
signal for its whole life."""

import json
import signal
import tempfile

from support import Failures, launch, run_python, write_program

# Blocks the signal named by argv[1] in every thread of the program, waits for it in one thread
# and sends it to the whole process. With "child", it does so in a forked child (the fork comes
# first, so the child's own start-up happens while nothing is blocked). It then lists, for every
# thread that is not the program's, the asynchronous signals that thread does not block.
PROGRAM = """
    import json, os, signal, sys, threading

    # Raised on the thread that caused them, or not blockable at all.
    NOT_BLOCKED = {signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGTRAP,
                   signal.SIGSYS, signal.SIGKILL, signal.SIGSTOP}

    def unblocked_in_other_threads(program):
        found = {}
        for task in os.listdir("/proc/self/task"):
            if int(task) in program:
                continue
            try:
                with open(f"/proc/self/task/{task}/status") as status:
                    mask = next(int(line.split()[1], 16) for line in status
                                if line.startswith("SigBlk:"))
            except (OSError, StopIteration):
                continue  # the thread has ended
            missing = [signal.strsignal(number) or str(number) for number in range(1, 32)
                       if not mask >> (number - 1) & 1 and number not in NOT_BLOCKED]
            if missing:
                found[task] = missing
        return found

    def main(number):
        signal.pthread_sigmask(signal.SIG_BLOCK, {number})
        got = []
        waiter = threading.Thread(target=lambda: got.append(signal.sigwait({number})),
                                  daemon=True)
        waiter.start()
        program = {threading.get_native_id(), waiter.native_id}
        leaks = unblocked_in_other_threads(program)
        os.kill(os.getpid(), number)
        waiter.join(30)
        print(json.dumps({"got": got, "leaks": leaks}), flush=True)
        return 0 if got == [number] else 3

    number = getattr(signal, sys.argv[1])
    if sys.argv[2:] == ["child"]:
        pid = os.fork()
        if pid == 0:
            os._exit(main(number))
        _, status = os.waitpid(pid, 0)
        sys.exit(os.waitstatus_to_exitcode(status))
    sys.exit(main(number))
"""

CASES = [
    ("SIGUSR1", "parent"),
    ("SIGHUP", "parent"),
    ("SIGTERM", "parent"),
    ("SIGINT", "parent"),
    ("SIGUSR1", "child"),
    ("SIGTERM", "child"),
]


def main():
    failures = Failures()
    with tempfile.TemporaryDirectory() as directory:
        program = write_program(directory, "waits.py", PROGRAM)
        for name, where in CASES:
            case = f"{name} in the {where}"
            plain = run_python([program, name, where], timeout=120, library_variable=False)
            failures.check(f"{case}: plain, the program's thread takes it",
                           plain.returncode == 0, plain)
            profiled = launch(f"{directory}/report-{name}-{where}", program, name, where,
                              timeout=120)
            failures.check(f"{case}: profiled, the program's thread takes it and the program "
                           f"exits as plain", profiled.returncode == plain.returncode, profiled)
            lines = [line for line in profiled.stdout.splitlines() if line.startswith("{")]
            leaks = json.loads(lines[-1])["leaks"] if lines else None
            failures.check(f"{case}: every thread of the profiler blocks the asynchronous "
                           f"signals", leaks == {}, f"{leaks}\n{profiled.stdout}")
    failures.finish()


if __name__ == "__main__":
    main()
