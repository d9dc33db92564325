"""What the profiler's own threads cost a program that does little: they do not wake up to look
at a clock or a queue while the program sleeps, and they leave a program that fits a `ulimit -v`
plain enough room to run profiled and write its report."""

import json
import os
import shlex
import tempfile

from support import (MIB, PYTHON, Failures, missing_report_files, run, run_python,
                     write_program)

# Sleeps with the profiler's threads in view: the voluntary context switches (each one a time
# the thread went to sleep) of every thread but the program's own, around two seconds of sleep.
IDLE = """
    import json, os, sys, threading, time

    def switches():
        counts = {}
        for task in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{task}/status") as status:
                    for line in status:
                        if line.startswith("voluntary_ctxt_switches:"):
                            counts[int(task)] = int(line.split()[1])
            except OSError:
                pass
        return counts

    program = {threading.get_native_id()}
    time.sleep(0.5)  # start-up is over
    before, started = switches(), time.monotonic()
    time.sleep(2)
    after, elapsed = switches(), time.monotonic() - started
    rates = {str(tid): (after[tid] - before[tid]) / elapsed
             for tid in after if tid in before and tid not in program}
    print(json.dumps(rates))
"""

# Holds a little memory on a few threads, as a program does; with an argument it also says its
# peak address space.
WORKING = """
    import sys, threading, time
    kept = []
    def work(n):
        kept.append([bytes(1000) for _ in range(2000 * n)])
    threads = [threading.Thread(target=work, args=(n,)) for n in range(1, 4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    blob = bytearray(40 * 1024 * 1024)
    time.sleep(0.5)
    print("done", sum(len(part) for part in kept), len(blob))
    if sys.argv[1:] == ["peak"]:
        with open("/proc/self/status") as status:
            print(next(line.split()[1] for line in status if line.startswith("VmPeak:")))
"""

# The profiler's threads together, while the program sleeps: a 47 ms sampler wakes about 21
# times a second and nothing else should wake at all. A thread that polled every 10 ms would add
# 100 a second, one that polled every millisecond 1,000.
IDLE_WAKE_UPS_PER_SECOND = 40


def check_idle_wake_ups(failures, directory):
    program = write_program(directory, "idle.py", IDLE)
    result = run_python(["-m", "quorvex", "run", program], cwd=directory, QUORVEX_NO_REPORT="1")
    if not failures.check("idle program ran profiled", result.returncode == 0, result):
        return
    rates = json.loads(result.stdout.strip().splitlines()[-1])
    failures.check("the profiler's threads were seen", len(rates) >= 2, result.stdout)
    total = sum(rates.values())
    failures.check(
        f"the profiler's threads wake at most {IDLE_WAKE_UPS_PER_SECOND} times a second "
        f"while the program sleeps (per thread: {rates})",
        total <= IDLE_WAKE_UPS_PER_SECOND,
    )


def check_address_space_limit(failures, directory):
    program = write_program(directory, "working.py", WORKING)
    plain = run_python([program, "peak"], cwd=directory, library_variable=False)
    if not failures.check("working program ran plain", plain.returncode == 0, plain):
        return
    expected, peak_kib = plain.stdout.strip().splitlines()
    limit_kib = int(peak_kib) + 100 * MIB // 1024

    environment = {name: value for name, value in os.environ.items()
                   if not name.startswith(("QUORVEX_", "__QUORVEX_")) and name != "LD_PRELOAD"}

    def under_limit(arguments, **extra):
        command = " ".join(shlex.quote(part) for part in (PYTHON, *arguments))
        return run(["sh", "-c", f"ulimit -v {limit_kib} && exec {command}"], cwd=directory,
                   env=dict(environment, **extra))

    plain_limited = under_limit([program])
    failures.check(f"under ulimit -v {limit_kib} (its peak + 100 MiB) the program runs plain",
                   plain_limited.returncode == 0 and plain_limited.stdout.strip() == expected,
                   plain_limited)
    # Without a report: the run itself; with one: the report is written whole as well.
    output = os.path.join(directory, "limited-report")
    for what, extra in (("without a report", {"QUORVEX_NO_REPORT": "1"}),
                        ("with a local report", {"QUORVEX_OUTPUT_PATH": output})):
        profiled = under_limit(["-m", "quorvex", "run", program],
                               QUORVEX_LIBRARY=os.environ["QUORVEX_LIBRARY"], **extra)
        failures.check(
            f"under ulimit -v {limit_kib} the program runs profiled as it does plain ({what})",
            profiled.returncode == 0 and profiled.stdout.strip() == expected
            and "MemoryError" not in profiled.stderr,
            profiled,
        )
    missing = missing_report_files(output, nonempty=True)
    failures.check(f"under ulimit -v {limit_kib} the report is complete (missing or empty: "
                   f"{missing})", not missing)


def main():
    failures = Failures()
    with tempfile.TemporaryDirectory() as directory:
        check_idle_wake_ups(failures, directory)
        check_address_space_limit(failures, directory)
    failures.finish()


if __name__ == "__main__":
    main()
