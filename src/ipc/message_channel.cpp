#include "ipc/message_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "ipc/asio.h"
#include "ipc/channel_descriptors.h"

namespace quorvex::ipc {

LoopSocket::LoopSocket(UniqueFd fd) : fd_(std::move(fd)) { remember_descriptor(fd_.get()); }

LoopSocket& LoopSocket::operator=(LoopSocket&& other) noexcept {
    if (this != &other) {
        unregister();
        forget_descriptor(fd_.get());
        fd_ = std::move(other.fd_);
        registration_ = std::move(other.registration_);
    }
    return *this;
}

LoopSocket::~LoopSocket() {
    unregister();
    // Before the descriptor is closed: see channel_descriptors.h.
    forget_descriptor(fd_.get());
}

void LoopSocket::unregister() noexcept {
    // The registration only borrows the descriptor: take it back before the descriptor is closed,
    // which removes it from the event loop.
    if (registration_) {
        registration_->release();
        registration_.reset();
    }
}

asio::awaitable<Status> LoopSocket::wait(asio::posix::descriptor_base::wait_type type) {
    asio::error_code error;
    if (!registration_) {
        registration_.emplace(co_await asio::this_coro::executor);
        registration_->assign(fd_.get(), error);
        if (error) {
            registration_.reset();
            co_return std::unexpected(os_error(error.value()));
        }
    }
    co_await registration_->async_wait(type, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return std::unexpected(os_error(error.value()));
    co_return Status{};
}

asio::awaitable<Status> FrameSender::send(std::span<const uint8_t> frame) {
    size_t written = 0;
    while (written < frame.size()) {
        const ssize_t n = ::send(socket_.fd(), frame.data() + written, frame.size() - written,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            written += static_cast<size_t>(n);
        } else if (n == 0) {
            co_return std::unexpected(could_not_send());
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            Status ready = co_await socket_.wait(asio::posix::descriptor_base::wait_write);
            if (!ready) co_return ready;
        } else if (errno != EINTR) {
            co_return std::unexpected(os_error(errno));
        }
    }
    co_return Status{};
}

Status FrameSender::send_until(std::span<const uint8_t> frame,
                               std::optional<Clock::time_point> deadline) {
    return send_all(socket_.fd(), frame, deadline);
}

asio::awaitable<Result<std::span<const uint8_t>>> FrameReceiver::receive() {
    if (pop_before_next_) {
        buffer_.pop();
        pop_before_next_ = false;
    }
    for (;;) {
        Result<std::optional<std::span<const uint8_t>>> front = buffer_.front();
        if (!front) co_return std::unexpected(std::move(front).error());
        if (*front) {
            pop_before_next_ = true;
            co_return **front;
        }
        const std::span<uint8_t> space = buffer_.space();
        const ssize_t n = ::read(socket_.fd(), space.data(), space.size());
        if (n > 0) {
            buffer_.commit(static_cast<size_t>(n));
        } else if (n == 0) {
            co_return std::unexpected(could_not_read());
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            Status ready = co_await socket_.wait(asio::posix::descriptor_base::wait_read);
            if (!ready) co_return std::unexpected(std::move(ready).error());
        } else if (errno != EINTR) {
            co_return std::unexpected(os_error(errno));
        }
    }
}

Result<std::vector<uint8_t>> FrameReceiver::receive_until(
    std::optional<Clock::time_point> deadline) {
    if (pop_before_next_) {
        buffer_.pop();
        pop_before_next_ = false;
    }
    return read_frame(socket_.fd(), buffer_, deadline);
}

namespace detail {

Result<std::pair<UniqueFd, UniqueFd>> split_socket(UniqueFd socket) {
    const int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
        return std::unexpected(os_error(errno));
    }
    UniqueFd sending(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0));
    if (!sending) return std::unexpected(os_error(errno));
    return std::pair{std::move(sending), std::move(socket)};
}

}  // namespace detail

}  // namespace quorvex::ipc
