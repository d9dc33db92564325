#pragma once

// The commands that change the memory-tracking state, and the state they change.
//
// The interposed functions, the frame hook and the job code build commands and hand them to the
// sending handle (tracker/state_thread.h); a forked child's commands cross the inter-process
// channel in the wire form below. The state thread runs them one at a time against the
// `TrackerState`, which it alone owns, so nothing here takes a lock.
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

#include "memory/allocation_tracker.h"
#include "memory/callstack.h"
#include "memory/callstack_fingerprint.h"
#include "memory/function_locations.h"
#include "memory/linetable.h"
#include "util/channel.h"
#include "util/error.h"
#include "util/hashmap.h"
#include "util/wire.h"

namespace quorvex::tracker {

using memory::AllocationTracker;
using memory::Callstack;
using memory::CallstackCleanup;
using memory::CallstackFingerprint;
using memory::FunctionId;
using memory::Linetable;
using memory::ProcessUid;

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

// What each command declares about itself, as its `TRAITS`. Everything else that depends on the
// set of commands (the converting constructors, the wire writer and reader, the count of wire
// cases, the deferral rule) is derived from these and from the one list of cases,
// TrackingCommandEnum::Variant: adding a command is its definition and its place in that list.
struct CommandTraits {
    // The command's case index on the wire. None for a local-only command: it carries a reply
    // channel, never goes on the wire, and writing it fails.
    std::optional<uint32_t> wire_index;
    // Whether its delivery may wait for the state thread's next poll (see
    // SendToStateThread::try_send): true for the recording commands and the registrations that
    // precede them; false for whatever someone waits for or that changes what follows.
    bool deferrable = false;
    // Whether only the wire reader makes one (it then does not convert into the enum).
    bool wire_only = false;
};

struct AddAllocationCommand {
    ProcessUid pid;
    CallstackFingerprint callstack_fingerprint;
    uint64_t address = 0;
    // The sample weight.
    uint64_t size = 0;

    static constexpr CommandTraits TRAITS{.wire_index = 0, .deferrable = true};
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

    static constexpr CommandTraits TRAITS{.wire_index = 1, .deferrable = true};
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

    static constexpr CommandTraits TRAITS{.wire_index = 2, .deferrable = true};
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

    static constexpr CommandTraits TRAITS{.wire_index = 3, .deferrable = true};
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

    static constexpr CommandTraits TRAITS{.wire_index = 4, .deferrable = true};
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

    static constexpr CommandTraits TRAITS{.wire_index = 5, .deferrable = true};
    static constexpr std::string_view NAME = "RegisterCallstackCommand";
    void run(TrackerState& state) &&;
    std::string debug_text() const;
    void encode(wire::Writer& out) const;
    static Result<RegisterCallstackCommand> decode(wire::Reader& in);
    friend bool operator==(const RegisterCallstackCommand&,
                           const RegisterCallstackCommand&) = default;
};

struct ResetCommand {
    static constexpr CommandTraits TRAITS{.wire_index = 6};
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

    static constexpr CommandTraits TRAITS{.wire_index = 7, .wire_only = true};
    static constexpr std::string_view NAME = "Noop";
    void run(TrackerState&) && {}
    std::string debug_text() const;
    void encode(wire::Writer& out) const { out.u64(value); }
    static Result<Noop> decode(wire::Reader& in);
    friend bool operator==(const Noop&, const Noop&) = default;
};

// An anonymous mapping that nothing can use yet (mapped PROT_NONE): it counts nothing until a
// part of it is made accessible (ProtectMmapCommand).
struct AddReservedMmapCommand {
    ProcessUid pid;
    uint64_t address = 0;
    uint64_t size = 0;

    static constexpr CommandTraits TRAITS{.wire_index = 8, .deferrable = true};
    static constexpr std::string_view NAME = "AddReservedMmapCommand";
    void run(TrackerState& state) &&;
    std::string debug_text() const;
    void encode(wire::Writer& out) const;
    static Result<AddReservedMmapCommand> decode(wire::Reader& in);
    friend bool operator==(const AddReservedMmapCommand&, const AddReservedMmapCommand&) = default;
};

// The protection of a range changed (mprotect). Accessible: the reserved parts of the range
// count from now on, charged to the call stack (dropped when the fingerprint is not
// registered); PROT_NONE: the counted parts stop counting and are held as reserved (the
// fingerprint is not read).
struct ProtectMmapCommand {
    ProcessUid pid;
    CallstackFingerprint callstack_fingerprint;
    uint64_t address = 0;
    uint64_t size = 0;
    bool accessible = false;

    static constexpr CommandTraits TRAITS{.wire_index = 9, .deferrable = true};
    static constexpr std::string_view NAME = "ProtectMmapCommand";
    void run(TrackerState& state) &&;
    std::string debug_text() const;
    void encode(wire::Writer& out) const;
    static Result<ProtectMmapCommand> decode(wire::Reader& in);
    friend bool operator==(const ProtectMmapCommand&, const ProtectMmapCommand&) = default;
};

// A mapping is about to move or change its size (mremap): sent before the call, so that what
// the process holds in the old range is set aside before the kernel can hand that range to
// anyone else. It stays counted until the EndRemapMmapCommand that follows. `unmapping`: the
// call may unmap the range instead (munmap, a fixed mmap over it); what is set aside stops
// counting now, and the EndRemapMmapCommand says whether the range is gone (a new size of 0) or
// still there.
struct BeginRemapMmapCommand {
    ProcessUid pid;
    uint64_t address = 0;
    uint64_t size = 0;
    bool unmapping = false;

    static constexpr CommandTraits TRAITS{.wire_index = 10, .deferrable = true};
    static constexpr std::string_view NAME = "BeginRemapMmapCommand";
    void run(TrackerState& state) &&;
    std::string debug_text() const;
    void encode(wire::Writer& out) const;
    static Result<BeginRemapMmapCommand> decode(wire::Reader& in);
    friend bool operator==(const BeginRemapMmapCommand&, const BeginRemapMmapCommand&) = default;
};

// Where the mapping set aside by the BeginRemapMmapCommand at old_address went (the old range again
// when the call failed); a growth is charged to the call stack (the fingerprint is read only
// when new_size is above old_size). `old_kept`: the old range stays mapped as well
// (MREMAP_DONTUNMAP).
struct EndRemapMmapCommand {
    ProcessUid pid;
    CallstackFingerprint callstack_fingerprint;
    uint64_t old_address = 0;
    uint64_t old_size = 0;
    uint64_t new_address = 0;
    uint64_t new_size = 0;
    bool old_kept = false;

    static constexpr CommandTraits TRAITS{.wire_index = 11, .deferrable = true};
    static constexpr std::string_view NAME = "EndRemapMmapCommand";
    void run(TrackerState& state) &&;
    std::string debug_text() const;
    void encode(wire::Writer& out) const;
    static Result<EndRemapMmapCommand> decode(wire::Reader& in);
    friend bool operator==(const EndRemapMmapCommand&, const EndRemapMmapCommand&) = default;
};

// Local only: the process has ended (its connection to the first process is over, or a new
// image of the same process id has connected); whatever it still holds leaves the current total.
// The first process's channel sends it after the last command of that connection. Never read
// from the wire: a child cannot make the tracker forget another process's memory.
struct ReleaseProcessCommand {
    ProcessUid pid;

    static constexpr CommandTraits TRAITS{.wire_index = std::nullopt, .deferrable = true};
    static constexpr std::string_view NAME = "ReleaseProcessCommand";
    void run(TrackerState& state) &&;
    std::string debug_text() const;
};

// Local only: generate and upload the finished job's report, then reply.
struct DumpCommand {
    std::unique_ptr<ReportJob> current_job;
    channel::OneshotSender<DumpDone> sender;

    static constexpr CommandTraits TRAITS{.wire_index = std::nullopt};
    static constexpr std::string_view NAME = "DumpCommand";
    // Sleeps 10 ms, generates the report, replies (logging a reply nobody waits for any more),
    // and only then drops the job.
    void run(TrackerState& state) &&;
    std::string debug_text() const;
};

// Local only: answer the peak and current tracked bytes.
struct GetCurrentAllocatedMemoryCommand {
    channel::OneshotSender<AllocatedMemory> sender;

    static constexpr CommandTraits TRAITS{.wire_index = std::nullopt};
    static constexpr std::string_view NAME = "GetCurrentAllocatedMemoryCommand";
    void run(TrackerState& state) &&;
    std::string debug_text() const;
};

namespace detail {

template <class Command, class Variant>
struct IsCaseOf;
template <class Command, class... Cases>
struct IsCaseOf<Command, std::variant<Cases...>>
    : std::bool_constant<(std::is_same_v<Command, Cases> || ...)> {};

template <class Variant>
struct WireCases;
template <class... Cases>
struct WireCases<std::variant<Cases...>> {
    // How many cases have a wire index.
    static constexpr uint32_t count = ((Cases::TRAITS.wire_index ? 1u : 0u) + ...);
    // Whether the wire cases come first and each one's wire index is its own index in the list
    // (so that the wire indexes are 0 to count - 1, each once).
    static constexpr bool dense() {
        uint32_t position = 0;
        bool ok = true;
        ((ok = ok && (Cases::TRAITS.wire_index ? *Cases::TRAITS.wire_index == position
                                               : position >= count),
          ++position),
         ...);
        return ok;
    }
};

}  // namespace detail

// One case per command; the index of a case is its wire index (the local-only cases have none).
class TrackingCommandEnum {
  public:
    // The one list of commands: the wire cases first, in the order of their wire indexes.
    using Variant =
        std::variant<AddAllocationCommand, RemoveAllocationCommand, AddMmapCommand,
                     RemoveMmapCommand, RegisterFunctionCommand, RegisterCallstackCommand,
                     ResetCommand, Noop, AddReservedMmapCommand, ProtectMmapCommand,
                     BeginRemapMmapCommand, EndRemapMmapCommand, DumpCommand,
                     GetCurrentAllocatedMemoryCommand, ReleaseProcessCommand>;
    // The number of cases that can be read from the wire.
    static constexpr uint32_t SERIALISABLE_CASES = detail::WireCases<Variant>::count;
    static_assert(detail::WireCases<Variant>::dense(),
                  "the wire cases come first, their wire indexes in the order of the list");

    // Every command converts into its case, except one that only the wire reader makes.
    template <class Command>
    requires detail::IsCaseOf<Command, Variant>::value &&
        (!Command::TRAITS.wire_only)TrackingCommandEnum(Command c)
        : command_(std::move(c)) {}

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
    // Reads one command: the index, then exactly that case's fields. An index of 12 or more
    // fails with "... expected variant index 0 <= i < 12"; input that ends early with the reader's
    // end-of-input error; a string that is not UTF-8 with the reader's error.
    static Result<TrackingCommandEnum> decode(wire::Reader& in);

    // The process whose memory the command adds or removes (the allocation and mapping
    // commands); nothing for the others.
    std::optional<ProcessUid> process() const;

    // An estimate of the memory the command takes while it waits in a queue: its own size plus
    // what its strings and sequences hold. Cheap (no allocation, no walk beyond sizes), and the
    // same before and after the command is moved.
    size_t queued_bytes() const;

    // The case's name.
    std::string_view name() const;
    // The case's traits.
    const CommandTraits& traits() const;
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
    // The wire reader's way in, for every case including the wire-only ones.
    struct FromWire {};
    template <class Command>
    TrackingCommandEnum(FromWire, Command c) : command_(std::move(c)) {}
    template <class Command>
    static Result<TrackingCommandEnum> decode_case(wire::Reader& in);

    Variant command_;
};

// Rust-style debug text of a string: in double quotes, with \" \\ \n \r \t \0 escaped and other
// control characters as \u{..}.
std::string debug_string(std::string_view text);

}  // namespace quorvex::tracker
