#include "ipc/event_loop.h"

#include <system_error>
#include <type_traits>

#include "ipc/channel_descriptors.h"
#include "util/panic.h"

namespace quorvex::ipc {

namespace {

// Asio keeps its reactor's descriptors to itself; all it offers a forked child is to replace
// them (notify_fork), which takes the reactor's locks (a thread of the parent may have held them
// at the fork) and works on objects that the child abandons. Their numbers are read here
// instead, through the one door the language leaves open to private members: an explicit
// instantiation may name them, and a friend function defined in it hands the member pointer out.
using Reactor = asio::detail::epoll_reactor;
static_assert(std::is_same_v<asio::detail::reactor, Reactor>,
              "the event loop's reactor is expected to be epoll's");
// Its wake-up is one eventfd, read and written through the same descriptor.
static_assert(
    std::is_same_v<asio::detail::select_interrupter, asio::detail::eventfd_select_interrupter>);

template <class Tag, typename Tag::Type Member>
struct ExposeMember {
    friend typename Tag::Type member_of(Tag) { return Member; }
};
struct EpollFd {
    using Type = int Reactor::*;
    friend Type member_of(EpollFd);
};
struct TimerFd {
    using Type = int Reactor::*;
    friend Type member_of(TimerFd);
};
struct Interrupter {
    using Type = asio::detail::select_interrupter Reactor::*;
    friend Type member_of(Interrupter);
};
template struct ExposeMember<EpollFd, &Reactor::epoll_fd_>;
template struct ExposeMember<TimerFd, &Reactor::timer_fd_>;
template struct ExposeMember<Interrupter, &Reactor::interrupter_>;

}  // namespace

RememberedReactor::RememberedReactor(asio::io_context& context) {
    Reactor& reactor = asio::use_service<Reactor>(context);
    descriptors_ = {reactor.*member_of(EpollFd{}), reactor.*member_of(TimerFd{}),
                    (reactor.*member_of(Interrupter{})).read_descriptor()};
    for (int fd : descriptors_) remember_descriptor(fd);
}

RememberedReactor::~RememberedReactor() {
    for (int fd : descriptors_) forget_descriptor(fd);
}

std::unique_ptr<EventLoop> EventLoop::create(size_t blocking_threads) {
    try {
        return std::make_unique<EventLoop>(blocking_threads);
    } catch (const std::system_error& e) {
        panicf("Couldn't build the IPC event loop: {}", e.what());
    }
}

}  // namespace quorvex::ipc
