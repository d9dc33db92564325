"""The profiler library preloaded into interpreters other than CPython 3.9: it stays inert. A
program that starts threads, forks, imports quorvex.api and calls initialize must print the same,
write the same to standard error and exit with the same status as without the library, keep no
extra thread, and leave nothing in the temporary directory; the calls into the profiler are
refused with one RuntimeError that names the interpreter found and the one needed.

The interpreters are pyenv's (PYENV_ROOT, `pyenv root`, else ~/.pyenv); one that is not installed
is skipped, and the script exits with status 77 when none is."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap

from support import Failures, environment, run

SKIP = 77

# The versions tried, newest installed release of each.
VERSIONS = ["2.7", "3.6", "3.7", "3.8", "3.10", "3.11", "3.12", "3.13"]

# Runs on Python 2.7 and every 3.x. argv[1] is a file that receives what the profiler's calls
# raised (its own version first); the program's output is the same with and without the library.
PROGRAM = textwrap.dedent(
    """
    from __future__ import print_function
    import os, platform, sys, threading, time

    results = []
    def work(n):
        results.append(sum(range(n)))
    threads = [threading.Thread(target=work, args=(1000 * (i + 1),)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print("threads", sorted(results))

    # Joined threads may linger for a moment in the task list; a thread of the profiler stays.
    def wait_for_one_thread():
        deadline = time.time() + 60
        while len(os.listdir("/proc/self/task")) > 1 and time.time() < deadline:
            time.sleep(0.01)
        return len(os.listdir("/proc/self/task"))

    # Newer interpreters warn about a fork while other threads live: none should be left.
    wait_for_one_thread()
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        os.write(1, b"forked child\\n")
        os._exit(3)
    _, status = os.waitpid(pid, 0)
    print("child status", os.WEXITSTATUS(status))

    refusals = open(sys.argv[1], "w")
    refusals.write("version\\t%s\\n" % platform.python_version())
    def attempt(name, call):
        try:
            call()
            print(name, "ran")
        except Exception as error:
            print(name, "refused")
            refusals.write("%s\\t%s\\t%s\\n" % (name, type(error).__name__, error))
    try:
        import quorvex.api as api
        print("imported quorvex.api")
        attempt("initialize", api.initialize)
        attempt("abort_profiling", api.abort_profiling)
    except SyntaxError:
        print("quorvex.api is not for this interpreter")
    refusals.close()

    print("threads left", wait_for_one_thread())
    print("to stderr", file=sys.stderr)
    sys.exit(5)
    """
)

# A program without a Python interpreter that starts threads and forks.
PERL_PROGRAM = textwrap.dedent(
    """
    use strict; use warnings; use threads;
    $| = 1;
    my @threads = map { my $n = $_; threads->create(sub { return $n * 2 }) } 1 .. 4;
    print join(" ", map { $_->join } @threads), "\\n";
    my $pid = fork();
    if ($pid == 0) { print "forked child\\n"; exit 3 }
    waitpid($pid, 0);
    print "child status ", $? >> 8, "\\n";
    print STDERR "to stderr\\n";
    exit 5;
    """
)


def pyenv_root():
    root = os.environ.get("PYENV_ROOT")
    if not root and shutil.which("pyenv"):
        found = subprocess.run(["pyenv", "root"], capture_output=True, text=True)
        root = found.stdout.strip() if found.returncode == 0 else None
    return root or os.path.expanduser("~/.pyenv")


def interpreter(version):
    """The newest installed pyenv release of `version` ("3.7"), or None."""
    versions = os.path.join(pyenv_root(), "versions")
    try:
        names = os.listdir(versions)
    except OSError:
        return None
    releases = []
    for name in names:
        match = re.fullmatch(re.escape(version) + r"\.(\d+)", name)
        executable = os.path.join(versions, name, "bin", "python" + version)
        if match and os.access(executable, os.X_OK):
            releases.append((int(match.group(1)), executable))
    return max(releases)[1] if releases else None


def perl_with_threads():
    perl = shutil.which("perl")
    if perl and run([perl, "-Mthreads", "-e", "1"]).returncode == 0:
        return perl
    return None


def run_both(argv, directory):
    """The program run plainly and with the library preloaded, each with a temporary directory of
    its own; returns, per run, (result, what the program wrote to its refusals file, what is
    left in its temporary directory)."""
    runs = []
    for preload in (False, True):
        name = "preloaded" if preload else "plain"
        tmpdir = os.path.join(directory, name + "-tmp")
        refusals = os.path.join(directory, name + "-refusals")
        os.mkdir(tmpdir)
        env = environment(preload=preload, TMPDIR=tmpdir)
        result = run([*argv, refusals], env=env, text=False, timeout=300)
        written = ""
        if os.path.exists(refusals):
            with open(refusals) as handle:
                written = handle.read()
        runs.append((result, written, sorted(os.listdir(tmpdir))))
    return runs


def check_refusals(failures, name, written):
    """Every call into the profiler was refused with one RuntimeError naming this interpreter's
    release and CPython 3.9."""
    lines = [line.split("\t") for line in written.splitlines()]
    release = lines[0][1] if lines and lines[0][0] == "version" else "?"
    refused = {fields[0]: fields[1:] for fields in lines[1:]}
    for call in ("initialize", "abort_profiling"):
        kind, message = (refused.get(call, []) + ["", ""])[:2]
        failures.check(
            f"{name}: {call} raises RuntimeError naming Python {release} and CPython 3.9",
            kind == "RuntimeError" and "CPython 3.9" in message and f"Python {release}" in message,
            f"{kind}: {message!r}",
        )


def check_same_as_plain(failures, name, argv, directory):
    (plain, _, _), (preloaded, written, preloaded_left) = run_both(argv, directory)
    for field in ("returncode", "stdout", "stderr"):
        failures.check(
            f"{name}: the same {field} with the library preloaded",
            getattr(plain, field) == getattr(preloaded, field),
            f"without {getattr(plain, field)!r}, with {getattr(preloaded, field)!r}",
        )
    failures.check(f"{name}: nothing left in the temporary directory", not preloaded_left,
                   f"{preloaded_left}")
    return preloaded, written


def main():
    failures = Failures()
    tried = 0
    with tempfile.TemporaryDirectory() as directory:
        for version in VERSIONS:
            python = interpreter(version)
            if python is None:
                print(f"skip   Python {version}: not installed")
                continue
            tried += 1
            name = f"Python {version}"
            case_directory = os.path.join(directory, version)
            os.mkdir(case_directory)
            preloaded, written = check_same_as_plain(
                failures, name, [python, "-c", PROGRAM], case_directory)
            if b"imported quorvex.api" in preloaded.stdout:
                check_refusals(failures, name, written)
            elif not version.startswith("2."):
                failures.fail(f"{name}: quorvex.api could not be imported\n  {preloaded.stdout!r}")

        perl = perl_with_threads()
        if perl is None:
            print("skip   perl with threads: not installed")
        else:
            tried += 1
            case_directory = os.path.join(directory, "perl")
            os.mkdir(case_directory)
            check_same_as_plain(failures, "perl with threads", [perl, "-e", PERL_PROGRAM],
                                case_directory)
    if tried == 0:
        print("no interpreter other than CPython 3.9 is installed")
        sys.exit(SKIP)
    failures.finish()


if __name__ == "__main__":
    main()
