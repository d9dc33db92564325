#include "local_report/descriptor_reserve.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "util/fork_handlers.h"

namespace quorvex::local_report {

namespace {

// The numbers stay below this even under a very high limit: the kernel sizes a process's
// descriptor table by its highest number.
constexpr rlim_t kHighestFloor = 4096;

struct Reserve {
    std::mutex mutex;
    // -1 where none is held. Atomic for the fork handler, which runs without the mutex.
    std::atomic<int> numbers[kReservedDescriptors];
    // The reserve's object: a memory file of its own, so no other descriptor is ever taken for it.
    std::atomic<dev_t> device{0};
    std::atomic<ino_t> inode{0};

    Reserve() {
        for (std::atomic<int>& number : numbers) number.store(-1);
    }
};

// Never destroyed: the report may be written after static destructors have run.
Reserve& reserve() {
    static Reserve* const instance = new Reserve;
    return *instance;
}

// Closes `number` when it still holds the reserve's object. Between the look and the close the
// program could close that number and open a file of its own there: the kernel offers no way to
// close a descriptor only if it is still a given file, so that window stays (a few instructions).
void close_if_ours(Reserve& held, int number) noexcept {
    if (number < 0) return;
    struct stat status;
    if (::fstat(number, &status) == 0 && status.st_dev == held.device.load() &&
        status.st_ino == held.inode.load()) {
        ::close(number);
    }
}

void release_all(Reserve& held) noexcept {
    for (std::atomic<int>& number : held.numbers) close_if_ours(held, number.exchange(-1));
}

// Set once a reserve has been made; until then a child has nothing to let go of (and the
// reserve, not made yet, is not made in a child handler, which allocates nothing).
std::atomic<bool> EVER_RESERVED{false};

void in_forked_child() noexcept {
    if (EVER_RESERVED.load(std::memory_order_relaxed)) release_all(reserve());
}

// At load, before any thread of ours exists (util/fork_handlers.h).
[[gnu::constructor]] void register_fork_handler() {
    set_fork_handlers(ForkStage::DescriptorReserve, {.child = in_forked_child});
}

}  // namespace

void reserve_descriptors() noexcept {
    const int saved_errno = errno;
    Reserve& held = reserve();
    const std::lock_guard lock(held.mutex);
    EVER_RESERVED.store(true, std::memory_order_relaxed);
    if (std::any_of(std::begin(held.numbers), std::end(held.numbers),
                    [](const std::atomic<int>& number) { return number.load() >= 0; })) {
        errno = saved_errno;
        return;
    }
    const int object = ::memfd_create("quorvex-descriptor-reserve", MFD_CLOEXEC);
    struct stat status;
    if (object < 0 || ::fstat(object, &status) != 0) {
        if (object >= 0) ::close(object);
        errno = saved_errno;
        return;
    }
    held.device.store(status.st_dev);
    held.inode.store(status.st_ino);
    struct rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t top = std::min(limit.rlim_cur, kHighestFloor);
    // Under a limit this small the reserve would take numbers the program's own files get.
    if (top < 3 + 2 * kReservedDescriptors) {
        ::close(object);
        errno = saved_errno;
        return;
    }
    const int floor = static_cast<int>(top) - kReservedDescriptors;
    for (std::atomic<int>& number : held.numbers) {
        const int got = ::fcntl(object, F_DUPFD_CLOEXEC, floor);
        if (got < 0) break;
        number.store(got);
    }
    ::close(object);
    errno = saved_errno;
}

void release_reserved_descriptors() noexcept {
    const int saved_errno = errno;
    Reserve& held = reserve();
    const std::lock_guard lock(held.mutex);
    release_all(held);
    errno = saved_errno;
}

int reserved_descriptors() noexcept {
    Reserve& held = reserve();
    const std::lock_guard lock(held.mutex);
    return static_cast<int>(
        std::count_if(std::begin(held.numbers), std::end(held.numbers),
                      [](const std::atomic<int>& number) { return number.load() >= 0; }));
}

}  // namespace quorvex::local_report
