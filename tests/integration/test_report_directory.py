"""The report directory under what users do to it and what happens around it, through
`python3.9 -m quorvex run --output DIR`: a report directory copied (cp -a, cp -r), a run killed
or failing while it moves its report in (at each of its files), a report of thousands of
threads, eight runs into one directory at once, a picture or the page of an earlier report
changed by the user, and a program that uses up its descriptors. In each the program runs as it
does plain, the next run is accepted, and no report is lost without a line that says so.

A preloaded fault (programs/rename_faults.c, built by the tests' CMake, its path in
QUORVEX_RENAME_FAULTS) kills the process at the move of a chosen file, fails that move with
EIO, or slows every move."""

import concurrent.futures
import json
import os
import re
import subprocess
import tempfile
import time

from support import (PYTHON, REPORT_FILES, Failures, environment, missing_report_files, read,
                     run, without_profiler_lines, write_program)

# A report with pictures of threads; with an argument, the program appends to that file (the
# user changing a file of the earlier report while the program runs).
PROGRAM = """
    import sys, threading, time
    blocks = [bytearray(1 << 16) for _ in range(64)]
    workers = [threading.Thread(target=time.sleep, args=(0.15,)) for _ in range(3)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    if len(sys.argv) > 1:
        with open(sys.argv[1], "a") as handle:
            handle.write("annotated")
    print("program done")
    sys.exit(3)
"""

# Thousands of short threads, each alive across a sampling tick, so each has a picture.
THREADS = """
    import sys, threading, time
    count = int(sys.argv[1])
    for start in range(0, count, 500):
        batch = [threading.Thread(target=time.sleep, args=(0.12,))
                 for _ in range(min(500, count - start))]
        for thread in batch:
            thread.start()
        for thread in batch:
            thread.join()
    print("program done")
"""

# Opens files until none is left; with an argument, closes every descriptor first (the
# profiler's own included), as daemons do.
DESCRIPTORS = """
    import os, sys
    if len(sys.argv) > 1:
        os.closerange(3, 1 << 16)
    held = []
    try:
        while True:
            held.append(os.open("/dev/null", os.O_RDONLY))
    except OSError as error:
        print("program done:", error.strerror)
"""

FAILED_REPORT = "Failed to generate or upload Quorvex report: "
KEPT = re.compile(r"the report is kept in (.*)/index\.html$", re.M)


def profiled(output, program, *arguments, job, wrap=(), **extra):
    """The program run profiled into `output`, as job `job`; `wrap` goes before the command."""
    return run([*wrap, PYTHON, "-m", "quorvex", "run", "--output", output, "--job-id", job,
                program, *arguments], cwd=os.path.dirname(program), env=environment(**extra))


def faulty(fault, name=""):
    """The environment that preloads the fault for the file `name` (every file when empty)."""
    return {"LD_PRELOAD": os.environ["QUORVEX_RENAME_FAULTS"], "QUORVEX_TEST_RENAME_NAME": name,
            "QUORVEX_TEST_RENAME_FAULT": fault}


def own_stderr(text):
    """Standard error without the profiler's lines, the line of a report not written included."""
    return "".join(line for line in without_profiler_lines(text).splitlines(True)
                   if not line.startswith(FAILED_REPORT))


def ran_as_plain(failures, what, result, plain, whole_stderr=True):
    """The program's status and output are what it gives plain; with whole_stderr, its standard
    error too, but for the profiler's lines."""
    return failures.check(
        f"{what}: the program's output and status are its own",
        (result.returncode, result.stdout) == (plain.returncode, plain.stdout)
        and (not whole_stderr or own_stderr(result.stderr) == plain.stderr), result)


def is_ours(name):
    """A name the profiler gives its own entries beside a report: the list, stages, kept reports."""
    return name.startswith((".quorvex-", "quorvex-kept-report-"))


def snapshot(output):
    """Every file of the directory but the profiler's own entries, with its content."""
    files = {}
    for root, directories, names in os.walk(output):
        directories[:] = [name for name in directories if not is_ours(name)]
        for name in names:
            if not is_ours(name):
                path = os.path.join(root, name)
                with open(path, "rb") as handle:
                    files[os.path.relpath(path, output)] = handle.read()
    return files


def stages(output):
    return [name for name in os.listdir(output) if name.startswith(".quorvex-stage-")]


def older_than(output, since_ns):
    """The files (not the profiler's own entries) that no move or write touched since `since_ns`:
    what an earlier report left."""
    old = []
    for root, directories, names in os.walk(output):
        directories[:] = [name for name in directories if not is_ours(name)]
        for name in names:
            path = os.path.join(root, name)
            if not is_ours(name) and os.stat(path).st_ctime_ns < since_ns:
                old.append(os.path.relpath(path, output))
    return old


def report_id(output):
    return json.loads(read(os.path.join(output, "report.json")))["id"]


def check_next_run(failures, what, output, program, plain, keep=()):
    """The next run into `output` works, and its report replaces whatever was there whole (the
    files in `keep` are the user's)."""
    started = time.time_ns()
    result = profiled(output, program, job="next")
    if not ran_as_plain(failures, f"{what}: the next run", result, plain):
        return
    left = sorted(set(older_than(output, started)) - set(keep))
    failures.check(
        f"{what}: the next run's report is in place, whole (left from before: {left}, "
        f"stages: {stages(output)})",
        f"=quorvex= Report of job next (peak memory " in result.stderr
        and not missing_report_files(output) and report_id(output) == "next" and not left
        and not stages(output), result)


def check_copies(failures, scratch, program, plain):
    """A report directory copied with cp -a and with cp -r is still a report."""
    original = os.path.join(scratch, "original")
    if not ran_as_plain(failures, "copies: the first run", profiled(original, program,
                                                                    job="original"), plain):
        return
    for how in ("-a", "-r"):
        copy = os.path.join(scratch, f"copy{how}")
        subprocess.run(["cp", how, original, copy], check=True)
        check_next_run(failures, f"a report copied with cp {how}", copy, program, plain)


# The last component of every file a report moves in, a thread's picture, and its list.
MOVED = [os.path.basename(name) for name in REPORT_FILES] + ["thread-1.svg", ".quorvex-report"]


def check_moves_cut_short(failures, scratch, program, plain):
    """A run killed at, or failing, the move of each file: the earlier report stays whole when
    the run lives to take its moves back, and the next run works."""
    for fault in ("kill", "eio"):
        for name in MOVED:
            what = f"a move of {name} that {'is killed' if fault == 'kill' else 'fails'}"
            output = os.path.join(scratch, f"{fault}-{name}")
            if not ran_as_plain(failures, f"{what}: the earlier run",
                                profiled(output, program, job="earlier"), plain):
                continue
            earlier = snapshot(output)
            result = profiled(output, program, job="cut", **faulty(fault, name))
            if fault == "kill":
                failures.check(f"{what}: the run dies by SIGKILL", result.returncode == -9,
                               result)
            else:
                ran_as_plain(failures, what, result, plain)
                kept = KEPT.search(result.stderr)
                failures.check(
                    f"{what}: the line says why, and where the report is kept",
                    f"{name} into place: Input/output error (os error 5)" in result.stderr
                    and kept is not None
                    and not missing_report_files(kept.group(1)), result)
                failures.check(f"{what}: the earlier report is whole",
                               snapshot(output) == earlier)
            check_next_run(failures, what, output, program, plain)


def check_many_threads(failures, scratch):
    """The list of a report of thousands of threads is read back by the next run."""
    directory = tempfile.mkdtemp(dir=scratch)
    program = write_program(directory, "threads.py", THREADS)
    output = os.path.join(directory, "out")
    plain = run([PYTHON, program, "2"], cwd=directory, env=environment())
    result = profiled(output, program, "12500", job="many")
    if not failures.check("thousands of threads: the run writes its report",
                          result.returncode == 0 and not missing_report_files(output), result):
        return
    pictures = len(os.listdir(os.path.join(output, "performance")))
    started = time.time_ns()
    result = profiled(output, program, "2", job="next")
    ran_as_plain(failures, "after thousands of threads, the next run", result, plain)
    left = older_than(output, started)
    failures.check(
        f"after a report of {pictures} pictures, the next report replaces it whole "
        f"({len(left)} files left from before)",
        report_id(output) == "next" and not left
        and not missing_report_files(output), result)


def check_runs_at_once(failures, scratch, program, plain):
    """Eight runs into one directory, none made yet, at once (every move slowed): each writes its
    report in turn, none is refused, and the last stays, whole."""
    output = os.path.join(scratch, "at-once", "out")
    jobs = [f"run-{number}" for number in range(8)]
    with concurrent.futures.ThreadPoolExecutor(len(jobs)) as pool:
        results = list(pool.map(
            lambda job: profiled(output, program, job=job, **faulty("slow")), jobs))
    for job, result in zip(jobs, results):
        ran_as_plain(failures, f"eight at once: {job}", result, plain)
        failures.check(f"eight at once: {job} wrote its report",
                       f"=quorvex= Report of job {job} (peak memory " in result.stderr, result)
    in_place = report_id(output)
    failures.check(
        f"eight at once: one report in place, whole ({in_place}), no stage ({stages(output)})",
        in_place in jobs and in_place in read(os.path.join(output, "index.html"))
        and not missing_report_files(output) and not stages(output))
    check_next_run(failures, "eight at once", output, program, plain)


def check_changed_files(failures, scratch, program, plain):
    """A file of an earlier report that the user changed is never overwritten: changed before
    the run, the directory is refused at start-up, in one line; changed while the program runs,
    the report is kept beside it, and the line says where."""
    cases = [
        ("a picture of a thread", os.path.join("performance", "thread-1.svg")),
        ("the page", "index.html"),
    ]
    for number, (what, changed) in enumerate(cases):
        for when in ("before the run", "while the program runs"):
            title = f"{what} changed {when}"
            output = os.path.join(scratch, f"changed-{number}-{when.split()[0]}")
            if not ran_as_plain(failures, f"{title}: the earlier run",
                                profiled(output, program, job="earlier"), plain):
                continue
            path = os.path.join(output, changed)
            reason = f"{changed} was changed after an earlier report wrote it"
            if when == "before the run":
                with open(path, "a") as handle:
                    handle.write("annotated")
                result = profiled(output, program, job="refused")
                lines = [line for line in result.stderr.splitlines() if reason in line]
                failures.check(f"{title}: refused at start-up, in one line that says why",
                               len(lines) == 1 and "Output directory" in lines[0]
                               and "Report of job refused" not in result.stderr, result)
            else:
                result = profiled(output, program, path, job="kept")
                ran_as_plain(failures, title, result, plain)
                kept = KEPT.search(result.stderr)
                failures.check(
                    f"{title}: the report is kept, and the line says why and where",
                    reason in result.stderr and kept is not None
                    and not missing_report_files(kept.group(1))
                    and report_id(kept.group(1)) == "kept", result)
            failures.check(f"{title}: the user's change is untouched",
                           read(path).endswith("annotated") and not stages(output))


def check_descriptors(failures, scratch, earlier_program):
    """A program that uses its descriptors up to RLIMIT_NOFILE and ends: its report is written;
    where the profiler's own descriptors were closed too, the line says "too many open files"
    and nothing is left behind."""
    directory = tempfile.mkdtemp(dir=scratch)
    program = write_program(directory, "descriptors.py", DESCRIPTORS)
    limited = ["sh", "-c", 'ulimit -n 256 && exec "$@"', "sh"]
    for what, arguments in (("uses up its descriptors", ()),
                            ("closes every descriptor, then uses them up", ("close",))):
        output = os.path.join(directory, f"out-{len(arguments)}")
        plain = run([*limited, PYTHON, program, *arguments], cwd=directory, env=environment())
        earlier = profiled(output, earlier_program, job="earlier")
        if not failures.check(f"a program that {what}: the earlier run",
                              not missing_report_files(output), earlier):
            continue
        before = snapshot(output)
        result = profiled(output, program, *arguments, job="exhausted", wrap=limited)
        # Closing the profiler's descriptors has it say so: only the program's own output counts.
        ran_as_plain(failures, f"a program that {what}", result, plain, whole_stderr=not arguments)
        if arguments:
            failures.check(
                f"a program that {what}: the line says so, the earlier report stays, and "
                f"nothing is left behind ({stages(output)})",
                "too many open files" in result.stderr.lower() and snapshot(output) == before
                and not stages(output), result)
        else:
            failures.check(
                f"a program that {what}: its report is written, and nothing else is left "
                f"({stages(output)})",
                "=quorvex= Report of job exhausted (peak memory " in result.stderr
                and "Error logging result" not in result.stderr
                and report_id(output) == "exhausted" and not stages(output), result)


def main():
    failures = Failures()
    if not os.path.exists(os.environ.get("QUORVEX_RENAME_FAULTS", "")):
        print("skipped: the fault library is not built (QUORVEX_RENAME_FAULTS)")
        raise SystemExit(77)
    with tempfile.TemporaryDirectory() as scratch:
        program = write_program(scratch, "program.py", PROGRAM)
        plain = run([PYTHON, program], cwd=scratch, env=environment())
        check_copies(failures, scratch, program, plain)
        check_moves_cut_short(failures, scratch, program, plain)
        check_many_threads(failures, scratch)
        check_runs_at_once(failures, scratch, program, plain)
        check_changed_files(failures, scratch, program, plain)
        check_descriptors(failures, scratch, program)
    failures.finish()


if __name__ == "__main__":
    main()
