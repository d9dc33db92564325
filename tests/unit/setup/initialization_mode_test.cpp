/*
 * Checks the Python view of the InitializationMode type: each member's integer value and repr,
 * equality by value only between its own members, no ordering and no construction, its docstring,
 * and the C++ conversion that accepts only its instances. SetUpTestSuite binds the type once into
 * __main__, so the expressions that eval_long and run_python evaluate there can name it. holds
 * wraps an expression so that only the exact True object counts.
 */
#include "setup/initialization_mode.h"

#include <gtest/gtest.h>

#include <string>

#include "support/embedded_python.h"

namespace quorvex::setup {
namespace {

using testing::eval_long;
using testing::PythonLock;
using testing::run_python;

// The class as the setup module exposes it, bound to `InitializationMode` in __main__.
class InitializationModeTest : public ::testing::Test {
  protected:
    // Runs once before the suite; the binding in __main__ lasts as long as the interpreter, so
    // every test shares it.
    static void SetUpTestSuite() {
        testing::ensure_python();
        PythonLock lock;
        PyTypeObject* type = initialization_mode_type();
        ASSERT_NE(type, nullptr);
        // PyImport_AddModule returns a borrowed reference, so nothing is released here.
        PyObject* main = PyImport_AddModule("__main__");
        ASSERT_EQ(
            PyObject_SetAttrString(main, "InitializationMode", reinterpret_cast<PyObject*>(type)),
            0);
    }

    // Evaluates a Python expression that must be True.
    static bool holds(const std::string& expression) {
        // eval_long gives -1 when the expression raises, so a raising expression reads as false.
        // Truthy non-bool values also fail: for an expression that gives 1, "1 is True" is False
        // and the result is 0.
        return eval_long("1 if (" + expression + ") is True else 0") == 1;
    }
};

TEST_F(InitializationModeTest, IntGivesEachMembersValue) {
    // These three expectations fix each member's number, which the conversion test and the
    // equality cases rely on.
    EXPECT_EQ(eval_long("int(InitializationMode.ParentProcessSingleJob)"), 0);
    EXPECT_EQ(eval_long("int(InitializationMode.ParentProcessMultipleJobs)"), 1);
    EXPECT_EQ(eval_long("int(InitializationMode.ChildProcessPostFork)"), 2);
}

TEST_F(InitializationModeTest, ReprNamesTheMember) {
    for (const char* name :
         {"ParentProcessSingleJob", "ParentProcessMultipleJobs", "ChildProcessPostFork"}) {
        // For ParentProcessSingleJob this builds "repr(InitializationMode.ParentProcessSingleJob)
        // == 'InitializationMode.ParentProcessSingleJob'".
        EXPECT_TRUE(holds(std::string("repr(InitializationMode.") + name +
                          ") == 'InitializationMode." + name + "'"))
            << name;
    }
}

TEST_F(InitializationModeTest, EqualityComparesMembersByValue) {
    struct Case {
        const char* expression;
    };
    const Case cases[] = {
        {"InitializationMode.ParentProcessSingleJob == InitializationMode.ParentProcessSingleJob"},
        {"not (InitializationMode.ParentProcessSingleJob != "
         "InitializationMode.ParentProcessSingleJob)"},
        {"InitializationMode.ParentProcessSingleJob != InitializationMode.ChildProcessPostFork"},
        {"not (InitializationMode.ParentProcessMultipleJobs == "
         "InitializationMode.ChildProcessPostFork)"},
        // Other types fall back to Python's defaults: never equal, not even to the same value.
        {"not (InitializationMode.ParentProcessSingleJob == 0)"},
        {"InitializationMode.ParentProcessSingleJob != 0"},
        {"not (0 == InitializationMode.ParentProcessSingleJob)"},
        {"InitializationMode.ParentProcessSingleJob.__eq__(0) is NotImplemented"},
        {"InitializationMode.ParentProcessSingleJob.__lt__("
         "InitializationMode.ChildProcessPostFork) is NotImplemented"},
    };
    // The expression is streamed on failure, so the failing case is named.
    for (const Case& c : cases) EXPECT_TRUE(holds(c.expression)) << c.expression;
}

TEST_F(InitializationModeTest, OrderingRaisesTypeError) {
    // run_python reports only whether the source raised, and here TypeError is caught, so the
    // outcome is stored in a __main__ variable that holds then reads.
    ASSERT_TRUE(run_python(
        "try:\n"
        "    InitializationMode.ParentProcessSingleJob < InitializationMode.ChildProcessPostFork\n"
        "    ordering = 'allowed'\n"
        "except TypeError:\n"
        "    ordering = 'TypeError'\n"));
    EXPECT_TRUE(holds("ordering == 'TypeError'"));
}

TEST_F(InitializationModeTest, HasNoConstructor) {
    // Same pattern as the ordering test: the call's outcome is recorded in `construction` rather
    // than left to raise.
    ASSERT_TRUE(
        run_python("try:\n"
                   "    InitializationMode()\n"
                   "    construction = 'allowed'\n"
                   "except TypeError:\n"
                   "    construction = 'TypeError'\n"));
    EXPECT_TRUE(holds("construction == 'TypeError'"));
}

TEST_F(InitializationModeTest, MembersAreInstancesAndTheClassIsDocumented) {
    EXPECT_TRUE(holds("isinstance(InitializationMode.ChildProcessPostFork, InitializationMode)"));
    EXPECT_TRUE(holds("InitializationMode.__doc__ == \"How we're initializing Quorvex.\""));
}

TEST_F(InitializationModeTest, ConvertsOnlyItsOwnInstances) {
    PythonLock lock;
    PyObject* type = reinterpret_cast<PyObject*>(initialization_mode_type());
    // PyObject_GetAttrString returns a new reference, released after the comparison.
    PyObject* member = PyObject_GetAttrString(type, "ParentProcessMultipleJobs");
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(initialization_mode_from_python(member),
              InitializationMode::ParentProcessMultipleJobs);
    Py_DECREF(member);
    PyObject* one = PyLong_FromLong(1);
    // An int with a member's value still gives nullopt: the conversion checks the type, not the
    // number.
    EXPECT_EQ(initialization_mode_from_python(one), std::nullopt);
    Py_DECREF(one);
}

}  // namespace
}  // namespace quorvex::setup
