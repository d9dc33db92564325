"""The output directory is the user's, through `python3.9 -m quorvex run --output DIR`: the report
is written inside it, whatever it is (an empty mount point, a directory under a read-only parent,
a pre-made setgid directory of another group, a long name, a directory holding the user's
files); the directory itself is never replaced; files that no report wrote are never touched,
and only a directory where the report would overwrite one of them is refused, before the program
runs, in one line that says why. An unusable TMPDIR does not stop the program. Each case is run
beside the plain interpreter: the program's output and status must be its own.

Cases that need root (a mount, another group, permissions that apply to root) drop the
capability that lets root ignore permissions, or are skipped when that cannot be done."""

import ctypes
import grp
import os
import shutil
import subprocess
import tempfile
import time

from support import (PYTHON, Failures, environment, missing_report_files, read, run,
                     without_profiler_lines, write_program)

PROGRAM = """
    import sys
    blocks = [bytearray(1 << 16) for _ in range(64)]
    print("program done")
    sys.exit(3)
"""

# Root as an ordinary user: without the capabilities that let it ignore permissions.
WITHOUT_DAC_OVERRIDE = ["setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"]


def as_root():
    return os.geteuid() == 0


_abilities = {}


def can_drop_dac_override():
    if "setpriv" not in _abilities:
        _abilities["setpriv"] = as_root() and shutil.which("setpriv") is not None and run(
            [*WITHOUT_DAC_OVERRIDE, "true"]).returncode == 0
    return _abilities["setpriv"]


def private_mounts():
    """Gives this process a mount namespace of its own, whose mounts nobody else sees (and which
    go with it); True when that could be done (as root)."""
    if "mounts" not in _abilities:
        able = as_root() and shutil.which("mount") is not None
        if able:
            libc = ctypes.CDLL(None, use_errno=True)
            clone_newns = 0x00020000
            able = libc.unshare(clone_newns) == 0 and run(
                ["mount", "--make-rprivate", "/"]).returncode == 0
        _abilities["mounts"] = able
    return _abilities["mounts"]


class Case:
    """A run of PROGRAM with its report in `output`, after `prepare`; `wrap` runs before the
    command (another user's view); `check(result)` says what else must hold."""

    def __init__(self, name, prepare, wrap=(), refused=None, check=None, needs=None):
        self.name = name
        self.prepare = prepare
        self.wrap = wrap
        # None: the report is written; else the one line that refuses it, "{}" for the path.
        self.refused = refused
        self.check = check
        self.needs = needs


def stat_of(path):
    status = os.stat(path)
    return (status.st_dev, status.st_ino, status.st_mode, status.st_uid, status.st_gid)


def run_case(failures, scratch, case, plain):
    if case.needs is not None and not case.needs():
        print(f"skipped: {case.name} (needs root, and the tools to act as another user)")
        return
    directory = tempfile.mkdtemp(dir=scratch)
    os.chmod(directory, 0o755)
    program = write_program(directory, "program.py", PROGRAM)
    output, before = case.prepare(directory)
    parent = os.path.dirname(output)

    def others():
        # What the directory's parent holds beside the directory.
        return sorted(name for name in os.listdir(parent) if name != os.path.basename(output))

    beside = others() if os.path.isdir(parent) else None
    result = run([*case.wrap, PYTHON, "-m", "quorvex", "run", "--output", output, program],
                 cwd=directory, env=environment())
    what = case.name
    if case.refused is None:
        failures.check(f"{what}: the program's output and status are its own",
                       (result.returncode, result.stdout) == (plain.returncode, plain.stdout)
                       and without_profiler_lines(result.stderr) == plain.stderr, result)
        missing = missing_report_files(output, nonempty=True)
        failures.check(f"{what}: the report is in the directory (missing: {missing})",
                       not missing and result.stderr.count(
                           f"=quorvex= Report of job (peak memory ") == 1, result)
        stages = [name for name in (os.listdir(output) if os.path.isdir(output) else [])
                  if name.startswith(".quorvex-") and name != ".quorvex-report"]
        failures.check(f"{what}: no stage is left ({stages})", not stages)
    else:
        expected = case.refused.replace("{}", output)
        failures.check(
            f"{what}: refused before the program runs, in one line",
            result.returncode == 1 and result.stdout == ""
            and result.stderr == f"Quorvex configuration error, exiting!\n{expected}\n", result)
    if beside is not None:
        # The directory itself is never replaced or renamed, and nothing is made beside it.
        after = others()
        failures.check(f"{what}: nothing beside the directory changed ({beside} -> {after})",
                       after == beside)
    if before is not None:
        failures.check(f"{what}: the directory is the same (inode, mode, owner, group)",
                       stat_of(output) == before)
    if case.check is not None:
        case.check(failures, what, output)


def empty_directory(name):
    def prepare(directory):
        output = os.path.join(directory, name)
        os.mkdir(output)
        return output, stat_of(output)
    return prepare


def mount_point(directory):
    output = os.path.join(directory, "volume")
    os.mkdir(output)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m,mode=0755", "quorvex-test", output],
                   check=True)
    return output, stat_of(output)


def still_a_mount(failures, what, output):
    failures.check(f"{what}: the directory is still the mount point", os.path.ismount(output))
    subprocess.run(["umount", output], check=False)


def writable_under_read_only(directory):
    parent = os.path.join(directory, "read-only")
    output = os.path.join(parent, "out")
    os.makedirs(output)
    os.chmod(output, 0o777)
    os.chmod(parent, 0o555)
    return output, stat_of(output)


def other_group():
    """A group that is not root's, for a directory of another group."""
    for name in ("daemon", "nogroup", "users"):
        try:
            return grp.getgrnam(name).gr_gid
        except KeyError:
            continue
    return None


def setgid_of_another_group(directory):
    output = os.path.join(directory, "shared")
    os.mkdir(output)
    os.chown(output, 0, other_group())
    os.chmod(output, 0o2770)
    return output, stat_of(output)


def files_take_the_group(failures, what, output):
    gid = other_group()
    groups = {os.stat(os.path.join(output, name)).st_gid for name in ("index.html", "report.json")}
    failures.check(f"{what}: the report's files take the directory's group ({groups})",
                   groups == {gid})


def with_notes(directory):
    output = os.path.join(directory, "notes")
    os.mkdir(output)
    with open(os.path.join(output, "notes.txt"), "w") as handle:
        handle.write("mine")
    return output, stat_of(output)


def notes_untouched(failures, what, output):
    failures.check(f"{what}: the user's file is untouched",
                   read(os.path.join(output, "notes.txt")) == "mine")


def with_a_page_of_the_users(directory):
    output = os.path.join(directory, "site")
    os.mkdir(output)
    with open(os.path.join(output, "index.html"), "w") as handle:
        handle.write("my page")
    return output, stat_of(output)


def page_untouched(failures, what, output):
    failures.check(f"{what}: the user's page is untouched",
                   os.listdir(output) == ["index.html"]
                   and read(os.path.join(output, "index.html")) == "my page")


def dangling_link(directory):
    output = os.path.join(directory, "link")
    os.symlink("nowhere", output)
    return output, None


def nothing_made_for_the_link(failures, what, output):
    failures.check(f"{what}: nothing was made where the link points",
                   not os.path.lexists(os.path.join(os.path.dirname(output), "nowhere")))


def under_a_file(directory):
    with open(os.path.join(directory, "a-file"), "w"):
        pass
    return os.path.join(directory, "a-file", "sub"), None


def name_of(length):
    def prepare(directory):
        return os.path.join(directory, "n" * length), None
    return prepare


CASES = [
    Case("an empty mount point as the output directory", mount_point, check=still_a_mount,
         needs=private_mounts),
    Case("a writable directory under a read-only parent", writable_under_read_only,
         wrap=WITHOUT_DAC_OVERRIDE, needs=can_drop_dac_override),
    Case("a pre-made setgid directory of another group", setgid_of_another_group,
         wrap=WITHOUT_DAC_OVERRIDE, check=files_take_the_group,
         needs=lambda: can_drop_dac_override() and other_group() is not None),
    Case("an existing empty directory", empty_directory("empty")),
    Case("a name of 241 bytes", name_of(241)),
    Case("a name of 255 bytes", name_of(255)),
    Case("a directory that holds the user's notes.txt", with_notes, check=notes_untouched),
    Case("a directory that holds the user's index.html", with_a_page_of_the_users,
         refused="Output directory {} cannot take the report: index.html is not part of an "
                 "earlier report; a report only replaces files that an earlier report wrote and "
                 "nobody changed since, so move that file away or name another directory",
         check=page_untouched),
    Case("a symbolic link that leads nowhere", dangling_link,
         refused="Output directory {} is a symbolic link that leads nowhere usable: No such "
                 "file or directory (os error 2)",
         check=nothing_made_for_the_link),
    Case("a path under a regular file", under_a_file,
         refused="Couldn't check if output directory {} exists: Not a directory (os error 20)"),
    Case("a name of 300 bytes", name_of(300),
         refused="Couldn't check if output directory {} exists: File name too long (os error "
                 "36)"),
]


def check_cases(failures, scratch, plain):
    for case in CASES:
        run_case(failures, scratch, case, plain)


def check_earlier_report(failures, scratch, plain):
    """A larger earlier report: its files that the new report does not write go; the user's
    notes and the page of an earlier report stay or are replaced as theirs."""
    directory = tempfile.mkdtemp(dir=scratch)
    threads = write_program(directory, "threads.py", """
        import sys, threading, time
        def work():
            time.sleep(0.3)
        workers = [threading.Thread(target=work) for _ in range(int(sys.argv[1]))]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        print("program done")
        sys.exit(3)
    """)
    shared = os.path.join(directory, "shared")
    for count in ("3", "0"):
        if count == "0":
            third_started = time.time_ns()
        result = run([PYTHON, "-m", "quorvex", "run", "--output", shared, threads, count],
                     cwd=directory, env=environment())
        if not failures.check(f"an earlier report: the run with {count} threads ran",
                              result.returncode == 3, result):
            return
        if count == "3":
            with open(os.path.join(shared, "notes.txt"), "w") as handle:
                handle.write("mine")
            larger = sorted(os.listdir(os.path.join(shared, "performance")))

    # What the second run wrote or moved into place changed after its start; whatever else is left is the user's
    # notes or a file of the earlier report that should have gone. Which timelines a run draws
    # depends on its timing, so the runs are not compared with each other.
    left = []
    for root, _, files in os.walk(shared):
        for name in files:
            path = os.path.join(root, name)
            if not name.startswith(".") and os.stat(path).st_ctime_ns < third_started:
                left.append(os.path.relpath(path, shared))
    failures.check(
        f"an earlier report: the new report's files and the user's notes, nothing more "
        f"(earlier: {larger}, left from before: {left})",
        sorted(left) == ["notes.txt"]
        and len([name for name in larger if name.startswith("thread-")]) >= 2
        and not missing_report_files(shared)
        and read(os.path.join(shared, "notes.txt")) == "mine")


def check_newline_in_the_path(failures, scratch, plain):
    """A path with a newline: the report's line shows it escaped, on one line."""
    directory = tempfile.mkdtemp(dir=scratch)
    program = write_program(directory, "program.py", PROGRAM)
    output = os.path.join(directory, "out\nnext")
    result = run([PYTHON, "-m", "quorvex", "run", "--output", output, program], cwd=directory,
                 env=environment())
    shown = output.replace("\n", "\\n")
    failures.check(
        "a newline in the output path: the report's line shows it escaped",
        (result.returncode, result.stdout) == (plain.returncode, plain.stdout)
        and not missing_report_files(output)
        and result.stderr.startswith("=quorvex= Report of job (peak memory ")
        and result.stderr.endswith(f" MiB): {shown}/index.html\n")
        and result.stderr.count("\n") == 1, result)


def check_tmpdir(failures, scratch, plain):
    """TMPDIR missing, a file, or relative: the program runs and its report is written."""
    directory = tempfile.mkdtemp(dir=scratch)
    program = write_program(directory, "program.py", PROGRAM)
    a_file = write_program(directory, "a-file", "")
    for what, tmpdir in (("missing", os.path.join(directory, "missing")), ("a file", a_file),
                         ("relative", "relative/tmp")):
        output = os.path.join(directory, f"tmpdir-{what.replace(' ', '-')}")
        result = run([PYTHON, "-m", "quorvex", "run", "--output", output, program],
                     cwd=directory, env=environment(TMPDIR=tmpdir))
        failures.check(
            f"TMPDIR {what}: the program runs as plain, its report is written",
            (result.returncode, result.stdout) == (plain.returncode, plain.stdout)
            and without_profiler_lines(result.stderr) == plain.stderr
            and not missing_report_files(output), result)


def main():
    failures = Failures()
    with tempfile.TemporaryDirectory() as scratch:
        os.chmod(scratch, 0o755)
        program = write_program(scratch, "plain.py", PROGRAM)
        plain = run([PYTHON, program], cwd=scratch, env=environment())
        check_cases(failures, scratch, plain)
        check_earlier_report(failures, scratch, plain)
        check_newline_in_the_path(failures, scratch, plain)
        check_tmpdir(failures, scratch, plain)
    failures.finish()


if __name__ == "__main__":
    main()
