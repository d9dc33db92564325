"""The report's native-thread charts show threads that the program started outside Python, and
nothing else. A program that starts no thread gets no chart: not for its main thread while that
runs no Python code (an exit handler that waits in C, a forked child between its Python calls),
not for the profiler's own threads (also with a report service to talk to), and a program whose
threads are all Python threads gets no chart of threads of unknown origin, however often it
starts them."""

import glob
import http.server
import json
import os
import tempfile
import threading

from support import Failures, describe, launch, missing_report_files, write_program

TIMEOUT = 180

# Its main thread waits half a second in an exit handler that runs no Python code, while the job
# still runs (the profiler finishes the job in the last exit handler).
EXIT_HANDLER = """
    import atexit
    import time
    atexit.register(time.sleep, 0.5)
    end = time.monotonic() + 0.3
    while time.monotonic() < end:
        pass
"""

# Forked children that wait in C and leave without running Python code again.
FORKED_CHILDREN = """
    import os
    import time
    children = []
    for _ in range(3):
        pid = os.fork()
        if pid == 0:
            time.sleep(0.6)
            os._exit(0)
        children.append(pid)
    for pid in children:
        os.waitpid(pid, 0)
"""

BUSY = """
    import time
    end = time.monotonic() + 0.5
    while time.monotonic() < end:
        sum(range(100))
"""

# Starts 1,200 short Python threads, four at a time.
PYTHON_THREADS = """
    import threading

    def work():
        total = 0
        for i in range(20000):
            total += i

    for _ in range(300):
        threads = [threading.Thread(target=work) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
"""


class Service:
    """A report service on the loopback interface that accepts every job and upload."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                body = b"null"
                if self.path.endswith("/v1/jobs/create"):
                    body = json.dumps({"id": "5c0d9e2a-7b41-4f63-9a1e-2d8c6b4f0e17",
                                       "download_key": "dk-charts"}).encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        # By name: the HTTP client resolves it, on a thread of its own where it does so.
        return f"http://localhost:{self.server.server_address[1]}"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def charts(output):
    """The native-thread charts of a report: their JSON records."""
    found = []
    for path in sorted(glob.glob(os.path.join(output, "performance", "nativethreads-*.json"))):
        with open(path) as handle:
            found.append(json.load(handle))
    return found


def main():
    failures = Failures()
    with tempfile.TemporaryDirectory() as scratch:
        cases = [
            ("exit handler waiting outside Python", EXIT_HANDLER, False, False),
            ("forked children waiting outside Python", FORKED_CHILDREN, False, False),
            ("a report service by name", BUSY, True, False),
            ("only Python threads", PYTHON_THREADS, False, True),
        ]
        for number, (name, source, with_service, starts_threads) in enumerate(cases):
            directory = os.path.join(scratch, str(number))
            os.makedirs(directory)
            program = write_program(directory, "program.py", source)
            output = os.path.join(directory, "out")
            service = Service() if with_service else None
            extra = {}
            if service:
                extra = {"QUORVEX_SERVER": service.url, "QUORVEX_ACCESS_KEY": "charts-key",
                         "QUORVEX_ACCESS_SECRET": "charts-secret"}
            try:
                run = launch(output, program, timeout=TIMEOUT, **extra)
            finally:
                if service:
                    service.stop()
            if not failures.check(f"{name}: the program ran and its report is complete",
                                  run.returncode == 0 and not missing_report_files(output),
                                  describe(run)):
                continue
            found = charts(output)
            if starts_threads:
                # Its Python threads, when outside Python code, count under the interpreter's
                # library; none is of unknown origin.
                unknown = [chart for chart in found if chart["shared_library"] == "UNKNOWN"]
                failures.check(f"{name}: no chart of threads of unknown origin", not unknown,
                               unknown)
            else:
                failures.check(f"{name}: no native-thread chart", not found, found)
    failures.finish()


if __name__ == "__main__":
    main()
