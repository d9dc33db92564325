/*
 * Checks the channel a child process uses to send tracking commands, and needs_delivery, which
 * picks the commands a child must deliver. The sending end can be taken out only once. Whatever it
 * sends reaches the receiver. Dropping it disconnects the receiver.
 */
#include "tracker/child_channel.h"

#include <gtest/gtest.h>

#include <optional>
#include <variant>

#include "tracker/commands.h"

namespace quorvex::tracker {
namespace {

TEST(ChildChannel, TheSendingEndComesOutOnceAndFeedsTheReceiver) {
    ChildChannel channel = ChildChannel::create();
    EXPECT_FALSE(channel.done->load());

    // take() hands out the sending end once; the second call comes back empty, so one holder at
    // most can ever send on this channel.
    std::optional<channel::Sender<tracker::TrackingCommandEnum>> sender = channel.sender->take();
    ASSERT_TRUE(sender);
    EXPECT_FALSE(channel.sender->take());
    ASSERT_TRUE(sender->send(tracker::TrackingCommandEnum(tracker::ResetCommand{})));
    auto received = channel.receiver.try_receive();
    ASSERT_TRUE(received.has_value());
    EXPECT_TRUE(std::holds_alternative<tracker::ResetCommand>(received->variant()));
    // Dropping the only sender leaves the receiver disconnected, and try_receive reports that as
    // Disconnected rather than as an empty queue.
    sender.reset();
    EXPECT_EQ(channel.receiver.try_receive().error(), channel::TryRecvError::Disconnected);
}

// A child connects for what adds to its holdings, and for nothing else: a child that only
// frees or unmaps what it inherited costs its first process nothing.
TEST(ChildChannel, OnlyWhatAddsToTheChildsHoldingsNeedsDelivery) {
    constexpr uint64_t kAt = 4096;
    constexpr uint64_t kElsewhere = 65536;
    const auto begin = [](bool unmapping) {
        return BeginRemapMmapCommand{
            .pid = {}, .address = kAt, .size = 4096, .unmapping = unmapping};
    };
    // Every end-of-remap case starts from an old range at kAt: a new size of 0 at kAt stands for a
    // finished unmapping, an unchanged size at kAt for a failed one, and kElsewhere for a move.
    const auto end = [](uint64_t old_size, uint64_t new_address, uint64_t new_size,
                        bool old_kept = false) {
        return EndRemapMmapCommand{.pid = {},
                                   .callstack_fingerprint = {},
                                   .old_address = kAt,
                                   .old_size = old_size,
                                   .new_address = new_address,
                                   .new_size = new_size,
                                   .old_kept = old_kept};
    };
    // A growth from 4096 to 8192 and a copy that keeps the old 4096 bytes both add bytes to what
    // the child holds; a move that shrinks 8192 to 4096 adds none, so it is not needed.
    const struct {
        const char* name;
        TrackingCommandEnum command;
        bool needed;
    } cases[] = {
        {"an allocation",
         AddAllocationCommand{.pid = {}, .callstack_fingerprint = {}, .address = 1, .size = 100},
         true},
        {"a mapping",
         AddMmapCommand{.pid = {}, .callstack_fingerprint = {}, .address = kAt, .size = 4096},
         true},
        {"a reservation opened",
         ProtectMmapCommand{.pid = {},
                            .callstack_fingerprint = {},
                            .address = kAt,
                            .size = 4096,
                            .accessible = true},
         true},
        {"a removal", RemoveAllocationCommand{.pid = {}, .address = 1}, false},
        {"a registration", RegisterCallstackCommand{}, false},
        {"the start of an unmapping", begin(true), false},
        {"the end of an unmapping", end(4096, kAt, 0), false},
        {"the end of a failed unmapping", end(4096, kAt, 4096), false},
        {"the start of a remapping", begin(false), false},
        {"a move that does not grow", end(8192, kElsewhere, 4096), false},
        {"a growth", end(4096, kElsewhere, 8192), true},
        {"a copy that keeps the old range", end(4096, kElsewhere, 4096, true), true},
    };
    // The case name is streamed into each failure so a wrong entry can be found in the table.
    for (const auto& c : cases) {
        EXPECT_EQ(needs_delivery(c.command), c.needed) << c.name;
    }
}

}  // namespace
}  // namespace quorvex::tracker
