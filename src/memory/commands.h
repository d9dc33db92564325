#pragma once

// The commands that change the memory-tracking state, and the state they change.
//
// The interposed functions, the frame hook and the job code build commands and hand them to the
// sending handle (memory/api.h); a forked child's commands cross the inter-process channel in
// the wire form below. The state thread runs them one at a time against the `TrackerState`,
// which it alone owns, so nothing here takes a lock.
//
// Wire form (fixed-width little-endian numbers; strings and sequences as a 64-bit count and the
// elements; records as their fields in order): the command's 32-bit case index, then its fields.
// The two local-only commands (dump and memory query) carry reply channels and never go on the
// wire.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "memory/callstack.h"
#include "memory/function_locations.h"
#include "memory/memorytracking.h"
#include "python/callstack_fingerprint.h"
#include "python/linetable.h"
#include "util/channel.h"
#include "util/error.h"
#include "util/hashmap.h"
#include "util/wire.h"

namespace quorvex::memory::api {

using memorytracking::AllocationTracker;
using memorytracking::ProcessUid;
using python::CallstackFingerprint;
using python::Linetable;

// The reply to the memory query.
struct AllocatedMemory {
    // Tracked bytes at the peak.
    uint64_t peak_allocated_bytes = 0;
    // Tracked bytes now.
    uint64_t current_allocated_bytes = 0;

    friend bool operator==(const AllocatedMemory&, const AllocatedMemory&) = default;
};

// Call-stack fingerprint -> the tracker's call-stack id. Never cleared (not by a reset either):
// a fingerprint registered once stays valid for the life of the state thread.
class FingerprintToCallstackId {
  public:
    // Stores the pair. Registering the same pair again is fine; a fingerprint that already has
    // another id is a broken invariant and panics (the map then holds the new id).
    void register_id(const CallstackFingerprint& fingerprint, uint32_t id);
    // The stored id, or nothing when the fingerprint was never registered.
    std::optional<uint32_t> get_callstack_id(const CallstackFingerprint& fingerprint) const;

    size_t size() const { return ids_.size(); }

  private:
    util::HashMap<CallstackFingerprint, uint32_t> ids_ =
        util::new_hashmap<CallstackFingerprint, uint32_t>();
};

// Everything the state thread owns. Built once, when the state thread starts.
struct TrackerState {
    // Over the function locations of memory/function_locations.h.
    AllocationTracker tracker;
    FingerprintToCallstackId fingerprints;
    CallstackCleanup cleanup;

    // An empty tracker with empty function locations, an empty fingerprint map and empty
    // clean-up tables.
    TrackerState();
};

// The one thing a dump needs of the finished job: generate, pack, upload and announce its report
// from the tracking state, reporting its own failures. Runs on the state thread.
class ReportJob {
  public:
    virtual ~ReportJob() = default;
    virtual void generate_and_upload_report(TrackerState& state) = 0;
    // The job's debug text, as the state thread's trace shows it.
    virtual std::string debug_text() const { return "CurrentJob { .. }"; }
};

// The reply of a dump carries no value.
using DumpDone = std::monostate;

struct AddAllocationCommand {
    ProcessUid pid;
    CallstackFingerprint callstack_fingerprint;
    uint64_t address = 0;
    // The sample weight.
    uint64_t size = 0;

    static constexpr uint32_t INDEX = 0;
    static constexpr std::string_view NAME = "AddAllocationCommand";
    void run(TrackerState& state) &&;
    std::string debug_text() const;
    void encode(wire::Writer& out) const;
    static Result<AddAllocationCommand> decode(wire::Reader& in);
    friend bool operator==(const AddAllocationCommand&, const AddAllocationCommand&) = default;
};

struct RemoveAllocationCommand {
    ProcessUid pid;
    uint64_t address = 0;

    static constexpr uint32_t INDEX = 1;
    static constexpr std::string_view NAME = "RemoveAllocationCommand";
    void run(TrackerState& state) &&;
    std::string debug_text() const;
    void encode(wire::Writer& out) const;
    static Result<RemoveAllocationCommand> decode(wire::Reader& in);
    friend bool operator==(const RemoveAllocationCommand&,
                           const RemoveAllocationCommand&) = default;
};

struct AddMmapCommand {
    ProcessUid pid;
    CallstackFingerprint callstack_fingerprint;
    uint64_t address = 0;
    // The mapping's length in bytes.
    uint64_t size = 0;

    static constexpr uint32_t INDEX = 2;
    static constexpr std::string_view NAME = "AddMmapCommand";
    void run(TrackerState& state) &&;
    std::string debug_text() const;
    void encode(wire::Writer& out) const;
    static Result<AddMmapCommand> decode(wire::Reader& in);
    friend bool operator==(const AddMmapCommand&, const AddMmapCommand&) = default;
};

struct RemoveMmapCommand {
    ProcessUid pid;
    uint64_t address = 0;
    uint64_t size = 0;

    static constexpr uint32_t INDEX = 3;
    static constexpr std::string_view NAME = "RemoveMmapCommand";
    void run(TrackerState& state) &&;
    std::string debug_text() const;
    void encode(wire::Writer& out) const;
    static Result<RemoveMmapCommand> decode(wire::Reader& in);
    friend bool operator==(const RemoveMmapCommand&, const RemoveMmapCommand&) = default;
};

struct RegisterFunctionCommand {
    FunctionId id;
    std::string filename;
    std::string function;
    Linetable linetable;

    static constexpr uint32_t INDEX = 4;
    static constexpr std::string_view NAME = "RegisterFunctionCommand";
    void run(TrackerState& state) &&;
    std::string debug_text() const;
    void encode(wire::Writer& out) const;
    static Result<RegisterFunctionCommand> decode(wire::Reader& in);
    friend bool operator==(const RegisterFunctionCommand&,
                           const RegisterFunctionCommand&) = default;
};

struct RegisterCallstackCommand {
    CallstackFingerprint fingerprint;
    Callstack callstack;

    static constexpr uint32_t INDEX = 5;
    static constexpr std::string_view NAME = "RegisterCallstackCommand";
    void run(TrackerState& state) &&;
    std::string debug_text() const;
    void encode(wire::Writer& out) const;
    static Result<RegisterCallstackCommand> decode(wire::Reader& in);
    friend bool operator==(const RegisterCallstackCommand&,
                           const RegisterCallstackCommand&) = default;
};

struct ResetCommand {
    static constexpr uint32_t INDEX = 6;
    static constexpr std::string_view NAME = "ResetCommand";
    void run(TrackerState& state) &&;
    std::string debug_text() const;
    void encode(wire::Writer&) const {}
    static Result<ResetCommand> decode(wire::Reader&) { return ResetCommand{}; }
    friend bool operator==(const ResetCommand&, const ResetCommand&) = default;
};

// Only the wire reader makes one; running it does nothing.
struct Noop {
    uint64_t value = 0;

    static constexpr uint32_t INDEX = 7;
    static constexpr std::string_view NAME = "Noop";
    void run(TrackerState&) && {}
    std::string debug_text() const;
    void encode(wire::Writer& out) const { out.u64(value); }
    static Result<Noop> decode(wire::Reader& in);
    friend bool operator==(const Noop&, const Noop&) = default;
};

// Local only: generate and upload the finished job's report, then reply.
struct DumpCommand {
    std::unique_ptr<ReportJob> current_job;
    channel::OneshotSender<DumpDone> sender;

    static constexpr std::string_view NAME = "DumpCommand";
    // Sleeps 10 ms, generates the report, replies (logging a reply nobody waits for any more),
    // and only then drops the job.
    void run(TrackerState& state) &&;
    std::string debug_text() const;
};

// Local only: answer the peak and current tracked bytes.
struct GetCurrentAllocatedMemoryCommand {
    channel::OneshotSender<AllocatedMemory> sender;

    static constexpr std::string_view NAME = "GetCurrentAllocatedMemoryCommand";
    void run(TrackerState& state) &&;
    std::string debug_text() const;
};

// One case per command; the index of a case is its wire index (the local-only cases have none).
class TrackingCommandEnum {
  public:
    using Variant =
        std::variant<AddAllocationCommand, RemoveAllocationCommand, AddMmapCommand,
                     RemoveMmapCommand, RegisterFunctionCommand, RegisterCallstackCommand,
                     ResetCommand, Noop, DumpCommand, GetCurrentAllocatedMemoryCommand>;
    // The number of cases that can be read from the wire.
    static constexpr uint32_t SERIALISABLE_CASES = 8;

    // Every command except Noop converts into its case.
    TrackingCommandEnum(AddAllocationCommand c) : command_(std::move(c)) {}
    TrackingCommandEnum(RemoveAllocationCommand c) : command_(std::move(c)) {}
    TrackingCommandEnum(AddMmapCommand c) : command_(std::move(c)) {}
    TrackingCommandEnum(RemoveMmapCommand c) : command_(std::move(c)) {}
    TrackingCommandEnum(RegisterFunctionCommand c) : command_(std::move(c)) {}
    TrackingCommandEnum(RegisterCallstackCommand c) : command_(std::move(c)) {}
    TrackingCommandEnum(ResetCommand c) : command_(std::move(c)) {}
    TrackingCommandEnum(DumpCommand c) : command_(std::move(c)) {}
    TrackingCommandEnum(GetCurrentAllocatedMemoryCommand c) : command_(std::move(c)) {}

    TrackingCommandEnum(TrackingCommandEnum&&) noexcept = default;
    TrackingCommandEnum& operator=(TrackingCommandEnum&&) noexcept = default;

    // Runs the held command.
    void run(TrackerState& state) &&;

    // "ResetCommand(ResetCommand)", "RemoveAllocationCommand(RemoveAllocationCommand { pid:
    // ProcessUid(7), address: 4096 })".
    std::string debug_text() const;

    // Writes the case index and the fields. The local-only commands fail with "the enum variant
    // TrackingCommandEnum::<name> cannot be serialized" and write nothing.
    Status encode(wire::Writer& out) const;
    // Reads one command: the index, then exactly that case's fields. An index of 8 or more fails
    // with "... expected variant index 0 <= i < 8"; input that ends early with the reader's
    // end-of-input error; a string that is not UTF-8 with the reader's error.
    static Result<TrackingCommandEnum> decode(wire::Reader& in);

    // The case's name.
    std::string_view name() const;
    const Variant& variant() const { return command_; }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&command_);
    }
    template <class T>
    T* get_if() {
        return std::get_if<T>(&command_);
    }

  private:
    struct FromNoop {};
    TrackingCommandEnum(FromNoop, Noop c) : command_(std::move(c)) {}

    Variant command_;
};

// Rust-style debug text of a string: in double quotes, with \" \\ \n \r \t \0 escaped and other
// control characters as \u{..}.
std::string debug_string(std::string_view text);

}  // namespace quorvex::memory::api
