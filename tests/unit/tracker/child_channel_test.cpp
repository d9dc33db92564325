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

    std::optional<channel::Sender<tracker::TrackingCommandEnum>> sender = channel.sender->take();
    ASSERT_TRUE(sender);
    EXPECT_FALSE(channel.sender->take());
    ASSERT_TRUE(sender->send(tracker::TrackingCommandEnum(tracker::ResetCommand{})));
    auto received = channel.receiver.try_receive();
    ASSERT_TRUE(received.has_value());
    EXPECT_TRUE(std::holds_alternative<tracker::ResetCommand>(received->variant()));
    sender.reset();
    EXPECT_EQ(channel.receiver.try_receive().error(), channel::TryRecvError::Disconnected);
}

// A child connects for what adds to its holdings, and for nothing else: a child that only
// frees or unmaps what it inherited costs its first process nothing.
TEST(ChildChannel, OnlyWhatAddsToTheChildsHoldingsNeedsDelivery) {
    const struct {
        const char* name;
        TrackingCommandEnum command;
        bool needed;
    } cases[] = {
        {"an allocation",
         AddAllocationCommand{.pid = {}, .callstack_fingerprint = {}, .address = 1, .size = 100},
         true},
        {"a mapping",
         AddMmapCommand{.pid = {}, .callstack_fingerprint = {}, .address = 4096, .size = 4096},
         true},
        {"a reservation opened",
         ProtectMmapCommand{.pid = {},
                            .callstack_fingerprint = {},
                            .address = 4096,
                            .size = 4096,
                            .accessible = true},
         true},
        {"a removal", RemoveAllocationCommand{.pid = {}, .address = 1}, false},
        {"the start of an unmapping",
         BeginRemapMmapCommand{.pid = {}, .address = 4096, .size = 4096, .unmapping = true}, false},
        {"the end of an unmapping",
         EndRemapMmapCommand{.pid = {},
                             .callstack_fingerprint = {},
                             .old_address = 4096,
                             .old_size = 4096,
                             .new_address = 4096},
         false},
        {"the end of a failed unmapping",
         EndRemapMmapCommand{.pid = {},
                             .callstack_fingerprint = {},
                             .old_address = 4096,
                             .old_size = 4096,
                             .new_address = 4096,
                             .new_size = 4096},
         false},
        {"the start of a remapping",
         BeginRemapMmapCommand{.pid = {}, .address = 4096, .size = 4096}, false},
        {"a move that does not grow",
         EndRemapMmapCommand{.pid = {},
                             .callstack_fingerprint = {},
                             .old_address = 4096,
                             .old_size = 8192,
                             .new_address = 65536,
                             .new_size = 4096},
         false},
        {"a growth",
         EndRemapMmapCommand{.pid = {},
                             .callstack_fingerprint = {},
                             .old_address = 4096,
                             .old_size = 4096,
                             .new_address = 65536,
                             .new_size = 8192},
         true},
        {"a copy that keeps the old range",
         EndRemapMmapCommand{.pid = {},
                             .callstack_fingerprint = {},
                             .old_address = 4096,
                             .old_size = 4096,
                             .new_address = 65536,
                             .new_size = 4096,
                             .old_kept = true},
         true},
        {"a registration", RegisterCallstackCommand{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(needs_delivery(c.command), c.needed) << c.name;
    }
}

}  // namespace
}  // namespace quorvex::tracker
