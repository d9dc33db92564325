/*
 * Tests the gate that lets the module run only under CPython 3.9. interpreter_refusal turns a
 * version string into either no message or a refusal that names what was found. The other three
 * checks are run against the embedded interpreter.
 */
#include "python/python_version.h"

#include <Python.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/embedded_python.h"
#include "util/interpreter_functions.h"

namespace quorvex::python {
namespace {

TEST(InterpreterRefusal, NamesTheInterpreterFoundAndTheOneNeeded) {
    struct Case {
        const char* version;
        std::optional<std::string> expected;
    };
    // The version named is the text up to the first whitespace; 3.10 and 3.13 are refused, so the
    // minor number must be exactly 9, not just sort after it.
    const Case cases[] = {
        {"3.9.18 (main, Oct  1 2024, 10:00:00) [GCC 12.2.0]", std::nullopt},
        {"3.7.16 (default, Jan  1 2024, 00:00:00) \n[GCC 12.2.0]",
         "Quorvex needs CPython 3.9, but this is Python 3.7.16"},
        {"3.10.13 (main, Jan  1 2024, 00:00:00) [GCC 12.2.0]",
         "Quorvex needs CPython 3.9, but this is Python 3.10.13"},
        {"3.13.0", "Quorvex needs CPython 3.9, but this is Python 3.13.0"},
        {"2.7.18 (default)", "Quorvex needs CPython 3.9, but this is Python 2.7.18"},
        {nullptr, "Quorvex needs CPython 3.9, but this process has no Python interpreter"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(interpreter_refusal(c.version), c.expected) << (c.version ? c.version : "null");
    }
}

TEST(InterpreterRefusal, TheEmbeddedInterpreterIsTheSupportedOne) {
    testing::ensure_python();
    EXPECT_TRUE(runs_supported_interpreter());
    EXPECT_TRUE(check_running_interpreter().has_value());
    EXPECT_FALSE(refuse_module_on_unsupported_interpreter());
}

}  // namespace
}  // namespace quorvex::python
