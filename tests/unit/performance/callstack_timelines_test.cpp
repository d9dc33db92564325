#include "performance/callstack_timelines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include "performance/keep_libpython.h"

namespace quorvex::performance {
namespace {

using Key = CallstackTimelineKey;

// A thread of a schedule: seen in slices first..last, on the CPU in every `running_every`-th of
// them (never when 0), waiting in the others.
struct Life {
    uint64_t pid;
    uint64_t tid;
    uint32_t first;
    uint32_t last;
    uint32_t running_every = 0;

    Key key() const { return {ProcessUid{pid}, ThreadId{tid}}; }
    bool seen_in(uint32_t slice) const { return first <= slice && slice <= last; }
    ThreadStatus status_in(uint32_t slice) const {
        return running_every != 0 && slice % running_every == 0 ? ThreadStatus::Running
                                                                : ThreadStatus::Waiting;
    }
    uint64_t running() const {
        uint64_t n = 0;
        for (uint32_t s = first; s <= last; ++s) n += status_in(s) == ThreadStatus::Running;
        return n;
    }
};

// Feeds the schedule slice by slice; `each_slice` sees the timelines after every slice.
template <class F>
void feed(CallstackTimelines& timelines, const std::vector<Life>& lives, uint32_t slices,
          F each_slice) {
    auto stack = std::make_shared<const Callstack>();
    for (uint32_t s = 0; s < slices; ++s) {
        std::vector<CallstackItem> slice;
        for (const Life& life : lives) {
            if (life.seen_in(s)) {
                slice.emplace_back(life.key(),
                                   CallstackWithStatus::sampled(life.status_in(s), stack));
            }
        }
        timelines.add_time_slice(std::move(slice));
        each_slice(s);
    }
}

// The `drawn` busiest threads of a schedule, as the timelines rank them: most samples on the
// CPU, then most samples, then the earlier first seen (the schedule's order within a slice).
std::set<Key> busiest(const std::vector<Life>& lives, size_t drawn) {
    std::vector<const Life*> ranked;
    for (const Life& life : lives) ranked.push_back(&life);
    std::stable_sort(ranked.begin(), ranked.end(), [](const Life* a, const Life* b) {
        return std::make_tuple(-static_cast<int64_t>(a->running()),
                               -static_cast<int64_t>(a->last - a->first), a->first) <
               std::make_tuple(-static_cast<int64_t>(b->running()),
                               -static_cast<int64_t>(b->last - b->first), b->first);
    });
    std::set<Key> keys;
    for (size_t i = 0; i < std::min(drawn, ranked.size()); ++i) keys.insert(ranked[i]->key());
    return keys;
}

// A thread-per-request program: `count` threads of `length` slices, a new one every slice in
// each of two processes, every seventh thread busy on the CPU.
std::vector<Life> requests(uint32_t count, uint32_t length) {
    std::vector<Life> lives;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t pid = i % 2 == 0 ? 100 : 200;
        lives.push_back(Life{pid, 1000 + i, i / 2, i / 2 + length - 1, i % 7 == 0 ? 2u : 0u});
    }
    return lives;
}

TEST(CallstackTimelines, EndedThreadsBeyondTheBusiestAreFoldedAsTheJobRuns) {
    constexpr size_t kDrawn = 10;
    constexpr uint32_t kLength = 3;
    const std::vector<Life> lives = requests(400, kLength);
    const uint32_t slices = lives.back().last + 1;
    // Short of a thousand slots, every slot is one slice: the folded counts are exact.
    CallstackTimelines timelines(1000, kDrawn, SmallRng(5, 6));
    size_t most_held = 0;
    feed(timelines, lives, slices,
         [&](uint32_t) { most_held = std::max(most_held, timelines.threads().samples().size()); });
    // Held at most: the threads running (two processes × the length), those ended but not yet
    // known to have (ENDED_AFTER_SLICES slices), and twice the drawn threads.
    EXPECT_LE(most_held, 2 * kLength + 2 * ENDED_AFTER_SLICES + 2 * kDrawn);

    report::CallstackTimeline finished = std::move(timelines).finish();
    std::set<Key> drawn;
    for (const auto& [key, slots] : finished.samples) {
        drawn.insert(key);
        EXPECT_EQ(slots.size(), slices);
    }
    EXPECT_EQ(drawn, busiest(lives, kDrawn));

    // Per process, the others: how many, and in every slice how many of them were in each state.
    for (uint64_t pid : {100u, 200u}) {
        SCOPED_TRACE(pid);
        auto found = finished.others.find(ProcessUid{pid});
        ASSERT_NE(found, finished.others.end());
        std::vector<ThreadStatusCounts> expected(slices);
        uint64_t folded = 0;
        for (const Life& life : lives) {
            if (life.pid != pid || drawn.contains(life.key())) continue;
            ++folded;
            for (uint32_t s = life.first; s <= life.last; ++s) expected[s][life.status_in(s)] += 1;
        }
        EXPECT_EQ(found->second.count, folded);
        EXPECT_EQ(found->second.slots.expand(), expected);
    }
}

TEST(CallstackTimelines, FinishDrawsTheBusiestOfEveryThreadHeldRunningOrNot) {
    struct Case {
        const char* name;
        std::vector<Life> lives;
        size_t drawn;
    };
    const Case cases[] = {
        {"fewer threads than drawn: nothing folded",
         {{1, 1, 0, 9, 1}, {1, 2, 3, 5}, {1, 3, 8, 9}},
         3},
        {"threads still running at the end are ranked too",
         {{1, 1, 0, 9, 3}, {1, 2, 0, 9}, {1, 3, 2, 9, 1}, {1, 4, 5, 9}, {2, 5, 0, 3, 2}},
         2},
        {"ties go to the longer life, then to the earlier one",
         {{1, 1, 4, 5}, {1, 2, 0, 9}, {1, 3, 0, 1}, {1, 4, 6, 7}},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallstackTimelines timelines(1000, c.drawn, SmallRng(1, 2));
        feed(timelines, c.lives, 10, [](uint32_t) {});
        report::CallstackTimeline finished = std::move(timelines).finish();
        std::set<Key> drawn;
        for (const auto& [key, slots] : finished.samples) drawn.insert(key);
        EXPECT_EQ(drawn, busiest(c.lives, c.drawn));
        std::map<uint64_t, uint64_t> others;
        for (const auto& [pid, other] : finished.others) others[pid.value] = other.count;
        std::map<uint64_t, uint64_t> expected;
        for (const Life& life : c.lives) {
            if (!drawn.contains(life.key())) ++expected[life.pid];
        }
        EXPECT_EQ(others, expected);
    }
}

TEST(CallstackTimelines, FoldedCountsLineUpWithTheSlotsThroughMerges) {
    // Eight slots: the period doubles every few slices, and the folded threads' counts are
    // merged as the slots are (means of their slices).
    constexpr uint32_t kSlices = 96;
    const std::vector<Life> lives = requests(2 * (kSlices - 3), 4);
    CallstackTimelines timelines(8, 2, SmallRng(7, 8));
    feed(timelines, lives, kSlices, [](uint32_t) {});
    report::CallstackTimeline finished = std::move(timelines).finish();
    ASSERT_EQ(finished.period, 16u);
    ASSERT_EQ(finished.partial_slices, 0u);
    for (const auto& [pid, others] : finished.others) {
        SCOPED_TRACE(pid.value);
        const std::vector<ThreadStatusCounts> slots = others.slots.expand();
        ASSERT_EQ(slots.size(), finished.samples.begin()->second.size());
        // Four threads of the process run in every slice once the first three have started,
        // one of the drawn two at most among them: a slot's mean stays between.
        for (size_t i = 0; i < slots.size(); ++i) {
            const float threads = slots[i][ThreadStatus::Running] + slots[i][ThreadStatus::Waiting];
            EXPECT_GE(threads, (i == 0 ? 3.625f : 4.0f) - 1.0f) << i;
            EXPECT_LE(threads, 4.0f) << i;
        }
    }
}

}  // namespace
}  // namespace quorvex::performance
