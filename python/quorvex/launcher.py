"""The command line: ``python3.9 -m quorvex <command>``.

    run [--output DIR] [--job-id ID] [--jobs] script.py [args...]
    run [--output DIR] [--job-id ID] [--jobs] -m module [args...]
        Runs a Python program under the profiler. Its output, exit status and exceptions are
        its own. Without --jobs the whole run is one job, whose report goes to DIR (default: a
        new directory quorvex-report-<date>-<time> in the working directory). With --jobs the
        program starts and finishes its jobs itself through quorvex.api.

    store-token [--metadata TEXT] [ACCESS_KEY]
        Stores report-service credentials in the user's configuration directory. The secret is
        never taken from the command line: it is asked for on the terminal, or read as one line
        from standard input.

    library
        Prints the path of the profiler library that would be used.
"""

# A profiled run starts two interpreters, this module's first run ending in the re-execution
# that preloads the library: until then it imports nothing that a bare interpreter has not
# loaded already, and afterwards only what the run needs.
import builtins
import os
import sys
import time

from quorvex import api

# Set across the one re-execution that adds the library to LD_PRELOAD.
_REEXEC_MARKER = "__QUORVEX_LAUNCHER_PRELOAD"

# What the re-executed interpreter runs, with the same arguments as this one. Not `-m quorvex`:
# running a module imports runpy and, through it, importlib.util, typing and re, all before the
# program starts and none of them asked for by it.
_PRELOADED_START = "from quorvex.launcher import _main_preloaded; _main_preloaded()"

USAGE = (
    "usage: python3.9 -m quorvex run [--output DIR] [--job-id ID] [--jobs] "
    "(script.py | -m module) [args...]\n"
    "       python3.9 -m quorvex store-token [--metadata TEXT] [ACCESS_KEY]\n"
    "       python3.9 -m quorvex library\n"
)


class UsageError(Exception):
    pass


def _fail(message, status=2):
    print(f"quorvex: {message}", file=sys.stderr)
    sys.exit(status)


def _parse_run(arguments):
    options = {"output": None, "job_id": None, "jobs": False, "module": None, "script": None}
    index = 0
    while index < len(arguments):
        argument = arguments[index]
        if argument in ("--output", "-o", "--job-id", "-m"):
            if index + 1 >= len(arguments):
                raise UsageError(f"{argument} needs a value")
            value = arguments[index + 1]
            index += 2
            if argument == "-m":
                options["module"] = value
                return options, arguments[index:]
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


def _ensure_preloaded(command_line):
    """Re-executes this interpreter with the library preloaded unless it already is."""
    preloaded = None if _started_without_preloading() else api.preloaded_library_path()
    if preloaded is not None:
        os.environ.pop(_REEXEC_MARKER, None)
        return
    if os.environ.get(_REEXEC_MARKER):
        _fail("the profiler library could not be preloaded (LD_PRELOAD was ignored)", 1)
    # Nothing is preloaded: the library is a file.
    path = api._library_file()
    if path is None:
        _fail(
            f"cannot find {api.LIBRARY_FILE_NAME}: set {api.LIBRARY_VARIABLE} to its path, "
            "or install it with `make install`",
            1,
        )
    environment = dict(os.environ)
    inherited = environment.get("LD_PRELOAD")
    environment["LD_PRELOAD"] = f"{path} {inherited}" if inherited else path
    environment[_REEXEC_MARKER] = "1"
    arguments = [sys.executable, *_interpreter_flags(), "-c", _PRELOADED_START, *command_line]
    sys.stdout.flush()
    sys.stderr.flush()
    os.execve(sys.executable, arguments, environment)


def _default_output_directory():
    stamp = time.strftime("%Y%m%d-%H%M%S")
    base = os.path.abspath(f"quorvex-report-{stamp}")
    candidate, number = base, 1
    while os.path.exists(candidate):
        number += 1
        candidate = f"{base}-{number}"
    return candidate


def _initialize(options):
    """Initialises the profiler; the program runs unprofiled when that fails."""
    settings = {}
    if not options["jobs"]:
        output = options["output"]
        if output is None and "QUORVEX_OUTPUT_PATH" not in os.environ:
            output = _default_output_directory()
        if output is not None:
            settings["QUORVEX_OUTPUT_PATH"] = os.path.abspath(output)
        if options["job_id"] is not None:
            settings["QUORVEX_JOB_ID"] = options["job_id"]
    previous = {name: os.environ.get(name) for name in settings}
    os.environ.update(settings)
    try:
        api.initialize("multiple-jobs" if options["jobs"] else "single-job")
    except Exception as error:
        print(f"=quorvex= Profiling is off: {error}", file=sys.stderr, flush=True)
    finally:
        # Read by the configuration already; the program sees its environment as it was.
        for name, value in previous.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def __magic_quorvex_profile(code, namespace):
    # The profiler's entry point: every call stack is cut at this frame, so the launcher's own
    # frames never appear in a report.
    exec(code, namespace)


def _install_main_module(attributes):
    # The type of every module, types.ModuleType, without importing types.
    module = type(sys)("__main__")
    module.__dict__.update(attributes)
    module.__builtins__ = builtins
    sys.modules["__main__"] = module
    return module


def _prepare_script(path, arguments):
    """The script's code and what its __main__ module and sys hold, as `python script.py` has
    them. A script that cannot be read or compiled ends the run as the interpreter would."""
    # As the interpreter does, the script's file name is made absolute (sys.argv[0] is not).
    filename = os.path.abspath(path)
    try:
        with open(filename, "rb") as source_file:
            source = source_file.read()
    except OSError as error:
        _fail(f"can't open file {path!r}: [Errno {error.errno}] {error.strerror}", 2)
    try:
        code = compile(source, filename, "exec", dont_inherit=True)
    except SyntaxError as error:
        sys.excepthook(type(error), error, None)
        sys.exit(1)
    attributes = dict(
        __file__=filename, __cached__=None, __loader__=None, __package__=None, __spec__=None
    )
    return code, attributes, [path, *arguments], os.path.dirname(os.path.realpath(filename))


def _prepare_module(name, arguments):
    """As _prepare_script, for `python -m module`."""
    import runpy

    try:
        name, spec, code = runpy._get_module_details(name)
    except Exception as error:
        _fail(f"{error}", 1)
    attributes = dict(
        __file__=spec.origin,
        __cached__=spec.cached,
        __loader__=spec.loader,
        __package__=spec.parent,
        __spec__=spec,
    )
    return code, attributes, [spec.origin, *arguments], None


def _run(code, module):
    try:
        __magic_quorvex_profile(code, module.__dict__)
    except (SystemExit, KeyboardInterrupt):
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
    else:
        return
    sys.exit(1)


def run(arguments, command_line):
    try:
        options, program_arguments = _parse_run(arguments)
    except UsageError as error:
        print(USAGE, end="", file=sys.stderr)
        _fail(str(error))
    _ensure_preloaded(command_line)
    if options["module"] is not None:
        prepared = _prepare_module(options["module"], program_arguments)
    else:
        prepared = _prepare_script(options["script"], program_arguments)
    code, attributes, argv, path0 = prepared
    # Initialised before the program's __main__ exists: the profiler's own start-up code runs
    # in the launcher's namespace, never in the program's.
    _initialize(options)
    sys.argv = argv
    if path0 is not None:
        sys.path[0] = path0
    _run(code, _install_main_module(attributes))


def store_token(arguments, command_line):
    metadata = None
    access_key = None
    index = 0
    while index < len(arguments):
        argument = arguments[index]
        if argument == "--metadata" and index + 1 < len(arguments):
            metadata = arguments[index + 1]
            index += 2
        elif argument.startswith("--metadata="):
            metadata = argument.split("=", 1)[1]
            index += 1
        elif not argument.startswith("-") and access_key is None:
            access_key = argument
            index += 1
        else:
            print(USAGE, end="", file=sys.stderr)
            _fail(f"unexpected argument {argument}")
    # The library can only be loaded preloaded (its thread-local storage is static); it is not
    # initialised for this.
    _ensure_preloaded(command_line)
    import getpass

    interactive = sys.stdin.isatty()
    if access_key is None:
        access_key = input("Access key: ") if interactive else sys.stdin.readline().rstrip("\n")
    if interactive:
        secret = getpass.getpass("Access secret: ")
    else:
        secret = sys.stdin.readline().rstrip("\n")
    if not access_key or not secret:
        _fail("both an access key and an access secret are needed", 1)
    path = api._load_module("_quorvex_setup").store_api_token(access_key, secret, metadata)
    print(f"Stored the report-service credentials in {path}")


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
    if not command_line or command_line[0] in ("-h", "--help", "help"):
        print(__doc__ if command_line else USAGE, end="", file=sys.stdout if command_line else sys.stderr)
        sys.exit(0 if command_line else 2)
    command, arguments = command_line[0], command_line[1:]
    if command == "run":
        run(arguments, command_line)
    elif command == "store-token":
        store_token(arguments, command_line)
    elif command == "library":
        path = api.library_path()
        if path is None:
            _fail(f"cannot find {api.LIBRARY_FILE_NAME}; set {api.LIBRARY_VARIABLE}", 1)
        print(path)
    else:
        print(USAGE, end="", file=sys.stderr)
        _fail(f"unknown command {command}")
