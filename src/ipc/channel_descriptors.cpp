#include "ipc/channel_descriptors.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "ipc/framing.h"
#include "util/fork_handlers.h"

namespace quorvex::ipc {

namespace {

// Zero-initialised, never destroyed: usable from load to the last instruction, also in a fork
// handler. Entries [0, count) are the descriptors held; order does not matter.
struct Table {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    size_t count = 0;
    DescriptorIdentity entries[DESCRIPTOR_CAPACITY];
};
constinit Table TABLE;

class Locked {
  public:
    Locked() noexcept { ::pthread_mutex_lock(&TABLE.mutex); }
    ~Locked() { ::pthread_mutex_unlock(&TABLE.mutex); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

constinit std::atomic<bool> FOLLOWING_STOPPED{false};

bool same_file(int fd, dev_t dev, ino_t ino) noexcept {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && status.st_dev == dev && status.st_ino == ino;
}

// The identity of a descriptor just made; false when it cannot be looked at.
bool identify(int fd, DescriptorIdentity& identity) noexcept {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return false;
    identity = DescriptorIdentity{.fd = fd, .dev = status.st_dev, .ino = status.st_ino};
    return true;
}

// Under the lock.
bool enter(const DescriptorIdentity& identity) noexcept {
    if (TABLE.count == DESCRIPTOR_CAPACITY) return false;
    TABLE.entries[TABLE.count++] = identity;
    return true;
}

// Under the lock.
void remove(int fd) noexcept {
    for (size_t i = 0; i < TABLE.count; ++i) {
        if (TABLE.entries[i].fd != fd) continue;
        TABLE.entries[i] = TABLE.entries[--TABLE.count];
        TABLE.entries[TABLE.count] = {};
        return;
    }
}

void prepare_fork() { ::pthread_mutex_lock(&TABLE.mutex); }

void after_fork_in_parent() { ::pthread_mutex_unlock(&TABLE.mutex); }

void after_fork_in_child() {
    // The forking thread held it; in the child it is the only thread, under another id.
    TABLE.mutex = pthread_mutex_t PTHREAD_MUTEX_INITIALIZER;
}

[[gnu::constructor]] void register_fork_handlers() {
    set_fork_handlers(
        ForkStage::ChannelDescriptors,
        {.prepare = prepare_fork, .parent = after_fork_in_parent, .child = after_fork_in_child});
}

}  // namespace

bool still_holds(const DescriptorIdentity& identity) noexcept {
    if (identity.fd < 0) return false;
    const int kept_errno = errno;
    bool holds;
    if (identity.probe_fd < 0) {
        holds = same_file(identity.fd, identity.dev, identity.ino);
    } else {
        // The probe is a socket of ours, and this instance holds its registration: re-registered
        // exactly as it was, which changes nothing (in a forked child the instance is still the
        // parent's, and it changes nothing there either). Another instance does not hold it
        // (ENOENT); a number that is no epoll instance refuses (EINVAL, EBADF).
        epoll_event event{.events = EPOLLIN, .data = {.u64 = identity.probe_data}};
        holds = same_file(identity.probe_fd, identity.probe_dev, identity.probe_ino) &&
                ::epoll_ctl(identity.fd, EPOLL_CTL_MOD, identity.probe_fd, &event) == 0;
    }
    errno = kept_errno;
    return holds;
}

OwnFd& OwnFd::operator=(OwnFd&& other) noexcept {
    if (this != &other) {
        close();
        identity_ = std::exchange(other.identity_, {});
    }
    return *this;
}

void OwnFd::close() noexcept {
    if (identity_.fd < 0) return;
    const int kept_errno = errno;
    {
        // Under the lock, so that no fork copies it between the two steps.
        Locked locked;
        remove(identity_.fd);
        // Closing releases the number even when it reports an error (EINTR included).
        if (still_holds(identity_)) ::close(identity_.fd);
    }
    identity_ = {};
    errno = kept_errno;
}

Result<OwnFd> make_own_fd(int (*make)(void*), void* context) {
    Locked locked;
    // Between the making and the move the descriptor holds the lowest free number, which may be
    // one of the program's standard ones: the program's own threads could meet it there for that
    // instant (no call that makes a socket or accepts one takes a lowest number to use).
    const int fd = move_above_program_descriptors(make(context));
    if (fd < 0) return std::unexpected(os_error(errno));
    DescriptorIdentity identity;
    if (!identify(fd, identity)) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(os_error(error));
    }
    if (!enter(identity)) {
        ::close(fd);
        return std::unexpected(os_error(EMFILE));
    }
    return OwnFd(identity);
}

Result<OwnFd> make_own_epoll(const OwnFd& probe, uint64_t probe_data) {
    Locked locked;
    const int fd = move_above_program_descriptors(::epoll_create1(EPOLL_CLOEXEC));
    if (fd < 0) return std::unexpected(os_error(errno));
    DescriptorIdentity identity;
    epoll_event event{.events = EPOLLIN, .data = {.u64 = probe_data}};
    if (!identify(fd, identity) || ::epoll_ctl(fd, EPOLL_CTL_ADD, probe.get(), &event) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(os_error(error));
    }
    identity.probe_fd = probe.get();
    identity.probe_dev = probe.identity().dev;
    identity.probe_ino = probe.identity().ino;
    identity.probe_data = probe_data;
    if (!enter(identity)) {
        ::close(fd);
        return std::unexpected(os_error(EMFILE));
    }
    return OwnFd(identity);
}

Result<OwnFd> adopt_descriptor(UniqueFd fd) {
    int raw = fd.release();
    return make_own([raw]() { return raw; });
}

size_t descriptor_count() noexcept {
    Locked locked;
    return TABLE.count;
}

InheritedDescriptors close_inherited_descriptors() noexcept {
    const int kept_errno = errno;
    InheritedDescriptors result;
    // Checked before anything is closed: an epoll instance is known by a socket of the table.
    // Only entries that are closed are written, so the child copies no more of the table's
    // pages than it must.
    for (size_t i = 0; i < TABLE.count; ++i) {
        if (!still_holds(TABLE.entries[i])) {
            ++result.replaced;
            TABLE.entries[i].fd = -1;
        }
    }
    for (size_t i = 0; i < TABLE.count; ++i) {
        if (TABLE.entries[i].probe_fd < 0 || TABLE.entries[i].fd < 0) continue;
        ::close(TABLE.entries[i].fd);
        ++result.closed;
    }
    for (size_t i = 0; i < TABLE.count; ++i) {
        if (TABLE.entries[i].probe_fd >= 0 || TABLE.entries[i].fd < 0) continue;
        ::close(TABLE.entries[i].fd);
        ++result.closed;
    }
    TABLE.count = 0;
    errno = kept_errno;
    return result;
}

void stop_following(std::string_view what_happened) noexcept {
    if (FOLLOWING_STOPPED.exchange(true, std::memory_order_acq_rel)) return;
    say(what_happened);
}

void stop_following_quietly() noexcept { FOLLOWING_STOPPED.store(true, std::memory_order_release); }

bool following_stopped() noexcept { return FOLLOWING_STOPPED.load(std::memory_order_acquire); }

Error descriptor_gone() {
    return Error("the program closed or replaced a descriptor of the profiler's channel",
                 ErrorKind::Other, EBADF);
}

bool is_descriptor_gone(const Error& error) {
    // ENOTSOCK: a socket call on a number that the program has filled with a file meanwhile.
    return error.os_error() == EBADF || error.os_error() == ENOTSOCK;
}

}  // namespace quorvex::ipc
