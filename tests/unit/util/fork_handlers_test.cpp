#include "util/fork_handlers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace quorvex {
namespace {

// What the handlers did, in order: plain static storage, as a fork handler may touch.
char LOG[64];
size_t LOGGED = 0;

void note(char c) {
    if (LOGGED + 1 < sizeof LOG) LOG[LOGGED++] = c;
}

// Stage s notes its prepare handler as 'a' + s, its parent handler as 'A' + s, its child handler
// as '0' + s. Filled in an order of their own, not the stages'.
void fill_slots() {
    set_fork_handlers(
        ForkStage::ForkHandling,
        {.prepare = [] { note('c'); }, .parent = [] { note('C'); }, .child = [] { note('2'); }});
    set_fork_handlers(
        ForkStage::OwnHeap,
        {.prepare = [] { note('a'); }, .parent = [] { note('A'); }, .child = [] { note('0'); }});
    set_fork_handlers(
        ForkStage::ChannelDescriptors,
        {.prepare = [] { note('b'); }, .parent = [] { note('B'); }, .child = [] { note('1'); }});
}

// Before a fork the stages run from last to first, so the own heap's lock is taken last; after
// it, in the parent and in the child, from first to last, so the heap is usable first.
TEST(ForkHandlers, RunInTheStatedOrderWhateverTheOrderTheyWereFilledIn) {
    fill_slots();
    LOGGED = 0;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::_exit(std::string(LOG, LOGGED) == "cba012" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(std::string(LOG, LOGGED), "cbaABC");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's handlers ran out of order";
    for (ForkStage stage :
         {ForkStage::OwnHeap, ForkStage::ChannelDescriptors, ForkStage::ForkHandling}) {
        set_fork_handlers(stage, {});
    }
}

}  // namespace
}  // namespace quorvex
