#include "python/outside_package.h"

#include "python/objects.h"

namespace quorvex::python {

PyObject* outside_package_attribute(const char* name) {
    // Loaded already: the package is what initialises the profiler.
    const Ref package(PyImport_ImportModule("quorvex.api"));
    if (!package) return nullptr;
    return PyObject_GetAttrString(package.get(), name);
}

}  // namespace quorvex::python
