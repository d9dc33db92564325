/*
 * Turns the two channel messages into bytes and back, and runs the child's single request.
 * RunCommandInChild::run takes a sample of this process and pairs it with the request's id.
 * MessageFromChild writes a case index, then either the tracking command (case 0) or the id
 * followed by the sample (case 1); decode reads them back in that same order.
 */
#include "ipc/messages.h"

#include <cxxabi.h>

#include "performance/process_sources.h"

namespace quorvex::ipc {

GetCurrentProcessCallstacks::Response GetCurrentProcessCallstacks::call() {
    return performance::sample_current_process();
}

Status RunCommandInChild::encode(wire::Writer& out) const {
    out.u64(command_id);
    return {};
}

Result<RunCommandInChild> RunCommandInChild::decode(wire::Reader& in) {
    return RunCommandInChild{QUORVEX_TRY(in.u64())};
}

std::optional<MessageFromChild> RunCommandInChild::run() const {
    try {
        return MessageFromChild::response(command_id, Callable::call());
    } catch (abi::__forced_unwind&) {
        // Thread cancellation unwinds with this exception, and it must go on propagating rather
        // than be swallowed.
        throw;
    } catch (...) {
        // A panic: the panic hook has reported it, and the parent sees no sample of this child
        // for the tick.
        return std::nullopt;
    }
}

Status MessageFromChild::encode(wire::Writer& out) const {
    if (const auto* update = std::get_if<UpdateFromChild>(&value_)) {
        out.variant(0);
        // The command's own encoding decides failure, such as for a command that exists only
        // inside one process.
        return update->command.encode(out);
    }
    const auto& response = std::get<Response>(value_);
    out.variant(1);
    out.u64(response.command_id);
    response.response.encode(out);
    return {};
}

Result<MessageFromChild> MessageFromChild::decode(wire::Reader& in) {
    const uint32_t index = QUORVEX_TRY(in.variant(CASES));
    if (index == 0) {
        return MessageFromChild(
            UpdateFromChild{QUORVEX_TRY(tracker::TrackingCommandEnum::decode(in))});
    }
    // Case 1: the id comes before the sample, just as encode writes them.
    const uint64_t command_id = QUORVEX_TRY(in.u64());
    return MessageFromChild(
        Response{command_id, QUORVEX_TRY(RunCommandInChild::Callable::Response::decode(in))});
}

}  // namespace quorvex::ipc
