"""Forks: 200 times os.fork(), the child ending at once with os._exit(0) (or, given "exec",
exec'ing /bin/true), the parent waiting for it. Prints the seconds one fork takes, as measured
here, so that the interpreter's start is left out."""
import os
import sys
import time

COUNT = 200


def main():
    exec_true = sys.argv[1:] == ["exec"]
    start = time.perf_counter()
    for _ in range(COUNT):
        pid = os.fork()
        if pid == 0:
            if exec_true:
                os.execv("/bin/true", ["/bin/true"])
            os._exit(0)
        os.waitpid(pid, 0)
    print((time.perf_counter() - start) / COUNT)


if __name__ == "__main__":
    main()
