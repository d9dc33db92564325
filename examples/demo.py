"""A small program to profile: memory held by two named functions, threads that compute and
threads that sleep, and one forked child process that allocates memory of its own.

    make demo                                   # builds the library and profiles this program
    python3.9 -m quorvex run examples/demo.py   # the same, by hand
"""

import os
import threading
import time


def load_table(megabytes):
    # A large block, held until the program ends: the peak-memory graph charges it here.
    return bytearray(megabytes * 1024 * 1024)


def build_index(megabytes):
    return [bytes(1024 * 1024) for _ in range(megabytes)]


def count_primes(limit):
    primes = 0
    for candidate in range(2, limit):
        if all(candidate % divisor for divisor in range(2, int(candidate**0.5) + 1)):
            primes += 1
    return primes


def wait_for_input(seconds):
    time.sleep(seconds)


def child_process_work():
    held = load_table(60)
    time.sleep(0.5)
    return len(held)


def main():
    table = load_table(80)
    index = build_index(40)

    workers = [threading.Thread(target=count_primes, args=(60000,)) for _ in range(2)]
    sleepers = [threading.Thread(target=wait_for_input, args=(1.0,)) for _ in range(2)]
    for thread in workers + sleepers:
        thread.start()

    pid = os.fork()
    if pid == 0:
        child_process_work()
        os._exit(0)
    for thread in workers + sleepers:
        thread.join()
    _, status = os.waitpid(pid, 0)
    print(
        f"demo: held {len(table) // 2**20 + len(index)} MiB, "
        f"child exited with status {os.waitstatus_to_exitcode(status)}"
    )


if __name__ == "__main__":
    main()
