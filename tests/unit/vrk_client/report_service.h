/*
 * A one-thread-per-connection HTTP/1.1 server on the loopback interface: an accept thread hands
 * each connection to a handler thread, which reads one request, records it, asks the script for a
 * Reply and writes that with Connection: close. All shared state, the recorded requests, the
 * answer count and the held and stop flags, is guarded by one mutex and signalled through one
 * condition variable. The test-side wait methods and held replies wait on that variable. Stopping
 * works in two ways: a flag for threads waiting on the condition variable, and a byte in a pipe
 * for threads blocked in poll.
 */
#pragma once

// A small report service on the loopback interface for the client's tests. It answers each
// request as its script says (any status, any body, after a delay) and records what arrived
// on the wire. It serves a bounded number of requests, gives up on a connection that stays
// silent, and stops when it is destroyed, cutting short any delayed answer.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorvex::vrk_client::testing {

// Filled in by `handle` from the request head. `body` holds exactly content_length bytes, or
// nothing when the header is absent.
struct RecordedRequest {
    std::string method;
    std::string path;
    // From the Basic authorization header, when there was one.
    std::optional<std::string> user;
    // Set together with `user`, and only when the decoded credentials contain a colon. The
    // password keeps any later colons: "u:p:q" gives user "u" and password "p:q".
    std::optional<std::string> password;
    std::optional<uint64_t> content_length;
    std::string body;
    // Header names in lower case.
    std::map<std::string, std::string> headers;
};

// The default is an immediate 200 with an empty body.
struct Reply {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
    // Held back until the test calls `release_held()` (or the service stops: then unanswered).
    bool held = false;
};

// Decodes standard base64 and stops at the first '='. Any other character outside the alphabet
// makes the result empty. For example, "dTpw" is 24 bits and gives the three bytes "u:p".
inline std::string base64_decode(std::string_view text) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Older bits shift out of the 32-bit value and the 0xff mask drops them; only the low `count`
    // bits are still pending.
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') break;
        size_t value = kAlphabet.find(c);
        if (value == std::string_view::npos) return {};
        bits = (bits << 6) | static_cast<uint32_t>(value);
        count += 6;
        // A byte is emitted whenever at least 8 bits are pending. Fewer than 8 bits left at the
        // end are padding and are dropped.
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xff));
        }
    }
    return out;
}

class ReportService {
  public:
    // The script gets each request and its index (counting from 0, in order of arrival).
    using Script = std::function<Reply(const RecordedRequest&, size_t)>;

    // Port 0 lets the kernel pick a free port, read back with getsockname. CLOEXEC keeps the
    // sockets and pipe out of programs that children exec.
    explicit ReportService(Script script, size_t max_requests = 200)
        : script_(std::move(script)), max_requests_(max_requests) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_fd_ < 0) throw std::runtime_error("socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof address;
        // The steps short-circuit in order; any failure closes the listening socket and throws.
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listen_fd_, 64) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
            ::close(listen_fd_);
            throw std::runtime_error("cannot listen on the loopback interface");
        }
        port_ = ntohs(address.sin_port);
        // The acceptor starts only after the socket and the stop pipe exist, because accept_loop
        // polls both.
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~ReportService() {
        {
            std::lock_guard lock(mutex_);
            // The flag is set under the mutex so a handler waiting on a held reply cannot miss it
            // between its check and its wait.
            stopping_ = true;
        }
        changed_.notify_all();
        char byte = 1;
        (void)!::write(stop_pipe_[1], &byte, 1);
        // The acceptor is joined first, so no handler is appended to handlers_ after the swap
        // below.
        acceptor_.join();
        std::vector<std::thread> handlers;
        {
            std::lock_guard lock(mutex_);
            // Handlers are joined outside the lock, because a finishing handler takes the mutex to
            // record its answer.
            handlers.swap(handlers_);
        }
        for (auto& handler : handlers) handler.join();
        ::close(listen_fd_);
        ::close(stop_pipe_[0]);
        ::close(stop_pipe_[1]);
    }

    ReportService(const ReportService&) = delete;
    ReportService& operator=(const ReportService&) = delete;

    uint16_t port() const { return port_; }
    // The address matches the loopback address the socket is bound to.
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Returns a copy, so the caller can read it while handlers keep appending.
    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    size_t request_count() const {
        std::lock_guard lock(mutex_);
        return requests_.size();
    }
    size_t answered_count() const {
        std::lock_guard lock(mutex_);
        return answered_;
    }

    // Lets every held answer, present and future, go out.
    void release_held() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

    // Holds back the answers marked `held` again, from now on (until the next `release_held`).
    void hold_again() {
        std::lock_guard lock(mutex_);
        released_ = false;
    }

    // Waits until at least `count` requests have arrived (true) or the time is up (false).
    bool wait_for_requests(size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        std::unique_lock lock(mutex_);
        // The predicate is checked again after every notify from a handler, and before the first
        // wait.
        return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
    }
    // Waits until at least `count` answers have been written.
    bool wait_for_answers(size_t count,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return answered_ >= count; });
    }

  private:
    // A whole read_until call must finish within this limit; it is not renewed after each chunk.
    static constexpr auto kSilenceLimit = std::chrono::seconds(20);

    // Waits until `fd` is ready for `events` or the service stops; false on stop or time-out.
    bool wait_ready(int fd, short events, std::chrono::milliseconds timeout) const {
        // If the stop pipe is readable, this returns false even when `fd` is ready too.
        pollfd fds[2] = {{fd, events, 0}, {stop_pipe_[0], POLLIN, 0}};
        for (;;) {
            int n = ::poll(fds, 2, static_cast<int>(timeout.count()));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            if (fds[1].revents != 0) return false;
            return true;
        }
    }

    // An interruptible sleep: true when a stop comes within `wait`, false once the wait has run
    // out.
    bool stop_requested(std::chrono::milliseconds wait) const {
        pollfd fd{stop_pipe_[0], POLLIN, 0};
        for (;;) {
            int n = ::poll(&fd, 1, static_cast<int>(wait.count()));
            if (n < 0 && errno == EINTR) continue;
            return n > 0;
        }
    }

    void accept_loop() {
        for (;;) {
            // wait_ready is false on a stop or after an hour with no connection; either ends the
            // loop.
            if (!wait_ready(listen_fd_, POLLIN, std::chrono::hours(1))) return;
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept is skipped; the next poll decides whether another connection is
            // waiting.
            if (fd < 0) continue;
            // handlers_ is swapped out under this mutex in the destructor, so appending must hold
            // it too.
            std::lock_guard lock(mutex_);
            // A thread for each connection means a held or delayed reply never blocks the others.
            // The socket is closed on every path out of `handle`.
            handlers_.emplace_back([this, fd] {
                handle(fd);
                ::close(fd);
            });
        }
    }

    static std::string lower(std::string text) {
        for (char& c : text) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return text;
    }

    // Removes spaces and tabs at the start, and those or '\r' at the end: "  Basic abc\r" becomes
    // "Basic abc". A value with no other characters becomes empty.
    static std::string trim(std::string text) {
        size_t begin = text.find_first_not_of(" \t");
        size_t end = text.find_last_not_of(" \t\r");
        return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
    }

    // Reads into `buffer` until `done` says so; false on end, error, silence or stop.
    bool read_until(int fd, std::string& buffer, const std::function<bool()>& done) const {
        auto deadline = std::chrono::steady_clock::now() + kSilenceLimit;
        while (!done()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The time left is worked out again on each round, so the poll never waits past the
            // deadline.
            if (left.count() <= 0 || !wait_ready(fd, POLLIN, left)) return false;
            char chunk[65536];
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            // Zero means the peer closed before `done` held.
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<size_t>(n));
        }
        return true;
    }

    void handle(int fd) {
        std::string buffer;
        if (!read_until(fd, buffer, [&] {
                // Reading stops once the blank line ends the head, or once more than 65536 bytes
                // came without it; such a request is then dropped unrecorded.
                return buffer.find("\r\n\r\n") != std::string::npos || buffer.size() > (1 << 16);
            })) {
            return;
        }
        size_t header_end = buffer.find("\r\n\r\n");
        if (header_end == std::string::npos) return;

        RecordedRequest request;
        std::string head = buffer.substr(0, header_end);
        size_t line_end = head.find("\r\n");
        // Without a "\r\n" the whole head is taken as the request line.
        std::string request_line = head.substr(0, line_end);
        size_t space1 = request_line.find(' ');
        size_t space2 = request_line.find(' ', space1 + 1);
        if (space1 == std::string::npos || space2 == std::string::npos) return;
        request.method = request_line.substr(0, space1);
        request.path = request_line.substr(space1 + 1, space2 - space1 - 1);
        // Header lines without a colon are skipped. When a name appears twice, the later value
        // replaces the earlier one in the map.
        size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
        while (at < head.size()) {
            size_t next = head.find("\r\n", at);
            if (next == std::string::npos) next = head.size();
            std::string line = head.substr(at, next - at);
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                request.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
            }
            at = next + 2;
        }
        if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
            request.content_length = std::stoull(it->second);
        }
        if (auto it = request.headers.find("authorization");
            it != request.headers.end() && it->second.rfind("Basic ", 0) == 0) {
            std::string decoded = base64_decode(it->second.substr(6));
            size_t colon = decoded.find(':');
            if (colon != std::string::npos) {
                request.user = decoded.substr(0, colon);
                request.password = decoded.substr(colon + 1);
            }
        }
        size_t wanted = request.content_length.value_or(0);
        // Removes the head and its four-byte blank line, leaving whatever body bytes have already
        // arrived.
        buffer.erase(0, header_end + 4);
        if (!read_until(fd, buffer, [&] { return buffer.size() >= wanted; })) return;
        // Bytes past Content-Length are ignored.
        request.body = buffer.substr(0, wanted);

        size_t index;
        {
            std::lock_guard lock(mutex_);
            // The index is taken under the lock, so indexes follow the order in which whole
            // requests were recorded.
            index = requests_.size();
            requests_.push_back(request);
        }
        changed_.notify_all();
        // Requests past the limit are still recorded and counted but never answered. With the
        // default of 200, the request with index 200 gets no reply and its connection closes.
        if (index >= max_requests_) return;

        Reply reply = script_(request, index);
        if (reply.held) {
            std::unique_lock lock(mutex_);
            // On stop the handler returns unanswered, and the client sees the connection close.
            changed_.wait(lock, [&] { return released_ || stopping_; });
            if (stopping_) return;
        }
        // The delay ends early when the service stops, and then no answer is sent.
        if (reply.delay.count() > 0 && stop_requested(reply.delay)) return;

        // The body is always labelled JSON. Content-Length and Connection: close tell the client
        // where the answer ends.
        std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n" +
                               "Content-Type: application/json\r\n" +
                               "Content-Length: " + std::to_string(reply.body.size()) + "\r\n" +
                               "Connection: close\r\n\r\n" + reply.body;
        size_t sent = 0;
        while (sent < response.size()) {
            // MSG_NOSIGNAL turns a write to a closed peer into a failed send instead of a SIGPIPE
            // that would end the test process.
            ssize_t n = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        {
            std::lock_guard lock(mutex_);
            // Counted even when the send loop broke off early, so the count means answers
            // attempted.
            ++answered_;
        }
        changed_.notify_all();
    }

    Script script_;
    size_t max_requests_;
    int listen_fd_ = -1;
    // Index 0 is polled by every waiting thread; index 1 is written once, by the destructor.
    int stop_pipe_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread acceptor_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::thread> handlers_;
    std::vector<RecordedRequest> requests_;
    size_t answered_ = 0;
    // Set by release_held and cleared by hold_again; held replies go out only while it is true.
    bool released_ = false;
    bool stopping_ = false;
};

// A script that gives every request the same reply.
inline ReportService::Script always(Reply reply) {
    return [reply](const RecordedRequest&, size_t) { return reply; };
}

}  // namespace quorvex::vrk_client::testing
