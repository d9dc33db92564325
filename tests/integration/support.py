"""What the integration tests share: running programs with the profiler (through the launcher,
`python3.9 -m quorvex run`, or preloaded by hand), reading the reports they write, and gathering
a script's failed checks.

The library is the one in QUORVEX_LIBRARY and the interpreter the one in QUORVEX_PYTHON (the
script's own where that is not set); ctest sets both (tests/integration/CMakeLists.txt). The
scripts import this module from their own directory, which Python puts first on the path."""

import html
import json
import os
import re
import signal
import subprocess
import sys
import textwrap

PYTHON = os.environ.get("QUORVEX_PYTHON", sys.executable)
PROGRAMS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "programs")
MIB = 1 << 20

# Every file of a complete report directory.
REPORT_FILES = [
    "report.json",
    "peak-memory.svg",
    "peak-memory-reversed.svg",
    "peak-memory.prof",
    "performance.prof",
    "performance.svg",
    "performance-reversed.svg",
    "performance/timeline_axis.svg",
    "index.html",
]

# The function of a frame in a folded-stack file: "path:line (function)".
_FUNCTION = re.compile(r" \(([^()]*)\)$")
_REPORTED_PEAK = re.compile(r"^=quorvex= Report of job \(peak memory ([0-9.]+) MiB\)", re.M)


def library():
    """The profiler library under test."""
    return os.environ["QUORVEX_LIBRARY"]


# ------------------------------------------------------------------------------------------------
# Running programs.


def environment(library_variable=True, preload=False, clean=True, **extra):
    """The environment for a program of a test.

    clean: without the profiler's own variables (QUORVEX_*, __QUORVEX_*), so that nothing of the
    test's environment configures the profiler; otherwise the test's environment as it is. Never
    with the test's LD_PRELOAD. library_variable: QUORVEX_LIBRARY names the library (the launcher
    preloads what it names). preload: the library preloaded, for programs that initialise it
    themselves or never do. `extra` goes on top."""
    result = {
        name: value
        for name, value in os.environ.items()
        if name != "LD_PRELOAD"
        and not (clean and name.startswith(("QUORVEX_", "__QUORVEX_")))
    }
    if library_variable or preload:
        result["QUORVEX_LIBRARY"] = library()
    result.update(extra)
    if preload:
        result["LD_PRELOAD"] = library()
    return result


def run(command, cwd=None, env=None, timeout=300, input=None, text=True):
    """Runs the command with its output captured (text, or bytes with text=False) and returns the
    CompletedProcess. It runs in a session of its own: on a time-out the whole session is killed
    (also a forked child that never ends and would hold the output pipes open) and
    subprocess.TimeoutExpired is raised."""
    process = subprocess.Popen(
        command,
        cwd=cwd,
        env=env,
        stdin=None if input is None else subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=text,
        start_new_session=True,
    )
    try:
        stdout, stderr = process.communicate(input, timeout=timeout)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.communicate()
        raise
    return subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)


def run_python(arguments, cwd=None, timeout=300, input=None, library_variable=True,
               preload=False, **extra):
    """Runs the interpreter with the arguments, in environment(library_variable, preload,
    **extra)."""
    return run([PYTHON, *arguments], cwd=cwd, timeout=timeout, input=input,
               env=environment(library_variable=library_variable, preload=preload, **extra))


def launch(output, *command, options=(), cwd=None, timeout=300, **extra):
    """Runs `python3.9 -m quorvex run --output OUTPUT [OPTIONS] COMMAND...`, COMMAND being a script
    and its arguments or `-m MODULE ...`; `extra` goes into the environment."""
    return run_python(["-m", "quorvex", "run", "--output", output, *options, *command],
                      cwd=cwd, timeout=timeout, **extra)


def write_program(directory, name, source):
    """Writes the (indented) source as directory/name and returns its path."""
    path = os.path.join(directory, name)
    with open(path, "w") as handle:
        handle.write(textwrap.dedent(source))
    return path


def without_profiler_lines(text):
    """The text without the lines the profiler adds ("=quorvex= ...")."""
    return "".join(line for line in text.splitlines(True) if not line.startswith("=quorvex="))


def reported_peak_mib(text):
    """The peak in the launcher's closing line "=quorvex= Report of job (peak memory N MiB)...",
    or None without one."""
    match = _REPORTED_PEAK.search(text)
    return float(match.group(1)) if match else None


def last_json_line(text):
    return json.loads(text.strip().splitlines()[-1])


# ------------------------------------------------------------------------------------------------
# Reading a report directory.


def read(path):
    with open(path, encoding="utf-8") as handle:
        return handle.read()


def missing_report_files(output, nonempty=False):
    """The files of REPORT_FILES that the report directory lacks (or, with nonempty, that are
    empty)."""
    missing = []
    for name in REPORT_FILES:
        path = os.path.join(output, name)
        if not os.path.isfile(path) or (nonempty and os.path.getsize(path) == 0):
            missing.append(name)
    return missing


def report_json(output):
    return json.loads(read(os.path.join(output, "report.json")))


def peak_bytes(output):
    """report.json's peak, in bytes."""
    return report_json(output)["peak_memory_kb"] * 1024


def folded(path):
    """(frames, count) for every line of a folded-stack file (peak-memory.prof,
    performance.prof)."""
    lines = []
    for line in read(path).splitlines():
        if line.strip():
            stack, count = line.rsplit(" ", 1)
            lines.append((stack.split(";"), int(count)))
    return lines


def function_of(frame):
    """The function a frame of a folded stack names, or None (a thread status, a native frame)."""
    match = _FUNCTION.search(frame)
    return match.group(1) if match else None


def bytes_through(prof_path, names):
    """Bytes of a folded-stack file's stacks per named function they pass through (the innermost
    named one when a stack passes through several), and the bytes of all its stacks."""
    per_name = dict.fromkeys(names, 0)
    total = 0
    for frames, count in folded(prof_path):
        total += count
        for frame in reversed(frames):
            name = function_of(frame)
            if name in per_name:
                per_name[name] += count
                break
    return per_name, total


def page_text(output):
    """The report page, its character references resolved."""
    return html.unescape(read(os.path.join(output, "index.html")))


def processes_shown(output, pids):
    """Those of the pids whose threads the report page shows (a part "Process <pid>")."""
    page = page_text(output)
    return [pid for pid in pids if f"Process {pid}" in page]


# ------------------------------------------------------------------------------------------------
# Reporting.


def describe(result):
    """A finished program's status and output, for a failure message."""
    return (f"status {result.returncode}\n  stdout {result.stdout!r}"
            f"\n  stderr {result.stderr[-4000:]!r}")


class Failures:
    """The failed checks of a script: each check prints a line as it is made, and finish() shows
    every failure's details at the end and exits with the script's status."""

    def __init__(self):
        self.messages = []

    def check(self, description, condition, detail=None):
        """Records the check; detail (text, or a CompletedProcess) is shown if it failed. Returns
        the condition."""
        print(("ok     " if condition else "FAILED ") + description.splitlines()[0])
        if not condition:
            if isinstance(detail, subprocess.CompletedProcess):
                detail = describe(detail)
            self.messages.append(f"{description}\n  {detail}" if detail else description)
        return condition

    def fail(self, message):
        self.check(message, False)

    def finish(self):
        for message in self.messages:
            print(message, file=sys.stderr)
        sys.exit(1 if self.messages else 0)
