#include "ipc/parent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "ipc/channel_descriptors.h"
#include "ipc/framing.h"
#include "ipc/message_channel.h"
#include "ipc_support.h"

namespace quorvex::ipc {
namespace {

using namespace testing;
using tracker::TrackingCommandEnum;
namespace fs = std::filesystem;

// Replies within it never depend on how quickly a loaded machine schedules a test child.
constexpr std::chrono::milliseconds WINDOW{300};

UniqueFd connect_to(const fs::path& directory) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (directory / MEMORY_SOCKET).native();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "connect: " << std::strerror(errno);
    }
    return fd;
}

// A child played by the test: a connection with the child's end of the channel.
class TestChild {
  public:
    explicit TestChild(const fs::path& directory)
        : channel_(
              open_channel<MessageFromChild, RunCommandInChild>(connect_to(directory)).value()) {}

    Result<RunCommandInChild> request(std::chrono::milliseconds wait = 10s) {
        return channel_->receiver.receive_until(Clock::now() + wait);
    }
    void reply(uint64_t command_id, uint64_t pid) {
        ASSERT_TRUE(channel_->sender.send_until(
            MessageFromChild::response(command_id, sample_of(pid)), std::nullopt));
    }
    void update(TrackingCommandEnum command) {
        ASSERT_TRUE(channel_->sender.send_until(MessageFromChild::update(std::move(command)),
                                                std::nullopt));
    }
    void send_frame(std::vector<uint8_t> payload) {
        const std::vector<uint8_t> frame = frame_payload(std::move(payload)).value();
        write_bytes(channel_->sender.fd(), frame);
    }
    // Ends the connection: both of this end's descriptors close.
    void close() { channel_.reset(); }
    // The parent closed its end: a read finds the end of the stream.
    bool sees_end_of_stream() {
        Result<RunCommandInChild> next = request(10s);
        return !next && next.error().kind() == ErrorKind::UnexpectedEof;
    }

  private:
    std::optional<ChildChannel> channel_;
};

// Answers every request on its own thread, `delay` after receiving it, with a sample whose pid is
// `pid_base` + the request's id.
class AnsweringChild {
  public:
    AnsweringChild(const fs::path& directory, uint64_t pid_base,
                   std::chrono::milliseconds delay = 0ms)
        : child_(directory), thread_([this, pid_base, delay] {
              while (!stop_.load()) {
                  Result<RunCommandInChild> request = child_.request(50ms);
                  if (!request) {
                      if (request.error().kind() == ErrorKind::TimedOut) continue;
                      return;
                  }
                  {
                      std::lock_guard lock(mutex_);
                      seen_.push_back(request->command_id);
                  }
                  std::this_thread::sleep_for(delay);
                  child_.reply(request->command_id, pid_base + request->command_id);
              }
          }) {}
    ~AnsweringChild() {
        stop_ = true;
        thread_.join();
    }
    std::vector<uint64_t> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    TestChild child_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<uint64_t> seen_;
    std::thread thread_;
};

class ParentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/quorvex-ipc-test-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        directory_ = name;
        auto [sender, receiver] = channel::unbounded<TrackingCommandEnum>();
        state_receiver_.emplace(std::move(receiver));
        manager_ = ChildProcessManager::run_ipc_parent(directory_, std::move(sender), WINDOW);
    }
    void TearDown() override { fs::remove_all(directory_); }

    void await_children(size_t count) {
        ASSERT_TRUE(eventually([&] { return manager_->connected_children() == count; }))
            << manager_->connected_children() << " children instead of " << count;
    }

    // The next command that reaches the state thread, or nothing within 10 s. With
    // `skip_releases`, the releases of this process's id are passed over: every test child is a
    // connection of this one process, so a second child reads as a new image of the first.
    std::optional<TrackingCommandEnum> next_command(bool skip_releases = true) {
        for (;;) {
            auto command = state_receiver_->receive_for(10s);
            if (!command) return std::nullopt;
            if (skip_releases && command->get_if<tracker::ReleaseProcessCommand>()) continue;
            return std::move(*command);
        }
    }

    std::vector<uint64_t> fan_out_pids() {
        std::vector<uint64_t> pids;
        for (const auto& sample : manager_->run_command_in_children_blocking()) {
            pids.push_back(sample.pid.value);
        }
        return pids;
    }

    fs::path directory_;
    std::optional<channel::Receiver<TrackingCommandEnum>> state_receiver_;
    std::unique_ptr<ChildProcessManager> manager_;
};

TEST_F(ParentTest, AFanOutWithoutChildrenReturnsAtOnce) {
    auto fastest = Clock::duration::max();
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        EXPECT_TRUE(manager_->run_command_in_children_blocking().empty());
        fastest = std::min(fastest, Clock::now() - start);
    }
    // Far below even the real 5 ms window, let alone this test's.
    EXPECT_LT(fastest, 5ms);
}

TEST_F(ParentTest, ALateReplyIsLeftOutAndDroppedWhenItArrives) {
    AnsweringChild first(directory_, 1000);
    AnsweringChild late(directory_, 2000, WINDOW + WINDOW / 2);
    AnsweringChild third(directory_, 3000);
    await_children(3);

    std::vector<uint64_t> pids = fan_out_pids();
    std::sort(pids.begin(), pids.end());
    const auto first_ids = first.seen();
    const auto third_ids = third.seen();
    ASSERT_EQ(first_ids.size(), 1u);
    ASSERT_EQ(third_ids.size(), 1u);
    EXPECT_EQ(pids, (std::vector<uint64_t>{1000 + first_ids[0], 3000 + third_ids[0]}));

    // The late reply to the first fan-out comes during the second: it fills no slot of it.
    pids = fan_out_pids();
    for (uint64_t pid : pids) EXPECT_GE(pid % 1000, 3u) << pid;
    EXPECT_EQ(pids.size(), 2u);
}

TEST_F(ParentTest, RequestIdsCountUpAcrossFanOuts) {
    AnsweringChild a(directory_, 0);
    AnsweringChild b(directory_, 0);
    await_children(2);
    EXPECT_EQ(fan_out_pids().size(), 2u);
    EXPECT_EQ(fan_out_pids().size(), 2u);
    std::vector<uint64_t> ids = a.seen();
    const std::vector<uint64_t> b_ids = b.seen();
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_EQ(b_ids.size(), 2u);
    EXPECT_EQ(std::set<uint64_t>({ids[0], b_ids[0]}), std::set<uint64_t>({0, 1}));
    EXPECT_EQ(std::set<uint64_t>({ids[1], b_ids[1]}), std::set<uint64_t>({2, 3}));
}

TEST_F(ParentTest, AChildConnectingDuringAFanOutIsAskedInTheNextOne) {
    TestChild asked(directory_);
    await_children(1);
    std::optional<TestChild> newcomer;
    std::thread child([&] {
        Result<RunCommandInChild> request = asked.request();
        ASSERT_TRUE(request);
        // The fan-out has the map out: the newcomer registers in the empty one.
        newcomer.emplace(directory_);
        ASSERT_TRUE(eventually([&] { return manager_->connected_children() == 1; }));
        asked.reply(request->command_id, 1);
    });
    EXPECT_EQ(fan_out_pids(), std::vector<uint64_t>{1});
    child.join();
    const Result<RunCommandInChild> not_asked = newcomer->request(50ms);
    ASSERT_FALSE(not_asked);
    EXPECT_EQ(not_asked.error().kind(), ErrorKind::TimedOut);

    await_children(2);
    std::thread answers([&] {
        for (TestChild* c : {&asked, &*newcomer}) {
            Result<RunCommandInChild> request = c->request();
            ASSERT_TRUE(request);
            c->reply(request->command_id, c == &asked ? 1 : 2);
        }
    });
    std::vector<uint64_t> pids = fan_out_pids();
    answers.join();
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<uint64_t>{1, 2}));
}

TEST_F(ParentTest, CommandsOfEachChildReachTheStateThreadInOrder) {
    TestChild a(directory_);
    TestChild b(directory_);
    constexpr uint64_t COUNT = 500;
    std::thread sender_a([&] {
        for (uint64_t i = 0; i < COUNT; ++i) a.update(remove_allocation(11, i));
    });
    for (uint64_t i = 0; i < COUNT; ++i) b.update(remove_allocation(22, i));
    sender_a.join();

    std::map<uint32_t, std::vector<uint64_t>> addresses;
    for (uint64_t i = 0; i < 2 * COUNT; ++i) {
        auto command = next_command();
        ASSERT_TRUE(command.has_value());
        const auto* remove = command->get_if<tracker::RemoveAllocationCommand>();
        ASSERT_NE(remove, nullptr);
        addresses[remove->pid.value].push_back(remove->address);
    }
    std::vector<uint64_t> expected(COUNT);
    for (uint64_t i = 0; i < COUNT; ++i) expected[i] = i;
    EXPECT_EQ(addresses[11], expected);
    EXPECT_EQ(addresses[22], expected);
}

TEST_F(ParentTest, AnUndecodableMessageEndsOnlyThatChild) {
    AnsweringChild good(directory_, 7);
    TestChild bad(directory_);
    await_children(2);
    std::string text;
    {
        CapturedStderr captured;
        // Case index 5 of a two-case message.
        bad.send_frame({5, 0, 0, 0});
        EXPECT_TRUE(bad.sees_end_of_stream());
        await_children(1);
        text = first_line(captured);
    }
    EXPECT_EQ(text,
              "=Quorvex= Error handling subprocess IPC in parent: Err(invalid value: integer `5`, "
              "expected variant index 0 <= i < 2)\n");

    // The other child goes on: it is asked, and its commands arrive.
    EXPECT_EQ(fan_out_pids().size(), 1u);
    TestChild still(directory_);
    still.update(remove_allocation(5, 64));
    auto command = next_command();
    ASSERT_TRUE(command.has_value());
    const auto* remove = command->get_if<tracker::RemoveAllocationCommand>();
    ASSERT_NE(remove, nullptr) << command->debug_text();
    EXPECT_EQ(remove->address, 64u);
}

// What reaches the state thread, as debug texts, until (and with) the first release of `pid`.
std::vector<std::string> until_release(channel::Receiver<TrackingCommandEnum>& receiver,
                                       uint32_t pid) {
    std::vector<std::string> texts;
    for (;;) {
        auto command = receiver.receive_for(10s);
        if (!command) {
            texts.push_back("(nothing more)");
            return texts;
        }
        texts.push_back(command->debug_text());
        const auto* release = command->get_if<tracker::ReleaseProcessCommand>();
        if (release && release->pid.value == pid) return texts;
    }
}

std::string release_text(uint32_t pid) {
    return fmt::format("ReleaseProcessCommand(ReleaseProcessCommand {{ pid: ProcessUid({}) }})",
                       pid);
}

std::string removal_text(uint32_t pid, uint64_t address) {
    return remove_allocation(pid, address).debug_text();
}

TEST_F(ParentTest, AnEndedConnectionReleasesItsProcessAfterItsLastCommand) {
    const auto self = static_cast<uint32_t>(::getpid());
    {
        TestChild child(directory_);
        child.update(remove_allocation(self, 1));
        child.update(remove_allocation(self, 2));
        child.close();
        EXPECT_EQ(until_release(*state_receiver_, self),
                  (std::vector<std::string>{removal_text(self, 1), removal_text(self, 2),
                                            release_text(self)}));
    }
    // An invalid payload ends the connection with an error: the same.
    {
        CapturedStderr captured;
        TestChild child(directory_);
        child.update(remove_allocation(self, 3));
        child.send_frame({5, 0, 0, 0});
        EXPECT_EQ(until_release(*state_receiver_, self),
                  (std::vector<std::string>{removal_text(self, 3), release_text(self)}));
        EXPECT_TRUE(child.sees_end_of_stream());
    }
}

// A process that execs keeps its id and may connect again while its old connection's end is
// still unread: the new connection first releases what the old image held, and the old
// connection neither adds to the new image's memory nor releases it when it ends.
TEST_F(ParentTest, ANewConnectionOfTheSameProcessTakesOverFromTheOldOne) {
    const auto self = static_cast<uint32_t>(::getpid());
    TestChild old_image(directory_);
    old_image.update(remove_allocation(self, 1));
    auto first = next_command(false);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->debug_text(), removal_text(self, 1));

    TestChild new_image(directory_);
    EXPECT_EQ(until_release(*state_receiver_, self),
              (std::vector<std::string>{release_text(self)}));
    await_children(2);

    // The old connection's late commands about this process go nowhere; commands about other
    // processes still go through. Its end releases nothing (a release would show before the new
    // image's command below).
    old_image.update(remove_allocation(self, 2));
    old_image.update(remove_allocation(self + 1, 3));
    old_image.close();
    await_children(1);
    new_image.update(remove_allocation(self, 4));
    new_image.close();
    EXPECT_EQ(until_release(*state_receiver_, self),
              (std::vector<std::string>{removal_text(self + 1, 3), removal_text(self, 4),
                                        release_text(self)}));
}

TEST_F(ParentTest, ChildrenThatGoAwayAreDroppedQuietly) {
    CapturedStderr captured;
    TestChild between_ticks(directory_);
    TestChild during_fan_out(directory_);
    await_children(2);
    between_ticks.close();
    await_children(1);

    // This child ends its connection when asked: the fan-out has it out and puts it back; the
    // next fan-out finds the connection closed and drops it.
    std::thread child([&] {
        ASSERT_TRUE(during_fan_out.request());
        during_fan_out.close();
    });
    EXPECT_TRUE(fan_out_pids().empty());
    child.join();
    EXPECT_TRUE(fan_out_pids().empty());
    EXPECT_EQ(manager_->connected_children(), 0u);
    EXPECT_EQ(captured.text(), "");
}

// This process's descriptor of the listening socket, or -1.
int listening_socket(const fs::path& directory) {
    const std::string path = (directory / MEMORY_SOCKET).native();
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_un address{};
        socklen_t length = sizeof address;
        int listening = 0;
        socklen_t size = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            address.sun_family == AF_UNIX && path == address.sun_path &&
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening) {
            return fd;
        }
    }
    return -1;
}

// The program puts a file where the listener was: before its next fork the first process finds
// it, stops following its children, says so once, and leaves the file alone.
TEST_F(ParentTest, AReplacedListenerStopsFollowingBeforeTheNextFork) {
    AnsweringChild child(directory_, 3);
    await_children(1);
    const int listener = listening_socket(directory_);
    ASSERT_GE(listener, 0);
    ASSERT_TRUE(manager_->check_before_fork());
    const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::dup2(file, listener), listener);
    std::string text;
    {
        CapturedStderr captured;
        EXPECT_FALSE(manager_->check_before_fork());
        EXPECT_FALSE(manager_->check_before_fork());
        text = captured.text();
    }
    EXPECT_TRUE(following_stopped());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("=Quorvex= The program closed or replaced"), std::string::npos) << text;
    // Nothing more is asked of the connected child.
    EXPECT_TRUE(fan_out_pids().empty());
    struct stat status {};
    struct stat null_status {};
    ASSERT_EQ(::fstat(listener, &status), 0);
    ASSERT_EQ(::fstat(file, &null_status), 0);
    EXPECT_EQ(status.st_ino, null_status.st_ino);
    ::close(listener);
    ::close(file);
}

// The program puts a file where a connection was: the sampler's next request goes nowhere, not
// into the file; following stops with one line.
TEST_F(ParentTest, AReplacedConnectionIsNotWrittenAndStopsFollowing) {
    std::set<int> before;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        before.insert(std::stoi(entry.path().filename().string()));
    }
    TestChild child(directory_);
    await_children(1);
    // The parent's end: a new socket whose own address is the listener's path.
    int connection = -1;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_un address{};
        socklen_t length = sizeof address;
        if (before.contains(fd) ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            continue;
        }
        if (address.sun_family == AF_UNIX && length > sizeof(sa_family_t)) connection = fd;
    }
    ASSERT_GE(connection, 0);
    char path[] = "/tmp/quorvex-ipc-parent-XXXXXX";
    const int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::dup2(file, connection), connection);
    std::string text;
    {
        CapturedStderr captured;
        EXPECT_TRUE(fan_out_pids().empty());
        text = captured.text();
    }
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("=Quorvex= The program closed or replaced"), std::string::npos) << text;
    EXPECT_TRUE(following_stopped());
    struct stat status {};
    ASSERT_EQ(::fstat(file, &status), 0);
    EXPECT_EQ(status.st_size, 0);
    ::close(connection);
    ::close(file);
    ::unlink(path);
}

TEST_F(ParentTest, APeerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    // Let another user reach the socket, so that only the parent's own check refuses it.
    ::chmod(directory_.c_str(), 0755);
    ::chmod((directory_ / MEMORY_SOCKET).c_str(), 0777);
    CapturedStderr captured;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        UniqueFd fd = connect_to(directory_);
        char byte;
        // The parent closes the connection without a word.
        ::_exit(::read(fd.get(), &byte, 1) == 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(manager_->connected_children(), 0u);
    const std::string text = captured.text();
    EXPECT_EQ(text.rfind("=Quorvex= Error accepting unix socket for subprocess IPC: refused a "
                         "connection from process ",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find(" of user 65534, not ours\n"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

}  // namespace
}  // namespace quorvex::ipc
