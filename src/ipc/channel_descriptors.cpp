#include "ipc/channel_descriptors.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace quorvex::ipc {

namespace {

// Zero-initialised, never destroyed: usable from load to the last instruction, also in a fork
// handler.
constinit std::atomic<uint8_t> REMEMBERED[DESCRIPTOR_SLOTS]{};

bool in_range(int fd) { return fd >= 0 && fd < DESCRIPTOR_SLOTS; }

}  // namespace

void remember_descriptor(int fd) noexcept {
    if (in_range(fd)) REMEMBERED[fd].store(1, std::memory_order_release);
}

void forget_descriptor(int fd) noexcept {
    if (in_range(fd)) REMEMBERED[fd].store(0, std::memory_order_release);
}

bool is_remembered(int fd) noexcept {
    return in_range(fd) && REMEMBERED[fd].load(std::memory_order_acquire) != 0;
}

size_t close_inherited_descriptors() noexcept {
    const int kept_errno = errno;
    size_t closed = 0;
    for (int fd = 0; fd < DESCRIPTOR_SLOTS; ++fd) {
        // Read before it is written: a write to every slot would give the child its own copy of
        // every page of the table, which it shares with its parent until then, where only the
        // few pages that hold a descriptor need one.
        if (REMEMBERED[fd].load(std::memory_order_acquire) == 0) continue;
        if (REMEMBERED[fd].exchange(0, std::memory_order_acq_rel) == 0) continue;
        // Closing releases the number even when it reports an error (EINTR included).
        ::close(fd);
        ++closed;
    }
    errno = kept_errno;
    return closed;
}

}  // namespace quorvex::ipc
