#include "ipc/socket_address.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ipc/channel_descriptors.h"
#include "ipc/child.h"
#include "ipc/framing.h"
#include "ipc/parent.h"
#include "ipc_support.h"

namespace quorvex::ipc {
namespace {

using namespace testing;
namespace fs = std::filesystem;

class SocketAddressTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/quorvex-address-test-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        base_ = name;
    }
    void TearDown() override { fs::remove_all(base_); }

    // A directory of mode 0700 whose path is `length` bytes long.
    fs::path directory_of_length(size_t length) {
        fs::path path = base_;
        while (path.native().size() < length) {
            const size_t left = length - path.native().size() - 1;
            path /= std::string(std::max<size_t>(1, std::min<size_t>(left, 200)), 'd');
        }
        fs::create_directories(path);
        ::chmod(path.c_str(), 0700);
        EXPECT_EQ(path.native().size(), length);
        return path;
    }

    fs::path base_;
};

// Around the 108 bytes of a socket address and far beyond: the first process listens and a child
// connects (its checks of the directory and of the listener made), and nothing is said.
TEST_F(SocketAddressTest, AChildReachesTheFirstProcessWhateverTheLengthOfTheDirectorysPath) {
    for (const size_t length : {40, 96, 97, 107, 108, 300, 3000}) {
        SCOPED_TRACE(length);
        const fs::path directory = directory_of_length(length);
        CapturedStderr captured;
        auto [sender, receiver] = channel::unbounded<tracker::TrackingCommandEnum>();
        std::unique_ptr<ChildProcessManager> manager =
            ChildProcessManager::run_ipc_parent(directory, std::move(sender));
        EXPECT_TRUE(fs::exists(directory / MEMORY_SOCKET));

        Result<ChildChannel> connected = connect(directory);
        ASSERT_TRUE(connected) << connected.error().chain();
        ASSERT_TRUE(connected->sender.send_until(
            MessageFromChild::update(remove_allocation(7, 0x1000)), std::nullopt));
        auto command = receiver.receive_for(10s);
        ASSERT_TRUE(command.has_value());
        EXPECT_EQ(captured.text(), "");
    }
}

// The address names the directory itself, or, when that is too long, the descriptor that holds it.
TEST_F(SocketAddressTest, ALongPathGoesThroughTheDirectorysDescriptor) {
    for (const size_t length : {40, 200}) {
        SCOPED_TRACE(length);
        const fs::path directory = directory_of_length(length);
        const SocketDirectory held = SocketDirectory::open(directory / "").value();
        EXPECT_EQ(held.path(), directory);
        EXPECT_TRUE(S_ISDIR(held.status().st_mode));
        const std::string address = held.address().sun_path;
        if (length + 1 + MEMORY_SOCKET.size() < sizeof(sockaddr_un::sun_path)) {
            EXPECT_EQ(address, (directory / MEMORY_SOCKET).native());
        } else {
            EXPECT_TRUE(address.starts_with("/proc/thread-self/fd/")) << address;
            // Renaming a component of the long path does not move the address.
            fs::rename(base_ / *directory.lexically_relative(base_).begin(), base_ / "moved");
            EXPECT_EQ(std::string(held.address().sun_path), address);
            struct stat through {};
            ASSERT_EQ(::stat(address.substr(0, address.rfind('/')).c_str(), &through), 0);
            EXPECT_EQ(through.st_ino, held.status().st_ino);
        }
    }
}

// A directory where no socket can listen: one line, no panic; the job goes on, and nothing is
// asked of children.
TEST_F(SocketAddressTest, NoSocketCanListenInAMissingDirectory) {
    const fs::path missing = base_ / "missing";
    CapturedStderr captured;
    auto [sender, receiver] = channel::unbounded<tracker::TrackingCommandEnum>();
    std::unique_ptr<ChildProcessManager> manager =
        ChildProcessManager::run_ipc_parent(missing, std::move(sender));
    EXPECT_TRUE(manager->run_command_in_children_blocking().empty());
    EXPECT_TRUE(following_stopped());
    EXPECT_EQ(captured.text(), "=Quorvex= Cannot listen for the program's child processes in " +
                                   missing.native() +
                                   ": No such file or directory (os error 2); the processes it "
                                   "forks are not profiled.\n");
}

}  // namespace
}  // namespace quorvex::ipc
