// The two sides together in one process: a child's channel thread connected to a parent's
// listener.

#include <gtest/gtest.h>

#include <filesystem>

#include "ipc/child.h"
#include "ipc/parent.h"
#include "ipc_support.h"

namespace quorvex::ipc {
namespace {

using namespace testing;
using tracker::TrackingCommandEnum;
namespace fs = std::filesystem;

TEST(EndToEnd, AChildsCommandsReachTheStateThreadAndItAnswersTheFanOut) {
    char name[] = "/tmp/quorvex-ipc-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const fs::path directory = name;
    auto [state_sender, state_receiver] = channel::unbounded<TrackingCommandEnum>();
    // A window no scheduler delay on a loaded machine reaches.
    auto manager = ChildProcessManager::run_ipc_parent(directory, std::move(state_sender), 2s);

    auto [commands, receiver] = channel::unbounded<TrackingCommandEnum>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    run_ipc_child(directory, std::move(receiver), done).detach();
    for (uint64_t i = 0; i < 100; ++i) ASSERT_TRUE(commands.send(remove_allocation(77, i)));
    for (uint64_t i = 0; i < 100; ++i) {
        auto command = state_receiver.receive_for(10s);
        ASSERT_TRUE(command.has_value());
        EXPECT_EQ(command->get_if<tracker::RemoveAllocationCommand>()->address, i);
    }
    ASSERT_TRUE(eventually([&] { return manager->connected_children() == 1; }));

    const auto samples = manager->run_command_in_children_blocking();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].pid.value, static_cast<uint64_t>(::getpid()));

    // The child's exit: its channel closes, the queue drains, the connection ends and the parent
    // drops the child.
    ASSERT_TRUE(commands.send(remove_allocation(77, 100)));
    { auto drop = std::move(commands); }
    EXPECT_TRUE(eventually([&] { return done->load(std::memory_order_acquire); }));
    auto last = state_receiver.receive_for(10s);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->get_if<tracker::RemoveAllocationCommand>()->address, 100u);
    EXPECT_TRUE(eventually([&] { return manager->connected_children() == 0; }));
    fs::remove_all(directory);
}

}  // namespace
}  // namespace quorvex::ipc
