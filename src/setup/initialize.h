#pragma once

// Bringing the profiler up in the calling process.

#include <Python.h>

#include "setup/initialization_mode.h"
#include "util/error.h"

namespace quorvex::setup {

// Refuses, before anything else, an interpreter other than CPython 3.9 (an error naming the
// interpreter found and the one needed): there nothing starts. Then switches tracking on for the
// calling thread, checks the allocator and the interpreter's native part, sets up logging and the
// panic hook (not after fork), loads the configuration, removes the preload variables from the
// environment, starts the state thread, installs the frame-evaluation hook, registers the fork
// handlers (not after fork) and then, by the configuration's role, starts the parent's side of
// the inter-process channel (in single-job mode after the job) or the child's.
//
// Returns an error whose outermost message is that refusal, or start_job's refusal when the
// single-job mode's job cannot start. Internal failures (a wrong allocator, child mode asked in a
// parent, a second initialisation) panic. A configuration that cannot be loaded ends the process
// with status 1. The caller holds the interpreter lock.
Result<void> quorvex_initialize(InitializationMode mode);

// `quorvex_initialize(mode)` of the setup module: the mode must be an InitializationMode
// (positional or keyword; TypeError otherwise); a refusal raises RuntimeError with its text and
// a panic a Python exception with the panic's message.
PyObject* py_quorvex_initialize(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace quorvex::setup
