"""Small real programs run with `python3.9 -m quorvex run`: they behave as without the profiler,
and their reports charge memory and time where it went, also for forked children."""

import glob
import os
import tempfile
import xml.etree.ElementTree as ElementTree

from support import (MIB, PROGRAMS, Failures, folded, function_of, launch, missing_report_files,
                     processes_shown, read, report_json, run_python, without_profiler_lines,
                     write_program)

ASSERTIONS_BUILD = os.environ.get("QUORVEX_ASSERTIONS_BUILD") in ("1", "ON", "TRUE", "true")

STATUS_RUNNING = "\u27a4 CPU \u27a4"
STATUS_WAITING = "\u29d7 Waiting \u29d7"

FAILPOINTS = [
    "run_state_thread",
    "api_try_send",
    "wait_for_recv",
    "dump_svgs",
    "dump_command",
    "register_function_command",
    "python_eval_wrapper",
    "get_current_thread_callstack_fingerprint",
    "perf_get_callstacks",
    "performance_thread",
    "child_ipc_startup",
    "child_ipc",
]


# Every program runs with QUORVEX_LIBRARY set (the plain runs too); none is preloaded by the test:
# the launcher preloads the library itself.


def profile(failures, directory, name, source, what):
    """Writes the program and runs it through the launcher into directory/<name>-report; that
    directory, or None (a failure recorded) if the program did not run."""
    program = write_program(directory, f"{name}.py", source)
    output = os.path.join(directory, f"{name}-report")
    result = launch(output, program, cwd=directory)
    return output if failures.check(f"{what}: program ran", result.returncode == 0, result) \
        else None


def report_complete(failures, output, what):
    missing = missing_report_files(output)
    return failures.check(f"{what}: the report is complete (missing: {missing})", not missing)


BEHAVIOUR = """
    import os, subprocess, sys
    print("hello", sys.argv[1:], __name__, os.path.basename(__file__))
    with open(sys.argv[1], "w") as handle:
        handle.write("written")
    print(subprocess.run(["sh", "-c", 'echo "[${LD_PRELOAD-unset}]"'],
                         capture_output=True, text=True).stdout.strip())
    print({name: value for name, value in os.environ.items()
           if name in ("LD_PRELOAD", "QUORVEX_OUTPUT_PATH", "QUORVEX_JOB_ID")})
    sys.exit(3)
"""

EXCEPTION = """
    def fail():
        raise ValueError("boom")
    print("before")
    fail()
"""


def check_behaviour(failures, directory):
    program = write_program(directory, "behaviour.py", BEHAVIOUR)
    plain = run_python([program, os.path.join(directory, "plain.txt")], cwd=directory)
    result = launch(os.path.join(directory, "behaviour-report"), program,
                    os.path.join(directory, "profiled.txt"), options=("--job-id", "same"),
                    cwd=directory)
    failures.check(
        "a profiled program's output, files, environment and exit status are its own",
        plain.returncode == result.returncode == 3
        and result.stdout == plain.stdout.replace("plain.txt", "profiled.txt")
        and "[unset]" in result.stdout
        and read(os.path.join(directory, "profiled.txt")) == "written"
        and without_profiler_lines(result.stderr) == plain.stderr,
        result,
    )

    program = write_program(directory, "exception.py", EXCEPTION)
    plain = run_python([program], cwd=directory)
    result = launch(os.path.join(directory, "exception-report"), program, cwd=directory)
    failures.check(
        "an uncaught exception is reported as without the profiler",
        plain.returncode == result.returncode == 1
        and result.stdout == plain.stdout == "before\n"
        and without_profiler_lines(result.stderr) == plain.stderr,
        result,
    )

    package = os.path.join(directory, "modules")
    os.makedirs(package, exist_ok=True)
    write_program(package, "hello_module.py", """
        import sys
        print(__name__, sys.argv[1:], __spec__.name)
    """)
    plain = run_python(["-m", "hello_module", "a", "b"], cwd=package)
    result = launch(os.path.join(directory, "module-report"), "-m", "hello_module", "a", "b",
                    cwd=package)
    failures.check(
        "-m module runs as __main__ with its arguments",
        result.returncode == plain.returncode == 0 and result.stdout == plain.stdout,
        result,
    )


SETTINGS = """
    import sys
    print(sys.argv, sys.path[0], sys.flags.optimize, sys.flags.dev_mode, sys.warnoptions)
    # What a bare start does not import; the launcher's start must not import it either.
    print(sorted(name for name in ("runpy", "typing", "re", "logging", "subprocess",
                                   "contextlib", "importlib.util") if name in sys.modules))
"""


def check_interpreter_settings(failures, directory):
    program = write_program(directory, "settings.py", SETTINGS)
    flags = ["-O", "-X", "dev", "-W", "ignore::DeprecationWarning"]
    plain = run_python([*flags, program, "x"], cwd=directory)
    result = run_python([*flags, "-m", "quorvex", "run", "--output",
                         os.path.join(directory, "settings-report"), program, "x"],
                        cwd=directory)
    failures.check(
        "interpreter options, the module search path and the modules loaded are the program's own",
        plain.returncode == result.returncode == 0 and result.stdout == plain.stdout
        and plain.stdout.endswith("[]\n"),
        result,
    )


SOCKET_DIRECTORY = """
    import os, sys
    sys.path.insert(0, sys.argv[1])
    from profiled_tree import socket_directory
    directory = socket_directory()
    child = os.fork()
    if child == 0:
        os.sys.exit(0)  # a normal exit: the child's exit handlers run
    os.waitpid(child, 0)
    print(directory, os.path.isdir(directory))
"""


def check_socket_directory(failures, directory):
    program = write_program(directory, "socket_directory.py", SOCKET_DIRECTORY)
    result = launch(os.path.join(directory, "socket-report"), program, PROGRAMS, cwd=directory,
                    QUORVEX_NO_REPORT="1")
    printed = result.stdout.split()
    failures.check(
        "the socket directory outlives a forked child and goes when the profiled process ends",
        result.returncode == 0 and len(printed) == 2 and printed[1] == "True"
        and not os.path.exists(printed[0]),
        result,
    )


def check_configuration_error(failures, directory):
    program = write_program(directory, "never.py", 'print("ran")\n')
    not_a_directory = write_program(directory, "a-file", "")
    result = launch(not_a_directory, program, cwd=directory)
    failures.check(
        "a configuration error ends the run with status 1 before the program",
        result.returncode == 1
        and result.stdout == ""
        and result.stderr.startswith(
            f"Quorvex configuration error, exiting!\n"
            f"Output directory {not_a_directory} is not writable: Not a directory (os error 20)\n"
        ),
        result,
    )


PEAKS = """
    MIB = 1024 * 1024
    def hundred():
        return bytearray(100 * MIB)
    def fifty():
        return bytearray(50 * MIB)
    first = hundred()
    second = fifty()
    del first, second
"""


def check_peak_memory(failures, directory):
    output = profile(failures, directory, "peaks", PEAKS, "memory peaks")
    if output is None or not report_complete(failures, output, "memory peaks"):
        return
    by_function = {}
    entry_first = True
    for frames, count in folded(os.path.join(output, "peak-memory.prof")):
        function = function_of(frames[-1])
        by_function[function] = by_function.get(function, 0) + count
        entry_first = entry_first and function_of(frames[0]) == "__magic_quorvex_profile"
    failures.check(
        f"memory peaks charged to their functions: {by_function}",
        100 * MIB <= by_function.get("hundred", 0) <= 102 * MIB
        and 50 * MIB <= by_function.get("fifty", 0) <= 52 * MIB,
    )
    failures.check("memory peaks: stacks start at the program's entry point", entry_first)
    peak_kb = report_json(output)["peak_memory_kb"]
    failures.check(f"memory peaks: report.json peak {peak_kb}", 150 * 1024 <= peak_kb <= 160 * 1024)


MARKUP_NAME = """
    import time
    def work():
        kept = [bytearray(1024 * 1024) for _ in range(16)]
        end = time.monotonic() + 0.5
        while time.monotonic() < end:
            pass
        return kept
    work.__code__ = work.__code__.replace(co_name="it's <b>")
    kept = work()
"""


def check_markup_name(failures, directory):
    """A function whose name holds markup characters is drawn under its own name in every
    flame graph and breaks neither a picture nor the page."""
    output = profile(failures, directory, "markup", MARKUP_NAME, "a name with markup")
    if output is None or not report_complete(failures, output, "a name with markup"):
        return
    named = []
    for path in sorted(glob.glob(os.path.join(output, "*.svg"))):
        text = read(path)
        try:
            root = ElementTree.fromstring(text)
        except ElementTree.ParseError as error:
            failures.check(f"{os.path.basename(path)} is well-formed XML: {error}", False)
            continue
        if "it's <b>" in "".join(root.itertext()):
            named.append(os.path.basename(path))
            failures.check(f"{os.path.basename(path)}: the name is escaped",
                           "it&#x27;s &lt;b&gt;" in text)
    failures.check(f"the name is in the memory and runtime flame graphs: {named}",
                   {"peak-memory.svg", "peak-memory-reversed.svg", "performance.svg",
                    "performance-reversed.svg"} <= set(named))
    failures.check("the page holds no unescaped name", "it's <b>" not in read(
        os.path.join(output, "index.html")))


FORKED_CHILD = """
    import os, sys, threading, time
    def child_work():
        held = bytearray(120 * 1024 * 1024)
        sleepers = [threading.Thread(target=time.sleep, args=(1.0,)) for _ in range(2)]
        for thread in sleepers:
            thread.start()
        for thread in sleepers:
            thread.join()
        return held
    pid = os.fork()
    if pid == 0:
        child_work()
        sys.exit(0)
    _, status = os.waitpid(pid, 0)
    print(pid, status)
"""


def check_forked_child(failures, directory):
    program = write_program(directory, "forked.py", FORKED_CHILD)
    output = os.path.join(directory, "forked-report")
    result = launch(output, program, cwd=directory)
    if not failures.check("forked child: program ran", result.returncode == 0, result):
        return
    child_pid, status = result.stdout.split()
    peak_kb = report_json(output)["peak_memory_kb"]
    failures.check(
        f"forked child: its 120 MiB in the peak ({peak_kb} KiB) and its threads in the page",
        status == "0" and peak_kb >= 120 * 1024 and processes_shown(output, [child_pid]),
        result,
    )


POOL = """
    import multiprocessing
    def square(value):
        return value * value
    if __name__ == "__main__":
        multiprocessing.set_start_method("fork")
        with multiprocessing.Pool(2) as pool:
            print(pool.map(square, range(20)))
"""


def check_pool(failures, directory):
    program = write_program(directory, "pool.py", POOL)
    plain = run_python([program], cwd=directory)
    result = launch(os.path.join(directory, "pool-report"), program, cwd=directory)
    failures.check(
        "a multiprocessing pool works under the profiler",
        result.returncode == plain.returncode == 0 and result.stdout == plain.stdout,
        result,
    )


THREADS = """
    import threading, time
    def compute():
        end = time.monotonic() + 1.5
        total = 0
        while time.monotonic() < end:
            total += 1
    def rest():
        time.sleep(1.5)
    threads = [threading.Thread(target=compute), threading.Thread(target=rest)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
"""


def check_thread_states(failures, directory):
    output = profile(failures, directory, "threads", THREADS, "thread states")
    if output is None:
        return
    samples = {}
    for frames, count in folded(os.path.join(output, "performance.prof")):
        functions = [function_of(frame) for frame in frames[:-1]]
        for name in ("compute", "rest"):
            if name in functions:
                key = (name, frames[-1])
                samples[key] = samples.get(key, 0) + count
    get = lambda name, status: samples.get((name, status), 0)
    failures.check(
        f"thread states: computing and sleeping threads told apart: {samples}",
        get("compute", STATUS_RUNNING) > get("compute", STATUS_WAITING)
        and get("rest", STATUS_WAITING) > get("rest", STATUS_RUNNING),
    )


API_JOB = """
    import json, sys, time
    from quorvex import api
    def allocate_fifty():
        return bytearray(50 * 1024 * 1024)
    api.start_job("api-job", sys.argv[1])
    held = allocate_fifty()
    time.sleep(0.5)
    api.finish_job()
    print(json.dumps(api.job_status()))
"""


def check_api_job(failures, directory):
    program = write_program(directory, "api_job.py", API_JOB)
    output = os.path.join(directory, "api-report")
    result = run_python(["-m", "quorvex", "run", "--jobs", program, output], cwd=directory)
    if not failures.check("api job: program ran", result.returncode == 0
                          and result.stdout == '{"in_job": false}\n', result):
        return
    if not report_complete(failures, output, "api job"):
        return
    report = report_json(output)
    charged = sum(
        count
        for frames, count in folded(os.path.join(output, "peak-memory.prof"))
        if function_of(frames[-1]) == "allocate_fifty"
    )
    failures.check(
        f"api job: report.json {report}, allocate_fifty charged {charged}",
        report["id"] == "api-job"
        and 50 * 1024 <= report["peak_memory_kb"] <= 55 * 1024
        and 50 * MIB <= charged <= 52 * MIB,
    )


FAILPOINT_PROGRAM = """
    import os, sys, threading, time
    def allocate():
        return [bytearray(2 * 1024 * 1024) for _ in range(8)]
    held = allocate()
    threads = [threading.Thread(target=allocate) for _ in range(3)]
    for thread in threads:
        thread.start()
    pid = os.fork()
    if pid == 0:
        allocate()
        time.sleep(0.2)
        sys.exit(0)
    for thread in threads:
        thread.join()
    time.sleep(0.3)
    os.waitpid(pid, 0)
    print("done")
    sys.exit(7)
"""


def check_failpoints(failures, directory):
    if not ASSERTIONS_BUILD:
        return
    program = write_program(directory, "failpoints.py", FAILPOINT_PROGRAM)
    for name in FAILPOINTS:
        result = launch(os.path.join(directory, f"failpoint-{name}"), program, cwd=directory,
                        QUORVEX_FAILPOINT=name)
        failures.check(
            f"failpoint {name}: the program still finishes with its own status",
            result.returncode == 7 and result.stdout == "done\n",
            result,
        )


def check_store_token(failures, directory):
    configuration = os.path.join(directory, "config")
    result = run_python(["-m", "quorvex", "store-token", "--metadata", "team", "key-1"],
                        cwd=directory, input="not-on-the-command-line\n", timeout=120,
                        XDG_CONFIG_HOME=configuration)
    path = os.path.join(configuration, "quorvex", "access_token.toml")
    stored = read(path) if os.path.isfile(path) else ""
    failures.check(
        "store-token reads the secret from standard input and stores the credentials",
        result.returncode == 0
        and path in result.stdout
        and "not-on-the-command-line" not in result.stdout + result.stderr
        and "key-1" in stored
        and "not-on-the-command-line" in stored
        and "team" in stored
        and os.stat(path).st_mode & 0o777 == 0o600,
        result,
    )


def main():
    failures = Failures()
    with tempfile.TemporaryDirectory() as directory:
        for check in (
            check_behaviour,
            check_interpreter_settings,
            check_socket_directory,
            check_configuration_error,
            check_peak_memory,
            check_forked_child,
            check_pool,
            check_markup_name,
            check_thread_states,
            check_api_job,
            check_store_token,
            check_failpoints,
        ):
            check(failures, directory)
    failures.finish()


if __name__ == "__main__":
    main()
