// Memory made by Python code on a tracking thread, through the interposed functions, charged to
// the Python call stack that made it.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "exports/interpose_support.h"
#include "support/embedded_python.h"
#include "tracker/commands.h"

namespace quorvex::testing {
namespace {

using memory::Callstack;
using tracker::AddAllocationCommand;
using tracker::AddMmapCommand;
using tracker::RegisterCallstackCommand;
using tracker::RegisterFunctionCommand;

constexpr uint64_t MiB = uint64_t{1} << 20;

// Where a call stack's innermost frame is: function name and source line.
struct Frame {
    std::string function;
    int32_t line = -1;
    friend bool operator==(const Frame&, const Frame&) = default;
};

std::ostream& operator<<(std::ostream& out, const Frame& f) {
    return out << f.function << ":" << f.line;
}

// Everything the state thread would have been told, kept the way it needs it: functions by id,
// call stacks by fingerprint.
class Recorded {
  public:
    void add(const std::vector<tracker::TrackingCommandEnum>& commands) {
        for (const auto& f : commands_of<RegisterFunctionCommand>(commands)) {
            functions_.insert_or_assign(f.id.as_u64(), f);
        }
        for (const auto& c : commands_of<RegisterCallstackCommand>(commands)) {
            stacks_.insert_or_assign(c.fingerprint, c.callstack);
        }
    }

    std::optional<Frame> innermost(const memory::CallstackFingerprint& fingerprint) const {
        auto stack = stacks_.find(fingerprint);
        if (stack == stacks_.end() || stack->second.empty()) return std::nullopt;
        const auto& call = stack->second.calls.back();
        auto function = functions_.find(call.function.as_u64());
        if (function == functions_.end()) return std::nullopt;
        Frame frame{function->second.function, -1};
        if (call.line_number.is_bytecode_index()) {
            frame.line =
                function->second.linetable.get_line_number(call.line_number.bytecode_index())
                    .value_or(-1);
        } else {
            frame.line = static_cast<int32_t>(call.line_number.raw_value());
        }
        return frame;
    }

  private:
    std::unordered_map<uint64_t, RegisterFunctionCommand> functions_;
    std::unordered_map<memory::CallstackFingerprint, Callstack> stacks_;
};

class PythonMemoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ProfilerHarness::start();
        take_commands();
    }

    // Runs the source on this thread with tracking on; every command it caused is recorded.
    std::vector<tracker::TrackingCommandEnum> run_tracked(const std::string& source) {
        {
            TrackingScope tracking(0);
            EXPECT_TRUE(run_python(source));
        }
        auto commands = take_commands();
        recorded_.add(commands);
        return commands;
    }

    Recorded recorded_;
};

TEST_F(PythonMemoryTest, LargeAllocationsAreChargedToTheAllocatingLine) {
    const auto commands = run_tracked(
        "def allocate_blocks():\n"
        "    blocks = []\n"
        "    for _ in range(10):\n"
        "        blocks.append(bytearray(10 * 1024 * 1024))\n"
        "    return blocks\n"
        "kept_blocks = allocate_blocks()\n");
    uint64_t charged = 0;
    size_t samples = 0;
    for (const auto& add : commands_of<AddAllocationCommand>(commands)) {
        if (add.size < 10 * MiB) continue;  // the interpreter's own small samples
        ++samples;
        charged += add.size;
        EXPECT_EQ(recorded_.innermost(add.callstack_fingerprint), (Frame{"allocate_blocks", 4}));
    }
    EXPECT_EQ(samples, 10u);
    EXPECT_GE(charged, 100 * MiB);
    ASSERT_TRUE(run_python("del kept_blocks\n"));
}

TEST_F(PythonMemoryTest, AnonymousMappingIsChargedInFullAndFileMappingIsNot) {
    constexpr uint64_t length = 5 * 4096 * 16;
    auto commands = run_tracked(
        "import mmap, tempfile\n"
        "def map_anonymous():\n"
        "    return mmap.mmap(-1, 327680)\n"
        "def map_file():\n"
        "    f = tempfile.TemporaryFile()\n"
        "    f.write(b'x' * 327680)\n"
        "    f.flush()\n"
        "    return f, mmap.mmap(f.fileno(), 327680)\n"
        "anonymous = map_anonymous()\n"
        "backing, file_mapping = map_file()\n");
    const auto added = commands_of<AddMmapCommand>(commands);
    std::vector<AddMmapCommand> ours;
    for (const auto& add : added) {
        if (add.size == length) ours.push_back(add);
    }
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_EQ(recorded_.innermost(ours[0].callstack_fingerprint), (Frame{"map_anonymous", 3}));

    // Unmapped: set aside before the call, gone after it.
    commands = run_tracked("anonymous.close()\nfile_mapping.close()\nbacking.close()\n");
    bool anonymous_set_aside = false;
    for (const auto& begun : commands_of<tracker::BeginRemapMmapCommand>(commands)) {
        if (begun.address == ours[0].address && begun.size == length && begun.unmapping) {
            anonymous_set_aside = true;
        }
    }
    bool anonymous_gone = false;
    for (const auto& ended : commands_of<tracker::EndRemapMmapCommand>(commands)) {
        if (ended.old_address == ours[0].address && ended.old_size == length &&
            ended.new_size == 0) {
            anonymous_gone = true;
        }
    }
    EXPECT_TRUE(anonymous_set_aside);
    EXPECT_TRUE(anonymous_gone);
}

TEST_F(PythonMemoryTest, SameStatementGivesOneCallStackSentOnce) {
    const auto commands = run_tracked(
        "def allocate_twice():\n"
        "    kept = []\n"
        "    for _ in range(2):\n"
        "        kept.append(bytearray(3 * 1024 * 1024))\n"
        "    return kept\n"
        "twice = allocate_twice()\n");
    std::vector<AddAllocationCommand> large;
    for (const auto& add : commands_of<AddAllocationCommand>(commands)) {
        if (add.size >= 3 * MiB) large.push_back(add);
    }
    ASSERT_EQ(large.size(), 2u);
    EXPECT_EQ(large[0].callstack_fingerprint, large[1].callstack_fingerprint);
    size_t registrations = 0;
    for (const auto& r : commands_of<RegisterCallstackCommand>(commands)) {
        if (r.fingerprint == large[0].callstack_fingerprint) ++registrations;
    }
    EXPECT_EQ(registrations, 1u);
    ASSERT_TRUE(run_python("del twice\n"));
}

}  // namespace
}  // namespace quorvex::testing
