#include "ipc/child.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "ipc/framing.h"
#include "ipc/message_channel.h"
#include "ipc_support.h"

namespace quorvex::ipc {
namespace {

using namespace testing;
using tracker::TrackingCommandEnum;
namespace fs = std::filesystem;

// The parent, played by the test: a listening socket and the connections it accepts.
class TestParent {
  public:
    TestParent() {
        char name[] = "/tmp/quorvex-ipc-child-XXXXXX";
        if (::mkdtemp(name) == nullptr) ADD_FAILURE() << "mkdtemp";
        directory_ = name;
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (directory_ / MEMORY_SOCKET).native();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
                0 ||
            ::listen(listener_.get(), 8) != 0) {
            ADD_FAILURE() << "bind: " << std::strerror(errno);
        }
    }
    ~TestParent() { fs::remove_all(directory_); }

    const fs::path& directory() const { return directory_; }
    int listener() const { return listener_.get(); }

    ParentChannel accept() {
        pollfd entry{.fd = listener_.get(), .events = POLLIN, .revents = 0};
        EXPECT_EQ(::poll(&entry, 1, 10000), 1) << "no child connected";
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        EXPECT_TRUE(connection);
        return open_channel<RunCommandInChild, MessageFromChild>(std::move(connection)).value();
    }

  private:
    fs::path directory_;
    UniqueFd listener_;
};

struct Child {
    channel::Sender<TrackingCommandEnum> commands;
    std::shared_ptr<std::atomic<bool>> done;
};

// Starts the channel thread with a new command channel; `queued` commands wait in it already.
Child start_child(const fs::path& directory, std::vector<TrackingCommandEnum> queued = {},
                  ChannelThreadOptions options = {}) {
    auto [sender, receiver] = channel::unbounded<TrackingCommandEnum>();
    for (auto& command : queued) EXPECT_TRUE(sender.send(std::move(command)));
    auto done = std::make_shared<std::atomic<bool>>(false);
    run_ipc_child(directory, std::move(receiver), done, options).detach();
    return Child{std::move(sender), std::move(done)};
}

// Whether the listener has a connection waiting (nothing is accepted).
bool connection_waiting(int listener) {
    pollfd entry{.fd = listener, .events = POLLIN, .revents = 0};
    return ::poll(&entry, 1, 0) == 1;
}

// The address of a forwarded RemoveAllocationCommand of `pid`, failing on anything else.
uint64_t forwarded_address(Result<MessageFromChild> message, uint32_t pid) {
    EXPECT_TRUE(message.has_value()) << message.error().chain();
    if (!message) return ~uint64_t{0};
    auto* update = std::get_if<MessageFromChild::UpdateFromChild>(&message->value());
    EXPECT_NE(update, nullptr);
    if (update == nullptr) return ~uint64_t{0};
    auto* remove = update->command.get_if<tracker::RemoveAllocationCommand>();
    EXPECT_NE(remove, nullptr);
    if (remove == nullptr) return ~uint64_t{0};
    EXPECT_EQ(remove->pid.value, pid);
    return remove->address;
}

std::vector<TrackingCommandEnum> removals(uint32_t pid, uint64_t count) {
    std::vector<TrackingCommandEnum> commands;
    for (uint64_t i = 0; i < count; ++i) commands.push_back(remove_allocation(pid, i));
    return commands;
}

TEST(ChildChannel, ForwardsInQueueOrderAndEndsOnceTheChannelIsClosedAndDrained) {
    TestParent parent;
    CapturedStderr captured;
    constexpr uint64_t QUEUED = 1000;
    Child child = start_child(parent.directory(), removals(9, QUEUED));
    ParentChannel connection = parent.accept();
    for (uint64_t i = 0; i < QUEUED; ++i) {
        ASSERT_EQ(forwarded_address(connection.receiver.receive_until(Clock::now() + 10s), 9), i);
    }
    // Commands sent while it runs follow; dropping the last sender ends the thread only once they
    // are out.
    for (uint64_t i = QUEUED; i < 2 * QUEUED; ++i) {
        ASSERT_TRUE(child.commands.send(remove_allocation(9, i)));
    }
    EXPECT_FALSE(child.done->load());
    { auto drop = std::move(child.commands); }
    for (uint64_t i = QUEUED; i < 2 * QUEUED; ++i) {
        ASSERT_EQ(forwarded_address(connection.receiver.receive_until(Clock::now() + 10s), 9), i);
    }
    EXPECT_TRUE(eventually([&] { return child.done->load(std::memory_order_acquire); }));
    // The thread dropped its end of the connection.
    const auto after = connection.receiver.receive_until(Clock::now() + 10s);
    ASSERT_FALSE(after.has_value());
    EXPECT_TRUE(is_connection_closed(after.error()));
    EXPECT_EQ(captured.text(), "");
}

tracker::TrackingCommandEnum add_mapping(uint32_t pid, uint64_t address) {
    return tracker::AddMmapCommand{memory::ProcessUid(pid), memory::CallstackFingerprint{}, address,
                                   4096};
}

// The channel thread connects for a command that needs delivery, or once its time is up: commands
// that need none (registrations, removals) make no connection by themselves, and a queue that
// ends with only those never makes the parent wake up. Each case starts the thread with what is
// queued, then sends more (`later`, once it waits), then closes the queue or not; the thread's
// time is short where the case waits for it, and far away where it must not matter.
TEST(ChildChannel, ConnectsForWhatNeedsDeliveryOrOnceItsTimeIsUp) {
    struct Case {
        const char* name;
        std::vector<TrackingCommandEnum> queued;
        std::vector<TrackingCommandEnum> later;
        bool close;
        std::chrono::milliseconds connect_at_the_latest;
        // Whether the thread connects, and what it then forwards (the addresses, in order).
        bool connects;
        std::vector<uint64_t> forwarded;
    };
    std::vector<Case> cases;
    cases.push_back({"nothing, then the end of the queue", {}, {}, true, 60s, false, {}});
    cases.push_back(
        {"removals only, then the end of the queue", removals(5, 2), {}, true, 60s, false, {}});
    cases.push_back(
        {"a removal sent later, then the end", {}, removals(5, 1), true, 60s, false, {}});
    cases.push_back({"nothing, until the time is up", {}, {}, false, 300ms, true, {}});
    cases.push_back(
        {"removals, until the time is up", removals(5, 2), {}, false, 300ms, true, {0, 1}});
    {
        std::vector<TrackingCommandEnum> queued = removals(5, 1);
        queued.push_back(add_mapping(5, 7));
        cases.push_back(
            {"a mapping queued behind a removal", std::move(queued), {}, false, 60s, true, {0, 7}});
    }
    {
        std::vector<TrackingCommandEnum> later = removals(5, 1);
        later.push_back(add_mapping(5, 9));
        cases.push_back({"a mapping sent later", {}, std::move(later), false, 60s, true, {0, 9}});
    }
    {
        std::vector<TrackingCommandEnum> queued = removals(5, 1);
        queued.push_back(add_mapping(5, 3));
        cases.push_back({"a mapping, then the end of the queue",
                         std::move(queued),
                         {},
                         true,
                         60s,
                         true,
                         {0, 3}});
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestParent parent;
        const auto started = Clock::now();
        auto connected = std::make_shared<std::atomic<bool>>(false);
        Child child =
            start_child(parent.directory(), std::move(c.queued),
                        {.connect_at_the_latest = c.connect_at_the_latest, .connected = connected});
        for (auto& command : c.later) {
            std::this_thread::sleep_for(100ms);
            ASSERT_TRUE(child.commands.send(std::move(command)));
        }
        if (c.close) {
            auto drop = std::move(child.commands);
        }
        if (!c.connects) {
            ASSERT_TRUE(eventually([&] { return child.done->load(std::memory_order_acquire); }));
            EXPECT_FALSE(connection_waiting(parent.listener()));
            EXPECT_FALSE(connected->load());
            continue;
        }
        ParentChannel connection = parent.accept();
        EXPECT_TRUE(eventually([&] { return connected->load(std::memory_order_acquire); }));
        if (c.connect_at_the_latest < 60s) {
            EXPECT_GE(Clock::now() - started, c.connect_at_the_latest);
        }
        for (uint64_t address : c.forwarded) {
            auto message = connection.receiver.receive_until(Clock::now() + 10s);
            ASSERT_TRUE(message.has_value()) << message.error().chain();
            auto* update = std::get_if<MessageFromChild::UpdateFromChild>(&message->value());
            ASSERT_NE(update, nullptr);
            const auto* mapping = update->command.get_if<tracker::AddMmapCommand>();
            const auto* removal = update->command.get_if<tracker::RemoveAllocationCommand>();
            EXPECT_EQ(mapping   ? mapping->address
                      : removal ? removal->address
                                : ~uint64_t{0},
                      address);
        }
    }
}

TEST(ChildChannel, AnswersARequestWithASampleOfItself) {
    TestParent parent;
    Child child = start_child(parent.directory());
    ParentChannel connection = parent.accept();
    ASSERT_TRUE(connection.sender.send_until(RunCommandInChild::create(42), std::nullopt));
    const auto message = connection.receiver.receive_until(Clock::now() + 10s);
    ASSERT_TRUE(message.has_value()) << message.error().chain();
    const auto* response = std::get_if<MessageFromChild::Response>(&message->value());
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->command_id, 42u);
    EXPECT_EQ(response->response.pid.value, static_cast<uint64_t>(::getpid()));
    EXPECT_FALSE(child.done->load());
}

TEST(ChildChannel, ARequestIsAnsweredBetweenWholeCommands) {
    TestParent parent;
    constexpr uint64_t QUEUED = 20000;
    Child child = start_child(parent.directory(), removals(3, QUEUED));
    ParentChannel connection = parent.accept();
    ASSERT_TRUE(connection.sender.send_until(RunCommandInChild::create(7), std::nullopt));
    uint64_t next_address = 0;
    int responses = 0;
    // Every frame decodes: the reply never lands inside a command.
    while (next_address < QUEUED || responses == 0) {
        auto message = connection.receiver.receive_until(Clock::now() + 10s);
        ASSERT_TRUE(message.has_value()) << message.error().chain();
        if (auto* response = std::get_if<MessageFromChild::Response>(&message->value())) {
            EXPECT_EQ(response->command_id, 7u);
            ++responses;
            continue;
        }
        ASSERT_EQ(forwarded_address(std::move(*message), 3), next_address);
        ++next_address;
    }
    EXPECT_EQ(responses, 1);
    { auto drop = std::move(child.commands); }
    EXPECT_TRUE(eventually([&] { return child.done->load(); }));
}

TEST(ChildChannel, AMissingSocketIsReportedOnceAndEndsTheThread) {
    char name[] = "/tmp/quorvex-ipc-gone-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const fs::path directory = fs::path(name) / "gone";
    CapturedStderr captured;
    Child child = start_child(directory, removals(1, 3));
    ASSERT_TRUE(eventually([&] { return child.done->load(std::memory_order_acquire); }));
    // The message follows right after `done` is set.
    const std::string expected =
        "=Quorvex= Error in subprocess IPC: No such file or directory (os error 2)\n";
    EXPECT_EQ(first_line(captured), expected);
    // The queue is closed: what it held is gone, and senders fail, so that the child stops.
    EXPECT_TRUE(child.commands.is_disconnected());
    EXPECT_FALSE(child.commands.send(remove_allocation(1, 4)));
    fs::remove_all(name);
}

TEST(ChildChannel, AParentThatClosesTheConnectionEndsItQuietlyAndClosesTheQueue) {
    TestParent parent;
    CapturedStderr captured;
    Child child = start_child(parent.directory());
    { ParentChannel connection = parent.accept(); }
    // Noticed without a command to send: the forwarding loop, waiting for one, ends.
    EXPECT_TRUE(eventually([&] { return child.done->load(std::memory_order_acquire); }));
    EXPECT_FALSE(child.commands.send(remove_allocation(2, 1)));
    EXPECT_EQ(captured.text(), "");
}

// A socket directory that another user could have placed, or that another user may write to:
// the child does not even connect. It says why, once, naming the directory, and closes its queue
// (nothing it queued is kept).
TEST(ChildChannel, NothingGoesToASocketDirectoryThatIsNotTrusted) {
    struct Case {
        const char* name;
        // Spoils the trusted directory of `parent`; returns the path the child is given and the
        // reason it should give.
        std::function<std::pair<fs::path, std::string>(const fs::path&)> spoil;
        bool needs_root = false;
    };
    const std::vector<Case> cases = {
        {"writable by others",
         [](const fs::path& directory) {
             ::chmod(directory.c_str(), 0777);
             return std::pair{directory, std::string("other users may write to it (mode 777)")};
         }},
        {"writable by the group",
         [](const fs::path& directory) {
             ::chmod(directory.c_str(), 0730);
             return std::pair{directory, std::string("other users may write to it (mode 730)")};
         }},
        {"a symbolic link to it",
         [](const fs::path& directory) {
             const fs::path link = directory.native() + "-link";
             fs::create_directory_symlink(directory, link);
             return std::pair{link, std::string("it is a symbolic link")};
         }},
        {"a file",
         [](const fs::path& directory) {
             const fs::path file = directory / "file";
             UniqueFd(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
             return std::pair{file, std::string("it is not a directory")};
         }},
        {"another user's",
         [](const fs::path& directory) {
             if (::chown(directory.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown";
             return std::pair{directory,
                              fmt::format("it belongs to user 65534, not to this process's user {}",
                                          ::geteuid())};
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;
        TestParent parent;
        const auto [path, reason] = c.spoil(parent.directory());
        CapturedStderr captured;
        Child child = start_child(path, removals(3, 2));
        ASSERT_TRUE(eventually([&] { return child.done->load(std::memory_order_acquire); }));
        EXPECT_EQ(captured.text(),
                  fmt::format("=Quorvex= Error in subprocess IPC: Refusing the socket directory "
                              "{}: {}\n",
                              path.native(), reason));
        EXPECT_FALSE(connection_waiting(parent.listener()));
        EXPECT_FALSE(child.commands.send(remove_allocation(3, 3)));
        fs::remove(parent.directory().native() + "-link");
    }
}

// The directory is ours, but the process that listens on the socket is another user's: the
// child connects, sees who listens, and closes the connection without writing a byte.
TEST(ChildChannel, NothingGoesToAListenerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    char name[] = "/tmp/quorvex-ipc-foreign-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const fs::path directory = name;
    const fs::path path = directory / MEMORY_SOCKET;
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    int counted[2];
    ASSERT_EQ(::pipe2(counted, O_CLOEXEC), 0);
    const pid_t stranger = ::fork();
    ASSERT_GE(stranger, 0);
    if (stranger == 0) {
        // The listener's credentials are those of whoever starts listening.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(listener.get(), 4) != 0) {
            ::_exit(2);
        }
        const uint64_t listening = 1;
        (void)!::write(counted[1], &listening, sizeof listening);
        // What a connection brings before its end; all ones without a connection.
        uint64_t received = ~uint64_t{0};
        pollfd entry{.fd = listener.get(), .events = POLLIN, .revents = 0};
        if (::poll(&entry, 1, 30000) == 1) {
            const int connection = ::accept(listener.get(), nullptr, nullptr);
            received = 0;
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(connection, buffer, sizeof buffer)) > 0) received += n;
        }
        (void)!::write(counted[1], &received, sizeof received);
        ::_exit(0);
    }
    ::close(counted[1]);
    uint64_t listening = 0;
    ASSERT_EQ(::read(counted[0], &listening, sizeof listening),
              static_cast<ssize_t>(sizeof listening));
    CapturedStderr captured;
    Child child = start_child(directory, removals(3, 2));
    ASSERT_TRUE(eventually([&] { return child.done->load(std::memory_order_acquire); }));
    uint64_t received = ~uint64_t{0};
    EXPECT_EQ(::read(counted[0], &received, sizeof received),
              static_cast<ssize_t>(sizeof received));
    EXPECT_EQ(received, 0u);
    int status = 0;
    EXPECT_EQ(::waitpid(stranger, &status, 0), stranger);
    EXPECT_EQ(captured.text(),
              fmt::format("=Quorvex= Error in subprocess IPC: Refusing the socket {}: its listener "
                          "is process {} of user 65534, not of this process's user 0\n",
                          path.native(), stranger));
    EXPECT_FALSE(child.commands.send(remove_allocation(3, 3)));
    ::close(counted[0]);
    fs::remove_all(directory);
}

// The kernel ids of this process's threads.
std::set<std::string> thread_ids() {
    std::set<std::string> ids;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        ids.insert(entry.path().filename().string());
    }
    return ids;
}

// Voluntary and involuntary context switches so far of the given threads of this process.
uint64_t switches_of(const std::set<std::string>& threads) {
    uint64_t total = 0;
    for (const std::string& tid : threads) {
        std::ifstream status("/proc/self/task/" + tid + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.find("ctxt_switches:") != std::string::npos) {
                total += std::stoull(line.substr(line.find(':') + 1));
            }
        }
    }
    return total;
}

// While nothing is queued and the parent asks nothing, the channel's threads sleep: the one that
// waits for the next command does not wake up to look again. Only the channel's threads are
// counted (those that starting it added), not what else the test process runs.
TEST(ChildChannel, AnIdleChannelDoesNotWakeUp) {
    TestParent parent;
    const std::set<std::string> before_start = thread_ids();
    Child child = start_child(parent.directory(), removals(8, 1));
    ParentChannel connection = parent.accept();
    EXPECT_EQ(forwarded_address(connection.receiver.receive_until(Clock::now() + 10s), 8), 0u);
    // The channel thread, and the request thread it starts once connected; both list themselves
    // as the channel's once they run.
    std::set<std::string> channel_threads;
    pid_t listed[4];
    size_t listed_count = 0;
    ASSERT_TRUE(eventually([&] {
        channel_threads.clear();
        for (const std::string& tid : thread_ids()) {
            if (!before_start.contains(tid)) channel_threads.insert(tid);
        }
        listed_count = channel_thread_ids(listed, std::size(listed));
        return channel_threads.size() == 2 && listed_count == 2;
    })) << channel_threads.size()
        << " threads, " << listed_count << " listed";
    for (size_t i = 0; i < listed_count; ++i) {
        EXPECT_TRUE(channel_threads.contains(std::to_string(listed[i]))) << listed[i];
    }
    // The threads settle into their waits.
    std::this_thread::sleep_for(500ms);
    const uint64_t before = switches_of(channel_threads);
    std::this_thread::sleep_for(3s);
    // Looking again every quarter of a second would make at least 12 wake-ups of the waiting
    // thread.
    EXPECT_LE(switches_of(channel_threads) - before, 4u);
    // And a command still wakes it.
    ASSERT_TRUE(child.commands.send(remove_allocation(8, 1)));
    EXPECT_EQ(forwarded_address(connection.receiver.receive_until(Clock::now() + 10s), 8), 1u);
}

// The descriptors of this process's unnamed Unix sockets: the connecting ends (the accepted ends
// carry the listener's path as their own address).
std::set<int> unnamed_unix_sockets() {
    std::set<int> sockets;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_un address{};
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
        if (address.sun_family == AF_UNIX && length <= sizeof(sa_family_t)) sockets.insert(fd);
    }
    return sockets;
}

TEST(ChildChannel, DescriptorsClosedUnderTheThreadEndTheConnectionQuietly) {
    // As a subprocess's child does when it closes every descriptor before it execs.
    TestParent parent;
    CapturedStderr captured;
    const std::set<int> before = unnamed_unix_sockets();
    Child child = start_child(parent.directory(), removals(6, 1));
    ParentChannel connection = parent.accept();
    EXPECT_EQ(forwarded_address(connection.receiver.receive_until(Clock::now() + 10s), 6), 0u);
    size_t closed = 0;
    for (int fd : unnamed_unix_sockets()) {
        if (!before.contains(fd)) closed += ::close(fd) == 0 ? 1 : 0;
    }
    ASSERT_EQ(closed, 1u);  // the child's end of the connection
    // The forwarding loop notices at its next send; the queue is closed then.
    for (uint64_t i = 1; !child.done->load() && i < 10000; ++i) {
        if (!child.commands.send(remove_allocation(6, i))) break;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(eventually([&] { return child.done->load(); }));
    EXPECT_FALSE(child.commands.send(remove_allocation(6, 0)));
    EXPECT_EQ(captured.text(), "");
}

// The program puts a file of its own where the connection's descriptor was (dup2), and writes
// to it: nothing of the channel lands in the file, the file stays open (the program's), and the
// channel ends quietly, the child then tracking nothing more.
TEST(ChildChannel, ADescriptorReplacedUnderTheThreadIsNeitherWrittenNorClosed) {
    TestParent parent;
    CapturedStderr captured;
    const std::set<int> before = unnamed_unix_sockets();
    Child child = start_child(parent.directory(), removals(6, 1));
    ParentChannel connection = parent.accept();
    EXPECT_EQ(forwarded_address(connection.receiver.receive_until(Clock::now() + 10s), 6), 0u);
    std::set<int> ours;
    for (int fd : unnamed_unix_sockets()) {
        if (!before.contains(fd)) ours.insert(fd);
    }
    ASSERT_EQ(ours.size(), 1u);
    const int number = *ours.begin();
    char path[] = "/tmp/quorvex-ipc-replaced-XXXXXX";
    UniqueFd file(::mkstemp(path));
    ASSERT_TRUE(file);
    ASSERT_EQ(::dup2(file.get(), number), number);
    // Commands queued from now on, and a request of the parent, which wakes the request thread
    // unless the socket went with its number already (then the parent finds it closed).
    (void)connection.sender.send_until(RunCommandInChild::create(1), std::nullopt);
    for (uint64_t i = 1; !child.done->load() && i < 1000; ++i) {
        if (!child.commands.send(remove_allocation(6, i))) break;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(eventually([&] { return child.done->load(); }));
    EXPECT_FALSE(child.commands.send(remove_allocation(6, 0)));
    // Still open, still the program's file, and nothing was written to it.
    struct stat status {};
    ASSERT_EQ(::fstat(number, &status), 0);
    struct stat file_status {};
    ASSERT_EQ(::fstat(file.get(), &file_status), 0);
    EXPECT_EQ(status.st_ino, file_status.st_ino);
    EXPECT_EQ(file_status.st_size, 0);
    ::close(number);
    ::unlink(path);
    EXPECT_EQ(captured.text(), "");
}

TEST(ChildChannel, ACommandThatCannotCrossProcessesStopsForwardingWithAMessage) {
    TestParent parent;
    CapturedStderr captured;
    std::vector<TrackingCommandEnum> queued = removals(4, 2);
    auto [reply, reply_receiver] = channel::oneshot<tracker::AllocatedMemory>();
    queued.push_back(tracker::GetCurrentAllocatedMemoryCommand{std::move(reply)});
    queued.push_back(remove_allocation(4, 2));
    Child child = start_child(parent.directory(), std::move(queued));
    ParentChannel connection = parent.accept();
    EXPECT_EQ(forwarded_address(connection.receiver.receive_until(Clock::now() + 10s), 4), 0u);
    EXPECT_EQ(forwarded_address(connection.receiver.receive_until(Clock::now() + 10s), 4), 1u);
    ASSERT_TRUE(eventually([&] { return child.done->load(); }));
    const auto after = connection.receiver.receive_until(Clock::now() + 10s);
    ASSERT_FALSE(after.has_value());
    EXPECT_TRUE(is_connection_closed(after.error()));
    EXPECT_EQ(first_line(captured),
              "=Quorvex= Error in subprocess IPC: Error sending from IPC child to parent: the enum "
              "variant TrackingCommandEnum::GetCurrentAllocatedMemoryCommand cannot be "
              "serialized\n");
}

TEST(ChildChannel, AnUnreadableRequestStopsTheAnswersButNotTheForwarding) {
    TestParent parent;
    CapturedStderr captured;
    Child child = start_child(parent.directory());
    ParentChannel connection = parent.accept();
    // A header that declares a file descriptor.
    write_bytes(connection.sender.fd(), {8, 0, 0, 0, 1, 0, 0, 0});
    ASSERT_TRUE(child.commands.send(remove_allocation(6, 1)));
    EXPECT_EQ(forwarded_address(connection.receiver.receive_until(Clock::now() + 10s), 6), 1u);
    // A later request is not answered, while commands still go out.
    ASSERT_TRUE(connection.sender.send_until(RunCommandInChild::create(1), std::nullopt));
    ASSERT_TRUE(child.commands.send(remove_allocation(6, 2)));
    EXPECT_EQ(forwarded_address(connection.receiver.receive_until(Clock::now() + 10s), 6), 2u);
    const auto nothing = connection.receiver.receive_until(Clock::now() + 200ms);
    ASSERT_FALSE(nothing.has_value());
    EXPECT_EQ(nothing.error().kind(), ErrorKind::TimedOut);
    EXPECT_EQ(first_line(captured),
              "=Quorvex= Error reading IPC command from parent: a frame declares 1 file "
              "descriptors; none are ever passed\n");
}

}  // namespace
}  // namespace quorvex::ipc
