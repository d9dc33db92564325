#pragma once

// The extension module `_quorvex_setup`: `quorvex_initialize`, `store_api_token` and the class
// `InitializationMode`, in that order.

#include <Python.h>

namespace quorvex::setup {

// The module (new reference; built once per process), or null with a Python exception set.
PyObject* make_setup_module();

}  // namespace quorvex::setup
