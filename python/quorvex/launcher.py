"""The command line, python3.9 -m quorvex COMMAND: runs a program under the profiler (run),
stores report-service credentials (store-token), or prints the library's path (library). The
help texts below say what each command takes."""

# A profiled run starts two interpreters, this module's first run ending in the re-execution
# that preloads the library: until then it imports nothing that a bare interpreter has not
# loaded already, and afterwards only what the run needs. It must also import, and say why it
# cannot run, on interpreters other than 3.9: no syntax newer than 3.7's.
import _frozen_importlib_external
import _signal
import builtins
import marshal
import os
import sys
import time

from quorvex import __version__, api

# The program may delete or replace builtins before this module's code runs at its end (exit
# hooks, SIGTERM's handler): this module looks its builtins up in a copy taken when it is
# imported. The program's own __main__ has the real ones.
__builtins__ = dict(vars(builtins))

# Set across the one re-execution that adds the library to LD_PRELOAD.
_REEXEC_MARKER = "__QUORVEX_LAUNCHER_PRELOAD"
# Set across it too: whether Ctrl-C was blocked already when the launcher started ("blocked"), or
# is only held back by the launcher ("held"; see _hold_interrupts).
_SIGINT_MARKER = "__QUORVEX_LAUNCHER_SIGINT"
# The command the user typed, handed across the re-execution to the library (which shows it in
# the report and removes the variable at initialisation: nothing the program starts inherits it).
_COMMAND_LINE_VARIABLE = "__QUORVEX_COMMAND_LINE"
# An environment string longer than 128 KiB cannot be passed to a program at all; the report
# shows no more than this of a longer command.
_COMMAND_LINE_LIMIT = 64 * 1024

# What the re-executed interpreter runs, with the same arguments as this one. Not `-m quorvex`:
# running a module imports runpy and, through it, importlib.util, typing and re, all before the
# program starts and none of them asked for by it.
_PRELOADED_START = "from quorvex.launcher import _main_preloaded; _main_preloaded()"

_NEEDED_INTERPRETER = (3, 9)

USAGE = (
    "usage: python3.9 -m quorvex run [OPTIONS] (script.py | -m MODULE) [ARGS...]\n"
    "       python3.9 -m quorvex store-token [--metadata TEXT] [ACCESS_KEY]\n"
    "       python3.9 -m quorvex library\n"
    "       python3.9 -m quorvex --version\n"
)

HELP = USAGE + """
Commands:
  run          run a Python program under the profiler and write its report
  store-token  store the credentials of a report service
  library      print the path of the profiler library that would be used

python3.9 -m quorvex COMMAND --help shows a command's options.
"""

RUN_USAGE = "usage: python3.9 -m quorvex run [OPTIONS] (script.py | -m MODULE) [ARGS...]\n"

RUN_HELP = RUN_USAGE + """
Runs a Python program (a script, or a module as python -m does) under the profiler. Its output,
files, exceptions and exit status are its own. Without --jobs the whole run is one job, whose
report is written when the program ends, also when it is interrupted with Ctrl-C or stopped
with SIGTERM.

Options:
  -o DIR, --output DIR  the directory that receives the report; default: a new directory
                        quorvex-report-<date>-<time> in the working directory
  --job-id ID           the job's name in the report
  --jobs                the program starts and finishes its own jobs with quorvex.api
                        (start_job, finish_job, job); not with --output or --job-id
  -h, --help            show this help and exit

Environment:
  QUORVEX_OUTPUT_PATH   the report directory when --output is not given
  QUORVEX_JOB_ID        the job's name when --job-id is not given
  QUORVEX_NO_REPORT=1   profile, but write no report
  QUORVEX_OPEN_BROWSER=yes
                        open the report page when the job ends
  QUORVEX_SERVER        the report service that receives reports, with the credentials
                        that store-token stored (or QUORVEX_ACCESS_KEY and
                        QUORVEX_ACCESS_SECRET)
  QUORVEX_LOG           the profiler's log level: off, error, warn (default), info, debug,
                        trace
  QUORVEX_LIBRARY       the path of quorvex_profiler.so, when it is not installed with this
                        package
"""

STORE_TOKEN_USAGE = "usage: python3.9 -m quorvex store-token [--metadata TEXT] [ACCESS_KEY]\n"

STORE_TOKEN_HELP = STORE_TOKEN_USAGE + """
Stores the credentials of a report service in $XDG_CONFIG_HOME/quorvex/access_token.toml
(~/.config/quorvex/access_token.toml when XDG_CONFIG_HOME is not set), readable by you only.
The access secret is never taken from the command line: it is asked for on the terminal, or
read from standard input, one line after the access key when that is not an argument either.
Reports are uploaded only when QUORVEX_SERVER names the service.

Options:
  --metadata TEXT       free text stored with the credentials
  -h, --help            show this help and exit

Environment:
  XDG_CONFIG_HOME       where the credentials file goes
  QUORVEX_LIBRARY       the path of quorvex_profiler.so, when it is not installed with this
                        package
"""


class UsageError(Exception):
    pass


def _print_error(message):
    # Standard error may be closed (sys.stderr is then None): the message goes nowhere, as the
    # interpreter's own would.
    if sys.stderr is not None:
        print(message, file=sys.stderr, flush=True)


def _fail(message, status=2):
    _print_error(f"quorvex: {message}")
    sys.exit(status)


def _usage_error(usage, message, command=None):
    if sys.stderr is not None:
        print(usage, end="", file=sys.stderr)
    where = "python3.9 -m quorvex" if command is None else f"python3.9 -m quorvex {command}"
    _fail(f"{message} (see {where} --help)")


def _show(text):
    if sys.stdout is not None:
        print(text, end="", flush=True)
    sys.exit(0)


def _check_interpreter():
    """Ends the launcher, before anything runs, on an interpreter that the library cannot
    profile."""
    if sys.implementation.name == "cpython" and sys.version_info[:2] == _NEEDED_INTERPRETER:
        return
    name = "CPython" if sys.implementation.name == "cpython" else sys.implementation.name
    version = ".".join(str(part) for part in sys.version_info[:3])
    needed = ".".join(str(part) for part in _NEEDED_INTERPRETER)
    _fail(
        f"the profiler needs CPython {needed}, but this is {name} {version} "
        f"({sys.executable or 'unknown interpreter'}); run python{needed} -m quorvex",
        1,
    )


def _parse_run(arguments):
    options = {"output": None, "job_id": None, "jobs": False, "module": None, "script": None}
    index = 0
    while index < len(arguments):
        argument = arguments[index]
        if argument in ("-h", "--help"):
            _show(RUN_HELP)
        if argument in ("--output", "-o", "--job-id", "-m"):
            if index + 1 >= len(arguments):
                raise UsageError(f"{argument} needs a value")
            value = arguments[index + 1]
            index += 2
            if argument == "-m":
                options["module"] = value
                break
            options["job_id" if argument == "--job-id" else "output"] = value
        elif argument.startswith("--output="):
            options["output"] = argument.split("=", 1)[1]
            index += 1
        elif argument.startswith("--job-id="):
            options["job_id"] = argument.split("=", 1)[1]
            index += 1
        elif argument == "--jobs":
            options["jobs"] = True
            index += 1
        elif argument == "--":
            index += 1
            break
        elif argument.startswith("-"):
            raise UsageError(f"unknown option {argument}")
        else:
            break
    if options["output"] == "":
        raise UsageError("--output needs a directory, not an empty name")
    if options["jobs"] and (options["output"] is not None or options["job_id"] is not None):
        raise UsageError(
            "--jobs takes no --output or --job-id: each job that the program starts names "
            "its own directory and id (quorvex.api.start_job)"
        )
    if options["module"] is not None:
        return options, arguments[index:]
    if index >= len(arguments):
        raise UsageError("no program to run")
    options["script"] = arguments[index]
    return options, arguments[index + 1 :]


def _started_without_preloading():
    """True when the dynamic loader had nothing to preload into this process: the environment
    that the process started with has no LD_PRELOAD, and there is no system-wide preload list.
    Only meaningful before the program runs (a program may overwrite its initial environment);
    it spares the first interpreter the import of ctypes that asking the loader needs."""
    try:
        with open("/proc/self/environ", "rb") as environ_file:
            initial_environment = environ_file.read()
    except OSError:
        return False
    if any(
        entry.startswith(b"LD_PRELOAD=") and entry != b"LD_PRELOAD="
        for entry in initial_environment.split(b"\0")
    ):
        return False
    return not os.path.exists("/etc/ld.so.preload")


def _interpreter_flags():
    """The command-line options that reproduce this interpreter's settings (sys.flags,
    sys.warnoptions, sys._xoptions): what subprocess._args_from_interpreter_flags returns, without
    the import of subprocess and all it imports."""
    flags = sys.flags
    arguments = ["-" + "O" * flags.optimize] if flags.optimize > 0 else []
    for name, option in (
        ("debug", "d"),
        ("dont_write_bytecode", "B"),
        ("no_site", "S"),
        ("verbose", "v"),
        ("bytes_warning", "b"),
        ("quiet", "q"),
    ):
        count = getattr(flags, name)
        if count > 0:
            arguments.append("-" + option * count)
    if flags.isolated:
        arguments.append("-I")
    else:
        if flags.ignore_environment:
            arguments.append("-E")
        if flags.no_user_site:
            arguments.append("-s")
    warning_options = list(sys.warnoptions)
    x_options = getattr(sys, "_xoptions", {})
    development_mode = "dev" in x_options
    # The interpreter adds these warning filters itself for -b, -bb and -X dev.
    if flags.bytes_warning > 1:
        warning_options.remove("error::BytesWarning")
    elif flags.bytes_warning:
        warning_options.remove("default::BytesWarning")
    if development_mode:
        warning_options.remove("default")
    arguments.extend("-W" + option for option in warning_options)
    if development_mode:
        arguments.extend(("-X", "dev"))
    for name in ("faulthandler", "tracemalloc", "importtime", "showrefcount", "utf8", "oldparser"):
        if name in x_options:
            value = x_options[name]
            arguments.extend(("-X", name if value is True else f"{name}={value}"))
    return arguments


def _typed_command_line():
    """This process's command line as the user typed it (its arguments joined by single
    spaces), or None."""
    try:
        with open("/proc/self/cmdline", "rb") as cmdline_file:
            arguments = cmdline_file.read().rstrip(b"\0").split(b"\0")
    except OSError:
        return None
    text = b" ".join(arguments)
    if len(text) > _COMMAND_LINE_LIMIT:
        text = text[: _COMMAND_LINE_LIMIT - 4] + b" ..."
    return os.fsdecode(text)


def _ensure_preloaded(command_line):
    """Re-executes this interpreter with the library preloaded unless it already is."""
    _check_interpreter()
    # Never left for the program and what it starts.
    reexecuted_with = os.environ.pop(_REEXEC_MARKER, None)
    if reexecuted_with:
        if api.preloaded_library_path() is not None:
            return
        _fail("the profiler library could not be preloaded (LD_PRELOAD was ignored)", 1)
    if not _started_without_preloading() and api.preloaded_library_path() is not None:
        return
    # Nothing is preloaded: the library is a file.
    path = api._library_file()
    if path is None:
        _fail(
            f"cannot find {api.LIBRARY_FILE_NAME}: set {api.LIBRARY_VARIABLE} to its path, "
            "or install it with make install",
            1,
        )
    environment = dict(os.environ)
    inherited = environment.get("LD_PRELOAD")
    environment["LD_PRELOAD"] = f"{path} {inherited}" if inherited else path
    environment[_REEXEC_MARKER] = "1"
    if _interrupts_held:
        environment[_SIGINT_MARKER] = "blocked" if _sigint_was_blocked else "held"
    typed = _typed_command_line()
    if typed is not None:
        environment[_COMMAND_LINE_VARIABLE] = typed
    arguments = [sys.executable, *_interpreter_flags(), "-c", _PRELOADED_START, *command_line]
    _flush_standard_streams()
    os.execve(sys.executable, arguments, environment)


def _flush_standard_streams():
    for stream in (sys.stdout, sys.stderr):
        # Closed at start-up (None), or closed since: nothing to flush, and the program runs all
        # the same.
        if stream is not None:
            try:
                stream.flush()
            except (OSError, ValueError):
                pass


def _absolute(path):
    """The path made absolute, or None when it is relative and the working directory is gone."""
    try:
        return os.path.abspath(path)
    except OSError:
        return None


def _default_output_directory():
    stamp = time.strftime("%Y%m%d-%H%M%S")
    base = _absolute(f"quorvex-report-{stamp}")
    if base is None:
        return None
    candidate, number = base, 1
    while os.path.exists(candidate):
        number += 1
        candidate = f"{base}-{number}"
    return candidate


def _initialize(options):
    """Initialises the profiler; the program runs unprofiled when that fails."""
    settings = {}
    if not options["jobs"]:
        given = options["output"]
        if given is not None or "QUORVEX_OUTPUT_PATH" not in os.environ:
            # Made absolute once, here: the program may change its working directory.
            output = _default_output_directory() if given is None else _absolute(given)
            if output is None:
                # The job runs all the same, and is uploaded where a report service is named.
                _print_error(
                    "=quorvex= No local report: the working directory no longer exists "
                    "(--output can name an absolute directory for it)"
                )
            else:
                settings["QUORVEX_OUTPUT_PATH"] = output
        if options["job_id"] is not None:
            settings["QUORVEX_JOB_ID"] = options["job_id"]
    previous = {name: os.environ.get(name) for name in settings}
    os.environ.update(settings)
    try:
        api.initialize("multiple-jobs" if options["jobs"] else "single-job")
    except Exception as error:
        _print_error(f"=quorvex= Profiling is off: {error}")
    finally:
        # Read by the configuration already; the program sees its environment as it was.
        for name, value in previous.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        # Taken by the library at initialisation; never left for the program when that failed.
        os.environ.pop(_COMMAND_LINE_VARIABLE, None)


# ------------------------------------------------------------------------------------------------
# Ending as the plain interpreter ends.

# The program ended by an uncaught KeyboardInterrupt (Ctrl-C), or Ctrl-C came before it started.
_interrupted = False
_launcher_pid = None
# ctypes, taken before the program runs for the last exit hook, which then imports nothing.
_ctypes = None
# Ctrl-C is held back until the program runs (_hold_interrupts).
_interrupts_held = False
# SIGINT was blocked when the launcher started: it is left so.
_sigint_was_blocked = False


def _hold_interrupts():
    """Holds Ctrl-C back (blocks SIGINT) from here, across the re-execution (the signal mask and
    pending signals survive it), until the program is about to run: an interrupt that comes while
    the interpreter starts again and the profiler starts up then ends the run as one that comes
    before the program's first line, instead of breaking the start-up half-way."""
    global _interrupts_held, _sigint_was_blocked
    _interrupts_held = True
    inherited = os.environ.pop(_SIGINT_MARKER, None)
    if inherited is not None:
        # Held by the launcher's first interpreter, before it re-executed this one.
        _sigint_was_blocked = inherited == "blocked"
        return
    previous = _signal.pthread_sigmask(_signal.SIG_BLOCK, {_signal.SIGINT})
    _sigint_was_blocked = _signal.SIGINT in previous


def _release_interrupts():
    """Lets Ctrl-C through again, just before the program runs. False when one came while it was
    held: the program never starts, and the run ends by SIGINT (after the job is finished), as
    the plain interpreter ends on Ctrl-C before it runs a program."""
    global _interrupted
    if _sigint_was_blocked:
        return True
    try:
        # Handlers of signals that were pending run here.
        _signal.pthread_sigmask(_signal.SIG_UNBLOCK, {_signal.SIGINT})
    except KeyboardInterrupt:
        _interrupted = True
        return False
    return True


def _die_by_sigint_if_interrupted():
    """The last exit hook (registered before the profiler's own, which finishes a running job):
    after an uncaught KeyboardInterrupt the plain interpreter finalises and then ends by SIGINT,
    so that a shell sees the program killed by Ctrl-C. It does so when the interrupt leaves the
    main program; here the launcher caught it to print it without its own frames, and the Python
    code that the profiler runs when it finishes a job clears the interpreter's mark, so the mark
    is set here, after the job is finished."""
    if not _interrupted or os.getpid() != _launcher_pid:
        return
    try:
        _ctypes.c_int.in_dll(_ctypes.pythonapi, "_Py_UnhandledKeyboardInterrupt").value = 1
    except (AttributeError, OSError, ValueError):
        _flush_standard_streams()
        _signal.signal(_signal.SIGINT, _signal.SIG_DFL)
        os.kill(os.getpid(), _signal.SIGINT)


def _finish_and_die_by_sigterm(signal_number, frame):
    """SIGTERM while the program has not set its own handler: the plain interpreter dies at once;
    here the running job is finished first (its report written and uploaded), or, when a finish
    is under way (an exit hook's, or this handler's own on an earlier SIGTERM), its local report
    is written and its upload abandoned; then the process dies by the same signal, without
    running the program's finally blocks or exit hooks."""
    if os.getpid() == _launcher_pid and api.is_initialized():
        if api._waiting_for_a_finish():
            # This runs inside a finish's wait (an exit hook's, the program's, or this handler's
            # on an earlier SIGTERM), among the handlers of the signals that came meanwhile: the
            # local report is written, the upload abandoned (as Ctrl-C abandons it), and the
            # process ends by SIGTERM once the wait is over.
            raise api._ending_by_signal(_signal.SIGTERM)
        api._finish_job()
    api._die_by(_signal.SIGTERM)


# A forked child has no job: it dies by SIGTERM at once, as without the profiler. The library's
# fork handler in the child puts a handler so marked back to the default right after the fork
# (SIGTERM is held back until then), running no Python code (a Ctrl-C that arrives meanwhile is
# the program's).
_finish_and_die_by_sigterm._quorvex_default_in_child = True


def _finish_job_on_sigterm():
    if _signal.getsignal(_signal.SIGTERM) == _signal.SIG_DFL:
        _signal.signal(_signal.SIGTERM, _finish_and_die_by_sigterm)


# ------------------------------------------------------------------------------------------------
# Running the program as the interpreter would.


def __magic_quorvex_profile(code, namespace):
    # The profiler's entry point: every call stack is cut at this frame, so the launcher's own
    # frames never appear in a report.
    exec(code, namespace)


def _install_main_module(attributes):
    # The type of every module, types.ModuleType, without importing types.
    module = type(sys)("__main__")
    module.__dict__.update(attributes)
    # As the interpreter's own __main__ has them.
    module.__annotations__ = {}
    module.__builtins__ = builtins
    sys.modules["__main__"] = module
    return module


def _fail_as_interpreter(message, status):
    """Ends the run before the program starts, with the interpreter's own message."""
    _print_error(f"{sys.executable}: {message}")
    sys.exit(status)


def _show_without_traceback(error):
    """An error that stops the program before its first line, shown as the interpreter shows it
    (a SyntaxError with its file, line and caret), without the launcher's frames."""
    sys.excepthook(type(error), error.with_traceback(None), None)
    sys.exit(1)


def _main_importer(filename):
    """What the interpreter runs the __main__ module of FILENAME from, when FILENAME is a directory
    or a zip file (an importer of sys.path_hooks takes it), else None: FILENAME is a script."""
    for hook in sys.path_hooks:
        try:
            return hook(filename)
        except ImportError:
            pass
    return None


def _is_compiled(filename, data):
    """Whether the interpreter takes the file for compiled code (a .pyc), as it does by its name or
    by the first half of its magic number."""
    return filename.endswith(".pyc") or data[:2] == _frozen_importlib_external.MAGIC_NUMBER[:2]


def _compiled_code(data):
    """The code object of a .pyc file's bytes: the magic number, three more words of header, then
    the marshalled code."""
    if data[:4] != _frozen_importlib_external.MAGIC_NUMBER:
        _show_without_traceback(RuntimeError("Bad magic number in .pyc file"))
    try:
        code = marshal.loads(data[16:])
    except (EOFError, ValueError, TypeError) as error:
        _show_without_traceback(error)
    if type(code) is not type(_compiled_code.__code__):
        _show_without_traceback(RuntimeError("Bad code object in .pyc file"))
    return code


def _source_code(source, filename):
    # The interpreter reads a script as lines of C strings: each line ends at its first null byte,
    # its line end with it.
    if b"\0" in source:
        source = b"".join(line.split(b"\0", 1)[0] for line in source.splitlines(True))
    try:
        return compile(source, filename, "exec", dont_inherit=True)
    except SyntaxError as error:
        _show_without_traceback(error)


def _prepare_script(path, arguments):
    """The program's code and what its __main__ module and sys hold, as `python3.9 PATH` has them:
    PATH is a script, a compiled script, or a directory or zip file with a __main__.py. A program
    that cannot be found, read or compiled ends the run as the interpreter would."""
    # As the interpreter does, the name is made absolute where it can be (sys.argv[0] is not).
    filename = _absolute(path) or path
    if _main_importer(filename) is not None:
        return _prepare_main_of(filename, [path, *arguments])
    try:
        with open(filename, "rb") as source_file:
            data = source_file.read()
    except OSError as error:
        _fail_as_interpreter(
            f"can't open file {filename!r}: [Errno {error.errno}] {error.strerror}", 2
        )
    if _is_compiled(filename, data):
        code = _compiled_code(data)
        loader = _frozen_importlib_external.SourcelessFileLoader("__main__", filename)
    else:
        code = _source_code(data, filename)
        loader = _frozen_importlib_external.SourceFileLoader("__main__", filename)
    attributes = dict(
        __file__=filename, __cached__=None, __loader__=loader, __package__=None, __spec__=None
    )
    try:
        real = os.path.realpath(filename)
    except OSError:
        # A relative name, the working directory gone: the interpreter takes the name as it is.
        real = filename
    return code, attributes, [path, *arguments], os.path.dirname(real)


def _spec_attributes(spec):
    return dict(
        __file__=spec.origin,
        __cached__=spec.cached,
        __loader__=spec.loader,
        __package__=spec.parent,
        __spec__=spec,
    )


def _prepare_main_of(filename, argv):
    """As _prepare_script, for a directory or zip file: its __main__ module, found as the
    interpreter finds it, with FILENAME first on the module search path (and runpy imported as the
    interpreter imports it, from that path)."""
    sys.path[0] = filename
    import runpy

    try:
        _, spec, code = runpy._get_main_module_details(runpy._Error)
    except runpy._Error as error:
        _fail_as_interpreter(error, 1)
    except SyntaxError as error:
        _show_without_traceback(error)
    return code, _spec_attributes(spec), argv, filename


def _prepare_module(name, arguments):
    """As _prepare_script, for `python -m module`."""
    import runpy

    try:
        name, spec, code = runpy._get_module_details(name, runpy._Error)
    except runpy._Error as error:
        _fail_as_interpreter(error, 1)
    except SyntaxError as error:
        _show_without_traceback(error)
    except Exception as error:
        _fail(f"{error}", 1)
    return code, _spec_attributes(spec), [spec.origin, *arguments], None


def _run(code, module):
    global _interrupted
    try:
        __magic_quorvex_profile(code, module.__dict__)
    except SystemExit:
        raise
    except BaseException as error:
        # Reported as the interpreter reports an uncaught exception, from the program's own
        # frames on, and with its exit status.
        traceback = error.__traceback__
        while traceback is not None and traceback.tb_frame.f_code is not code:
            traceback = traceback.tb_next
        if traceback is not None:
            # The interpreter's hook prints the traceback attached to the exception.
            error.with_traceback(traceback)
        sys.excepthook(type(error), error, error.__traceback__)
        # Only KeyboardInterrupt itself, not a subclass, ends the plain interpreter by SIGINT.
        if type(error) is KeyboardInterrupt:
            _interrupted = True
            return
    else:
        return
    sys.exit(1)


def run(arguments, command_line):
    global _launcher_pid, _ctypes
    try:
        options, program_arguments = _parse_run(arguments)
    except UsageError as error:
        _usage_error(RUN_USAGE, str(error), "run")
    _hold_interrupts()
    _ensure_preloaded(command_line)
    if options["module"] is not None:
        prepared = _prepare_module(options["module"], program_arguments)
    else:
        prepared = _prepare_script(options["script"], program_arguments)
    code, attributes, argv, path0 = prepared
    _launcher_pid = os.getpid()
    # Exit hooks run last registered first: this one runs after the profiler's.
    import atexit

    atexit.register(_die_by_sigint_if_interrupted)
    # Initialised before the program's __main__ exists: the profiler's own start-up code runs
    # in the launcher's namespace, never in the program's.
    _initialize(options)
    if api.is_initialized():
        _finish_job_on_sigterm()
        _ctypes = api._standard_module("ctypes")
    sys.argv = argv
    if path0 is not None:
        sys.path[0] = path0
    module = _install_main_module(attributes)
    if _release_interrupts():
        _run(code, module)


def store_token(arguments, command_line):
    metadata = None
    access_key = None
    index = 0
    while index < len(arguments):
        argument = arguments[index]
        if argument in ("-h", "--help"):
            _show(STORE_TOKEN_HELP)
        if argument == "--metadata":
            if index + 1 >= len(arguments):
                _usage_error(STORE_TOKEN_USAGE, "--metadata needs a value", "store-token")
            metadata = arguments[index + 1]
            index += 2
        elif argument.startswith("--metadata="):
            metadata = argument.split("=", 1)[1]
            index += 1
        elif not argument.startswith("-") and access_key is None:
            access_key = argument
            index += 1
        elif argument.startswith("-"):
            _usage_error(STORE_TOKEN_USAGE, f"unknown option {argument}", "store-token")
        else:
            _usage_error(STORE_TOKEN_USAGE, f"unexpected argument {argument}", "store-token")
    # The library can only be loaded preloaded (its thread-local storage is static); it is not
    # initialised for this.
    _ensure_preloaded(command_line)
    import getpass

    interactive = sys.stdin is not None and sys.stdin.isatty()
    try:
        if access_key is None:
            access_key = input("Access key: ") if interactive else _read_line()
        secret = getpass.getpass("Access secret: ") if interactive else _read_line()
    except EOFError:
        secret = None
    if not access_key or not secret:
        _fail("both an access key and an access secret are needed", 1)
    try:
        path = api._load_module("_quorvex_setup").store_api_token(access_key, secret, metadata)
    except Exception as error:
        # The library's message names the file and the reason; it never holds the secret.
        _fail(f"the credentials were not stored: {error}", 1)
    if sys.stdout is not None:
        print(f"Stored the report-service credentials in {path}")


def _read_line():
    if sys.stdin is None:
        raise EOFError
    return sys.stdin.readline().rstrip("\n")


def _main_preloaded():
    """main in the re-executed interpreter. The module search path starts as `python -m` starts
    it, with the working directory (`-c` puts "" there; -I puts nothing)."""
    if sys.path and sys.path[0] == "":
        try:
            sys.path[0] = os.getcwd()
        except OSError:
            pass
    main(sys.argv[1:])


def main(command_line):
    if not command_line:
        if sys.stderr is not None:
            print(USAGE, end="", file=sys.stderr)
        sys.exit(2)
    command, arguments = command_line[0], command_line[1:]
    if command in ("-h", "--help", "help"):
        _show(HELP)
    if command == "--version":
        _show(f"quorvex {__version__}\n")
    if command == "run":
        run(arguments, command_line)
    elif command == "store-token":
        store_token(arguments, command_line)
    elif command == "library":
        path = api.library_path()
        if path is None:
            _fail(f"cannot find {api.LIBRARY_FILE_NAME}; set {api.LIBRARY_VARIABLE}", 1)
        if sys.stdout is not None:
            print(path)
    else:
        _usage_error(USAGE, f"unknown command {command}")
