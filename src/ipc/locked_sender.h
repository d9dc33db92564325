#pragma once

// The child's sending half behind an asynchronous mutex, shared by the forwarding loop and every
// reply task: whoever holds the mutex writes one whole message, so frames never interleave.

#include <utility>

#include "ipc/async_mutex.h"
#include "ipc/message_channel.h"
#include "ipc/messages.h"

namespace quorvex::ipc {

struct LockedSender {
    explicit LockedSender(MessageSender<MessageFromChild> sender_) : sender(std::move(sender_)) {}

    AsyncMutex mutex;
    MessageSender<MessageFromChild> sender;
};

}  // namespace quorvex::ipc
