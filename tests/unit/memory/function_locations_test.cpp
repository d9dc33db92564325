/*
 * Tests how functions recorded by id become readers that give a function name, a file name and a
 * display file name, and how call stacks are cleaned before display. HashingFunctionLocations
 * collects ids with add_function. Its to_reader or into_reader asks a notebook shell, reached
 * through a get_ipython defined in Python's __main__, for display names. When the shell fails, it
 * logs one line and keeps the plain names. The fixture starts the interpreter and installs the
 * notebook display-name source before each test, and removes get_ipython afterwards.
 * CallstackCleanup tests check that frames above the first entry point are dropped and that
 * bytecode indexes become lines.
 */
#include "memory/function_locations.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "python/display_names.h"
#include "support/embedded_python.h"
#include "util/log.h"

namespace quorvex::memory {
namespace {

using testing::ensure_python;
using testing::run_python;

// Runs `body` with standard error going to a file and returns what was written.
std::string capture_stderr(const std::function<void()>& body) {
    // mkstemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
    // string literal.
    char path[] = "/tmp/quorvex-stderr-XXXXXX";
    const int file = mkstemp(path);
    EXPECT_GE(file, 0);
    // Unlinking at once leaves the file reachable only through its descriptor, so it disappears on
    // close even if an expectation fails.
    unlink(path);
    // Flushing before the redirect keeps output buffered earlier from landing in the captured
    // file.
    fflush(stderr);
    // The duplicate keeps the real standard error open so it can be put back after body runs.
    const int saved = dup(STDERR_FILENO);
    dup2(file, STDERR_FILENO);
    body();
    // A second flush pushes anything body left in the stdio buffer into the file before the
    // descriptor is switched back.
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    char buffer[512];
    // Writes through the redirected descriptor moved the shared offset to the end, so the file is
    // rewound before reading.
    lseek(file, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(file, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    close(file);
    return text;
}

using Triple = std::tuple<std::string, std::string, std::string>;

// Each field is copied into an owned string, so the triple can be compared and kept independently
// of the FunctionLocation.
Triple lookup(const memory::ReadFunctionLocations& reader, uint64_t id) {
    FunctionLocation location =
        reader.get_function_and_filename_and_display_filename(FunctionId(id));
    return {std::string(location.function), std::string(location.filename),
            std::string(location.display_filename)};
}

// The search restarts one past each hit, so overlapping matches count: "aa" occurs twice in "aaa".
size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

class FunctionLocationsTest : public ::testing::Test {
  protected:
    // The interpreter must be up before the display-name source is installed, because that source
    // calls into Python.
    void SetUp() override {
        ensure_python();
        log::set_max_level(log::Level::Warn);
        set_display_names_source(&python::notebook_display_names);
    }
    // Tests that define get_ipython would otherwise leak a shell into every later test.
    void TearDown() override {
        // Leave __main__ as a program outside the notebook shell would have it.
        run_python("globals().pop('get_ipython', None)");
    }

    // Two functions share a file and one has a notebook-style cell name, which lets the tests see
    // per-file rather than per-function lookups.
    static HashingFunctionLocations three_functions() {
        HashingFunctionLocations locations;
        locations.add_function(FunctionId(1), "/app/main.py", "main");
        locations.add_function(FunctionId(2), "/app/main.py", "helper");
        locations.add_function(FunctionId(3), "<ipython-input-4-abc>", "cell_function");
        return locations;
    }
};

TEST_F(FunctionLocationsTest, OutsideTheNotebookShellFileNamesAreShownAsTheyAre) {
    std::unique_ptr<memory::ReadFunctionLocations> reader;
    // With no shell defined, building the reader must log nothing.
    const std::string logged = capture_stderr([&] { reader = three_functions().to_reader(); });
    EXPECT_EQ(logged, "");
    EXPECT_EQ(lookup(*reader, 1), Triple("main", "/app/main.py", "/app/main.py"));
    EXPECT_EQ(lookup(*reader, 2), Triple("helper", "/app/main.py", "/app/main.py"));
    EXPECT_EQ(lookup(*reader, 3),
              Triple("cell_function", "<ipython-input-4-abc>", "<ipython-input-4-abc>"));
    // Ids never added, including the largest possible one, read as UNKNOWN in all three fields.
    EXPECT_EQ(lookup(*reader, 4), Triple("UNKNOWN", "UNKNOWN", "UNKNOWN"));
    EXPECT_EQ(lookup(*reader, UINT64_MAX), Triple("UNKNOWN", "UNKNOWN", "UNKNOWN"));
}

TEST_F(FunctionLocationsTest, TheNotebookShellNamesItsCellsOncePerFile) {
    // A stand-in for the shell: it names cells, answers None for other files, and counts how
    // often it is asked about each file.
    ASSERT_TRUE(run_python(R"(
asked = {}
class _Compiler:
    def format_code_name(self, name):
        asked[name] = asked.get(name, 0) + 1
        if name.startswith("<ipython-input-"):
            return ("Cell", 4, "[4]")
        return None
class _Shell:
    compile = _Compiler()
def get_ipython():
    return _Shell()
)"));
    // The state thread is not a Python thread; ask from such a thread.
    FunctionLocationsReader reader({}, {});
    std::string logged;
    std::thread state_thread(
        [&] { logged = capture_stderr([&] { reader = three_functions().into_reader(); }); });
    state_thread.join();
    EXPECT_EQ(logged, "");
    // The shell's tuple ("Cell", 4, "[4]") is shown with its parts joined by spaces.
    EXPECT_EQ(lookup(reader, 3), Triple("cell_function", "<ipython-input-4-abc>", "Cell 4 [4]"));
    EXPECT_EQ(lookup(reader, 1), Triple("main", "/app/main.py", "/app/main.py"));
    // Only the cell file gets a stored display name, since the shell answered None for
    // /app/main.py.
    EXPECT_EQ(reader.display_filenames().size(), 1u);
    // Each file was asked about once, even though /app/main.py holds two functions.
    PyObject* asked = testing::eval_python("sorted(asked.items())");
    ASSERT_NE(asked, nullptr);
    {
        // The interpreter lock is held for the C API calls, and both new references are released
        // inside this block.
        testing::PythonLock lock;
        PyObject* text = PyObject_Repr(asked);
        EXPECT_STREQ(PyUnicode_AsUTF8(text), "[('/app/main.py', 1), ('<ipython-input-4-abc>', 1)]");
        Py_DECREF(text);
        Py_DECREF(asked);
    }
}

TEST_F(FunctionLocationsTest, AFailingShellIsLoggedOnceAndFileNamesArePlain) {
    // The shell's compiler lacks the method.
    ASSERT_TRUE(run_python(R"(
class _BrokenShell:
    compile = object()
def get_ipython():
    return _BrokenShell()
)"));
    std::unique_ptr<memory::ReadFunctionLocations> reader;
    const std::string logged = capture_stderr([&] { reader = three_functions().to_reader(); });
    // The prefix appears once, so the failure is reported a single time rather than once per file.
    EXPECT_EQ(count_of(logged, "=quorvex=: "), 1u) << logged;
    EXPECT_NE(logged.find("=quorvex=: AttributeError: 'object' object has no attribute "
                          "'format_code_name'"),
              std::string::npos)
        << logged;
    // A single newline confirms that the whole report, exception type and message, is one line.
    EXPECT_EQ(count_of(logged, "\n"), 1u) << logged;
    EXPECT_EQ(lookup(*reader, 3),
              Triple("cell_function", "<ipython-input-4-abc>", "<ipython-input-4-abc>"));
    // The interpreter is left without a pending error.
    testing::PythonLock lock;
    // The failed shell call must not leave a Python exception set for later code to trip over.
    EXPECT_EQ(PyErr_Occurred(), nullptr);
}

TEST_F(FunctionLocationsTest, SnapshotsKeepWhatTheySawAndStayApart) {
    HashingFunctionLocations locations;
    locations.add_function(FunctionId(7), "old.py", "before");
    // The clone is a separate writer: later additions to either side must not appear in the other.
    std::unique_ptr<memory::WriteFunctionLocations> snapshot = locations.cheap_clone();

    // Adding an existing id replaces its pair rather than keeping both.
    locations.add_function(FunctionId(7), "new.py", "after");  // replaces the pair
    locations.add_function(FunctionId(8), "new.py", "added");
    snapshot->add_function(FunctionId(9), "snap.py", "only_in_snapshot");

    // to_reader is called on an rvalue, so a fresh clone is moved from and the original locations
    // stay usable.
    auto later = std::move(*locations.cheap_clone()).to_reader();
    auto earlier = std::move(*snapshot).to_reader();
    EXPECT_EQ(lookup(*later, 7), Triple("after", "new.py", "new.py"));
    EXPECT_EQ(lookup(*later, 8), Triple("added", "new.py", "new.py"));
    EXPECT_EQ(lookup(*later, 9), Triple("UNKNOWN", "UNKNOWN", "UNKNOWN"));
    EXPECT_EQ(lookup(*earlier, 7), Triple("before", "old.py", "old.py"));
    EXPECT_EQ(lookup(*earlier, 8), Triple("UNKNOWN", "UNKNOWN", "UNKNOWN"));
    EXPECT_EQ(lookup(*earlier, 9), Triple("only_in_snapshot", "snap.py", "snap.py"));
    // Ids 7 and 8 only: 9 went to the snapshot, and the second 7 replaced the first.
    EXPECT_EQ(locations.locations().size(), 2u);
}

TEST(EntrypointNameTest, OnlyTheExactNameIsAnEntryPoint) {
    // Matching is exact: prefixes, suffixes, case changes and the empty name are all rejected.
    EXPECT_TRUE(is_entrypoint_function_name("__magic_quorvex_profile"));
    for (const char* name : {"__magic_quorvex_profil", "__magic_quorvex_profile_", "", "main",
                             "_magic_quorvex_profile", "__MAGIC_QUORVEX_PROFILE"}) {
        EXPECT_FALSE(is_entrypoint_function_name(name)) << name;
    }
}

// Function ids of the clean-up fixtures: a, b, c are ordinary, E and F are entry points.
constexpr uint64_t A = 11, B = 12, C = 13, E = 21, F = 22;

CallSiteId at_line(uint64_t function, uint32_t line) {
    return CallSiteId(FunctionId(function), LineNumberInfo::LineNumber(line));
}

Callstack stack_of(std::vector<CallSiteId> calls) { return Callstack::from_vec(std::move(calls)); }

CallstackCleanup cleanup_tables() {
    CallstackCleanup cleanup;
    // E and F are the only entry points, so A, B and C frames above them are dropped.
    cleanup.insert_entrypoint_function(FunctionId(E));
    cleanup.insert_entrypoint_function(FunctionId(F));
    return cleanup;
}

TEST(CallstackCleanupTest, FramesAboveTheFirstEntryPointAreDropped) {
    const CallstackCleanup cleanup = cleanup_tables();
    struct Case {
        const char* name;
        std::vector<uint64_t> frames;  // outermost first
        std::vector<uint64_t> kept;
    };
    const std::vector<Case> cases = {
        {"entry point inside", {A, B, E, C}, {E, C}},
        {"no entry point", {C}, {C}},
        {"no entry point, several frames", {A, B, C}, {A, B, C}},
        {"two entry points first", {E, F, C}, {E, F, C}},
        {"second entry point further in", {A, E, B, F, C}, {E, B, F, C}},
        {"entry point innermost", {A, B, E}, {E}},
        {"empty", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each frame at its own line, so that the kept frames are known by function and line.
        std::vector<CallSiteId> input;
        // Frame i sits at line i + 1, so a kept frame shows where it came from in the input.
        for (size_t i = 0; i < c.frames.size(); ++i) input.push_back(at_line(c.frames[i], i + 1));
        const Callstack original = stack_of(input);
        const Callstack cleaned = cleanup.cleanup(original);
        std::vector<CallSiteId> expected;
        const size_t dropped = c.frames.size() - c.kept.size();
        for (size_t i = 0; i < c.kept.size(); ++i) {
            expected.push_back(at_line(c.kept[i], dropped + i + 1));
        }
        EXPECT_EQ(cleaned, stack_of(expected));
        // cleanup takes the stack by const reference and returns a new one.
        EXPECT_EQ(original, stack_of(input)) << "the input must not change";
        // Cleaning again changes nothing.
        EXPECT_EQ(cleanup.cleanup(cleaned), cleaned);
    }
}

TEST(CallstackCleanupTest, BytecodeIndexesBecomeLinesAndNegativeLinesZero) {
    CallstackCleanup cleanup;
    // A function starting at line 37 whose first instructions are 5 lines further down.
    cleanup.insert_function_linetable(FunctionId(A), memory::Linetable({0, 5}, 37));
    // A function whose table says nothing but a negative first line.
    cleanup.insert_function_linetable(FunctionId(B), memory::Linetable({}, -3));
    // A table that a later registration replaces.
    cleanup.insert_function_linetable(FunctionId(E), memory::Linetable({}, 1000));
    // The later registration wins, which the "replaced table" case checks by expecting 8 rather
    // than 1000.
    cleanup.insert_function_linetable(FunctionId(E), memory::Linetable({}, 8));
    // This pins the table's answer for index 10, the value the "table line" case expects.
    ASSERT_EQ(memory::Linetable({0, 5}, 37).get_line_number(10), 42);

    struct Case {
        const char* name;
        CallSiteId input;
        LineNumberInfo expected;
    };
    const std::vector<Case> cases = {
        {"table line",
         {FunctionId(A), LineNumberInfo::BytecodeIndex(10)},
         LineNumberInfo::LineNumber(42)},
        {"negative line",
         {FunctionId(B), LineNumberInfo::BytecodeIndex(10)},
         LineNumberInfo::LineNumber(0)},
        {"no table",
         {FunctionId(C), LineNumberInfo::BytecodeIndex(10)},
         LineNumberInfo::LineNumber(0)},
        {"replaced table",
         {FunctionId(E), LineNumberInfo::BytecodeIndex(0)},
         LineNumberInfo::LineNumber(8)},
        {"already a line",
         {FunctionId(A), LineNumberInfo::LineNumber(7)},
         LineNumberInfo::LineNumber(7)},
        {"already a line without table",
         {FunctionId(C), LineNumberInfo::LineNumber(99)},
         LineNumberInfo::LineNumber(99)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No entry points are registered yet, so a one-frame stack keeps its frame and only the
        // position changes.
        const Callstack cleaned = cleanup.cleanup(stack_of({c.input}));
        ASSERT_EQ(cleaned.size(), 1u);
        EXPECT_EQ(cleaned.calls[0].function, c.input.function);
        EXPECT_EQ(cleaned.calls[0].line_number, c.expected);
        // A stack that is already cleaned holds only lines, which cleanup leaves as they are.
        EXPECT_EQ(cleanup.cleanup(cleaned), cleaned);
    }

    // A whole stack: an entry point in the middle, positions of every kind.
    cleanup.insert_entrypoint_function(FunctionId(E));
    const Callstack stack = stack_of({{FunctionId(C), LineNumberInfo::BytecodeIndex(4)},
                                      {FunctionId(E), LineNumberInfo::BytecodeIndex(2)},
                                      {FunctionId(A), LineNumberInfo::BytecodeIndex(10)},
                                      {FunctionId(B), LineNumberInfo::BytecodeIndex(6)},
                                      {FunctionId(C), LineNumberInfo::LineNumber(3)}});
    EXPECT_EQ(cleanup.cleanup(stack),
              stack_of({at_line(E, 8), at_line(A, 42), at_line(B, 0), at_line(C, 3)}));
}

}  // namespace
}  // namespace quorvex::memory
