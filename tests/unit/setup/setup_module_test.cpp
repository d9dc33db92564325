/*
 * Checks the setup module: a second build returns the same object, and the module holds exactly
 * three public names in insertion order, an empty module docstring and the initializer's
 * documented text.
 */
#include "setup/setup_module.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "python/objects.h"
#include "support/embedded_python.h"

namespace quorvex::setup {
namespace {

using python::Ref;

std::string text(PyObject* object) {
    const char* utf8 = object != nullptr ? PyUnicode_AsUTF8(object) : nullptr;
    return utf8 != nullptr ? utf8 : "<none>";
}

TEST(SetupModuleTest, HoldsItsThreeNamesInOrderWithTheirDocumentation) {
    quorvex::testing::ensure_python();
    quorvex::testing::PythonLock lock;
    Ref module(make_setup_module());
    ASSERT_TRUE(module);
    Ref again(make_setup_module());
    EXPECT_EQ(module.get(), again.get());

    std::vector<std::string> public_names;
    PyObject* dictionary = PyModule_GetDict(module.get());  // borrowed
    PyObject *key, *value;
    Py_ssize_t position = 0;
    // PyDict_Next walks the dictionary in insertion order, so the vector compared below checks the
    // order in which the names were added.
    while (PyDict_Next(dictionary, &position, &key, &value)) {
        const std::string name = text(key);
        // Names beginning with "__", such as __name__ and __doc__, are skipped.
        if (name.rfind("__", 0) != 0) public_names.push_back(name);
    }
    EXPECT_EQ(public_names, (std::vector<std::string>{"quorvex_initialize", "store_api_token",
                                                      "InitializationMode"}));

    Ref module_doc(PyObject_GetAttrString(module.get(), "__doc__"));
    EXPECT_EQ(text(module_doc.get()), "");
    Ref initialize(PyObject_GetAttrString(module.get(), "quorvex_initialize"));
    Ref doc(PyObject_GetAttrString(initialize.get(), "__doc__"));
    EXPECT_EQ(text(doc.get()),
              "Minimal initialization, just enough that we can get some logging going in\n"
              "case things go wrong, and to do some other initialization. Call from Python\n"
              "on startup.");
}

}  // namespace
}  // namespace quorvex::setup
