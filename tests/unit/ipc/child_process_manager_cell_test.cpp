/*
 * Checks the process-wide manager cell from empty to set to a rejected second set. It starts with
 * no manager and no sampler, then holds the first manager, which also serves as the child sampler.
 * A later set throws Panic and leaves the first in place.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "ipc/parent.h"
#include "performance/sampler.h"
#include "util/panic.h"

namespace quorvex::ipc {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<ChildProcessManager> new_manager(const fs::path& directory) {
    fs::create_directories(directory);
    auto [sender, receiver] = channel::unbounded<tracker::TrackingCommandEnum>();
    return ChildProcessManager::run_ipc_parent(directory, std::move(sender));
}

// The whole life of the process-wide cell, in one test: it is set once per process.
TEST(ChildProcessManagerCell, IsSetOnceAndFeedsTheSampler) {
    // mkdtemp rewrites the XXXXXX in place, so the name must be a writable array, not a literal.
    char name[] = "/tmp/quorvex-ipc-cell-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const fs::path directory = name;

    EXPECT_EQ(child_process_manager(), nullptr);
    EXPECT_EQ(performance::child_sampler(), nullptr);

    std::unique_ptr<ChildProcessManager> manager = new_manager(directory / "first");
    ChildProcessManager* raw = manager.get();
    set_child_process_manager(std::move(manager));
    EXPECT_EQ(child_process_manager(), raw);
    EXPECT_EQ(performance::child_sampler(), raw);
    // No child has connected, so a blocking run across children has nothing to collect.
    EXPECT_TRUE(performance::child_sampler()->run_command_in_children_blocking().empty());

    // The second manager gets its own subdirectory; its rejection must leave the first one in the
    // cell.
    EXPECT_THROW(set_child_process_manager(new_manager(directory / "second")), Panic);
    EXPECT_EQ(child_process_manager(), raw);
    fs::remove_all(directory);
}

}  // namespace
}  // namespace quorvex::ipc
