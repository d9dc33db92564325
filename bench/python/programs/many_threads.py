"""A thread-per-request server: 12,000 requests, each handled on a thread of its own that parses
the request and then waits 0.12 s for its answer, with at most 1,000 threads at a time.

Usage: many_threads.py [REQUESTS [AT_ONCE [SECONDS]]]"""
import sys
import threading
import time


def parse(request):
    fields = str(request).split("1")
    return sum(len(field) for field in fields)


def answer(request, seconds):
    time.sleep(seconds)
    return request


def handle(request, seconds, slots):
    try:
        parse(request)
        answer(request, seconds)
    finally:
        slots.release()


def serve(requests, at_once, seconds):
    slots = threading.BoundedSemaphore(at_once)
    for request in range(requests):
        slots.acquire()
        threading.Thread(target=handle, args=(request, seconds, slots)).start()
    # Every handler has released its slot once all of them can be taken back.
    for _ in range(at_once):
        slots.acquire()


def main(argv):
    requests = int(argv[1]) if len(argv) > 1 else 12000
    at_once = int(argv[2]) if len(argv) > 2 else 1000
    seconds = float(argv[3]) if len(argv) > 3 else 0.12
    serve(requests, at_once, seconds)


if __name__ == "__main__":
    main(sys.argv)
