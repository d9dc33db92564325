"""The Python side of the profiler: loading the library's modules, initialising it, and jobs.

The profiler is one shared library, quorvex_profiler.so, that must be preloaded into the
Python process (LD_PRELOAD) and is then imported from its own path as four extension modules.
python3.9 -m quorvex run does both for you. The library is found, in this order:

1. the library already preloaded into this process;
2. the path in the environment variable QUORVEX_LIBRARY;
3. quorvex_profiler.so inside this package's directory, or beside it.

The library takes _finish_job, _log_result and _LOGGER from this module when it is initialised,
and calls them when a job ends.
"""

# A profiled run imports this module in both of its interpreters (before and after the library
# is preloaded), so it imports at the top only what every interpreter has loaded at start-up;
# ctypes is imported where it is needed (from the standard library: _standard_module), the first
# interpreter needing none of it.
import _signal
import _thread
import builtins
import os
import sys

# The program may delete or replace builtins (print, __import__, ...) before this module's code
# runs at its end: this module looks its builtins up in a copy taken when it is imported.
__builtins__ = dict(vars(builtins))

LIBRARY_FILE_NAME = "quorvex_profiler.so"
LIBRARY_VARIABLE = "QUORVEX_LIBRARY"

# The standard library's directories: what the profiler imports comes from there only, never
# from the program's directory, the working directory or PYTHONPATH, where a file named like a
# standard module (re.py beside the script) is the user's.
_STANDARD_LIBRARY = (
    os.path.dirname(os.__file__),
    os.path.join(os.path.dirname(os.__file__), "lib-dynload"),
)


def _standard_module(name):
    """The standard library's module `name`, imported now (with only the standard library's
    directories on the module search path) unless it is imported already."""
    module = sys.modules.get(name)
    if module is not None:
        return module
    path = sys.path
    saved = path[:]
    path[:] = _STANDARD_LIBRARY
    try:
        __import__(name)
    finally:
        path[:] = saved
    return sys.modules[name]


# Variables that initialisation changes in the C environment; os.environ is brought in line.
# DYLD_INSERT_LIBRARIES is another loader's preload variable: initialisation drops it with
# LD_PRELOAD so that no program started from here is told to load the profiler.
_ENVIRONMENT_CHANGED_BY_INITIALIZATION = (
    "LD_PRELOAD",
    "DYLD_INSERT_LIBRARIES",
    "__QUORVEX_IPC_DIRECTORY",
    "__QUORVEX_COMMAND_LINE",
)

_MODES = {
    "single-job": "ParentProcessSingleJob",
    "multiple-jobs": "ParentProcessMultipleJobs",
}

_initialized = False
# The mode initialize was called with.
_mode = None

_dl_info_type = None


def _dl_info():
    """dladdr's Dl_info, as a ctypes structure type made once, when first needed."""
    global _dl_info_type
    if _dl_info_type is None:
        ctypes = _standard_module("ctypes")

        class DlInfo(ctypes.Structure):
            _fields_ = [
                ("dli_fname", ctypes.c_char_p),
                ("dli_fbase", ctypes.c_void_p),
                ("dli_sname", ctypes.c_char_p),
                ("dli_saddr", ctypes.c_void_p),
            ]

        _dl_info_type = DlInfo
    return _dl_info_type


# The preloaded library's path, once known: it stays preloaded for the life of the process.
_preloaded_path = None


def preloaded_library_path():
    """The path of the profiler library when it is preloaded into this process, else None."""
    global _preloaded_path
    if _preloaded_path is not None:
        return _preloaded_path
    ctypes = _standard_module("ctypes")

    dl_info = _dl_info()
    try:
        process = ctypes.CDLL(None)
        symbol = process.quorvex_mmap_impl
        dladdr = process.dladdr
    except (OSError, AttributeError):
        return None
    dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(dl_info)]
    dladdr.restype = ctypes.c_int
    info = dl_info()
    if dladdr(ctypes.cast(symbol, ctypes.c_void_p), ctypes.byref(info)) == 0:
        return None
    if not info.dli_fname:
        return None
    _preloaded_path = os.path.abspath(os.fsdecode(info.dli_fname))
    return _preloaded_path


def library_path():
    """The profiler library's path (see the top of this module), or None when none is found."""
    preloaded = preloaded_library_path()
    if preloaded is not None:
        return preloaded
    return _library_file()


def _library_file():
    """The library file that is not preloaded: steps 2 and 3 of the order at the top of this
    module, or None."""
    configured = os.environ.get(LIBRARY_VARIABLE)
    if configured:
        return os.path.abspath(configured)
    package_directory = os.path.dirname(os.path.abspath(__file__))
    for directory in (package_directory, os.path.dirname(package_directory)):
        candidate = os.path.join(directory, LIBRARY_FILE_NAME)
        if os.path.isfile(candidate):
            return candidate
    return None


def _not_preloaded_error():
    return RuntimeError(
        f"The profiler library is not preloaded: run the program with LD_PRELOAD naming "
        f"{LIBRARY_FILE_NAME}, or through python3.9 -m quorvex run (with --jobs for a program "
        "that starts its own jobs)"
    )


# The library's modules, once loaded: kept here as well as in sys.modules, so that the exit hook
# still finds them when the program has emptied sys.modules (the import system is of no use then).
_modules = {}


def _load_module(name):
    """The library's extension module name, imported from the library's own path. The library
    can only be imported where it is preloaded (its thread-local storage is static): elsewhere
    this raises RuntimeError."""
    module = _modules.get(name) or sys.modules.get(name)
    if module is not None:
        _modules[name] = module
        return module
    path = preloaded_library_path()
    if path is None:
        raise _not_preloaded_error()
    # importlib.util's spec_from_file_location and module_from_spec, and importlib.machinery's
    # ExtensionFileLoader, are these of the import system's own modules, which every interpreter
    # has loaded at start-up; importlib.util itself would import typing and re.
    import _frozen_importlib
    import _frozen_importlib_external

    loader = _frozen_importlib_external.ExtensionFileLoader(name, path)
    spec = _frozen_importlib_external.spec_from_file_location(name, path, loader=loader)
    module = _frozen_importlib.module_from_spec(spec)
    loader.exec_module(module)
    sys.modules[name] = module
    _modules[name] = module
    return module


def _c_environment_value(libc, name):
    value = libc.getenv(os.fsencode(name))
    return None if value is None else os.fsdecode(value)


def _sync_environ():
    """Brings os.environ in line with the C environment after initialisation changed it, so that
    programs started with an environment built from os.environ see the same variables."""
    ctypes = _standard_module("ctypes")

    libc = ctypes.CDLL(None)
    libc.getenv.argtypes = [ctypes.c_char_p]
    libc.getenv.restype = ctypes.c_char_p
    for name in _ENVIRONMENT_CHANGED_BY_INITIALIZATION:
        value = _c_environment_value(libc, name)
        if value is None:
            os.environ.pop(name, None)
        elif os.environ.get(name) != value:
            os.environ[name] = value


def is_initialized():
    """Whether initialize has run in this process."""
    return _initialized


_ALREADY_INITIALIZED = (
    "Quorvex is already initialized in this process: initialize it once per process"
)


def initialize(mode="multiple-jobs"):
    """Brings the profiler up in this process, which must have the library preloaded.

    mode is "single-job" (the whole process is one job, finished at exit) or "multiple-jobs"
    (jobs are started and finished with start_job and finish_job; a job still running at exit is
    finished then). Once per process.
    Raises RuntimeError when the profiler cannot start, or was initialized already; a
    configuration error ends the process with exit status 1.
    """
    global _initialized, _mode
    if mode not in _MODES:
        raise ValueError(f"mode must be one of {sorted(_MODES)}, not {mode!r}")
    if _initialized:
        raise RuntimeError(_ALREADY_INITIALIZED)
    setup = _load_module("_quorvex_setup")
    try:
        setup.quorvex_initialize(getattr(setup.InitializationMode, _MODES[mode]))
    finally:
        _sync_environ()
    # Loaded now, for the exit hook: by then the program may have emptied sys.modules.
    _jobs()
    import atexit

    if mode == "multiple-jobs":
        # A job still running at exit is finished then, as the single job is (whose exit hook
        # the library registered).
        atexit.register(_finish_job)
    _initialized = True
    _mode = mode


def _jobs():
    return _load_module("_quorvex_jobs")


def start_job(job_id, output_path=None):
    """Starts a job; its report covers everything until finish_job. output_path is the local
    directory that receives the report. RuntimeError when a job already runs."""
    try:
        _jobs().start_job(job_id, output_path)
    except RuntimeError as error:
        if _mode != "single-job":
            raise
        # The job that runs is the whole program's.
        raise RuntimeError(
            f"{error}: this process is profiled as one job from start to end; run it with "
            "python3.9 -m quorvex run --jobs to start and finish jobs from the program"
        ) from None


# The threads (by ident) that are inside a finish_job wait, with how many such waits each is in:
# a signal handler that runs inside one (on the main thread, between the wait's steps) must not
# wait for the same finish there.
_finish_waits = {}
# The signal that is to end the process once the wait it arrived in is over.
_end_by_signal = None


def _finish(program_ending):
    ident = _thread.get_ident()
    _finish_waits[ident] = _finish_waits.get(ident, 0) + 1
    try:
        _jobs().finish_job(program_ending=program_ending)
    finally:
        if _finish_waits[ident] == 1:
            del _finish_waits[ident]
            if _end_by_signal is not None:
                _die_by(_end_by_signal)
        else:
            _finish_waits[ident] -= 1


def _waiting_for_a_finish():
    """Whether this thread is inside a finish_job wait (as a signal handler that runs during it
    is)."""
    return _thread.get_ident() in _finish_waits


class _EndingBySignal(BaseException):
    """Raised out of a signal handler into a finish_job wait: as an interrupt (Ctrl-C) does, it
    abandons the upload, once the local report is written."""


def _ending_by_signal(number):
    """For a signal handler that runs inside a finish_job wait and is to end the process: the
    exception it raises into the wait. The local report is written, the upload abandoned, and the
    process ends by that signal once the wait is over; the handlers of the other signals go on
    meanwhile."""
    global _end_by_signal
    _end_by_signal = number
    return _EndingBySignal()


def _die_by(number):
    """Ends the process by the signal, as its default action does."""
    _signal.signal(number, _signal.SIG_DFL)
    os.kill(os.getpid(), number)


def finish_job():
    """Finishes the running job, if any, and waits for its report; without one, waits for the end
    of a job that is being finished."""
    _finish(False)


def set_job_id(job_id):
    """Renames the running job."""
    _jobs().set_job_id(job_id)


def job_status():
    """A dictionary: "in_job", and with a job its "id", "peak_memory_kb", "download_key" and
    "decryption_key"."""
    return _jobs().job_status()


def abort_profiling():
    """Stops profiling in this process for good."""
    _jobs().abort_profiling()


class job:
    """A job around a block: started on entry, finished on exit (also when the block raises)."""

    def __init__(self, job_id, output_path=None):
        self._job_id = job_id
        self._output_path = output_path

    def __enter__(self):
        start_job(self._job_id, self._output_path)

    def __exit__(self, *exception):
        finish_job()


def _finish_job():
    """Called at interpreter exit, and by the launcher's SIGTERM handler: finishes the running job,
    or waits for the finish already under way, with the program ending after it. Ctrl-C while
    it waits abandons the upload (the library says so): the program then ends at once, quietly
    and with its own exit status; SIGTERM abandons it too (launcher.py), and the process then
    ends by SIGTERM. Anything else that stops it is said in one line."""
    # Nothing here, nor in what the library calls after it (_log_result, _LOGGER), imports by
    # name: a program may empty sys.modules, or replace its entries, as it ends.
    try:
        _finish(True)
    except KeyboardInterrupt:
        pass
    except Exception as error:
        _say(f"=quorvex= The job could not be finished: {error}")


def _say(line):
    # Standard error may be closed (None): the line is then lost, never sent to standard output.
    if sys.stderr is not None:
        try:
            print(line, file=sys.stderr, flush=True)
        except (OSError, ValueError):
            pass


class _Logger:
    """The library's `_LOGGER`: a failed report's message. It goes to the "quorvex" logger when
    the program has imported logging itself (its handlers then receive it, as any logger's
    record), else as one line on standard error, where logging's last-resort handler would
    print it: the end of a job imports nothing."""

    def error(self, message):
        logging = sys.modules.get("logging")
        if logging is not None:
            try:
                logging.getLogger("quorvex").error(message)
                return
            except Exception:
                pass
        _say(message)


_LOGGER = _Logger()


def _shown(text):
    """Text for a line of its own: control characters escaped, so that none splits the line."""
    out = []
    for character in str(text):
        code = ord(character)
        if code >= 0x20 and not 0x7F <= code < 0xA0:
            out.append(character)
        else:
            out.append({"\n": "\\n", "\t": "\\t", "\r": "\\r"}.get(character, f"\\x{code:02x}"))
    return "".join(out)


def _log_result(
    job_secs_since_epoch, job_id, download_key, decryption_key, report_path, peak_memory_kb
):
    """Tells the user where a finished job's report is."""
    name = f"job {_shown(job_id)}" if job_id else "job"
    peak = f"peak memory {peak_memory_kb / 1024:.1f} MiB"
    if report_path is not None:
        page = os.path.join(report_path, "index.html")
        line = f"=quorvex= Report of {name} ({peak}): {_shown(page)}"
    elif download_key is not None:
        line = f"=quorvex= Report of {name} ({peak}) uploaded"
    else:
        line = f"=quorvex= Report of {name} ({peak}) not kept: no output directory and no upload"
    if download_key is not None:
        line += f"; download key: {download_key}, decryption key: {decryption_key}"
    _say(line)
