#pragma once

// How the profiler is being brought up in a process, and the Python class of the same name that
// the setup module exposes.

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvex::setup {

enum class InitializationMode : uint8_t {
    // The whole process is one job: it starts during initialisation and finishes at interpreter
    // exit.
    ParentProcessSingleJob = 0,
    // Jobs are started and finished from Python.
    ParentProcessMultipleJobs = 1,
    // Re-initialisation in a child forked without exec.
    ChildProcessPostFork = 2,
};

// The member's name, e.g. "ParentProcessSingleJob".
std::string_view initialization_mode_name(InitializationMode mode) noexcept;

// The Python class `InitializationMode`: its three members are class attributes holding
// instances; Python code cannot create others. `int()` of a member is its value, `repr` is
// "InitializationMode.<name>", `==` and `!=` compare two members' values, and every other
// comparison is left to Python's defaults (NotImplemented). Built once, with the interpreter
// lock held; null with a Python exception set when it cannot be built.
PyTypeObject* initialization_mode_type();

// The mode an instance of the class stands for; none for any other object.
std::optional<InitializationMode> initialization_mode_from_python(PyObject* object) noexcept;

}  // namespace quorvex::setup
