#include "setup/initialization_mode.h"

#include <array>
#include <string>

#include "allocator/thread_state.h"
#include "python/objects.h"

namespace quorvex::setup {

namespace {

using allocator::prevent_tracking;

struct ModeObject {
    PyObject_HEAD InitializationMode mode;
};

constexpr std::array<InitializationMode, 3> kModes = {
    InitializationMode::ParentProcessSingleJob,
    InitializationMode::ParentProcessMultipleJobs,
    InitializationMode::ChildProcessPostFork,
};

PyObject* mode_repr(PyObject* self) {
    auto no_tracking = prevent_tracking();
    const std::string text =
        "InitializationMode." +
        std::string(initialization_mode_name(reinterpret_cast<ModeObject*>(self)->mode));
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* mode_int(PyObject* self) {
    return PyLong_FromLong(static_cast<long>(reinterpret_cast<ModeObject*>(self)->mode));
}

PyObject* mode_richcompare(PyObject* self, PyObject* other, int op);

// Filled in by build_type(); the interpreter keeps pointers to both for the process's life, so
// they are never destroyed (plain C structures without destructors).
PyNumberMethods number_methods{};
PyTypeObject mode_type{};
bool type_built = false;

PyObject* mode_richcompare(PyObject* self, PyObject* other, int op) {
    if (Py_TYPE(other) != &mode_type || (op != Py_EQ && op != Py_NE)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    const bool equal =
        reinterpret_cast<ModeObject*>(self)->mode == reinterpret_cast<ModeObject*>(other)->mode;
    return PyBool_FromLong((op == Py_EQ) == equal ? 1 : 0);
}

bool build_type() {
    // A static type: one reference that is never given up.
    Py_SET_REFCNT(&mode_type, 1);
    Py_SET_TYPE(&mode_type, &PyType_Type);
    number_methods.nb_int = mode_int;

    mode_type.tp_name = "_quorvex_setup.InitializationMode";
    mode_type.tp_basicsize = sizeof(ModeObject);
    mode_type.tp_flags = Py_TPFLAGS_DEFAULT;
    mode_type.tp_doc = "How we're initializing Quorvex.";
    mode_type.tp_repr = mode_repr;
    mode_type.tp_as_number = &number_methods;
    mode_type.tp_richcompare = mode_richcompare;
    // No constructor: with tp_new left null (and `object` as the base of a static type), Python
    // code cannot make instances.
    mode_type.tp_new = nullptr;
    if (PyType_Ready(&mode_type) < 0) return false;

    for (InitializationMode mode : kModes) {
        ModeObject* member = PyObject_New(ModeObject, &mode_type);
        if (member == nullptr) return false;
        member->mode = mode;
        const std::string name(initialization_mode_name(mode));
        // The type's dictionary holds the member for the rest of the process.
        const python::Ref owned(reinterpret_cast<PyObject*>(member));
        if (PyDict_SetItemString(mode_type.tp_dict, name.c_str(), owned.get()) < 0) return false;
    }
    PyType_Modified(&mode_type);
    return true;
}

}  // namespace

std::string_view initialization_mode_name(InitializationMode mode) noexcept {
    switch (mode) {
        case InitializationMode::ParentProcessSingleJob:
            return "ParentProcessSingleJob";
        case InitializationMode::ParentProcessMultipleJobs:
            return "ParentProcessMultipleJobs";
        case InitializationMode::ChildProcessPostFork:
            return "ChildProcessPostFork";
    }
    return "Unknown";
}

PyTypeObject* initialization_mode_type() {
    // Serialised by the interpreter lock, which every caller holds.
    if (!type_built) {
        auto no_tracking = prevent_tracking();
        if (!build_type()) return nullptr;
        type_built = true;
    }
    return &mode_type;
}

std::optional<InitializationMode> initialization_mode_from_python(PyObject* object) noexcept {
    if (object == nullptr || !type_built || Py_TYPE(object) != &mode_type) return std::nullopt;
    return reinterpret_cast<ModeObject*>(object)->mode;
}

}  // namespace quorvex::setup
