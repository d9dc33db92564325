/*
 * Tests tracking commands in four ways: their byte form on the wire, their traits, their debug
 * text, and what running them does to a TrackerState. Byte expectations are built from small
 * helpers that concatenate little-endian integers and raw text, and encode/decode wrap
 * wire::Writer and wire::Reader around one command. The running tests push commands through run()
 * in a fixed order. A stack's fingerprint must be registered before allocations that carry it are
 * counted, and later checks read totals, peaks and per-stack usage from the tracker.
 */
#include "tracker/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "memory/function_locations.h"
#include "util/channel.h"
#include "util/error.h"
#include "util/panic.h"
#include "util/wire.h"

namespace quorvex::tracker {
namespace {

using memory::CallSiteId;
using memory::LineNumberInfo;
using ::testing::HasSubstr;

// Little-endian bytes of `value`, `width` bytes wide.
std::vector<uint8_t> le(uint64_t value, size_t width) {
    std::vector<uint8_t> out;
    // Byte i holds bits 8i to 8i+7, so le(4096, 4) gives {0x00, 0x10, 0x00, 0x00}.
    for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return out;
}

// Copies the characters with no length prefix or terminator; the wire length is written separately
// with le(n, 8).
std::vector<uint8_t> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    // Parts are appended in the order given, matching the field order the encoder writes.
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

std::vector<uint8_t> encode(const TrackingCommandEnum& command) {
    std::vector<uint8_t> out;
    wire::Writer writer(out);
    // A failing encode still returns whatever bytes were written, but the test is marked failed
    // with the error chain.
    const Status status = command.encode(writer);
    EXPECT_TRUE(status.has_value()) << status.error().chain();
    return out;
}

// When consumed is given, it receives the reader's position after the attempt, whether or not
// decoding succeeded, so callers can check that one command used exactly all its bytes.
Result<TrackingCommandEnum> decode(const std::vector<uint8_t>& bytes, size_t* consumed = nullptr) {
    wire::Reader reader(bytes);
    Result<TrackingCommandEnum> result = TrackingCommandEnum::decode(reader);
    if (consumed != nullptr) *consumed = reader.position();
    return result;
}

// Shared fingerprint whose two hashes, 1 and 2, show up as le(1, 8) and le(2, 8) in the golden
// bytes and as hash1: 1, hash2: 2 in debug texts.
const CallstackFingerprint kFingerprint{.hash1 = 1, .hash2 = 2};

Callstack stack_of(std::vector<CallSiteId> calls) { return Callstack::from_vec(std::move(calls)); }

// ---------------------------------------------------------------------------------------------
// Wire form.

struct GoldenCase {
    const char* name;
    // A factory rather than a value, so each case builds its command fresh when the loop runs.
    std::function<TrackingCommandEnum()> command;
    std::vector<uint8_t> bytes;
};

TEST(CommandWireForm, GoldenBytes) {
    // Each command starts with its variant index as 4 little-endian bytes, then its fields in
    // order: pid in 4 bytes, fingerprints as two 8-byte hashes, addresses and sizes in 8 bytes,
    // flags in one byte.
    const std::vector<GoldenCase> cases = {
        {"reset", [] { return TrackingCommandEnum(ResetCommand{}); }, {0x06, 0x00, 0x00, 0x00}},
        {"remove allocation",
         [] {
             return TrackingCommandEnum(RemoveAllocationCommand{ProcessUid(7), 4096});
         },
         {0x01, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00}},
        {"register empty call stack",
         [] {
             // An empty call stack is written as its 8-byte frame count of 0 and nothing more.
             return TrackingCommandEnum(RegisterCallstackCommand{kFingerprint, Callstack()});
         },
         cat({le(5, 4), le(1, 8), le(2, 8), le(0, 8)})},
        {"register call stack with frames",
         [] {
             // Each frame is its 8-byte function id, then a 4-byte tag (1 for a bytecode index, 0
             // for a line number), then the 4-byte value; the bytecode index -1 therefore appears
             // as 0xffffffff.
             return TrackingCommandEnum(RegisterCallstackCommand{
                 kFingerprint,
                 stack_of({CallSiteId(FunctionId(9), LineNumberInfo::BytecodeIndex(-1)),
                           CallSiteId(FunctionId(10), LineNumberInfo::LineNumber(42))})});
         },
         cat({le(5, 4), le(1, 8), le(2, 8), le(2, 8), le(9, 8), le(1, 4), le(0xffffffff, 4),
              le(10, 8), le(0, 4), le(42, 4)})},
        {"add allocation",
         [] {
             return TrackingCommandEnum(
                 AddAllocationCommand{ProcessUid(7), kFingerprint, 0x1122334455667788, 1 << 20});
         },
         cat({le(0, 4), le(7, 4), le(1, 8), le(2, 8), le(0x1122334455667788, 8), le(1 << 20, 8)})},
        {"add mapping",
         [] {
             return TrackingCommandEnum(AddMmapCommand{ProcessUid(3), kFingerprint, 8192, 4096});
         },
         cat({le(2, 4), le(3, 4), le(1, 8), le(2, 8), le(8192, 8), le(4096, 8)})},
        {"remove mapping",
         [] {
             return TrackingCommandEnum(RemoveMmapCommand{ProcessUid(3), 8192, 4096});
         },
         cat({le(3, 4), le(3, 4), le(8192, 8), le(4096, 8)})},
        {"add reserved mapping",
         [] {
             return TrackingCommandEnum(AddReservedMmapCommand{ProcessUid(3), 8192, 4096});
         },
         cat({le(8, 4), le(3, 4), le(8192, 8), le(4096, 8)})},
        {"protect mapping",
         [] {
             return TrackingCommandEnum(
                 ProtectMmapCommand{ProcessUid(3), kFingerprint, 8192, 4096, true});
         },
         cat({le(9, 4), le(3, 4), le(1, 8), le(2, 8), le(8192, 8), le(4096, 8), {1}})},
        {"begin remapping",
         [] {
             return TrackingCommandEnum(BeginRemapMmapCommand{ProcessUid(3), 8192, 4096});
         },
         cat({le(10, 4), le(3, 4), le(8192, 8), le(4096, 8), {0}})},
        {"begin unmapping",
         [] {
             return TrackingCommandEnum(BeginRemapMmapCommand{ProcessUid(3), 8192, 4096, true});
         },
         cat({le(10, 4), le(3, 4), le(8192, 8), le(4096, 8), {1}})},
        {"end remapping",
         [] {
             return TrackingCommandEnum(
                 EndRemapMmapCommand{ProcessUid(3), kFingerprint, 8192, 4096, 65536, 12288, false});
         },
         cat({le(11, 4),
              le(3, 4),
              le(1, 8),
              le(2, 8),
              le(8192, 8),
              le(4096, 8),
              le(65536, 8),
              le(12288, 8),
              {0}})},
        {"register function",
         [] {
             // Strings are written as an 8-byte length followed by their bytes; the line table is
             // its byte list written the same way, then its line number as 4 bytes, so -3 appears
             // as 0xfffffffd.
             return TrackingCommandEnum(RegisterFunctionCommand{
                 FunctionId(5), "a.py", "f", Linetable(std::vector<uint8_t>{6, 1}, -3)});
         },
         cat({le(4, 4),
              le(5, 8),
              le(4, 8),
              text_bytes("a.py"),
              le(1, 8),
              text_bytes("f"),
              le(2, 8),
              {6, 1},
              le(static_cast<uint32_t>(-3), 4)})},
    };
    for (const GoldenCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode(c.command()), c.bytes);
    }
}

TEST(CommandWireForm, EverySerialisableCommandRoundTrips) {
    std::vector<TrackingCommandEnum> commands;
    // Extremes of each field, a non-ASCII file name, an empty function name and an empty line
    // table, all of which must survive a round trip unchanged.
    commands.emplace_back(AddAllocationCommand{ProcessUid(UINT32_MAX), {UINT64_MAX, 0}, 1, 2});
    commands.emplace_back(RemoveAllocationCommand{ProcessUid(1), UINT64_MAX});
    commands.emplace_back(AddMmapCommand{ProcessUid(2), kFingerprint, 4096, 12288});
    commands.emplace_back(RemoveMmapCommand{ProcessUid(2), 4096, 8192});
    commands.emplace_back(RegisterFunctionCommand{FunctionId(UINT64_MAX), "dir/файл.py", "",
                                                  Linetable(std::vector<uint8_t>{}, 0)});
    commands.emplace_back(RegisterCallstackCommand{
        kFingerprint, stack_of({CallSiteId(FunctionId(1), LineNumberInfo::LineNumber(7)),
                                CallSiteId(FunctionId(2), LineNumberInfo::BytecodeIndex(14))})});
    commands.emplace_back(ResetCommand{});
    commands.emplace_back(AddReservedMmapCommand{ProcessUid(2), 4096, UINT64_MAX});
    commands.emplace_back(ProtectMmapCommand{ProcessUid(2), kFingerprint, 4096, 8192, true});
    commands.emplace_back(ProtectMmapCommand{ProcessUid(2), {}, 4096, 8192, false});
    commands.emplace_back(BeginRemapMmapCommand{ProcessUid(2), 4096, 8192});
    commands.emplace_back(
        EndRemapMmapCommand{ProcessUid(2), kFingerprint, 4096, 8192, UINT64_MAX, 1, true});
    // The one way to get a Noop is to read one.
    commands.push_back(*decode(cat({le(7, 4), le(0xfeedface, 8)})));

    for (const TrackingCommandEnum& command : commands) {
        SCOPED_TRACE(command.debug_text());
        const std::vector<uint8_t> bytes = encode(command);
        size_t consumed = 0;
        Result<TrackingCommandEnum> back = decode(bytes, &consumed);
        ASSERT_TRUE(back.has_value()) << back.error().chain();
        // The decoder must take every byte the encoder wrote and no more, or a stream of commands
        // would fall out of step.
        EXPECT_EQ(consumed, bytes.size());
        EXPECT_EQ(back->variant().index(), command.variant().index());
        // Re-encoding the decoded command must give the same bytes, and its debug text must match,
        // so no field is lost or altered on the way.
        EXPECT_EQ(encode(*back), bytes);
        EXPECT_EQ(back->debug_text(), command.debug_text());
    }
}

TEST(CommandWireForm, ReaderStopsAtTheEndOfOneCommand) {
    // Two commands back to back: each read takes exactly its own bytes.
    const std::vector<uint8_t> bytes =
        cat({encode(ResetCommand{}), encode(RemoveAllocationCommand{ProcessUid(7), 4096})});
    wire::Reader reader(bytes);
    Result<TrackingCommandEnum> first = TrackingCommandEnum::decode(reader);
    ASSERT_TRUE(first.has_value());
    EXPECT_NE(first->get_if<ResetCommand>(), nullptr);
    // A reset carries no fields, so its 4-byte index is all it takes.
    EXPECT_EQ(reader.position(), 4u);
    Result<TrackingCommandEnum> second = TrackingCommandEnum::decode(reader);
    ASSERT_TRUE(second.has_value());
    ASSERT_NE(second->get_if<RemoveAllocationCommand>(), nullptr);
    EXPECT_EQ(second->get_if<RemoveAllocationCommand>()->address, 4096u);
    EXPECT_EQ(reader.remaining(), 0u);
}

TEST(CommandWireForm, IndexesBeyondTheSerialisableCasesAreRejected) {
    // 12 is the first index past the last valid one, 11; the others include the largest value a
    // 4-byte index can hold.
    for (const uint64_t index : {12ull, 13ull, 1000ull, 0xffffffffull}) {
        SCOPED_TRACE(index);
        // Followed by enough bytes for any command, so that only the index can be at fault.
        Result<TrackingCommandEnum> result = decode(cat({le(index, 4), std::vector<uint8_t>(64)}));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(
            result.error().chain(),
            fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 12", index));
        // The kind is Other, not UnexpectedEof, so a bad index is told apart from input that
        // simply ended.
        EXPECT_EQ(result.error().kind(), ErrorKind::Other);
    }
}

TEST(CommandWireForm, InputEndingInsideACommandIsAnEndOfInputError) {
    // Every proper prefix of a command fails as "input ended", which the channel reader treats
    // as a closed connection rather than a corrupt message.
    std::vector<TrackingCommandEnum> commands;
    commands.emplace_back(AddAllocationCommand{ProcessUid(7), kFingerprint, 4096, 100});
    commands.emplace_back(RemoveMmapCommand{ProcessUid(7), 4096, 100});
    commands.emplace_back(ProtectMmapCommand{ProcessUid(7), kFingerprint, 4096, 100, true});
    commands.emplace_back(
        EndRemapMmapCommand{ProcessUid(7), kFingerprint, 4096, 100, 8192, 200, false});
    commands.emplace_back(RegisterFunctionCommand{FunctionId(5), "a.py", "f",
                                                  Linetable(std::vector<uint8_t>{6, 1}, 1)});
    commands.emplace_back(RegisterCallstackCommand{
        kFingerprint, stack_of({CallSiteId(FunctionId(1), LineNumberInfo::LineNumber(7))})});
    for (const TrackingCommandEnum& command : commands) {
        const std::vector<uint8_t> bytes = encode(command);
        // Length runs from 0 up to one byte short of the whole command, so the empty input and a
        // cut inside every field are all covered.
        for (size_t length = 0; length < bytes.size(); ++length) {
            SCOPED_TRACE(fmt::format("{} cut to {} bytes", command.name(), length));
            Result<TrackingCommandEnum> result =
                decode(std::vector<uint8_t>(bytes.begin(), bytes.begin() + length));
            ASSERT_FALSE(result.has_value());
            // Each cut must fail as UnexpectedEof and never as another kind, or the reader would
            // misread a half-sent command.
            EXPECT_EQ(result.error().kind(), ErrorKind::UnexpectedEof);
        }
    }
}

TEST(CommandWireForm, FunctionNamesThatAreNotUtf8AreRejected) {
    // The two bytes that are not UTF-8 sit in the first string slot, the file name; the rest is a
    // valid function name "f", an empty line table and line number 1, so only the text check can
    // fail.
    const std::vector<uint8_t> bytes = cat({le(4, 4),
                                            le(5, 8),
                                            le(2, 8),
                                            {0xc3, 0x28},
                                            le(1, 8),
                                            text_bytes("f"),
                                            le(0, 8),
                                            le(1, 4)});
    Result<TrackingCommandEnum> result = decode(bytes);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::Other);
    EXPECT_THAT(result.error().chain(), HasSubstr("utf-8"));
}

TEST(CommandWireForm, LocalOnlyCommandsRefuseToBeWritten) {
    // Each oneshot pair is made only because the command needs a sender; the receivers are never
    // read.
    auto [dump_sender, dump_receiver] = channel::oneshot<DumpDone>();
    auto [memory_sender, memory_receiver] = channel::oneshot<AllocatedMemory>();
    struct Case {
        TrackingCommandEnum command;
        std::string message;
    };
    std::vector<Case> cases;
    // The dump command with no job still refuses to encode; the check depends only on the variant.
    cases.push_back({DumpCommand{nullptr, std::move(dump_sender)},
                     "the enum variant TrackingCommandEnum::DumpCommand cannot be serialized"});
    cases.push_back(
        {GetCurrentAllocatedMemoryCommand{std::move(memory_sender)},
         "the enum variant TrackingCommandEnum::GetCurrentAllocatedMemoryCommand cannot be "
         "serialized"});
    // Made by the first process only: a child could otherwise wipe another process's memory.
    cases.push_back(
        {ReleaseProcessCommand{ProcessUid(7)},
         "the enum variant TrackingCommandEnum::ReleaseProcessCommand cannot be serialized"});
    for (const Case& c : cases) {
        // The buffer starts with one marker byte so the test can see that a refused command
        // appends nothing, not even its index.
        std::vector<uint8_t> out = {0xaa};
        wire::Writer writer(out);
        const Status status = c.command.encode(writer);
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error().chain(), c.message);
        EXPECT_EQ(out, std::vector<uint8_t>{0xaa}) << "nothing of the command is written";
    }
}

// Which commands may wait for the state thread's next poll: the recording commands and the
// registrations that precede them; nothing that someone waits for or that changes what follows.
TEST(CommandTraits, OnlyRecordingAndRegistrationCommandsAreDeferrable) {
    auto [dump_sender, dump_receiver] = channel::oneshot<DumpDone>();
    auto [memory_sender, memory_receiver] = channel::oneshot<AllocatedMemory>();
    struct Case {
        TrackingCommandEnum command;
        bool deferrable;
    };
    std::vector<Case> cases;
    cases.push_back({AddAllocationCommand{}, true});
    cases.push_back({RemoveAllocationCommand{}, true});
    cases.push_back({AddMmapCommand{}, true});
    cases.push_back({RemoveMmapCommand{}, true});
    cases.push_back({AddReservedMmapCommand{}, true});
    cases.push_back({ProtectMmapCommand{}, true});
    cases.push_back({BeginRemapMmapCommand{}, true});
    cases.push_back({EndRemapMmapCommand{}, true});
    cases.push_back({RegisterFunctionCommand{}, true});
    cases.push_back({RegisterCallstackCommand{}, true});
    cases.push_back({ResetCommand{}, false});
    cases.push_back({DumpCommand{nullptr, std::move(dump_sender)}, false});
    cases.push_back({GetCurrentAllocatedMemoryCommand{std::move(memory_sender)}, false});
    // The process release counts as deferrable even though it cannot be written to the wire.
    cases.push_back({ReleaseProcessCommand{}, true});
    for (const Case& c : cases) {
        EXPECT_EQ(c.command.traits().deferrable, c.deferrable) << c.command.name();
    }
    // A Noop can only come from decoding, so its bytes are built from its own wire index followed
    // by an 8-byte value.
    std::vector<uint8_t> noop_bytes = cat({le(Noop::TRAITS.wire_index.value(), 4), le(1, 8)});
    wire::Reader reader(noop_bytes);
    const Result<TrackingCommandEnum> noop = TrackingCommandEnum::decode(reader);
    ASSERT_TRUE(noop.has_value());
    // A Noop is not deferrable, unlike the recording commands.
    EXPECT_FALSE(noop->traits().deferrable);
}

// ---------------------------------------------------------------------------------------------
// Debug texts.

class NamedJob final : public ReportJob {
  public:
    // The report does nothing; this job exists only to give DumpCommand a fixed text to embed.
    void generate_and_upload_report(TrackerState&) override {}
    std::string debug_text() const override { return "CurrentJob { job_id: \"j\" }"; }
};

// Each text is the variant's name wrapping the command's own text, with named fields in
// declaration order.
TEST(CommandDebugText, CasesPrintTheirNameAndTheCommand) {
    auto [dump_sender, dump_receiver] = channel::oneshot<DumpDone>();
    auto [memory_sender, memory_receiver] = channel::oneshot<AllocatedMemory>();
    struct Case {
        TrackingCommandEnum command;
        std::string text;
    };
    std::vector<Case> cases;
    cases.push_back({RemoveAllocationCommand{ProcessUid(7), 4096},
                     "RemoveAllocationCommand(RemoveAllocationCommand { pid: ProcessUid(7), "
                     "address: 4096 })"});
    cases.push_back({ResetCommand{}, "ResetCommand(ResetCommand)"});
    cases.push_back({AddAllocationCommand{ProcessUid(7), kFingerprint, 4096, 1048576},
                     "AddAllocationCommand(AddAllocationCommand { pid: ProcessUid(7), "
                     "callstack_fingerprint: CallstackFingerprint { hash1: 1, hash2: 2 }, "
                     "address: 4096, size: 1048576 })"});
    cases.push_back({AddMmapCommand{ProcessUid(1), kFingerprint, 8192, 4096},
                     "AddMmapCommand(AddMmapCommand { pid: ProcessUid(1), callstack_fingerprint: "
                     "CallstackFingerprint { hash1: 1, hash2: 2 }, address: 8192, size: 4096 })"});
    cases.push_back({RemoveMmapCommand{ProcessUid(1), 8192, 4096},
                     "RemoveMmapCommand(RemoveMmapCommand { pid: ProcessUid(1), address: 8192, "
                     "size: 4096 })"});
    cases.push_back({AddReservedMmapCommand{ProcessUid(1), 8192, 4096},
                     "AddReservedMmapCommand(AddReservedMmapCommand { pid: ProcessUid(1), "
                     "address: 8192, size: 4096 })"});
    cases.push_back({ProtectMmapCommand{ProcessUid(1), kFingerprint, 8192, 4096, true},
                     "ProtectMmapCommand(ProtectMmapCommand { pid: ProcessUid(1), "
                     "callstack_fingerprint: CallstackFingerprint { hash1: 1, hash2: 2 }, "
                     "address: 8192, size: 4096, accessible: true })"});
    cases.push_back({BeginRemapMmapCommand{ProcessUid(1), 8192, 4096, true},
                     "BeginRemapMmapCommand(BeginRemapMmapCommand { pid: ProcessUid(1), "
                     "address: 8192, size: 4096, unmapping: true })"});
    cases.push_back(
        {EndRemapMmapCommand{ProcessUid(1), kFingerprint, 8192, 4096, 65536, 8192, false},
         "EndRemapMmapCommand(EndRemapMmapCommand { pid: ProcessUid(1), "
         "callstack_fingerprint: CallstackFingerprint { hash1: 1, hash2: 2 }, "
         "old_address: 8192, old_size: 4096, new_address: 65536, new_size: 8192, "
         "old_kept: false })"});
    // Backslashes, quotes and newlines in strings are escaped in the text, so each one is shown
    // doubled or as \n.
    cases.push_back({RegisterFunctionCommand{FunctionId(5), "dir\\a \"b\".py", "f\n",
                                             Linetable(std::vector<uint8_t>{6, 1}, 10)},
                     "RegisterFunctionCommand(RegisterFunctionCommand { id: FunctionId(5), "
                     "filename: \"dir\\\\a \\\"b\\\".py\", function: \"f\\n\", linetable: "
                     "Linetable { table: [6, 1], function_line_number: 10 } })"});
    cases.push_back(
        {RegisterCallstackCommand{
             kFingerprint, stack_of({CallSiteId(FunctionId(3), LineNumberInfo::LineNumber(7))})},
         "RegisterCallstackCommand(RegisterCallstackCommand { fingerprint: CallstackFingerprint "
         "{ hash1: 1, hash2: 2 }, callstack: Callstack { calls: [CallSiteId { function: "
         "FunctionId(3), line_number: LineNumber(7) }] } })"});
    // The dump text embeds the job's own debug_text, while each sender prints only as Sender { ..
    // }.
    cases.push_back({DumpCommand{std::make_unique<NamedJob>(), std::move(dump_sender)},
                     "DumpCommand(DumpCommand { current_job: CurrentJob { job_id: \"j\" }, "
                     "sender: Sender { .. } })"});
    cases.push_back({GetCurrentAllocatedMemoryCommand{std::move(memory_sender)},
                     "GetCurrentAllocatedMemoryCommand(GetCurrentAllocatedMemoryCommand { sender: "
                     "Sender { .. } })"});
    cases.push_back({ReleaseProcessCommand{ProcessUid(9)},
                     "ReleaseProcessCommand(ReleaseProcessCommand { pid: ProcessUid(9) })"});
    for (const Case& c : cases) EXPECT_EQ(c.command.debug_text(), c.text);

    // The value read from the wire, 5, is kept and printed even though a Noop does nothing.
    EXPECT_EQ(decode(cat({le(7, 4), le(5, 8)}))->debug_text(), "Noop(Noop { value: 5 })");
}

// ---------------------------------------------------------------------------------------------
// Running the commands.

void run(TrackerState& state, TrackingCommandEnum command) { std::move(command).run(state); }

const Callstack kStackA =
    Callstack::from_vec({CallSiteId(FunctionId(1), LineNumberInfo::LineNumber(10))});
const Callstack kStackB =
    Callstack::from_vec({CallSiteId(FunctionId(2), LineNumberInfo::LineNumber(20))});

TEST(RunningCommands, AllocationsOfUnregisteredStacksAreDroppedUntilRegistered) {
    TrackerState state;
    // Neither fingerprint is registered yet, so both the allocation and the mapping are dropped
    // rather than kept for later.
    run(state, AddAllocationCommand{ProcessUid(7), kFingerprint, 4096, 100});
    run(state, AddMmapCommand{ProcessUid(7), kFingerprint, 8192, 4096});
    EXPECT_EQ(state.tracker.get_current_allocated_bytes(), 0u);
    // Process 0 has an entry even when it holds nothing, while process 7 gets none from the
    // dropped commands.
    EXPECT_TRUE(state.tracker.current_allocations().at(ProcessUid(0)).empty());
    EXPECT_EQ(state.tracker.current_allocations().count(ProcessUid(7)), 0u);

    run(state, RegisterCallstackCommand{kFingerprint, kStackA});
    run(state, AddAllocationCommand{ProcessUid(7), kFingerprint, 4096, 100});
    run(state, AddMmapCommand{ProcessUid(7), kFingerprint, 8192, 4096});
    // Once registered, the same commands count: 100 bytes allocated plus 4096 mapped is 4196.
    EXPECT_EQ(state.tracker.get_current_allocated_bytes(), 4196u);
    const uint32_t id = *state.fingerprints.get_callstack_id(kFingerprint);
    EXPECT_EQ(state.tracker.current_memory_usage()[id], 4196u);

    run(state, RemoveAllocationCommand{ProcessUid(7), 4096});
    // The unmapping removes only 1024 of the 4096 mapped bytes; with the 100-byte allocation gone,
    // 4196 - 100 - 1024 leaves 3072, and the peak stays at 4196.
    run(state, RemoveMmapCommand{ProcessUid(7), 8192, 1024});
    EXPECT_EQ(state.tracker.get_current_allocated_bytes(), 3072u);
    EXPECT_EQ(state.tracker.get_peak_allocated_bytes(), 4196u);
}

// Mapping commands whose range wraps around the address space or is empty, as a child's garbled
// command can carry: each range is clamped at the top of the address space (the last address is
// never part of one), what is left is charged and given back, and the range map stays valid for
// every later removal.
TEST(RunningCommands, MappingsThatWrapOrAreEmptyKeepTheRangeMapValid) {
    constexpr uint64_t top = std::numeric_limits<uint64_t>::max();
    constexpr uint64_t low = 1 << 20;
    struct Mapping {
        bool add;
        uint64_t address, size;
    };
    struct Case {
        const char* name;
        std::vector<Mapping> commands;
        uint64_t current, peak;
    };
    // For example, a 8192-byte mapping at top - 4095 is cut to [top - 4095, top), 4095 bytes; and
    // removing size top from top - 8191 is cut to [top - 8191, top), which takes back the
    // 4096-byte mapping there but not the one at low.
    const Case cases[] = {
        {"a mapping at the last address holds nothing",
         {{true, top, 4096}, {true, low, 8192}, {false, low, 8192}},
         0,
         8192},
        {"a mapping that wraps is held up to the top",
         {{true, top - 4095, 8192}, {false, low, 4096}},
         4095,
         4095},
        {"and given back whole", {{true, top - 4095, 8192}, {false, top - 4095, 8192}}, 0, 4095},
        {"an unmapping at the last address removes nothing",
         {{true, low, 4096}, {false, top, 4096}},
         4096,
         4096},
        {"an unmapping that wraps removes up to the top",
         {{true, top - 8191, 4096}, {true, low, 4096}, {false, top - 8191, top}},
         4096,
         8192},
        {"empty mappings and unmappings change nothing",
         {{true, low, 0}, {true, top, 0}, {false, low, 0}, {true, low, 100}, {false, top, 0}},
         100,
         100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackerState state;
        // Registering first means every mapping in a case is charged rather than dropped.
        run(state, RegisterCallstackCommand{kFingerprint, kStackA});
        for (const Mapping& m : c.commands) {
            if (m.add) {
                run(state, AddMmapCommand{ProcessUid(7), kFingerprint, m.address, m.size});
            } else {
                run(state, RemoveMmapCommand{ProcessUid(7), m.address, m.size});
            }
        }
        // A later removal of something never mapped checks the map again.
        run(state, RemoveMmapCommand{ProcessUid(7), 4096, 4096});
        EXPECT_EQ(state.tracker.get_current_allocated_bytes(), c.current);
        EXPECT_EQ(state.tracker.get_peak_allocated_bytes(), c.peak);
        for (const auto& [range, id] :
             state.tracker.current_anon_mmaps().at(ProcessUid(7)).ranges()) {
            // No empty or inverted range may remain in process 7's map after any case.
            EXPECT_LT(range.start, range.end);
        }
    }
}

// What a reservation's opened part and a remapping's growth are charged to: the stack of the
// code that opened or grew it; an opening whose stack is not registered is dropped, a growth
// whose stack is not registered goes to the stack of the part it extends. Closing and shrinking
// need no stack.
TEST(RunningCommands, OpenedAndGrownMappingsAreChargedToTheStackThatDidIt) {
    TrackerState state;
    const CallstackFingerprint other{.hash1 = 3, .hash2 = 4};
    const CallstackFingerprint unknown{.hash1 = 5, .hash2 = 6};
    run(state, RegisterCallstackCommand{kFingerprint, kStackA});
    run(state, RegisterCallstackCommand{other, kStackB});
    const uint32_t a = *state.fingerprints.get_callstack_id(kFingerprint);
    const uint32_t b = *state.fingerprints.get_callstack_id(other);
    using Usage = std::pair<size_t, size_t>;  // the bytes of `a` and of `b`
    auto usage = [&] {
        return Usage(state.tracker.current_memory_usage()[a],
                     state.tracker.current_memory_usage()[b]);
    };
    const ProcessUid p(7);
    constexpr uint64_t reservation = uint64_t{1} << 30;
    constexpr uint64_t mapping = uint64_t{1} << 40;

    // Reserving 2^36 bytes charges nothing; only the parts later opened are charged.
    run(state, AddReservedMmapCommand{p, reservation, uint64_t{1} << 36});
    run(state, ProtectMmapCommand{p, unknown, reservation, 4096, true});
    EXPECT_EQ(usage(), Usage(0, 0));
    run(state, ProtectMmapCommand{p, other, reservation, 8192, true});
    EXPECT_EQ(usage(), Usage(0, 8192));
    // Closing needs no stack: the empty fingerprint still takes 4096 of the 8192 opened bytes back
    // from b.
    run(state, ProtectMmapCommand{p, {}, reservation, 4096, false});
    EXPECT_EQ(usage(), Usage(0, 4096));

    run(state, AddMmapCommand{p, kFingerprint, mapping, 4096});
    run(state, BeginRemapMmapCommand{p, mapping, 4096});
    // Moving to mapping * 2 and growing from 4096 to 12288 keeps the original 4096 on a and
    // charges the 8192 added bytes to b, the stack that remapped.
    run(state, EndRemapMmapCommand{p, other, mapping, 4096, mapping * 2, 12288, false});
    EXPECT_EQ(usage(), Usage(4096, 4096 + 8192));
    run(state, BeginRemapMmapCommand{p, mapping * 2, 12288});
    // Growing 12288 to 20480 under an unregistered stack charges the added 8192 to the part it
    // extends, the first growth, so they also go to b.
    run(state, EndRemapMmapCommand{p, unknown, mapping * 2, 12288, mapping * 2, 20480, false});
    // The part that ended the old range was the growth charged to `other`.
    EXPECT_EQ(usage(), Usage(4096, 4096 + 8192 + 8192));
    run(state, BeginRemapMmapCommand{p, mapping * 2, 20480});
    // Shrinking to 4096 takes back all 16384 grown bytes from b and leaves a's 4096 plus b's
    // still-open 4096 from the reservation.
    run(state, EndRemapMmapCommand{p, {}, mapping * 2, 20480, mapping * 2, 4096, false});
    EXPECT_EQ(usage(), Usage(4096, 4096));
    // The peak came after the second growth: a's 4096 plus b's 4096 + 8192 + 8192, which is 24576.
    EXPECT_EQ(state.tracker.get_peak_allocated_bytes(), 4096u + 8192 + 4096 + 8192);
}

TEST(RunningCommands, OneStackRegisteredTwiceKeepsOneId) {
    TrackerState state;
    const CallstackFingerprint other{.hash1 = 3, .hash2 = 4};
    run(state, RegisterCallstackCommand{kFingerprint, kStackA});
    run(state, RegisterCallstackCommand{kFingerprint, kStackA});
    // A second fingerprint of the same stack (as if computed in another way) shares the id.
    run(state, RegisterCallstackCommand{other, kStackA});
    EXPECT_EQ(state.fingerprints.get_callstack_id(kFingerprint),
              state.fingerprints.get_callstack_id(other));
    // The interner gave out one id, so the two fingerprints point at the same stored stack.
    EXPECT_EQ(state.tracker.interner().ids_given(), 1u);
}

TEST(RunningCommands, AFingerprintWithTwoStacksPanics) {
    TrackerState state;
    run(state, RegisterCallstackCommand{kFingerprint, kStackA});
    const uint32_t first = *state.fingerprints.get_callstack_id(kFingerprint);
    EXPECT_THROW(run(state, RegisterCallstackCommand{kFingerprint, kStackB}), Panic);
    // The map already holds the new id when the assertion fails.
    EXPECT_NE(*state.fingerprints.get_callstack_id(kFingerprint), first);
}

TEST(RunningCommands, ResetKeepsFingerprintsAndFunctions) {
    TrackerState state;
    run(state, RegisterFunctionCommand{FunctionId(1), "a.py", "f", Linetable()});
    run(state, RegisterCallstackCommand{kFingerprint, kStackA});
    const uint32_t id = *state.fingerprints.get_callstack_id(kFingerprint);
    run(state, AddAllocationCommand{ProcessUid(7), kFingerprint, 4096, 100});
    // A reset clears the current total and the peak, as checked below.
    run(state, ResetCommand{});
    EXPECT_EQ(state.tracker.get_current_allocated_bytes(), 0u);
    EXPECT_EQ(state.tracker.get_peak_allocated_bytes(), 0u);

    run(state, AddAllocationCommand{ProcessUid(7), kFingerprint, 8192, 50});
    // The fingerprint still resolves after the reset: the new 50 bytes count without registering
    // again, and land on the same id.
    EXPECT_EQ(state.tracker.get_current_allocated_bytes(), 50u);
    EXPECT_EQ(state.tracker.current_memory_usage()[id], 50u);
    auto& functions = dynamic_cast<memory::HashingFunctionLocations&>(state.tracker.functions());
    // The function registered before the reset is still found in the locations.
    EXPECT_NE(functions.locations().find(FunctionId(1)), nullptr);
}

TEST(RunningCommands, RegisterFunctionFillsLocationsLinetablesAndEntryPoints) {
    struct Case {
        const char* function;
        bool entrypoint;
    };
    // Only the exact name marks an entry point; a name one character short, one longer, or missing
    // a leading underscore does not.
    const Case cases[] = {
        {"__magic_quorvex_profile", true},
        {"__magic_quorvex_profil", false},
        {"__magic_quorvex_profile_", false},
        {"_magic_quorvex_profile", false},
        {"main", false},
    };
    TrackerState state;
    // Each case gets a new function id starting at 100, so one state holds all the registrations
    // without them replacing each other.
    uint64_t next = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        const FunctionId id(next++);
        run(state, RegisterFunctionCommand{id, "prog.py", c.function,
                                           Linetable(std::vector<uint8_t>{2, 1}, 5)});
        EXPECT_EQ(state.cleanup.is_entrypoint_function(id), c.entrypoint);
        auto& functions =
            dynamic_cast<memory::HashingFunctionLocations&>(state.tracker.functions());
        const memory::FileAndFunction* stored = functions.locations().find(id);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(*stored, memory::FileAndFunction("prog.py", c.function));
        ASSERT_EQ(state.cleanup.linetables().count(id), 1u);
        // Besides the entry-point check, every registration stores the file and function pair and
        // the line table under the function's id.
        EXPECT_EQ(state.cleanup.linetables().at(id), Linetable(std::vector<uint8_t>{2, 1}, 5));
    }
}

TEST(RunningCommands, NoopReadFromTheWireChangesNothing) {
    TrackerState state;
    run(state, RegisterCallstackCommand{kFingerprint, kStackA});
    run(state, AddAllocationCommand{ProcessUid(7), kFingerprint, 4096, 100});
    // The Noop's value, 1, has no effect: the total and the single registered fingerprint are
    // unchanged.
    run(state, std::move(*decode(cat({le(7, 4), le(1, 8)}))));
    EXPECT_EQ(state.tracker.get_current_allocated_bytes(), 100u);
    EXPECT_EQ(state.fingerprints.size(), 1u);
}

TEST(RunningCommands, MemoryQueryAnswersAPeakNoLowerThanTheCurrentTotal) {
    TrackerState state;
    run(state, RegisterCallstackCommand{kFingerprint, kStackA});
    run(state, AddAllocationCommand{ProcessUid(7), kFingerprint, 4096, 100});
    // After the free the peak is 100; the next allocation of 300 raises both the current total and
    // the peak to 300.
    run(state, RemoveAllocationCommand{ProcessUid(7), 4096});  // peak 100
    run(state, AddAllocationCommand{ProcessUid(7), kFingerprint, 4096, 300});

    auto [sender, receiver] = channel::oneshot<AllocatedMemory>();
    run(state, GetCurrentAllocatedMemoryCommand{std::move(sender)});
    // Running the command sends its answer at once, so try_receive finds it without waiting.
    auto answer = receiver.try_receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer,
              (AllocatedMemory{.peak_allocated_bytes = 300, .current_allocated_bytes = 300}));
}

TEST(RunningCommands, AMemoryQueryNobodyWaitsForIsLogged) {
    TrackerState state;
    auto [sender, receiver] = channel::oneshot<AllocatedMemory>();
    { auto gone = std::move(receiver); }
    ::testing::internal::CaptureStderr();
    run(state, GetCurrentAllocatedMemoryCommand{std::move(sender)});
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("quorvex: Notification of allocation size failed: sending on a closed "
                          "channel"));
}

// A job double that records what the report saw and when the job went.
struct JobEvents {
    // Current total read while the report was generated; stays empty if no report ran.
    std::optional<size_t> bytes_seen_by_report;
    // Whether the dump reply had already arrived when the job was destroyed.
    bool replied_before_drop = false;
    bool dropped = false;
    // The dump receiver, held so the destructor can look for the reply; left empty when there is
    // no waiter to check.
    std::optional<channel::OneshotReceiver<DumpDone>> receiver;
};

class RecordingJob final : public ReportJob {
  public:
    explicit RecordingJob(JobEvents& events) : events_(events) {}
    // Looking for the reply in the destructor shows the order of events: it is found only if the
    // reply was sent before the job was dropped.
    ~RecordingJob() override {
        events_.dropped = true;
        if (events_.receiver)
            events_.replied_before_drop = events_.receiver->try_receive().has_value();
    }
    void generate_and_upload_report(TrackerState& state) override {
        events_.bytes_seen_by_report = state.tracker.get_current_allocated_bytes();
    }

  private:
    // Refers to events owned by the test, which must outlive the job.
    JobEvents& events_;
};

TEST(RunningCommands, DumpReportsRepliesAndOnlyThenDropsTheJob) {
    TrackerState state;
    run(state, RegisterCallstackCommand{kFingerprint, kStackA});
    run(state, AddAllocationCommand{ProcessUid(7), kFingerprint, 4096, 100});

    JobEvents events;
    auto [sender, receiver] = channel::oneshot<DumpDone>();
    events.receiver.emplace(std::move(receiver));
    run(state, DumpCommand{std::make_unique<RecordingJob>(events), std::move(sender)});
    // The report sees the 100 bytes allocated before the dump, so it runs on the current state.
    EXPECT_EQ(events.bytes_seen_by_report, 100u);
    EXPECT_TRUE(events.dropped);
    EXPECT_TRUE(events.replied_before_drop);
}

TEST(RunningCommands, DumpWhoseWaiterGaveUpStillReportsAndLogs) {
    TrackerState state;
    JobEvents events;
    auto [sender, receiver] = channel::oneshot<DumpDone>();
    { auto gone = std::move(receiver); }
    ::testing::internal::CaptureStderr();
    run(state, DumpCommand{std::make_unique<RecordingJob>(events), std::move(sender)});
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("quorvex: Notification of dumping to disk failed: sending on a closed "
                          "channel"));
    // With no waiter the report still runs, reading a total of 0 since nothing was allocated, and
    // the job is still dropped.
    EXPECT_EQ(events.bytes_seen_by_report, 0u);
    EXPECT_TRUE(events.dropped);
}

}  // namespace
}  // namespace quorvex::tracker
