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

}  // namespace
}  // namespace quorvex::tracker
