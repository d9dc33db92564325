/*
 * Checks that a function's identifier depends only on file name, function name and first line, and
 * that it comes out the same in a second process. It also checks that the profiler hook registers
 * each code object once, with that identifier. The identity tests call function_id_of directly.
 * The hook tests run Python through ProfilerHarness, drop the setup's commands with take_commands,
 * filter the next batch with registrations_of, and compare against what _hook_probe reads from the
 * code object.
 */
#include "python/function_id.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/embedded_python.h"
#include "support/hook_harness.h"
#include "tracker/commands.h"

namespace quorvex::python {
namespace {

using quorvex::testing::eval_python;
using quorvex::testing::eval_u64;
using quorvex::testing::ProfilerHarness;
using quorvex::testing::PythonLock;
using quorvex::testing::run_python;
using tracker::RegisterFunctionCommand;
using tracker::TrackingCommandEnum;

// Set only for the child that IsTheSameInAnotherProcess starts; the initializer below tests
// whether it is present and ignores its value.
constexpr const char* kPrintIdVariable = "QUORVEX_TEST_PRINT_FUNCTION_ID";

// When re-run with the variable set, this program only prints an identifier and exits, before
// any test runs: a second, unrelated process computing the same function's identifier.
const bool printed_for_parent = [] {
    // Without the variable the lambda returns false and the normal test run goes on.
    if (std::getenv(kPrintIdVariable) == nullptr) return false;
    std::printf("%llu\n", static_cast<unsigned long long>(
                              function_id_of("pkg/module.py", "handler", 42).as_u64()));
    std::fflush(stdout);
    // _Exit ends the child at once, skipping static destructors and gtest, so stdout holds just
    // the one number; the fflush above is needed because _Exit does not flush stdio.
    std::_Exit(0);
}();

// Each variant changes one part of the location, and the empty triple changes all of them; the
// inner loop also requires the variants to be pairwise distinct, and none may equal UNKNOWN.
TEST(FunctionId, DependsOnEveryPartOfTheLocationOnly) {
    const FunctionId base = function_id_of("pkg/module.py", "handler", 42);
    EXPECT_EQ(function_id_of("pkg/module.py", "handler", 42), base);
    const std::vector<FunctionId> others = {
        function_id_of("pkg/module.py", "handler", 43),
        function_id_of("pkg/module.py", "handlers", 42),
        function_id_of("pkg/module.pyc", "handler", 42),
        // The same characters split differently between the two names.
        function_id_of("pkg/module.pyh", "andler", 42),
        function_id_of("", "", 0),
    };
    for (size_t i = 0; i < others.size(); ++i) {
        EXPECT_NE(others[i], base) << i;
        EXPECT_NE(others[i], FunctionId::UNKNOWN) << i;
        for (size_t j = 0; j < i; ++j) EXPECT_NE(others[i], others[j]) << i << " " << j;
    }
}

TEST(FunctionId, IsTheSameInAnotherProcess) {
    // popen runs this through the shell, so the leading NAME=1 sets the variable for the child
    // only, and /proc/<pid>/exe starts this same test binary again.
    const std::string command =
        std::string(kPrintIdVariable) + "=1 /proc/" + std::to_string(getpid()) + "/exe";
    FILE* child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    unsigned long long printed = 0;
    const int fields = std::fscanf(child, "%llu", &printed);
    // Closing before checking the field count reaps the child in every case; a nonzero status
    // means the child did not reach _Exit(0).
    ASSERT_EQ(pclose(child), 0);
    ASSERT_EQ(fields, 1);
    EXPECT_EQ(printed, function_id_of("pkg/module.py", "handler", 42).as_u64());
}

// Takes the commands by value so the loop can bind non-const references for get_if; keeps only
// function registrations with the given name, in the order they were sent.
std::vector<RegisterFunctionCommand> registrations_of(std::vector<TrackingCommandEnum> commands,
                                                      const std::string& function) {
    std::vector<RegisterFunctionCommand> found;
    for (TrackingCommandEnum& command : commands) {
        if (const auto* registration = command.get_if<RegisterFunctionCommand>()) {
            if (registration->function == function) found.push_back(*registration);
        }
    }
    return found;
}

std::vector<uint8_t> eval_bytes(const std::string& expression) {
    // The lock is taken only after eval_python returns and covers the type check, the copy and the
    // release; a null or non-bytes result gives an empty vector.
    PyObject* value = eval_python(expression);
    PythonLock lock;
    std::vector<uint8_t> bytes;
    if (value != nullptr && PyBytes_Check(value)) {
        const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(value));
        bytes.assign(data, data + PyBytes_GET_SIZE(value));
    }
    Py_XDECREF(value);
    return bytes;
}

TEST(CodeObjectIds, EachCodeObjectIsRegisteredOnceOnItsFirstFrame) {
    ProfilerHarness& harness = ProfilerHarness::start();
    // Two code objects for the same place, and one a line further down.
    ASSERT_TRUE(run_python(R"(
twin_source = "def twin(x):\n    y = x + 1\n    return y\n"
twin_1, twin_2, twin_3 = {}, {}, {}
exec(compile(twin_source, "twins.py", "exec"), twin_1)
exec(compile(twin_source, "twins.py", "exec"), twin_2)
exec(compile("\n" + twin_source, "twins.py", "exec"), twin_3)
)"));
    // Drops the registrations caused by compiling and executing the definitions, so the next batch
    // holds only what the calls trigger.
    harness.take_commands();
    // unset_before reads twin_1's identifier slot before any of its frames has run; the three
    // calls of twin_1 must still register it only once.
    ASSERT_TRUE(run_python(R"(
unset_before = _hook_probe.stored_id(twin_1['twin'].__code__)
for i in range(3):
    twin_1['twin'](i)
twin_2['twin'](0)
twin_3['twin'](0)
)"));
    const std::vector<RegisterFunctionCommand> sent =
        registrations_of(harness.take_commands(), "twin");

    // One registration each for twin_1, twin_2 and twin_3; twin_2 is a separate code object at the
    // same place, so it is registered again but gets the same identifier.
    ASSERT_EQ(sent.size(), 3u);
    const FunctionId expected(eval_u64("_hook_probe.expected_id(twin_1['twin'].__code__)"));
    EXPECT_EQ(sent[0].id, expected);
    EXPECT_EQ(sent[1].id, expected);
    EXPECT_NE(sent[2].id, expected);
    EXPECT_EQ(sent[2].id, function_id_of("twins.py", "twin", 2));
    for (const RegisterFunctionCommand& registration : sent)
        EXPECT_EQ(registration.filename, "twins.py");
    EXPECT_EQ(sent[0].linetable, Linetable(eval_bytes("twin_1['twin'].__code__.co_lnotab"), 1));
    EXPECT_EQ(sent[2].linetable.function_line_number, 2);

    // The slot was empty before the first frame and holds the identifier afterwards.
    PyObject* unset_before = eval_python("unset_before");
    {
        PythonLock lock;
        EXPECT_EQ(unset_before, Py_None);
        Py_XDECREF(unset_before);
    }
    // twin_2's slot is filled by its own first frame, with the identifier shared with twin_1.
    EXPECT_EQ(eval_u64("_hook_probe.stored_id(twin_2['twin'].__code__)"), expected.as_u64());
}

TEST(CodeObjectIds, AnUnencodableFileNameIsReplacedAndAPendingExceptionKept) {
    ProfilerHarness& harness = ProfilerHarness::start();
    ASSERT_TRUE(run_python(R"(
odd = {}
exec(compile("def odd_gen():\n    yield 1\n", "odd\udcff.py", "exec"), odd)
)"));
    harness.take_commands();
    // The generator's code is first seen by the frame that the exception is thrown into, and
    // the surrogate in its file name makes the text conversion fail and recover meanwhile.
    ASSERT_TRUE(run_python(R"(
try:
    odd['odd_gen']().throw(ValueError('kept'))
    outcome = 'nothing raised'
except ValueError as error:
    outcome = str(error)
except BaseException as error:
    outcome = repr(error)
)"));
    const std::vector<RegisterFunctionCommand> sent =
        registrations_of(harness.take_commands(), "odd_gen");
    ASSERT_EQ(sent.size(), 1u);
    // The surrogate cannot be encoded, so it arrives replaced by '?', and the identifier is
    // computed from the replaced name.
    EXPECT_EQ(sent[0].filename, "odd?.py");
    EXPECT_EQ(sent[0].id, function_id_of("odd?.py", "odd_gen", 1));

    PyObject* outcome = eval_python("outcome");
    PythonLock lock;
    ASSERT_NE(outcome, nullptr);
    // The thrown ValueError reached the except clause with its own message, so registering the
    // code object while it was pending neither cleared nor replaced it.
    EXPECT_STREQ(PyUnicode_AsUTF8(outcome), "kept");
    Py_DECREF(outcome);
}

}  // namespace
}  // namespace quorvex::python
