"""Mostly waiting: sleeps, file writes and reads."""
import os
import tempfile
import threading
import time


def io_round(directory, index):
    path = os.path.join(directory, f"f{index}")
    with open(path, "wb") as out:
        out.write(os.urandom(256 * 1024))
    with open(path, "rb") as source:
        return len(source.read())


def sleeper():
    for _ in range(10):
        time.sleep(0.05)


def main():
    threads = [threading.Thread(target=sleeper) for _ in range(3)]
    for thread in threads:
        thread.start()
    with tempfile.TemporaryDirectory() as directory:
        for i in range(40):
            io_round(directory, i)
            time.sleep(0.01)
    for thread in threads:
        thread.join()


if __name__ == "__main__":
    main()
