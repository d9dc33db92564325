"""Forks from worker threads while other threads allocate: 4 threads fork 50 times each, every
child running a little Python code and ending at once with os._exit, while 2 threads allocate and
free blocks of 4 KiB all along."""
import os
import threading

FORKERS = 4
FORKS = 50
ALLOCATORS = 2


def allocate(stop):
    while not stop.is_set():
        kept = [bytearray(4096) for _ in range(256)]
        del kept


def fork_many():
    for _ in range(FORKS):
        pid = os.fork()
        if pid == 0:
            os._exit(sum(range(20_000)) & 0)
        os.waitpid(pid, 0)


def main():
    stop = threading.Event()
    allocators = [threading.Thread(target=allocate, args=(stop,)) for _ in range(ALLOCATORS)]
    forkers = [threading.Thread(target=fork_many) for _ in range(FORKERS)]
    for thread in allocators + forkers:
        thread.start()
    for thread in forkers:
        thread.join()
    stop.set()
    for thread in allocators:
        thread.join()


if __name__ == "__main__":
    main()
