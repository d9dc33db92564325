#include "setup/initialize.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "configuration/configuration.h"
#include "python/objects.h"
#include "setup/forked.h"
#include "setup/setup_module.h"
#include "support/embedded_python.h"
#include "tracker/commands.h"
#include "util/panic.h"

namespace quorvex::setup {
namespace {

using python::Ref;
using testing::run_forked;

constexpr std::string_view kNotAChild =
    "Re-initialization after fork in a process that is not a child process";

// The text of the pending Python exception (cleared) if it is of `type`, else "".
std::string take_exception_of(PyObject* type) {
    if (!PyErr_ExceptionMatches(type)) return "";
    PyObject *error_type, *value, *traceback;
    PyErr_Fetch(&error_type, &value, &traceback);
    PyErr_NormalizeException(&error_type, &value, &traceback);
    Ref owned_type(error_type), owned_value(value), owned_traceback(traceback);
    Ref text(PyObject_Str(value));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    return utf8 ? utf8 : "<unprintable>";
}

class InitializeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        directory_ = std::filesystem::temp_directory_path() /
                     ("quorvex-initialize-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory_);
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    std::filesystem::path directory_;
};

// Child mode asked for in a process whose configuration is a parent: the configuration is
// loaded, then the call panics before it touches the environment; the binding layer turns the
// panic into a Python exception, after refusing a missing or wrong mode with TypeError before
// anything ran.
TEST_F(InitializeTest, PostForkModeInAParentPanicsAfterLoadingTheConfiguration) {
    const std::string tmpdir = directory_.string();
    const int status = run_forked([&] {
        int failures = 0;
        ::unsetenv("__QUORVEX_IPC_DIRECTORY");
        ::unsetenv("QUORVEX_OUTPUT_PATH");
        ::setenv("TMPDIR", tmpdir.c_str(), 1);
        ::setenv("LD_PRELOAD", "left-alone", 1);

        Ref module(make_setup_module());
        QUORVEX_CHILD_CHECK(failures, module);
        if (!module) return 100;
        Ref initialize(PyObject_GetAttrString(module.get(), "quorvex_initialize"));
        Ref modes(PyObject_GetAttrString(module.get(), "InitializationMode"));
        Ref post_fork(PyObject_GetAttrString(modes.get(), "ChildProcessPostFork"));
        QUORVEX_CHILD_CHECK(failures, initialize && modes && post_fork);
        if (failures != 0) return 101;

        // Refused by the binding layer: nothing has run.
        Ref no_arguments(PyTuple_New(0));
        QUORVEX_CHILD_CHECK(failures,
                            !Ref(PyObject_Call(initialize.get(), no_arguments.get(), nullptr)));
        QUORVEX_CHILD_CHECK(failures, !take_exception_of(PyExc_TypeError).empty());
        Ref wrong(PyObject_CallFunction(initialize.get(), "i", 2));
        QUORVEX_CHILD_CHECK(failures, !wrong);
        QUORVEX_CHILD_CHECK(failures, !take_exception_of(PyExc_TypeError).empty());
        QUORVEX_CHILD_CHECK(failures, !configuration::_real_CONFIGURATION.is_initialized());

        // By keyword, as Python code may call it.
        Ref keywords(Py_BuildValue("{s:O}", "mode", post_fork.get()));
        Ref result(PyObject_Call(initialize.get(), no_arguments.get(), keywords.get()));
        QUORVEX_CHILD_CHECK(failures, !result);
        const std::string message = take_exception_of(PyExc_RuntimeError);
        QUORVEX_CHILD_CHECK(failures, message == kNotAChild);
        if (message != kNotAChild) std::fprintf(stderr, "message: %s\n", message.c_str());

        QUORVEX_CHILD_CHECK(failures, configuration::_real_CONFIGURATION.is_initialized());
        QUORVEX_CHILD_CHECK(failures, !configuration::CONFIGURATION->is_child());
        const char* preload = std::getenv("LD_PRELOAD");
        QUORVEX_CHILD_CHECK(failures, preload != nullptr && std::string(preload) == "left-alone");
        return failures;
    });
    EXPECT_EQ(status, 0);
}

// The library-side function itself reports the same failure as a panic.
TEST_F(InitializeTest, PostForkModeInAParentIsAPanic) {
    const std::string tmpdir = directory_.string();
    const int status = run_forked([&] {
        int failures = 0;
        ::unsetenv("__QUORVEX_IPC_DIRECTORY");
        ::unsetenv("QUORVEX_OUTPUT_PATH");
        ::setenv("TMPDIR", tmpdir.c_str(), 1);
        std::string message;
        try {
            (void)quorvex_initialize(InitializationMode::ChildProcessPostFork);
        } catch (const Panic& panic) {
            message = panic.message();
        }
        QUORVEX_CHILD_CHECK(failures, message == kNotAChild);
        return failures;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace quorvex::setup
