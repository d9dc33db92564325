#include "jobs/jobs_module.h"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "allocator/thread_state.h"
#include "configuration/configuration.h"
#include "jobs/job.h"
#include "python/binding.h"
#include "python/objects.h"
#include "python/outside_package.h"
#include "tracker/broken_state.h"
#include "tracker/commands.h"
#include "tracker/state_thread.h"
#include "util/panic.h"

namespace quorvex::jobs {

namespace {

// A str argument as UTF-8 text; null with a Python exception when it cannot be encoded.
std::optional<std::string> utf8_of(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) return std::nullopt;
    return std::string(data, static_cast<size_t>(size));
}

// `output_path`: None, a str or a path-like object whose path is a str. False with a Python
// exception (TypeError for anything else).
bool output_path_of(PyObject* argument, std::optional<std::filesystem::path>& path) {
    if (argument == nullptr || argument == Py_None) return true;
    python::Ref fspath(PyOS_FSPath(argument));
    if (!fspath) return false;
    if (!PyUnicode_Check(fspath.get())) {
        PyErr_Format(PyExc_TypeError, "argument 'output_path': expected str, got %.200s",
                     Py_TYPE(fspath.get())->tp_name);
        return false;
    }
    // The file-system encoding, so that names that are not UTF-8 come back as they were.
    python::Ref encoded(PyUnicode_EncodeFSDefault(fspath.get()));
    if (!encoded) return false;
    path.emplace(std::string(PyBytes_AS_STRING(encoded.get()),
                             static_cast<size_t>(PyBytes_GET_SIZE(encoded.get()))));
    return true;
}

// dict[key] = value, taking the reference to `value`; false with a Python exception.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
    if (value == nullptr) return false;
    const python::Ref owned(value);
    return PyDict_SetItemString(dict, key, value) == 0;
}

PyObject* text(const std::string& value) {
    return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}

// The job-status dictionary of `job`, which the caller keeps in the locked slot.
bool fill_job_status(PyObject* dict, CurrentJob& job, const tracker::NoTracking& guard) {
    if (PyDict_SetItemString(dict, "in_job", Py_True) != 0) return false;
    if (!set_item(dict, "id", text(job.job_id.value_or("Not set")))) return false;

    std::optional<tracker::AllocatedMemory> memory;
    {
        // The state thread may need the interpreter lock before it gets to the query.
        const tracker::ReleasedInterpreterLock released;
        memory = tracker::UPDATE_STATE->get_current_allocated_memory(guard);
    }
    const uint64_t peak_kb = memory ? memory->peak_allocated_bytes / 1024 : 0;
    if (!set_item(dict, "peak_memory_kb", PyLong_FromUnsignedLongLong(peak_kb))) return false;

    std::optional<vrk_client::api::CreateJobResult> registration;
    if (job.session) registration = job.session->registration_info();
    if (registration) {
        PyObject* download_key =
            registration->download_key ? text(*registration->download_key) : python::none();
        return set_item(dict, "download_key", download_key) &&
               set_item(dict, "decryption_key", text(job.combo_key));
    }
    return set_item(dict, "download_key", text("N/A")) &&
           set_item(dict, "decryption_key", text("N/A"));
}

PyMethodDef kMethods[] = {
    {"set_job_id", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&py_set_job_id)),
     METH_VARARGS | METH_KEYWORDS,
     "set_job_id(job_id)\n--\n\nSet the job ID for the current job. Called from quorvex/api.py."},
    {"start_job", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&py_start_job)),
     METH_VARARGS | METH_KEYWORDS,
     "start_job(job_id, output_path=None)\n--\n\nStart a new job, the Python API."},
    {"finish_job", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&py_finish_job)),
     METH_VARARGS | METH_KEYWORDS,
     "finish_job(*, program_ending=False)\n--\n\nFinish the current job."},
    {"job_status", &py_job_status, METH_NOARGS, "job_status($module)\n--\n\nGet the job status."},
    {"abort_profiling", &py_abort_profiling, METH_NOARGS,
     "abort_profiling()\n--\n\nCompletely shut down profiling."},
    {"is_parent_process", &py_is_parent_process, METH_NOARGS,
     "is_parent_process()\n--\n\nAre we parent process?"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_quorvex_jobs",
    "Define a new Python module.",
    -1,
    kMethods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyObject* py_set_job_id(PyObject*, PyObject* args, PyObject* kwargs) {
    return python::guarded_call([&]() -> PyObject* {
        const auto guard = allocator::prevent_tracking();
        static const char* keywords[] = {"job_id", nullptr};
        PyObject* job_id = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U:set_job_id", const_cast<char**>(keywords),
                                         &job_id)) {
            return nullptr;
        }
        std::optional<std::string> id = utf8_of(job_id);
        if (!id) return nullptr;
        JobSlot& slot = *JOB_SLOT;
        const auto lock = slot.lock();
        if (slot.job) slot.job->job_id = std::move(*id);
        return python::none();
    });
}

PyObject* py_start_job(PyObject*, PyObject* args, PyObject* kwargs) {
    return python::guarded_call([&]() -> PyObject* {
        const auto guard = allocator::prevent_tracking();
        static const char* keywords[] = {"job_id", "output_path", nullptr};
        PyObject* job_id = nullptr;
        PyObject* output_path = Py_None;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|O:start_job",
                                         const_cast<char**>(keywords), &job_id, &output_path)) {
            return nullptr;
        }
        std::optional<std::string> id = utf8_of(job_id);
        if (!id) return nullptr;
        std::optional<std::filesystem::path> path;
        if (!output_path_of(output_path, path)) return nullptr;
        if (Status started = start_job(std::move(id), std::move(path)); !started) {
            python::raise_runtime_error(started.error().outermost());
            return nullptr;
        }
        return python::none();
    });
}

namespace {

// The exception that the signal handlers run during a wait raised first (KeyboardInterrupt, for
// Ctrl-C); those raised after it are dropped: one interrupt is raised from the wait, however
// many came.
class KeptInterrupt {
  public:
    KeptInterrupt() = default;
    KeptInterrupt(const KeptInterrupt&) = delete;
    KeptInterrupt& operator=(const KeptInterrupt&) = delete;
    ~KeptInterrupt() {
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(traceback_);
    }

    // Runs the handlers of the signals that arrived; true when one raised. Holds the interpreter
    // lock.
    bool check_signals() {
        if (PyErr_CheckSignals() == 0) return false;
        if (type_ == nullptr) {
            PyErr_Fetch(&type_, &value_, &traceback_);
        } else {
            PyErr_Clear();
        }
        return true;
    }
    // Raises the kept exception; false when there is none. Holds the interpreter lock.
    bool raise() {
        if (type_ == nullptr) return false;
        PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr),
                      std::exchange(traceback_, nullptr));
        return true;
    }

  private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

}  // namespace

PyObject* py_finish_job(PyObject*, PyObject* args, PyObject* kwargs) {
    return python::guarded_call([&]() -> PyObject* {
        static const char* keywords[] = {"program_ending", nullptr};
        int program_ending = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$p:finish_job",
                                         const_cast<char**>(keywords), &program_ending)) {
            return nullptr;
        }
        if (tracker::PROFILING_BROKEN.is_broken()) return python::none();
        const auto guard = allocator::prevent_tracking();
        FinishOptions options{.program_ending = program_ending != 0};
        // Signals reach Python code on the main thread only. There the wait takes the interpreter
        // lock for a moment every step to run the handlers of signals that arrived meanwhile: an
        // interrupt (Ctrl-C) abandons the upload, and its exception (KeyboardInterrupt) is raised
        // here once the wait is over. A handler that ends the program (the launcher's, for
        // SIGTERM) finds the finish under way and waits for it.
        KeptInterrupt kept;
        if (::gettid() == ::getpid()) {
            options.interrupted = [&kept] {
                const PyGILState_STATE state = PyGILState_Ensure();
                const bool raised = kept.check_signals();
                PyGILState_Release(state);
                return raised;
            };
        }
        {
            // The report is written on the state thread, which calls into Python.
            const tracker::ReleasedInterpreterLock released;
            finish_job(options);
        }
        // A signal that came after the wait's last look counts as one that came during it.
        if (options.interrupted) (void)kept.check_signals();
        if (kept.raise()) return nullptr;
        return python::none();
    });
}

PyObject* py_job_status(PyObject*, PyObject*) {
    return python::guarded_call([&]() -> PyObject* {
        const auto guard = allocator::prevent_tracking();
        python::Ref dict(PyDict_New());
        if (!dict) return nullptr;
        JobSlot& slot = *JOB_SLOT;
        // Locked until the dictionary is complete: the job cannot finish meanwhile.
        const auto lock = slot.lock();
        if (!slot.job) {
            if (PyDict_SetItemString(dict.get(), "in_job", Py_False) != 0) return nullptr;
        } else if (!fill_job_status(dict.get(), *slot.job, guard)) {
            return nullptr;
        }
        Py_INCREF(dict.get());
        return dict.get();
    });
}

PyObject* py_abort_profiling(PyObject*, PyObject*) {
    return python::guarded_call([&]() -> PyObject* {
        tracker::UPDATE_STATE->abort_profiling();
        return python::none();
    });
}

PyObject* py_is_parent_process(PyObject*, PyObject*) {
    return python::guarded_call([&]() -> PyObject* {
        // The first use of the configuration loads it.
        const auto guard = allocator::prevent_tracking();
        return PyBool_FromLong(configuration::CONFIGURATION->is_child() ? 0 : 1);
    });
}

PyObject* make_jobs_module() {
    return python::guarded_call([&]() -> PyObject* {
        const auto guard = allocator::prevent_tracking();
        return PyModule_Create(&kModule);
    });
}

void register_shutdown_hook_for_process_mode() {
    const auto guard = allocator::prevent_tracking();
    const python::InterpreterLock lock;
    const python::Ref atexit(PyImport_ImportModule("atexit"));
    const python::Ref finish(atexit ? python::outside_package_attribute("_finish_job") : nullptr);
    const python::Ref registered(
        finish ? PyObject_CallMethod(atexit.get(), "register", "O", finish.get()) : nullptr);
    if (!registered) {
        panic("Failed to register the exit hook that finishes the job: " +
              python::take_exception_text().line());
    }
}

}  // namespace quorvex::jobs
