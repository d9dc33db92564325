/*
 * Applies each tracking command to the state thread's TrackerState, and gives each its debug text,
 * its queue charge and its wire form. Commands that add memory carry a call-stack fingerprint,
 * which the state thread turns into a call-stack id through FingerprintToCallstackId;
 * RegisterCallstackCommand fills that map, so a stack's registration must run before the commands
 * that use it, or they are dropped. TrackingCommandEnum dispatches to its active case with
 * std::visit. On the wire a command is its case's index followed by its fields, read back in the
 * same order through a table of per-case decoders.
 */
#include "tracker/commands.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <thread>
#include <utility>

#include "tracker/broken_state.h"
#include "util/log.h"
#include "util/panic.h"

namespace quorvex::tracker {

namespace {

constexpr std::string_view kLogTarget = "quorvex::memory::api";  // the log lines keep their target

// "CallstackFingerprint { hash1: 1, hash2: 2 }" and friends, through the types' own texts.
using memory::debug_text;

// Plain decimal, so addresses and sizes print as numbers, not in hex.
std::string text_of(uint64_t value) { return fmt::format("{}", value); }

}  // namespace

// Quotes `text` and escapes it, e.g. the three bytes a, " and a newline become "a\"\n" with the
// outer quotes. Bytes of 0x80 and above pass through unchanged, so UTF-8 text stays readable.
std::string debug_string(std::string_view text) {
    std::string out;
    // Room for the text and its two quotes; each escape grows the string past this.
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    // The doubled braces are fmt's escape for a literal brace.
                    out += fmt::format("\\u{{{:x}}}", byte);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

// ---------------------------------------------------------------------------------------------
// FingerprintToCallstackId and TrackerState.

void FingerprintToCallstackId::register_id(const CallstackFingerprint& fingerprint, uint32_t id) {
    // try_emplace inserts only when the fingerprint is new; otherwise the old id is swapped out
    // and kept for the check below.
    std::optional<uint32_t> previous;
    auto [it, inserted] = ids_.try_emplace(fingerprint, id);
    if (!inserted) previous = std::exchange(it->second, id);
    // The map holds the new id either way; two ids for one fingerprint means two different
    // stacks hashed alike, or a broken interner.
    if (previous && *previous != id) {
        panicf("assertion failed: previous call-stack id {} of a fingerprint equals its new id {}",
               *previous, id);
    }
}

std::optional<uint32_t> FingerprintToCallstackId::get_callstack_id(
    const CallstackFingerprint& fingerprint) const {
    // None for a fingerprint never registered on this state thread; the add commands then drop
    // themselves.
    const auto it = ids_.find(fingerprint);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
}

TrackerState::TrackerState()
    : tracker(std::make_unique<memory::HashingFunctionLocations>()), fingerprints(), cleanup() {}

// ---------------------------------------------------------------------------------------------
// Running the commands.

void AddAllocationCommand::run(TrackerState& state) && {
    const std::optional<uint32_t> id = state.fingerprints.get_callstack_id(callstack_fingerprint);
    // A stack this state thread never saw registered (another thread's registration may still
    // be on its way): the allocation is not attributable and is dropped.
    if (!id) return;
    state.tracker.add_allocation(pid, address, size, *id);
}

// A removal needs no stack, so it never depends on a registration having arrived.
void RemoveAllocationCommand::run(TrackerState& state) && {
    state.tracker.free_allocation(pid, address);
}

void AddMmapCommand::run(TrackerState& state) && {
    const std::optional<uint32_t> id = state.fingerprints.get_callstack_id(callstack_fingerprint);
    // Same rule as for allocations: an unregistered stack drops the mapping.
    if (!id) return;
    state.tracker.add_anon_mmap(pid, address, size, *id);
}

void RemoveMmapCommand::run(TrackerState& state) && {
    state.tracker.free_anon_mmap(pid, address, size);
}

void AddReservedMmapCommand::run(TrackerState& state) && {
    state.tracker.add_reserved_anon_mmap(pid, address, size);
}

void ProtectMmapCommand::run(TrackerState& state) && {
    // Making a range inaccessible attributes it to no stack, so no lookup is done and 0 is passed
    // in place of an id.
    if (!accessible) {
        state.tracker.protect_anon_mmap(pid, address, size, false, 0);
        return;
    }
    const std::optional<uint32_t> id = state.fingerprints.get_callstack_id(callstack_fingerprint);
    // A range made accessible again under an unregistered stack is dropped as a whole, not applied
    // without attribution.
    if (!id) return;
    state.tracker.protect_anon_mmap(pid, address, size, true, *id);
}

void BeginRemapMmapCommand::run(TrackerState& state) && {
    state.tracker.begin_remap(pid, address, size, unmapping);
}

void EndRemapMmapCommand::run(TrackerState& state) && {
    // The stack matters only for the grown part: 4096 to 8192 bytes looks it up, while a same-size
    // or shrinking remap passes none even for a registered fingerprint.
    const std::optional<uint32_t> grown_id =
        new_size > old_size ? state.fingerprints.get_callstack_id(callstack_fingerprint)
                            : std::nullopt;
    state.tracker.end_remap(pid, old_address, old_size, new_address, new_size, grown_id, old_kept);
}

void RegisterFunctionCommand::run(TrackerState& state) && {
    // Reached before the state changes, so a fired failpoint leaves this function unregistered.
    tracker::failpoint("register_function_command");
    // Checked before the name is moved into the function table below; afterwards it would be read
    // from a moved-from string.
    if (memory::is_entrypoint_function_name(function)) state.cleanup.insert_entrypoint_function(id);
    state.tracker.functions().add_function(id, std::move(filename), std::move(function));
    state.cleanup.insert_function_linetable(id, std::move(linetable));
}

void RegisterCallstackCommand::run(TrackerState& state) && {
    // The tracker interns the stack and returns its id; the fingerprint is then mapped to it so
    // later add commands find it.
    const uint32_t id = state.tracker.get_callstack_id(callstack);
    state.fingerprints.register_id(fingerprint, id);
}

void ResetCommand::run(TrackerState& state) && { state.tracker.reset(); }

void DumpCommand::run(TrackerState& state) && {
    tracker::failpoint("dump_command");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // With no job there is no report, but the reply below is still sent, so the waiter is released
    // either way.
    if (current_job) current_job->generate_and_upload_report(state);
    // Sending consumes the reply sender; a failure (the waiting side is gone) is only logged and
    // does not stop the state thread.
    if (auto sent = std::move(sender).send(DumpDone{}); !sent) {
        log::error(kLogTarget, "quorvex: Notification of dumping to disk failed: {}",
                   channel::SendError<DumpDone>::message());
    }
    // The job goes only now, after the reply.
    current_job.reset();
}

void GetCurrentAllocatedMemoryCommand::run(TrackerState& state) && {
    // The peak check first, so that the answer's peak is never below its current count.
    state.tracker.check_if_new_peak();
    const AllocatedMemory answer{
        .peak_allocated_bytes = state.tracker.get_peak_allocated_bytes(),
        .current_allocated_bytes = state.tracker.get_current_allocated_bytes(),
    };
    // As for a dump, a failed reply is logged and the command is otherwise complete.
    if (auto sent = std::move(sender).send(answer); !sent) {
        log::error(kLogTarget, "quorvex: Notification of allocation size failed: {}",
                   channel::SendError<AllocatedMemory>::message());
    }
}

void ReleaseProcessCommand::run(TrackerState& state) && { state.tracker.release_process(pid); }

void TrackingCommandEnum::run(TrackerState& state) && {
    // The active case is moved into its run, so the enum must not be run again afterwards.
    std::visit([&](auto& command) { std::move(command).run(state); }, command_);
}

// ---------------------------------------------------------------------------------------------
// Debug texts.

std::string AddAllocationCommand::debug_text() const {
    // Process ids and fingerprints use their own debug texts; integers go through text_of.
    return fmt::format(
        "AddAllocationCommand {{ pid: {}, callstack_fingerprint: {}, address: {}, "
        "size: {} }}",
        tracker::debug_text(pid), tracker::debug_text(callstack_fingerprint), text_of(address),
        text_of(size));
}

std::string RemoveAllocationCommand::debug_text() const {
    return fmt::format("RemoveAllocationCommand {{ pid: {}, address: {} }}",
                       tracker::debug_text(pid), text_of(address));
}

std::string AddMmapCommand::debug_text() const {
    return fmt::format(
        "AddMmapCommand {{ pid: {}, callstack_fingerprint: {}, address: {}, size: {} }}",
        tracker::debug_text(pid), tracker::debug_text(callstack_fingerprint), text_of(address),
        text_of(size));
}

std::string RemoveMmapCommand::debug_text() const {
    return fmt::format("RemoveMmapCommand {{ pid: {}, address: {}, size: {} }}",
                       tracker::debug_text(pid), text_of(address), text_of(size));
}

std::string AddReservedMmapCommand::debug_text() const {
    return fmt::format("AddReservedMmapCommand {{ pid: {}, address: {}, size: {} }}",
                       tracker::debug_text(pid), text_of(address), text_of(size));
}

std::string ProtectMmapCommand::debug_text() const {
    return fmt::format(
        "ProtectMmapCommand {{ pid: {}, callstack_fingerprint: {}, address: {}, size: {}, "
        "accessible: {} }}",
        tracker::debug_text(pid), tracker::debug_text(callstack_fingerprint), text_of(address),
        text_of(size), accessible);
}

std::string BeginRemapMmapCommand::debug_text() const {
    return fmt::format("BeginRemapMmapCommand {{ pid: {}, address: {}, size: {}, unmapping: {} }}",
                       tracker::debug_text(pid), text_of(address), text_of(size), unmapping);
}

std::string EndRemapMmapCommand::debug_text() const {
    return fmt::format(
        "EndRemapMmapCommand {{ pid: {}, callstack_fingerprint: {}, old_address: {}, old_size: "
        "{}, new_address: {}, new_size: {}, old_kept: {} }}",
        tracker::debug_text(pid), tracker::debug_text(callstack_fingerprint), text_of(old_address),
        text_of(old_size), text_of(new_address), text_of(new_size), old_kept);
}

std::string RegisterFunctionCommand::debug_text() const {
    return fmt::format(
        "RegisterFunctionCommand {{ id: {}, filename: {}, function: {}, linetable: {} }}",
        tracker::debug_text(id), debug_string(filename), debug_string(function),
        tracker::debug_text(linetable));
}

std::string RegisterCallstackCommand::debug_text() const {
    return fmt::format("RegisterCallstackCommand {{ fingerprint: {}, callstack: {} }}",
                       tracker::debug_text(fingerprint), tracker::debug_text(callstack));
}

std::string ResetCommand::debug_text() const { return "ResetCommand"; }

std::string Noop::debug_text() const { return fmt::format("Noop {{ value: {} }}", value); }

std::string DumpCommand::debug_text() const {
    // The job prints as None when absent; a sender has no text of its own, so it shows as Sender {
    // .. }.
    return fmt::format("DumpCommand {{ current_job: {}, sender: Sender {{ .. }} }}",
                       current_job ? current_job->debug_text() : std::string("None"));
}

std::string GetCurrentAllocatedMemoryCommand::debug_text() const {
    return "GetCurrentAllocatedMemoryCommand { sender: Sender { .. } }";
}

std::string ReleaseProcessCommand::debug_text() const {
    return fmt::format("ReleaseProcessCommand {{ pid: {} }}", tracker::debug_text(pid));
}

// Only the eight address-level commands listed below name a process; every other case gives none.
std::optional<ProcessUid> TrackingCommandEnum::process() const {
    return std::visit(
        [](const auto& command) -> std::optional<ProcessUid> {
            using T = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<T, AddAllocationCommand> ||
                          std::is_same_v<T, RemoveAllocationCommand> ||
                          std::is_same_v<T, AddMmapCommand> ||
                          std::is_same_v<T, RemoveMmapCommand> ||
                          std::is_same_v<T, AddReservedMmapCommand> ||
                          std::is_same_v<T, ProtectMmapCommand> ||
                          std::is_same_v<T, BeginRemapMmapCommand> ||
                          std::is_same_v<T, EndRemapMmapCommand>) {
                return command.pid;
            } else {
                return std::nullopt;
            }
        },
        command_);
}

size_t TrackingCommandEnum::queued_bytes() const {
    // Only the registration commands hold data outside the enum itself. A RegisterFunctionCommand
    // with a 10-byte file name, a 4-byte function name and a 20-byte line table is charged
    // sizeof(TrackingCommandEnum) + 34; a stack of 5 frames adds 5 * sizeof(memory::CallSiteId).
    const size_t held = std::visit(
        [](const auto& command) -> size_t {
            using T = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<T, RegisterFunctionCommand>) {
                return command.filename.size() + command.function.size() +
                       command.linetable.table.size();
            } else if constexpr (std::is_same_v<T, RegisterCallstackCommand>) {
                return command.callstack.size() * sizeof(memory::CallSiteId);
            } else {
                return 0;
            }
        },
        command_);
    // Every command is charged at least the enum's own size, so even Noop counts against the
    // queue's bound.
    return sizeof(TrackingCommandEnum) + held;
}

std::string_view TrackingCommandEnum::name() const {
    return std::visit([](const auto& command) { return command.NAME; }, command_);
}

const CommandTraits& TrackingCommandEnum::traits() const {
    return std::visit(
        [](const auto& command) -> const CommandTraits& {
            return std::decay_t<decltype(command)>::TRAITS;
        },
        command_);
}

std::string TrackingCommandEnum::debug_text() const {
    return std::visit(
        [](const auto& command) {
            // The case's name, then its own debug text in parentheses.
            return fmt::format("{}({})", command.NAME, command.debug_text());
        },
        command_);
}

// ---------------------------------------------------------------------------------------------
// Wire form.

void AddAllocationCommand::encode(wire::Writer& out) const {
    // The field order here is the wire format: each decode below reads exactly this order, and
    // changing one side alone misreads every later field.
    pid.encode(out);
    callstack_fingerprint.encode(out);
    out.u64(address);
    out.u64(size);
}

Result<AddAllocationCommand> AddAllocationCommand::decode(wire::Reader& in) {
    AddAllocationCommand c;
    // QUORVEX_TRY returns the first failing read's error at once; the partly filled command is
    // discarded.
    c.pid = QUORVEX_TRY(ProcessUid::decode(in));
    c.callstack_fingerprint = QUORVEX_TRY(CallstackFingerprint::decode(in));
    c.address = QUORVEX_TRY(in.u64());
    c.size = QUORVEX_TRY(in.u64());
    return c;
}

void RemoveAllocationCommand::encode(wire::Writer& out) const {
    pid.encode(out);
    out.u64(address);
}

Result<RemoveAllocationCommand> RemoveAllocationCommand::decode(wire::Reader& in) {
    RemoveAllocationCommand c;
    c.pid = QUORVEX_TRY(ProcessUid::decode(in));
    c.address = QUORVEX_TRY(in.u64());
    return c;
}

void AddMmapCommand::encode(wire::Writer& out) const {
    pid.encode(out);
    callstack_fingerprint.encode(out);
    out.u64(address);
    out.u64(size);
}

Result<AddMmapCommand> AddMmapCommand::decode(wire::Reader& in) {
    AddMmapCommand c;
    c.pid = QUORVEX_TRY(ProcessUid::decode(in));
    c.callstack_fingerprint = QUORVEX_TRY(CallstackFingerprint::decode(in));
    c.address = QUORVEX_TRY(in.u64());
    c.size = QUORVEX_TRY(in.u64());
    return c;
}

void RemoveMmapCommand::encode(wire::Writer& out) const {
    pid.encode(out);
    out.u64(address);
    out.u64(size);
}

Result<RemoveMmapCommand> RemoveMmapCommand::decode(wire::Reader& in) {
    RemoveMmapCommand c;
    c.pid = QUORVEX_TRY(ProcessUid::decode(in));
    c.address = QUORVEX_TRY(in.u64());
    c.size = QUORVEX_TRY(in.u64());
    return c;
}

void AddReservedMmapCommand::encode(wire::Writer& out) const {
    pid.encode(out);
    out.u64(address);
    out.u64(size);
}

Result<AddReservedMmapCommand> AddReservedMmapCommand::decode(wire::Reader& in) {
    AddReservedMmapCommand c;
    c.pid = QUORVEX_TRY(ProcessUid::decode(in));
    c.address = QUORVEX_TRY(in.u64());
    c.size = QUORVEX_TRY(in.u64());
    return c;
}

void ProtectMmapCommand::encode(wire::Writer& out) const {
    pid.encode(out);
    callstack_fingerprint.encode(out);
    out.u64(address);
    out.u64(size);
    out.boolean(accessible);
}

Result<ProtectMmapCommand> ProtectMmapCommand::decode(wire::Reader& in) {
    ProtectMmapCommand c;
    c.pid = QUORVEX_TRY(ProcessUid::decode(in));
    c.callstack_fingerprint = QUORVEX_TRY(CallstackFingerprint::decode(in));
    c.address = QUORVEX_TRY(in.u64());
    c.size = QUORVEX_TRY(in.u64());
    c.accessible = QUORVEX_TRY(in.boolean());
    return c;
}

void BeginRemapMmapCommand::encode(wire::Writer& out) const {
    pid.encode(out);
    out.u64(address);
    out.u64(size);
    out.boolean(unmapping);
}

Result<BeginRemapMmapCommand> BeginRemapMmapCommand::decode(wire::Reader& in) {
    BeginRemapMmapCommand c;
    c.pid = QUORVEX_TRY(ProcessUid::decode(in));
    c.address = QUORVEX_TRY(in.u64());
    c.size = QUORVEX_TRY(in.u64());
    c.unmapping = QUORVEX_TRY(in.boolean());
    return c;
}

void EndRemapMmapCommand::encode(wire::Writer& out) const {
    pid.encode(out);
    callstack_fingerprint.encode(out);
    out.u64(old_address);
    out.u64(old_size);
    out.u64(new_address);
    out.u64(new_size);
    out.boolean(old_kept);
}

Result<EndRemapMmapCommand> EndRemapMmapCommand::decode(wire::Reader& in) {
    EndRemapMmapCommand c;
    c.pid = QUORVEX_TRY(ProcessUid::decode(in));
    c.callstack_fingerprint = QUORVEX_TRY(CallstackFingerprint::decode(in));
    c.old_address = QUORVEX_TRY(in.u64());
    c.old_size = QUORVEX_TRY(in.u64());
    c.new_address = QUORVEX_TRY(in.u64());
    c.new_size = QUORVEX_TRY(in.u64());
    c.old_kept = QUORVEX_TRY(in.boolean());
    return c;
}

// Both strings go before the line table, which encodes itself.
void RegisterFunctionCommand::encode(wire::Writer& out) const {
    id.encode(out);
    out.string(filename);
    out.string(function);
    linetable.encode(out);
}

Result<RegisterFunctionCommand> RegisterFunctionCommand::decode(wire::Reader& in) {
    RegisterFunctionCommand c;
    c.id = QUORVEX_TRY(FunctionId::decode(in));
    c.filename = QUORVEX_TRY(in.string());
    c.function = QUORVEX_TRY(in.string());
    c.linetable = QUORVEX_TRY(Linetable::decode(in));
    return c;
}

void RegisterCallstackCommand::encode(wire::Writer& out) const {
    fingerprint.encode(out);
    callstack.encode(out);
}

Result<RegisterCallstackCommand> RegisterCallstackCommand::decode(wire::Reader& in) {
    RegisterCallstackCommand c;
    c.fingerprint = QUORVEX_TRY(CallstackFingerprint::decode(in));
    c.callstack = QUORVEX_TRY(Callstack::decode(in));
    return c;
}

// A Noop carries only its value.
Result<Noop> Noop::decode(wire::Reader& in) { return Noop{.value = QUORVEX_TRY(in.u64())}; }

Status TrackingCommandEnum::encode(wire::Writer& out) const {
    return std::visit(
        [&](const auto& command) -> Status {
            using T = std::decay_t<decltype(command)>;
            // Cases without a wire index are refused with an error and nothing is written for
            // them.
            if constexpr (!T::TRAITS.wire_index) {
                return make_error("the enum variant TrackingCommandEnum::{} cannot be serialized",
                                  T::NAME);
            } else {
                // The index goes first, so the decoder can choose the case before reading any
                // field.
                out.variant(*T::TRAITS.wire_index);
                command.encode(out);
                return {};
            }
        },
        command_);
}

template <class Command>
Result<TrackingCommandEnum> TrackingCommandEnum::decode_case(wire::Reader& in) {
    // The FromWire tag builds the enum from a case that came off the wire.
    Command command = QUORVEX_TRY(Command::decode(in));
    return TrackingCommandEnum(FromWire{}, std::move(command));
}

Result<TrackingCommandEnum> TrackingCommandEnum::decode(wire::Reader& in) {
    // The reader of each wire case, at its wire index (the wire cases come first in the list, in
    // the order of their indexes: the enum checks that).
    using CaseDecoder = Result<TrackingCommandEnum> (*)(wire::Reader&);
    // Built at compile time: entry i decodes variant alternative i, for the first
    // SERIALISABLE_CASES alternatives, so wire index 0 calls decode_case of alternative 0.
    static constexpr auto decoders = []<size_t... Positions>(std::index_sequence<Positions...>) {
        return std::array<CaseDecoder, sizeof...(Positions)>{
            &decode_case<std::variant_alternative_t<Positions, Variant>>...};
    }
    (std::make_index_sequence<SERIALISABLE_CASES>{});
    const uint32_t index = QUORVEX_TRY(in.variant(SERIALISABLE_CASES));
    // variant() already refused every other index.
    return decoders[index](in);
}

}  // namespace quorvex::tracker
