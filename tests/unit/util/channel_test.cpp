#include "util/channel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/observed_thread.h"

namespace quorvex::channel {
namespace {

using namespace std::chrono_literals;

using testing::ObservedThread;

// The configuration holds the ends of the command channel where the command type is only
// declared. This type is never completed in this file, so the function below compiles only if
// holding, moving and dropping the ends needs nothing of the element type.
struct NeverDefined;
struct IncompleteHolder {
    std::optional<Sender<NeverDefined>> sender;
    std::optional<Receiver<NeverDefined>> receiver;
};
[[maybe_unused]] void move_and_drop(IncompleteHolder holder) {
    IncompleteHolder moved = std::move(holder);
    if (moved.sender) (void)moved.sender->is_disconnected();
}

struct Later;
struct Holder {
    std::optional<Sender<Later>> sender;
    std::optional<Receiver<Later>> receiver;
};
void drop_holder(Holder holder) { Holder moved = std::move(holder); }

struct Later {
    int value;
};

TEST(ChannelTest, DroppingAHolderOfTheEndsDisconnects) {
    move_and_drop(IncompleteHolder{});
    auto [sender, receiver] = unbounded<Later>();
    Sender<Later> kept = sender;
    Holder holder{std::move(sender), std::move(receiver)};
    ASSERT_TRUE(kept.send(Later{1}));
    drop_holder(std::move(holder));
    // The holder took the receiver with it.
    EXPECT_TRUE(kept.is_disconnected());
    EXPECT_FALSE(kept.send(Later{2}));
}

TEST(ChannelTest, ValuesFromOneSenderArriveInOrder) {
    auto [sender, receiver] = unbounded<std::string>();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(sender.send(std::to_string(i)));
    EXPECT_EQ(receiver.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        auto value = receiver.receive();
        ASSERT_TRUE(value);
        ASSERT_EQ(*value, std::to_string(i));
    }
    EXPECT_EQ(receiver.try_receive().error(), TryRecvError::Empty);
}

TEST(ChannelTest, ManyProducersDeliverEverythingThenDisconnect) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 20000;
    auto [sender, receiver] = unbounded<std::pair<int, int>>();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, clone = sender]() mutable {
            for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(clone.send({t, i}));
        });
    }
    // Only the clones inside the threads keep the channel open from here on.
    { Sender<std::pair<int, int>> dropped = std::move(sender); }

    std::vector<int> next(kThreads, 0);
    int received = 0;
    while (auto value = receiver.receive()) {
        auto [t, i] = *value;
        // Per producer, values keep the order in which they were sent.
        ASSERT_EQ(i, next[t]) << "producer " << t;
        ++next[t];
        ++received;
    }
    EXPECT_EQ(received, kThreads * kPerThread);
    EXPECT_EQ(receiver.receive().error(), RecvError::Disconnected);
    for (auto& thread : threads) thread.join();
}

TEST(ChannelTest, QueuedValuesAreDrainedBeforeDisconnectionShows) {
    auto [sender, receiver] = unbounded<int>();
    ASSERT_TRUE(sender.send(1));
    ASSERT_TRUE(sender.send(2));
    { Sender<int> dropped = std::move(sender); }
    EXPECT_EQ(receiver.try_receive().value(), 1);
    EXPECT_EQ(receiver.receive_for(1s).value(), 2);
    EXPECT_EQ(receiver.try_receive().error(), TryRecvError::Disconnected);
    EXPECT_EQ(receiver.receive_for(1s).error(), RecvTimeoutError::Disconnected);
    EXPECT_EQ(receiver.receive().error(), RecvError::Disconnected);
}

TEST(ChannelTest, OneRemainingCloneKeepsTheChannelOpen) {
    auto [sender, receiver] = unbounded<int>();
    std::optional<Sender<int>> clone(sender);
    Sender<int> assigned = *clone;
    assigned = sender;  // assignment of a clone neither leaks nor loses a count
    { Sender<int> dropped = std::move(sender); }
    clone.reset();
    EXPECT_EQ(receiver.try_receive().error(), TryRecvError::Empty);
    ASSERT_TRUE(assigned.send(7));
    EXPECT_EQ(receiver.receive().value(), 7);
    { Sender<int> dropped = std::move(assigned); }
    EXPECT_EQ(receiver.try_receive().error(), TryRecvError::Disconnected);
}

TEST(ChannelTest, SendFailsOnceTheReceiverIsGoneAndHandsTheValueBack) {
    auto [sender, receiver] = unbounded<std::unique_ptr<int>>();
    EXPECT_FALSE(sender.is_disconnected());
    { Receiver<std::unique_ptr<int>> dropped = std::move(receiver); }
    EXPECT_TRUE(sender.is_disconnected());
    auto result = sender.send(std::make_unique<int>(42));
    ASSERT_FALSE(result);
    ASSERT_NE(result.error().value, nullptr);
    EXPECT_EQ(*result.error().value, 42);
    EXPECT_EQ(SendError<int>::message(), "sending on a closed channel");
    EXPECT_EQ(SendError<int>::debug_text(), "\"SendError(..)\"");
}

TEST(ChannelTest, ValuesLeftInTheQueueAreDestroyedWhenTheReceiverGoes) {
    auto tracked = std::make_shared<int>(0);
    auto [sender, receiver] = unbounded<std::shared_ptr<int>>();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(sender.send(tracked));
    EXPECT_EQ(tracked.use_count(), 4);
    { Receiver<std::shared_ptr<int>> dropped = std::move(receiver); }
    // The sender still lives, but nobody can receive the values any more.
    EXPECT_EQ(tracked.use_count(), 1);
}

TEST(ChannelTest, AReplyChannelQueuedInADeadChannelDisconnectsItsWaiter) {
    // A request that carries its reply channel, as the dump and the memory query do.
    auto [reply_sender, reply_receiver] = oneshot<int>();
    auto [sender, receiver] = unbounded<OneshotSender<int>>();
    ASSERT_TRUE(sender.send(std::move(reply_sender)));
    std::optional<RecvTimeoutError> seen;
    std::thread waiter(
        [&, r = std::move(reply_receiver)]() mutable { seen = r.receive_for(60s).error(); });
    // The receiving thread ends without running the request.
    { Receiver<OneshotSender<int>> dropped = std::move(receiver); }
    waiter.join();
    EXPECT_EQ(seen, RecvTimeoutError::Disconnected);
    EXPECT_TRUE(sender.is_disconnected());
}

// Closing, through the receiver's closer (from any thread) or through a sender: what was queued
// is destroyed (also what the receiver had already taken out), the receiver sees the end although
// a sender lives, every later send fails, and a receiver blocked in a wait wakes with the end.
TEST(ChannelTest, AClosedQueueDropsWhatItHeldRefusesSendsAndEndsWaits) {
    for (const bool by_sender : {false, true}) {
        SCOPED_TRACE(by_sender ? "closed by a sender" : "closed by the receiver's closer");
        auto [sender, receiver] = unbounded<std::shared_ptr<int>>();
        auto close = [&, closer = receiver.closer()] {
            if (by_sender) {
                sender.close();
            } else {
                closer.close();
            }
        };
        auto tracked = std::make_shared<int>(0);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(sender.send(tracked));
        EXPECT_EQ(*receiver.receive().value(), 0);  // the other two are taken out with it
        ASSERT_TRUE(sender.send(tracked));
        EXPECT_EQ(tracked.use_count(), 4);
        close();
        EXPECT_EQ(receiver.try_receive().error(), TryRecvError::Disconnected);
        EXPECT_EQ(tracked.use_count(), 1);
        EXPECT_TRUE(sender.is_disconnected());
        auto refused = sender.send(tracked);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().reason, SendFailure::Disconnected);
    }
    for (const bool by_sender : {false, true}) {
        SCOPED_TRACE(by_sender ? "a wait closed by a sender" : "a wait closed by the closer");
        auto [sender, receiver] = unbounded<int>();
        std::optional<RecvError> blocking;
        std::optional<RecvTimeoutError> timed;
        const Closer closer = receiver.closer();
        std::thread waiter([&, r = std::move(receiver)]() mutable {
            blocking = r.receive().error();
            timed = r.receive_for(60s).error();
        });
        // Whether the close comes before or after the receiver blocks, the answer is the same.
        if (by_sender) {
            sender.close();
        } else {
            closer.close();
        }
        waiter.join();
        EXPECT_EQ(blocking, RecvError::Disconnected);
        EXPECT_EQ(timed, RecvTimeoutError::Disconnected);
    }
}

// A queue bounded by the charge of what it holds refuses a value that would take it above the
// bound, and hands the value back; what the receiver takes out makes room again.
TEST(ChannelTest, ABoundedQueueRefusesWhatWouldTakeItAboveItsBound) {
    auto [sender, receiver] = bounded_by_cost<std::string>(
        10, [](const std::string& text) -> std::size_t { return text.size(); });
    ASSERT_TRUE(sender.send("aaaa"));
    ASSERT_TRUE(sender.send("bbbbbb"));
    EXPECT_EQ(receiver.queued_cost(), 10u);
    auto refused = sender.send("c");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, SendFailure::OverBound);
    EXPECT_EQ(refused.error().value, "c");
    EXPECT_FALSE(sender.is_disconnected());

    EXPECT_EQ(receiver.receive().value(), "aaaa");
    EXPECT_EQ(receiver.queued_cost(), 6u);
    EXPECT_TRUE(sender.send("cccc"));
    // A value above the bound on its own never fits.
    EXPECT_EQ(sender.send(std::string(11, 'd')).error().reason, SendFailure::OverBound);
    EXPECT_EQ(receiver.receive().value(), "bbbbbb");
    EXPECT_EQ(receiver.receive().value(), "cccc");
    EXPECT_EQ(receiver.queued_cost(), 0u);
}

TEST(ChannelTest, TimedReceiveTimesOutWhileSendersLive) {
    auto [sender, receiver] = unbounded<int>();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(receiver.receive_for(20ms).error(), RecvTimeoutError::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    ASSERT_TRUE(sender.send(3));
    EXPECT_EQ(receiver.receive_for(0ms).value(), 3);
}

TEST(ChannelTest, BlockedReceiversWakeWhenTheLastSenderGoes) {
    auto [sender, receiver] = unbounded<int>();
    // Whether the drop happens before or after the receiver blocks, the answer is the same.
    std::optional<RecvError> blocking;
    std::optional<RecvTimeoutError> timed;
    std::thread waiter([&, r = std::move(receiver)]() mutable {
        blocking = r.receive().error();
        timed = r.receive_for(60s).error();
    });
    { Sender<int> dropped = std::move(sender); }
    waiter.join();
    EXPECT_EQ(blocking, RecvError::Disconnected);
    EXPECT_EQ(timed, RecvTimeoutError::Disconnected);
}

TEST(ChannelTest, AValueSentFromAnotherThreadWakesABlockedReceiver) {
    auto [sender, receiver] = unbounded<int>();
    std::thread producer([s = std::move(sender)]() mutable { ASSERT_TRUE(s.send(11)); });
    EXPECT_EQ(receiver.receive_for(60s).value(), 11);
    producer.join();
}

TEST(ChannelTest, OrderAndSizeHoldAcrossWhatTheReceiverHasAlreadyTaken) {
    auto [sender, receiver] = unbounded<int>();
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(sender.send(i));
    EXPECT_EQ(receiver.receive().value(), 1);
    // 2 and 3 were taken out together with 1; 4 arrives behind them.
    ASSERT_TRUE(sender.send(4));
    EXPECT_EQ(receiver.size(), 3u);
    EXPECT_EQ(receiver.try_receive().value(), 2);
    EXPECT_EQ(receiver.receive_for(0ms).value(), 3);
    EXPECT_EQ(receiver.size(), 1u);
    ASSERT_TRUE(sender.send(5));
    EXPECT_EQ(receiver.receive().value(), 4);
    { Sender<int> dropped = std::move(sender); }
    // Disconnection shows only after the last value.
    EXPECT_EQ(receiver.try_receive().value(), 5);
    EXPECT_EQ(receiver.try_receive().error(), TryRecvError::Disconnected);
}

TEST(ChannelTest, ValuesTheReceiverHadTakenAreDestroyedWhenItGoes) {
    auto [sender, receiver] = unbounded<std::shared_ptr<int>>();
    auto first = std::make_shared<int>(1);
    auto second = std::make_shared<int>(2);
    ASSERT_TRUE(sender.send(first));
    ASSERT_TRUE(sender.send(second));
    EXPECT_EQ(*receiver.receive().value(), 1);  // takes `second` out with it
    { Receiver<std::shared_ptr<int>> dropped = std::move(receiver); }
    EXPECT_EQ(second.use_count(), 1);
    EXPECT_FALSE(sender.send(first).has_value());
}

// A burst larger than the buffers the channel keeps, then a small one: everything arrives in
// order, and nothing handed out stays referenced inside the channel.
TEST(ChannelTest, BurstsLeaveNoValueBehindInTheChannel) {
    auto [sender, receiver] = unbounded<std::shared_ptr<int>>();
    std::vector<std::shared_ptr<int>> originals;
    for (const int burst : {10000, 3}) {
        originals.clear();
        for (int i = 0; i < burst; ++i) {
            originals.push_back(std::make_shared<int>(i));
            ASSERT_TRUE(sender.send(originals.back()));
        }
        EXPECT_EQ(receiver.size(), static_cast<std::size_t>(burst));
        for (int i = 0; i < burst; ++i) {
            auto value = receiver.receive_for(0ms);
            ASSERT_TRUE(value.has_value());
            ASSERT_EQ(**value, i);
        }
        EXPECT_EQ(receiver.try_receive().error(), TryRecvError::Empty);
        for (const auto& original : originals) ASSERT_EQ(original.use_count(), 1);
    }
}

// A queue's storage blocks go back to its pool when emptied and are handed out again: blocks of
// the pool's one size only, and no more of them than the pool keeps.
TEST(BlockPoolTest, KeepsEmptiedBlocksOfItsSizeForReuseUpToItsLimit) {
    detail::BlockPool pool;
    constexpr std::size_t kBlock = 512;
    void* first = pool.take(kBlock);
    pool.give(first, kBlock);
    EXPECT_EQ(pool.take(kBlock), first);

    // Another size is never kept: after giving one back, a request of that size is new memory
    // (the kept block of the pool's size is still there for the next request of its size).
    pool.give(first, kBlock);
    void* other = pool.take(64);
    pool.give(other, 64);
    EXPECT_EQ(pool.take(kBlock), first);
    pool.give(first, kBlock);

    // Beyond the limit, blocks are freed: giving back twice the limit keeps only the limit.
    const std::size_t limit = detail::BlockPool::kKeptBytes / kBlock;
    std::vector<void*> blocks{first};
    while (blocks.size() < 2 * limit) blocks.push_back(::operator new(kBlock));
    (void)pool.take(kBlock);  // `first`, given back below with the rest
    for (void* block : blocks) pool.give(block, kBlock);
    std::vector<void*> again;
    for (std::size_t i = 0; i < limit; ++i) again.push_back(pool.take(kBlock));
    for (void* block : again) {
        EXPECT_NE(std::find(blocks.begin(), blocks.begin() + limit, block), blocks.begin() + limit);
    }
    for (void* block : again) pool.give(block, kBlock);
}

// A receiver that blocks again and again, while a second sender adds to each burst after the
// first has woken it: every value arrives, none waits for a wake-up that nobody sends.
TEST(ChannelTest, EveryBurstReachesAReceiverThatBlocksBetweenThem) {
    constexpr int kRounds = 2000;
    auto [sender, receiver] = unbounded<int>();
    auto [ack_sender, ack_receiver] = unbounded<int>();
    std::thread producer([s = std::move(sender), acks = std::move(ack_receiver)]() mutable {
        Sender<int> other = s;
        for (int round = 0; round < kRounds; ++round) {
            ASSERT_TRUE(s.send(2 * round));
            ASSERT_TRUE(other.send(2 * round + 1));
            // The receiver has both before the next burst, so it blocks in between.
            ASSERT_EQ(acks.receive_for(60s).value(), round);
        }
    });
    int expected = 0;
    for (int round = 0; round < kRounds; ++round) {
        const auto blocking = receiver.receive();
        ASSERT_TRUE(blocking.has_value());
        EXPECT_EQ(*blocking, expected++);
        const auto timed = receiver.receive_for(60s);
        ASSERT_TRUE(timed.has_value());
        EXPECT_EQ(*timed, expected++);
        ASSERT_TRUE(ack_sender.send(round));
    }
    producer.join();
}

struct Unit {};

TEST(OneshotTest, DeliversOneReply) {
    auto [sender, receiver] = oneshot<int>();
    EXPECT_EQ(receiver.try_receive().error(), TryRecvError::Empty);
    std::thread replier([s = std::move(sender)]() mutable { ASSERT_TRUE(std::move(s).send(5)); });
    EXPECT_EQ(receiver.receive_for(60s).value(), 5);
    replier.join();
    // The reply has been taken and the sender is spent.
    EXPECT_EQ(receiver.try_receive().error(), TryRecvError::Disconnected);
}

TEST(OneshotTest, DroppedUnsentSenderDisconnectsEveryKindOfReceive) {
    {
        auto [sender, receiver] = oneshot<Unit>();
        { OneshotSender<Unit> dropped = std::move(sender); }
        EXPECT_EQ(receiver.try_receive().error(), TryRecvError::Disconnected);
        EXPECT_EQ(receiver.receive_for(60s).error(), RecvTimeoutError::Disconnected);
        EXPECT_EQ(receiver.receive().error(), RecvError::Disconnected);
    }
    {
        // A receiver already waiting is woken by the drop.
        auto [sender, receiver] = oneshot<Unit>();
        std::optional<RecvTimeoutError> seen;
        std::thread waiter(
            [&, r = std::move(receiver)]() mutable { seen = r.receive_for(60s).error(); });
        { OneshotSender<Unit> dropped = std::move(sender); }
        waiter.join();
        EXPECT_EQ(seen, RecvTimeoutError::Disconnected);
    }
}

TEST(OneshotTest, SilentLiveSenderTimesOut) {
    auto [sender, receiver] = oneshot<Unit>();
    EXPECT_EQ(receiver.receive_for(10ms).error(), RecvTimeoutError::Timeout);
    ASSERT_TRUE(std::move(sender).send(Unit{}));
    EXPECT_TRUE(receiver.receive_for(0ms).has_value());
}

TEST(OneshotTest, SendFailsWhenTheReceiverIsGone) {
    auto [sender, receiver] = oneshot<std::string>();
    EXPECT_FALSE(sender.is_disconnected());
    { OneshotReceiver<std::string> dropped = std::move(receiver); }
    EXPECT_TRUE(sender.is_disconnected());
    auto result = std::move(sender).send("late");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().value, "late");
    EXPECT_EQ(result.error().message(), "sending on a closed channel");
}

// On a polled channel a deferrable value does not wake a sleeping receiver: it is found when the
// receiver's wait runs out. The backlog threshold, a plain send and every send on an ordinary
// channel wake it at once.
TEST(ChannelTest, DeferrableSendsWakeAPolledReceiverOnlyAtTheBacklogThreshold) {
    using Clock = std::chrono::steady_clock;
    struct Case {
        const char* name;
        bool polled;
        int deferrable_values;
        bool plain_send;
        bool woken_early;
        // The sends hand their wake-up to the caller, which makes it 100 ms later.
        bool wake_later = false;
        // A queue bounded by cost, given the threshold.
        bool bounded = false;
    } cases[] = {
        {"one deferred value waits for the poll", true, 1, false, false},
        {"the threshold wakes the receiver", true, 3, false, true},
        {"a plain send wakes the receiver", true, 1, true, true},
        {"an ordinary channel defers nothing", false, 1, false, true},
        {"the threshold's wake-up comes when the caller makes it", true, 3, false, true, true},
        {"so does a plain send's", false, 0, true, true, true},
        {"a bounded queue with a threshold defers as well", true, 1, false, false, false, true},
        {"and its threshold wakes the receiver", true, 3, false, true, false, true},
    };
    for (const Case& c : cases) {
        auto [sender, receiver] = c.bounded
                                      ? bounded_by_cost<int>(
                                            100, [](const int&) -> std::size_t { return 1; }, 3)
                                  : c.polled ? unbounded_polled<int>(3)
                                             : unbounded<int>();
        const auto deadline = Clock::now() + 1000ms;
        std::optional<Clock::time_point> received_at;
        std::optional<int> first;
        ObservedThread observed;
        std::thread waiter([&, r = std::move(receiver)]() mutable {
            observed.publish();
            auto value = r.receive_until(deadline);
            received_at = Clock::now();
            if (value) first = *value;
        });
        // The receiver sleeps before anything is sent: what wakes it is what the case sends.
        EXPECT_TRUE(observed.wait_until_asleep()) << c.name;
        std::optional<Clock::time_point> woken_at;
        {
            WakeUp wake_up;
            for (int i = 0; i < c.deferrable_values; ++i) {
                ASSERT_TRUE(c.wake_later ? sender.send_deferrable(i, wake_up)
                                         : sender.send_deferrable(i));
            }
            if (c.plain_send) {
                const int value = c.deferrable_values == 0 ? 0 : 100;
                ASSERT_TRUE(c.wake_later ? sender.send(value, wake_up) : sender.send(value));
            }
            if (c.wake_later) {
                std::this_thread::sleep_for(100ms);
                woken_at = Clock::now();
                wake_up.wake();
            }
        }
        waiter.join();
        ASSERT_TRUE(first.has_value()) << c.name;
        EXPECT_EQ(*first, 0) << c.name;
        if (c.woken_early) {
            EXPECT_LT(*received_at, deadline - 500ms) << c.name;
        } else {
            EXPECT_GE(*received_at, deadline) << c.name;
        }
        if (woken_at) {
            EXPECT_GE(*received_at, *woken_at) << c.name;
        }
    }
}

// A receiver that has stopped polling and blocks without a limit has nothing that would find a
// deferred value later: the value wakes it, below the backlog threshold too.
TEST(ChannelTest, AReceiverBlockedWithoutALimitIsWokenByADeferredValue) {
    auto [sender, receiver] = unbounded_polled<int>(1000);
    std::promise<int> received;
    std::future<int> value = received.get_future();
    ObservedThread observed;
    std::thread waiter([&received, &observed, r = std::move(receiver)]() mutable {
        observed.publish();
        received.set_value(r.receive().value());
    });
    // The receiver blocks first, so that only the send can wake it.
    const bool asleep = observed.wait_until_asleep();
    EXPECT_TRUE(asleep) << "the receiver never blocked";
    ASSERT_TRUE(sender.send_deferrable(7));
    const bool woken = value.wait_for(60s) == std::future_status::ready;
    if (!woken) {
        EXPECT_TRUE(sender.send(8));  // lets the waiter go
    }
    waiter.join();
    EXPECT_TRUE(woken);
    EXPECT_EQ(value.get(), 7);
}

TEST(ChannelTest, AWakeUpHandedToTheCallerIsMadeWhenItGoes) {
    auto [sender, receiver] = unbounded<int>();
    ObservedThread observed;
    std::thread waiter([&observed, r = std::move(receiver)]() mutable {
        observed.publish();
        EXPECT_EQ(r.receive().value(), 5);
    });
    // Blocked before the send, so that the handed-over wake-up is what ends its wait.
    EXPECT_TRUE(observed.wait_until_asleep()) << "the receiver never blocked";
    {
        WakeUp wake_up;
        ASSERT_TRUE(sender.send(5, wake_up));
    }
    waiter.join();  // would block for good if the wake-up were lost
}

}  // namespace
}  // namespace quorvex::channel
