"""What a user is told, and what is left on disk, when the end of a job meets a failing report
service, an interrupted wait, a file-size limit, an output directory that changed, or a hostile
credentials file. Every program runs through the launcher and ends with status 3 of its own: a
case passes when the program's output and status are its own, the local report is complete (or,
when it cannot be, an earlier one is left as it was), and the user is told once what happened
(besides the report service's own log line for each failed attempt). A job without a report
service does not even load the HTTP client."""

import http.server
import json
import os
import resource
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

from support import (PYTHON, Failures, environment, missing_report_files, read, report_json,
                     write_program)

JOB_UUID = "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9"
KEY = "faults-key-7d21"
SECRET = "faults-secret-9e04"

PROGRAM = """
    import sys
    blocks = [bytearray(1 << 16) for _ in range(64)]
    print("program done")
    sys.exit(3)
"""

# A run that outlives this has hung: the cases below end in a few seconds.
RUN_TIMEOUT = 180


class Service:
    """A report service on 127.0.0.1. The registration is answered 200 with a download key, or
    with `create` when that is a status; the upload as `report` says: "ok", a status, "reset"
    (the connection is reset), "hang" (no answer until the service stops) or "held" (answered
    as "ok" once `release` is called)."""

    def __init__(self, create=200, report="ok"):
        self.create = create
        self.report = report
        self.requests = []
        self.stopping = threading.Event()
        self.released = threading.Event()
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                service.requests.append((self.path, body))
                if self.path.endswith("/v1/jobs/create"):
                    if service.create != 200:
                        return self.answer(service.create, b"")
                    return self.answer(200, json.dumps(
                        {"id": JOB_UUID, "download_key": "dk-faults"}).encode())
                if service.report == "held":
                    while not (service.released.wait(0.05) or service.stopping.is_set()):
                        pass
                    if not service.released.is_set():
                        return None
                if service.report in ("ok", "held"):
                    return self.answer(200, b"null")
                if service.report == "reset":
                    self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                               struct.pack("ii", 1, 0))
                    self.close_connection = True
                    self.connection.close()
                    return None
                if service.report == "hang":
                    service.stopping.wait()
                    return None
                return self.answer(service.report, b"")

            def answer(self, status, body):
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def release(self):
        self.released.set()

    def uploads(self):
        return [body for path, body in self.requests if path.endswith("/report")]

    def stop(self):
        self.stopping.set()
        self.server.shutdown()
        self.server.server_close()


class Run:
    """A finished run: its status, its output and the lines it wrote to standard error."""

    def __init__(self, status, stdout, stderr):
        self.returncode = status
        self.stdout = stdout
        self.stderr = stderr
        self.lines = stderr.splitlines()

    def count(self, text):
        return sum(1 for line in self.lines if text in line)

    def __str__(self):
        return f"status {self.returncode}\n  stdout {self.stdout!r}\n  stderr {self.stderr[-4000:]!r}"


def run_profiled(directory, output, on_line=None, preexec_fn=None, arguments=(), options=None,
                 **variables):
    """Runs PROGRAM (or the directory's program.py) through the launcher with `arguments`, its
    report to `output` (or with the launcher's `options` instead), with `variables` in its
    environment (and a configuration directory of its own). `on_line(process, line)` sees each
    line of standard error as it comes."""
    program = os.path.join(directory, "program.py")
    if not os.path.exists(program):
        write_program(directory, "program.py", PROGRAM)
    variables.setdefault("XDG_CONFIG_HOME", os.path.join(directory, "config"))
    process = subprocess.Popen(
        [PYTHON, "-m", "quorvex", "run", *(options or ("--output", output)), program,
         *arguments],
        cwd=directory, env=environment(**variables), stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, start_new_session=True, preexec_fn=preexec_fn)
    stderr = []

    def read_stderr():
        for raw in process.stderr:
            line = raw.decode("utf-8", "replace")
            stderr.append(line)
            if on_line is not None:
                on_line(process, line)

    reader = threading.Thread(target=read_stderr, daemon=True)
    reader.start()
    timer = threading.Timer(RUN_TIMEOUT, lambda: os.killpg(process.pid, signal.SIGKILL))
    timer.start()
    stdout = process.stdout.read().decode("utf-8", "replace")
    status = process.wait()
    timer.cancel()
    reader.join()
    return Run(status, stdout, "".join(stderr))


def credentials(**extra):
    return dict(QUORVEX_ACCESS_KEY=KEY, QUORVEX_ACCESS_SECRET=SECRET, **extra)


# The log lines of the report-service session: one per failed attempt (the upload's), or per
# registration retry after a longer delay.
SESSION_LOG_LINES = ("] =quorvex= Failed to finish the job: ",
                     "] =quorvex= Failed to register with the server: ")


def ran_as_its_own(failures, run, what, status=3):
    """The program's own output and status (or `status`), and no traceback from the profiler's
    side; the only error log lines are the report-service session's."""
    errors = [line for line in run.lines
              if " ERROR " in line and not any(text in line for text in SESSION_LOG_LINES)]
    failures.check(f"{what}: the program's output and status {status}",
                   run.returncode == status and run.stdout == "program done\n", run)
    failures.check(f"{what}: no traceback, no other error log line",
                   run.count("Traceback") == 0 and not errors
                   and run.count("Exception ignored") == 0, run)


def complete(failures, output, what):
    missing = missing_report_files(output, nonempty=True)
    failures.check(f"{what}: the local report is complete (missing or empty: {missing})",
                   not missing)


def nothing_left_beside(failures, output, what):
    """No stage of a report is left in the output directory, and nothing of the profiler beside
    it."""
    parent = os.path.dirname(output)
    litter = [name for name in os.listdir(parent) if ".quorvex-" in name]
    if os.path.isdir(output):
        litter += [name for name in os.listdir(output) if name.startswith(".quorvex-stage-")]
    failures.check(f"{what}: nothing half-written is left ({litter})", not litter)


def check_failing_services(failures, scratch):
    """Every way the service can fail keeps the local report and says so in one message."""
    cases = [
        ("service answers the upload 500", dict(report=500), None),
        ("service refuses the credentials (401)", dict(create=401), None),
        ("service resets the upload's connection", dict(report="reset"), None),
        ("unknown host", None, "https://quorvex-faults.invalid"),
        ("plain http to another machine", None, "http://192.0.2.1:9"),
    ]
    for what, behaviour, url in cases:
        directory = tempfile.mkdtemp(dir=scratch)
        output = os.path.join(directory, "out")
        service = Service(**behaviour) if behaviour is not None else None
        try:
            run = run_profiled(directory, output, **credentials(
                QUORVEX_SERVER=service.url if service else url))
        finally:
            if service:
                service.stop()
        ran_as_its_own(failures, run, what)
        complete(failures, output, what)
        page = os.path.join(output, "index.html")
        failures.check(f"{what}: one message says the upload failed and where the report is",
                       run.count("Failed to generate or upload Quorvex report: Failed to upload "
                                 "the report to ") == 1
                       and run.count(f"; the local report is in {page}") == 1, run)
        failures.check(f"{what}: no line announces the report as uploaded or done",
                       run.count("=quorvex= Report of job") == 0, run)
        if service is not None and behaviour.get("report") in (500, "reset"):
            failures.check(f"{what}: the upload was tried five times, each failure logged",
                           len(service.uploads()) == 5
                           and run.count(SESSION_LOG_LINES[0]) == 5, str(service.requests))


def check_uploaded(failures, scratch):
    """The service's happy path, for comparison: local report, upload, keys in one line."""
    directory = tempfile.mkdtemp(dir=scratch)
    output = os.path.join(directory, "out")
    service = Service()
    try:
        run = run_profiled(directory, output, **credentials(QUORVEX_SERVER=service.url))
    finally:
        service.stop()
    what = "uploaded"
    ran_as_its_own(failures, run, what)
    complete(failures, output, what)
    failures.check(f"{what}: the upload was announced, then the report with its download key",
                   run.count(f"uploading it to {service.url}") == 1
                   and run.count("; download key: dk-faults, decryption key: ") == 1, run)
    uploads = service.uploads()
    failures.check(f"{what}: the service got the archive",
                   len(uploads) == 1 and uploads[0].startswith(b"KOV1"), str(service.requests))


def check_upload_time(failures, scratch):
    """The upload's time is its own, counted from when it starts, where the program goes on after
    finish_job (10 minutes); where the program ends after the wait (its exit), the upload ends
    within the wait's 5 minutes."""
    directory = tempfile.mkdtemp(dir=scratch)
    write_program(directory, "program.py", """
        import sys
        import quorvex.api as api
        if sys.argv[1] == "own":
            api.start_job("own", sys.argv[2])
            api.finish_job()
        print("program done")
        sys.exit(3)
    """)
    for how, options, arguments, wait in (
            ("the program's own finish_job", ("--jobs",), ("own",), "10 minutes"),
            ("the program's end", (), ("end",), "5 minutes")):
        output = os.path.join(directory, f"out-{arguments[0]}")
        service = Service()
        try:
            run = run_profiled(directory, output, options=options,
                               arguments=[*arguments, output],
                               **credentials(QUORVEX_SERVER=service.url))
        finally:
            service.stop()
        what = f"upload time at {how}"
        ran_as_its_own(failures, run, what)
        complete(failures, output, what)
        failures.check(f"{what}: announced for up to {wait}",
                       run.count(f"uploading it to {service.url} (this may take up to {wait}; "
                                 "Ctrl-C abandons the upload)") == 1
                       and len(service.uploads()) == 1, run)


def check_interrupted_upload(failures, scratch):
    """A service that never answers the upload, after the program ended by itself: Ctrl-C
    abandons the upload and the program ends at once with its own status; SIGTERM (a supervisor
    stopping the program) abandons it too, and the process dies by SIGTERM within seconds. The
    local report is kept either way."""
    for number, status in ((signal.SIGINT, 3), (signal.SIGTERM, -signal.SIGTERM)):
        directory = tempfile.mkdtemp(dir=scratch)
        output = os.path.join(directory, "out")
        service = Service(report="hang")
        sent_at = []

        def signal_once_uploading(process, line):
            if "uploading it to" in line and not sent_at:
                # The line comes just before the upload is sent: the signal comes once the
                # service holds it.
                deadline = time.monotonic() + 60
                while not service.uploads() and time.monotonic() < deadline:
                    time.sleep(0.01)
                sent_at.append(time.monotonic())
                # As Ctrl-C in a terminal does: to the whole foreground process group.
                os.killpg(process.pid, number)

        try:
            run = run_profiled(directory, output, on_line=signal_once_uploading,
                               **credentials(QUORVEX_SERVER=service.url))
            ended_after = time.monotonic() - sent_at[0] if sent_at else None
            uploads = service.uploads()
        finally:
            service.stop()
        what = f"upload interrupted by {signal.Signals(number).name}"
        failures.check(f"{what}: the wait was announced and interrupted", bool(sent_at), run)
        ran_as_its_own(failures, run, what, status)
        failures.check(f"{what}: the process ended within seconds ({ended_after} s)",
                       ended_after is not None and ended_after < 30, run)
        complete(failures, output, what)
        failures.check(f"{what}: the upload had begun", len(uploads) == 1, str(service.requests))
        failures.check(f"{what}: said once that the upload was abandoned",
                       run.count("=quorvex= Upload abandoned; the local report is in "
                                 f"{os.path.join(output, 'index.html')}") == 1
                       and run.count("KeyboardInterrupt") == 0, run)


def check_credentials_without_service(failures, scratch):
    """Stored credentials and no QUORVEX_SERVER: nothing is registered, nothing is waited for,
    and only the log's info level mentions it."""
    directory = tempfile.mkdtemp(dir=scratch)
    token = os.path.join(directory, "config", "quorvex", "access_token.toml")
    os.makedirs(os.path.dirname(token))
    with open(os.open(token, os.O_WRONLY | os.O_CREAT, 0o600), "w") as handle:
        handle.write(f'[api_token]\naccess_key = "{KEY}"\naccess_secret = "{SECRET}"\n')
    for level in ("warn", "info"):
        what = f"credentials without a service (log level {level})"
        output = os.path.join(directory, f"out-{level}")
        run = run_profiled(directory, output, QUORVEX_LOG=level)
        ran_as_its_own(failures, run, what)
        complete(failures, output, what)
        expected = 1 if level == "info" else 0
        failures.check(f"{what}: no upload, and the report's one line",
                       run.count("uploading") == 0 and run.count("=quorvex= Report of job") == 1
                       and run.count("QUORVEX_SERVER names no report service") == expected
                       and run.count(" WARN ") == 0, run)


def check_file_size_limit(failures, scratch):
    """A report cut by a file-size limit (Python ignores SIGXFSZ, so the write fails) is a failed
    report: said once, no success line, the program's status, and the earlier report in the
    directory left as it was."""
    directory = tempfile.mkdtemp(dir=scratch)
    output = os.path.join(directory, "out")
    first = run_profiled(directory, output)
    if not failures.check("file-size limit: an earlier report is there", first.returncode == 3
                          and not missing_report_files(output, nonempty=True), first):
        return
    earlier = {name: read(os.path.join(output, name)) for name in ("report.json", "index.html")}
    # Below the size of the report page, above that of the archive.
    limit = 320 * 1024

    def limit_file_size():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    run = run_profiled(directory, output, preexec_fn=limit_file_size)
    what = "file-size limit"
    ran_as_its_own(failures, run, what)
    failures.check(f"{what}: one message names the directory and the error, no success line",
                   run.count(f"Failed to generate or upload Quorvex report: Failed to write the "
                             f"report to {output}") == 1
                   and run.count("File too large") == 1
                   and run.count("=quorvex= Report of job") == 0, run)
    failures.check(f"{what}: the earlier report is as it was",
                   {name: read(os.path.join(output, name)) for name in earlier} == earlier)
    nothing_left_beside(failures, output, what)

    # A program that set up logging itself receives the failure through its own handlers, as a
    # record of the "quorvex" logger.
    logged = tempfile.mkdtemp(dir=scratch)
    write_program(logged, "program.py", """
        import logging, sys
        logging.basicConfig(format="program's handler: %(name)s/%(levelname)s %(message)s")
        blocks = [bytearray(1 << 16) for _ in range(64)]
        print("program done")
        sys.exit(3)
    """)
    run = run_profiled(logged, os.path.join(logged, "out"), preexec_fn=limit_file_size)
    what = "file-size limit, with the program's logging"
    ran_as_its_own(failures, run, what)
    failures.check(f"{what}: the message reaches the program's handler",
                   run.count("program's handler: quorvex/ERROR Failed to generate or upload "
                             "Quorvex report: Failed to write the report to ") == 1, run)


def check_output_directories(failures, scratch):
    """One directory holds one report: an earlier one is replaced whole, a directory that became
    something else is left alone, and a path that is not UTF-8 works."""
    directory = tempfile.mkdtemp(dir=scratch)

    # An earlier, larger report: nothing of it stays beside the new one.
    output = os.path.join(directory, "out")
    os.makedirs(output)
    for name, text in (("report.json", '{"report_json_file_format_version": 1}'),
                       ("index.html", "old"), ("thread-9.svg", "old")):
        with open(os.path.join(output, name), "w") as handle:
            handle.write(text)
    run = run_profiled(directory, output)
    what = "an earlier report"
    ran_as_its_own(failures, run, what)
    complete(failures, output, what)
    failures.check(f"{what}: nothing of it is left",
                   not os.path.exists(os.path.join(output, "thread-9.svg"))
                   and report_json(output).get("report_json_file_format_version") == 1)
    nothing_left_beside(failures, output, what)

    # The directory is empty at start-up, and the program puts a file of its own into it: the
    # report goes in beside it.
    changing = os.path.join(directory, "changing")
    os.makedirs(changing)
    program = os.path.join(directory, "program.py")
    os.rename(program, program + ".saved")
    write_program(directory, "program.py", f"""
        import sys
        with open({os.path.join(changing, 'notes.txt')!r}, "w") as handle:
            handle.write("mine")
        print("program done")
        sys.exit(3)
    """)
    run = run_profiled(directory, changing)
    os.replace(program + ".saved", program)
    what = "a directory the program wrote into"
    ran_as_its_own(failures, run, what)
    complete(failures, changing, what)
    failures.check(f"{what}: the program's file is as it left it",
                   read(os.path.join(changing, "notes.txt")) == "mine")
    failures.check(f"{what}: the report is announced there",
                   run.count(f"=quorvex= Report of job (peak memory ") == 1
                   and run.count(os.path.join(changing, "index.html")) == 1, run)
    nothing_left_beside(failures, changing, what)

    # A name that is not UTF-8 (paths are bytes).
    raw = os.path.join(os.fsencode(directory), b"caf\xe9")
    run = run_profiled(directory, os.fsdecode(raw))
    what = "a path that is not UTF-8"
    ran_as_its_own(failures, run, what)
    complete(failures, raw.decode("utf-8", "surrogateescape"), what)


def check_hostile_credentials(failures, scratch):
    """A credentials file that is not a small regular file is refused at once: the job runs
    without upload; one readable by others works, with a warning."""
    cases = [
        ("a FIFO", lambda path: os.mkfifo(path), "is not a regular file", False),
        ("a link to /dev/zero", lambda path: os.symlink("/dev/zero", path),
         "is not a regular file", False),
        ("a 10 MB file", lambda path: open(path, "wb").write(b"#" * (10 << 20)),
         "is larger than 64 KiB", False),
        ("a file others can read", lambda path: open(path, "w").write(
            f'[api_token]\naccess_key = "{KEY}"\naccess_secret = "{SECRET}"\n'),
         "can be read by other users", True),
    ]
    for what, make, message, uploads in cases:
        directory = tempfile.mkdtemp(dir=scratch)
        token = os.path.join(directory, "config", "quorvex", "access_token.toml")
        os.makedirs(os.path.dirname(token))
        make(token)
        if uploads:
            os.chmod(token, 0o644)
        output = os.path.join(directory, "out")
        service = Service()
        try:
            run = run_profiled(directory, output, QUORVEX_SERVER=service.url)
        finally:
            service.stop()
        what = f"credentials file: {what}"
        ran_as_its_own(failures, run, what)
        complete(failures, output, what)
        failures.check(f"{what}: said once", run.count(message) == 1, run)
        failures.check(f"{what}: {'uploaded' if uploads else 'nothing sent'}",
                       len(service.uploads()) == (1 if uploads else 0)
                       and len(service.requests) == (2 if uploads else 0),
                       str(service.requests))


def check_http_client_loaded_only_for_a_service(failures, scratch):
    """The HTTP client library (and what it needs) is mapped only once a job talks to a service."""
    cases = [("no service", False), ("a service", True)]
    for what, with_service in cases:
        directory = tempfile.mkdtemp(dir=scratch)
        write_program(directory, "program.py", """
            import sys, time

            def mapped():
                with open("/proc/self/maps") as maps:
                    return "libcurl" in maps.read()

            # The job registers with a service on a thread of its own: wait for that to begin.
            deadline = time.monotonic() + 60
            while sys.argv[1] == "wait" and not mapped() and time.monotonic() < deadline:
                time.sleep(0.05)
            print("program done" if mapped() == (sys.argv[1] == "wait") else "libcurl?")
            sys.exit(3)
        """)
        service = Service() if with_service else None
        try:
            variables = credentials(QUORVEX_SERVER=service.url) if service else credentials()
            run = run_profiled(directory, os.path.join(directory, "out"),
                               arguments=["wait" if with_service else "now"], **variables)
        finally:
            if service:
                service.stop()
        what = f"HTTP client with {what}"
        ran_as_its_own(failures, run, what)
        complete(failures, os.path.join(directory, "out"), what)


def main():
    failures = Failures()
    with tempfile.TemporaryDirectory() as scratch:
        check_uploaded(failures, scratch)
        check_upload_time(failures, scratch)
        check_failing_services(failures, scratch)
        check_interrupted_upload(failures, scratch)
        check_credentials_without_service(failures, scratch)
        check_file_size_limit(failures, scratch)
        check_output_directories(failures, scratch)
        check_hostile_credentials(failures, scratch)
        check_http_client_loaded_only_for_a_service(failures, scratch)
    failures.finish()


if __name__ == "__main__":
    main()
