"""Initialisation and fork handling in preloaded CPython 3.9 processes, through the library's
Python modules: what each mode starts, the environment it leaves, how processes of a profiled
tree become children of its first process, and how forks are told apart."""

import json
import os
import subprocess
import tempfile
import textwrap
import time

from support import PROGRAMS, Failures, run_python

# Loaded by every program below: the modules, and the C environment (os.environ is a copy taken
# at interpreter start-up).
PRELUDE = textwrap.dedent(
    """
    import ctypes, json, os, sys, time
    from quorvex import api
    setup = api._load_module("_quorvex_setup")
    jobs = api._load_module("_quorvex_jobs")
    Mode = setup.InitializationMode
    _libc = ctypes.CDLL(None, use_errno=True)
    _libc.getenv.argtypes = [ctypes.c_char_p]
    _libc.getenv.restype = ctypes.c_char_p
    def c_getenv(name):
        value = _libc.getenv(name.encode())
        return None if value is None else value.decode()
    def report(**values):
        print(json.dumps(values), flush=True)
    sys.path.insert(0, {programs!r})
    from profiled_tree import socket_directory
    """
).format(programs=PROGRAMS)


def run(source, timeout=300, **extra):
    """Runs the prelude and the source with the library preloaded (and named in
    QUORVEX_LIBRARY), in the test's environment without the profiler's variables; `extra` goes
    on top."""
    return run_python(["-c", PRELUDE + textwrap.dedent(source)], timeout=timeout, preload=True,
                      **extra)


def reports(result):
    return [json.loads(line) for line in result.stdout.splitlines() if line.startswith("{")]


def check_single_job(failures):
    with tempfile.TemporaryDirectory() as directory:
        output = os.path.join(directory, "report")
        cases = [
            ("without a job id, with an output path", {"QUORVEX_OUTPUT_PATH": output}, "Not set"),
            ("with a job id, without an output path", {"QUORVEX_JOB_ID": "job-7",
                                                       "QUORVEX_NO_REPORT": "1"}, "job-7"),
        ]
        for name, variables, expected_id in cases:
            result = run(
                """
                setup.quorvex_initialize(Mode.ParentProcessSingleJob)
                status = jobs.job_status()
                report(in_job=status["in_job"], id=status.get("id"),
                       parent=jobs.is_parent_process())
                """,
                **variables,
            )
            values = reports(result)
            failures.check(
                f"single job, {name}",
                result.returncode == 0
                and values == [{"in_job": True, "id": expected_id, "parent": True}],
                result,
            )
        # The job of the first case finished at exit and its report went to the output path.
        report_json = os.path.join(output, "report.json")
        failures.check("single job: report written at exit", os.path.isfile(report_json))
        if os.path.isfile(report_json):
            with open(report_json) as handle:
                failures.check("single job: report without id", json.load(handle)["id"] == "unknown")


def check_multiple_jobs_and_environment(failures):
    result = run(
        """
        api.initialize("multiple-jobs")
        directory = socket_directory()
        import subprocess
        shell = subprocess.run(["sh", "-c", 'echo "[${LD_PRELOAD-unset}]"'],
                               capture_output=True, text=True).stdout
        report(
            in_job=jobs.job_status(),
            parent=jobs.is_parent_process(),
            preload=c_getenv("LD_PRELOAD"),
            dyld=c_getenv("DYLD_INSERT_LIBRARIES"),
            variables=sorted(name for name in os.environ if "QUORVEX" in name
                             and name != "QUORVEX_LIBRARY"),
            c_variables=[name for name in ("QUORVEX_MODE", "__QUORVEX_IPC_DIRECTORY")
                         if c_getenv(name) is not None],
            directory_mode=oct(os.stat(directory).st_mode & 0o777),
            listener=os.path.exists(os.path.join(directory, "memory.sock")),
            environ_synced="LD_PRELOAD" not in os.environ,
            shell=shell.strip(),
        )
        """,
        DYLD_INSERT_LIBRARIES="/nonexistent.dylib",
    )
    failures.check(
        "multiple jobs: no job, listener bound, environment cleaned",
        result.returncode == 0
        and reports(result)
        == [
            {
                "in_job": {"in_job": False},
                "parent": True,
                "preload": None,
                "dyld": None,
                "variables": [],
                "c_variables": [],
                "directory_mode": "0o700",
                "listener": True,
                "environ_synced": True,
                "shell": "[unset]",
            }
        ],
        result,
    )


# A program started by a profiled process (with the library preloaded again by hand) inherits
# none of the profiler's variables: whatever mode it asks for, it is the first process of a tree
# of its own, with its own socket directory, and it says nothing.
def check_started_program_is_a_tree_of_its_own(failures):
    result = run(
        """
        import subprocess
        api.initialize("multiple-jobs")
        environment = dict(os.environ, LD_PRELOAD=os.environ["QUORVEX_LIBRARY"])
        child = subprocess.run([sys.executable, "-c", '''
        import json, os, sys
        from quorvex import api
        setup = api._load_module("_quorvex_setup")
        jobs = api._load_module("_quorvex_jobs")
        setup.quorvex_initialize(setup.InitializationMode.ParentProcessSingleJob)
        sys.path.insert(0, sys.argv[1])
        from profiled_tree import socket_directory
        print(json.dumps(dict(parent=jobs.is_parent_process(),
                              in_job=jobs.job_status()["in_job"],
                              directory=socket_directory())))
        ''', os.path.dirname(sys.modules["profiled_tree"].__file__)], env=environment, capture_output=True, text=True)
        report(child=json.loads(child.stdout), stderr=child.stderr, status=child.returncode,
               directory=socket_directory())
        """,
        QUORVEX_NO_REPORT="1",
    )
    values = reports(result)
    ok = result.returncode == 0 and len(values) == 1
    if ok:
        value = values[0]
        ok = (
            value["status"] == 0
            and value["child"]["parent"] is True
            and value["child"]["in_job"] is True
            and value["child"]["directory"] is not None
            and value["child"]["directory"] != value["directory"]
            and "=Quorvex=" not in value["stderr"]
        )
    failures.check("a profiled program started by a profiled process is a tree of its own", ok,
                   result)


# os.fork re-initialises the child as a child (also a grandchild); the parent's mark is cleared,
# so a fork made from C afterwards keeps the parent's state in its child.
def check_forks(failures):
    result = run(
        """
        api.initialize("multiple-jobs")
        read_end, write_end = os.pipe()
        def child_says(body):
            pid = os.fork()
            if pid == 0:
                os.write(write_end, (json.dumps(body()) + "\\n").encode())
                os._exit(0)
            os.waitpid(pid, 0)
        def grandchild():
            child_says(lambda: {"who": "grandchild", "parent": jobs.is_parent_process()})
            return {"who": "child", "parent": jobs.is_parent_process()}
        child_says(grandchild)
        pid = _libc.fork()
        if pid == 0:
            os.write(write_end, (json.dumps({"who": "C child", "parent": jobs.is_parent_process()})
                                 + "\\n").encode())
            os._exit(0)
        os.waitpid(pid, 0)
        os.close(write_end)
        with os.fdopen(read_end) as lines:
            for line in lines:
                print(line, end="")
        report(who="first", parent=jobs.is_parent_process())
        """
    )
    values = sorted((value["who"], value["parent"]) for value in reports(result))
    failures.check(
        "os.fork re-initialises children, a C fork does not",
        result.returncode == 0
        and values
        == [("C child", True), ("child", False), ("first", True), ("grandchild", False)]
        and "Error reinitializing" not in result.stderr,
        result,
    )


# A program that becomes a child after its first process has exited: one message, and it goes on.
def check_child_of_a_gone_process(failures):
    with tempfile.TemporaryDirectory() as directory:
        result = run(
            """
            import subprocess
            api.initialize("multiple-jobs")
            # Handed over on purpose: a started program is no child of this tree otherwise.
            environment = dict(os.environ, LD_PRELOAD=os.environ["QUORVEX_LIBRARY"],
                               __QUORVEX_IPC_DIRECTORY=socket_directory())
            subprocess.Popen([sys.executable, "-c", '''
            import os, sys, time
            first = int(sys.argv[1])
            while os.path.exists(f"/proc/{first}"):
                time.sleep(0.01)
            from quorvex import api
            setup = api._load_module("_quorvex_setup")
            setup.quorvex_initialize(setup.InitializationMode.ParentProcessSingleJob)
            data = bytearray(8 * 1024 * 1024)
            print("child went on", len(data))
            ''', str(os.getpid())], env=environment,
                stdout=open(os.environ["OUT_DIR"] + "/out", "w"),
                stderr=open(os.environ["OUT_DIR"] + "/err", "w"))
            """,
            OUT_DIR=directory,
        )
        out, err = os.path.join(directory, "out"), os.path.join(directory, "err")
        # The orphan ends by itself; wait for its output to be complete.
        deadline_reached = True
        for _ in range(6000):
            if os.path.exists(out) and open(out).read().endswith("\n"):
                deadline_reached = False
                break
            time.sleep(0.05)
        child_out = open(out).read() if os.path.exists(out) else ""
        child_err = open(err).read() if os.path.exists(err) else ""
        failures.check(
            "child of a gone first process: one message, then goes on",
            result.returncode == 0
            and not deadline_reached
            and child_out == "child went on 8388608\n"
            and child_err.count("=Quorvex= Error in subprocess IPC: ") == 1,
            subprocess.CompletedProcess([], result.returncode, child_out, child_err),
        )


# A forked child's commands are all forwarded before its exit hook returns: the 120 MiB it holds
# at exit reach the first process's peak.
def check_child_drains_at_exit(failures):
    with tempfile.TemporaryDirectory() as directory:
        result = run(
            """
            api.initialize("multiple-jobs")
            api.start_job("drain", None)
            def hold_in_child():
                return bytearray(120 * 1024 * 1024)
            pid = os.fork()
            if pid == 0:
                held = hold_in_child()
                sys.exit(0)
            _, status = os.waitpid(pid, 0)
            peak = 0
            for _ in range(600):
                peak = jobs.job_status()["peak_memory_kb"]
                if peak >= 120 * 1024:
                    break
                time.sleep(0.1)
            report(status=status, peak_mib=peak // 1024)
            """,
            QUORVEX_NO_REPORT="1",
        )
        values = reports(result)
        failures.check(
            "forked child's memory reaches the first process before its exit",
            result.returncode == 0
            and len(values) == 1
            and values[0]["status"] == 0
            and 120 <= values[0]["peak_mib"] < 140,
            result,
        )


# A second initialisation in a parent mode fails with a Python exception; the program goes on.
def check_second_initialization(failures):
    result = run(
        """
        setup.quorvex_initialize(Mode.ParentProcessMultipleJobs)
        try:
            setup.quorvex_initialize(Mode.ParentProcessMultipleJobs)
            second = "succeeded"
        except RuntimeError:
            second = "RuntimeError"
        report(second=second, parent=jobs.is_parent_process())
        """
    )
    failures.check(
        "a second initialisation raises RuntimeError",
        result.returncode == 0 and reports(result) == [{"second": "RuntimeError", "parent": True}],
        result,
    )


def main():
    failures = Failures()
    for check in (
        check_single_job,
        check_multiple_jobs_and_environment,
        check_started_program_is_a_tree_of_its_own,
        check_forks,
        check_child_of_a_gone_process,
        check_child_drains_at_exit,
        check_second_initialization,
    ):
        check(failures)
    failures.finish()


if __name__ == "__main__":
    main()
