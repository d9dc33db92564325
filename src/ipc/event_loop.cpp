#include "ipc/event_loop.h"

#include <system_error>

#include "util/panic.h"

namespace quorvex::ipc {

std::unique_ptr<EventLoop> EventLoop::create(size_t blocking_threads) {
    try {
        return std::make_unique<EventLoop>(blocking_threads);
    } catch (const std::system_error& e) {
        panicf("Couldn't build the IPC event loop: {}", e.what());
    }
}

}  // namespace quorvex::ipc
