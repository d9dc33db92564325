#pragma once

// The two messages of the channel between a parent and its children, and what a child can be
// asked to run.
//
// Parent to child: RunCommandInChild, a request with an id. Child to parent: MessageFromChild,
// either one of the child's tracking commands or the reply to a request.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "performance/process_sample.h"
#include "tracker/commands.h"
#include "util/error.h"
#include "util/wire.h"

namespace quorvex::ipc {

class MessageFromChild;

// What the parent asks every child for on a sampling tick: a sample of the child process. (The
// only thing a child is ever asked to run.)
struct GetCurrentProcessCallstacks {
    using Response = performance::ProcessPerformanceSample;

    // The sample of the calling process, read with a fresh process-information handle.
    static Response call();
};

// A request to run the channel's callable in the child. On the wire: the 8-byte id; the callable
// is fixed by the channel's type and takes no bytes.
struct RunCommandInChild {
    using Callable = GetCurrentProcessCallstacks;

    // Pairs the request with its reply.
    uint64_t command_id = 0;

    static RunCommandInChild create(uint64_t command_id) { return {command_id}; }

    // In the child: the reply, computed on the calling thread (the child's request thread).
    // Nothing when the computation panicked (the panic hook has reported it).
    std::optional<MessageFromChild> run() const;

    Status encode(wire::Writer& out) const;
    static Result<RunCommandInChild> decode(wire::Reader& in);

    friend bool operator==(const RunCommandInChild&, const RunCommandInChild&) = default;
};

class MessageFromChild {
  public:
    // One of the child's tracking commands, for the parent's state thread.
    struct UpdateFromChild {
        tracker::TrackingCommandEnum command;
    };
    // The reply to a request.
    struct Response {
        uint64_t command_id = 0;
        RunCommandInChild::Callable::Response response;
    };
    using Variant = std::variant<UpdateFromChild, Response>;
    static constexpr uint32_t CASES = 2;

    MessageFromChild(UpdateFromChild update) : value_(std::move(update)) {}
    MessageFromChild(Response response) : value_(std::move(response)) {}

    static MessageFromChild update(tracker::TrackingCommandEnum command) {
        return UpdateFromChild{std::move(command)};
    }
    static MessageFromChild response(uint64_t command_id,
                                     RunCommandInChild::Callable::Response reply) {
        return Response{command_id, std::move(reply)};
    }

    Variant& value() { return value_; }
    const Variant& value() const { return value_; }

    // Fails, writing nothing useful, for a command that only exists inside one process.
    Status encode(wire::Writer& out) const;
    // A case index of 2 or more, or a payload that is not a valid message, is an error of kind
    // Other; a payload that ends early one of kind UnexpectedEof.
    static Result<MessageFromChild> decode(wire::Reader& in);

  private:
    Variant value_;
};

// The payload of a message: its encoding.
template <class T>
Result<std::vector<uint8_t>> encode_message(const T& message) {
    std::vector<uint8_t> payload;
    wire::Writer writer(payload);
    QUORVEX_TRY(message.encode(writer));
    return payload;
}

// A message read back from a payload; bytes after the message are ignored.
template <class T>
Result<T> decode_message(std::span<const uint8_t> payload) {
    wire::Reader reader(payload);
    return T::decode(reader);
}

}  // namespace quorvex::ipc
