#include "performance/timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "performance/keep_libpython.h"

namespace quorvex::performance::timeline {
namespace {

// An item that remembers the slice it was taken in; -1 and -2 mark unstarted and dead slots.
struct Item {
    int64_t slice = 0;
    static Item unstarted() { return Item{-1}; }
    static Item dead() { return Item{-2}; }
    friend bool operator==(const Item&, const Item&) = default;
};

constexpr int64_t UNSTARTED = -1;
constexpr int64_t DEAD = -2;

using Jobs = JobSamples<int, Item, RandomChoice>;
using ItemSamples = Samples<Item, RandomChoice>;

Jobs make_jobs(uint32_t allowed = 1000) { return Jobs(allowed, SmallRng(12345, 67890)); }

// Adds slices [from, to) in which each of `keys` gets an item naming the slice.
void add_slices(Jobs& jobs, int64_t from, int64_t to, const std::vector<int>& keys) {
    for (int64_t s = from; s < to; ++s) {
        std::vector<std::pair<int, Item>> slice;
        for (int key : keys) slice.push_back({key, Item{s}});
        jobs.add_time_slice(std::move(slice));
    }
}

const ItemSamples& of(const Jobs& jobs, int key) { return jobs.samples().at(key); }

TEST(Timeline, PeriodDoublesWhenTheSlotsAreFull) {
    struct Case {
        uint32_t allowed;
        int64_t slices;
        uint32_t period;
        size_t chosen;
        size_t queued;
    };
    const Case cases[] = {
        {1000, 1, 1, 1, 0},      {1000, 999, 1, 999, 0},  {1000, 1000, 2, 500, 0},
        {1000, 1001, 2, 500, 1}, {1000, 1002, 2, 501, 0}, {1000, 1999, 2, 999, 1},
        {1000, 2000, 4, 500, 0}, {1000, 4000, 8, 500, 0}, {1000, 4003, 8, 500, 3},
        {4, 4, 2, 2, 0},         {4, 7, 2, 3, 1},         {4, 8, 4, 2, 0},
        {4, 33, 16, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "allowed " << c.allowed << ", slices " << c.slices);
        Jobs jobs = make_jobs(c.allowed);
        add_slices(jobs, 0, c.slices, {7, 8});
        EXPECT_EQ(jobs.period(), c.period);
        EXPECT_EQ(jobs.past_timeslices(), c.slices);
        for (int key : {7, 8}) {
            EXPECT_EQ(of(jobs, key).chosen.size(), c.chosen);
            EXPECT_EQ(of(jobs, key).queued_count(), c.queued);
        }
    }
}

TEST(Timeline, LateKeyIsBackFilledAndCompletesItsPeriodWithTheOthers) {
    Jobs jobs = make_jobs();
    add_slices(jobs, 0, 1501, {1});
    ASSERT_EQ(jobs.period(), 2u);

    auto late = ItemSamples::make(1000, 1501, 2);
    EXPECT_EQ(late.chosen.size(), 750u);
    EXPECT_EQ(late.queued_items(), std::vector<Item>{Item::unstarted()});
    EXPECT_TRUE(std::ranges::all_of(late.chosen.expand(),
                                    [](const Item& i) { return i.slice == UNSTARTED; }));

    add_slices(jobs, 1501, 1502, {1, 2});
    for (int key : {1, 2}) {
        EXPECT_EQ(of(jobs, key).chosen.size(), 751u);
        EXPECT_EQ(of(jobs, key).queued_count(), 0u);
    }
    const auto newcomer = of(jobs, 2).chosen.expand();
    EXPECT_TRUE(std::all_of(newcomer.begin(), newcomer.end() - 1,
                            [](const Item& i) { return i.slice == UNSTARTED; }));
    // Both keys took the same position of the last period: either the slice before the late key
    // existed (unstarted for it) or the slice it joined in.
    int64_t old_key_pick = of(jobs, 1).chosen.expand().back().slice;
    ASSERT_TRUE(old_key_pick == 1500 || old_key_pick == 1501) << old_key_pick;
    EXPECT_EQ(newcomer.back().slice, old_key_pick == 1500 ? UNSTARTED : 1501);
}

TEST(Timeline, AbsentKeyGetsDeadSlots) {
    Jobs jobs = make_jobs();
    add_slices(jobs, 0, 1, {1, 2});
    add_slices(jobs, 1, 10, {1});
    jobs.add_time_slice({});  // an empty slice still advances every key
    const auto gone = of(jobs, 2).chosen.expand();
    ASSERT_EQ(gone.size(), 11u);
    EXPECT_EQ(gone[0].slice, 0);
    EXPECT_TRUE(
        std::all_of(gone.begin() + 1, gone.end(), [](const Item& i) { return i.slice == DEAD; }));
    EXPECT_EQ(of(jobs, 1).chosen.expand().back().slice, DEAD);
}

TEST(Timeline, AllKeysPickTheSameInstantOfEveryPeriod) {
    // Small slot count so that the period doubles several times; keys start and end at
    // different slices.
    Jobs jobs = make_jobs(16);
    for (int64_t s = 0; s < 300; ++s) {
        std::vector<std::pair<int, Item>> slice;
        slice.push_back({1, Item{s}});
        if (s >= 37) slice.push_back({2, Item{s}});
        if (s < 150) slice.push_back({3, Item{s}});
        if (s < 50 || s >= 200) slice.push_back({4, Item{s}});  // absent in between
        jobs.add_time_slice(std::move(slice));
    }
    const auto a = of(jobs, 1).chosen.expand();
    const auto b = of(jobs, 2).chosen.expand();
    const auto c = of(jobs, 3).chosen.expand();
    const auto d = of(jobs, 4).chosen.expand();
    ASSERT_EQ(a.size(), b.size());
    ASSERT_EQ(a.size(), c.size());
    ASSERT_EQ(a.size(), d.size());
    bool differs_from_first_slice_of_period = false;
    for (size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(i);
        int64_t t = a[i].slice;
        ASSERT_GE(t, 0);
        EXPECT_EQ(b[i].slice, t >= 37 ? t : UNSTARTED);
        EXPECT_EQ(c[i].slice, t < 150 ? t : DEAD);
        EXPECT_EQ(d[i].slice, t < 50 || t >= 200 ? t : DEAD);
        // The slot stands for slices [i * period, (i + 1) * period).
        EXPECT_EQ(static_cast<uint64_t>(t) / jobs.period(), i);
        differs_from_first_slice_of_period |= (t % jobs.period()) != 0;
    }
    EXPECT_TRUE(differs_from_first_slice_of_period) << "choices should not all be the first";
}

TEST(Timeline, GeneratorAdvancesAsOneKeysCopyDid) {
    const SmallRng seed(99, 100);
    // Without keys no summary is made and the generator stays put.
    Jobs empty(4, seed);
    empty.add_time_slice({});
    EXPECT_EQ(empty.rng(), seed);

    // At period 1 each slice summarises once; with four slots the fourth slice also doubles the
    // period, one draw per pair. Three keys share each draw rather than taking one each.
    Jobs jobs(4, seed);
    SmallRng expected = seed;
    for (int64_t s = 0; s < 4; ++s) {
        add_slices(jobs, s, s + 1, {1, 2, 3});
        expected.next_u64();
        if (s == 3) {
            expected.next_u64();
            expected.next_u64();
        }
        EXPECT_EQ(jobs.rng(), expected) << "after slice " << s;
    }
    // Keys that were not seen, whose slots are stand-ins without a summary, move it on alike:
    // at period 2 once every second slice, and at the eighth the period doubles again.
    for (int64_t s = 4; s < 8; ++s) {
        jobs.add_time_slice({});
        if (s % 2 == 1) expected.next_u64();
        if (s == 7) {
            expected.next_u64();
            expected.next_u64();
        }
        EXPECT_EQ(jobs.rng(), expected) << "after slice " << s;
    }
}

TEST(Timeline, FinishKeepsChosenSlotsInKeyOrderAndTheUnfinishedPeriodAsALastSlot) {
    struct Case {
        int64_t slices;
        size_t slots;
        uint32_t period;
        uint32_t partial;
    };
    for (const Case& c : {Case{1000, 500, 2, 0}, Case{1001, 501, 2, 1}, Case{2003, 501, 4, 3},
                          Case{9000, 563, 16, 8}}) {
        SCOPED_TRACE(c.slices);
        Jobs jobs = make_jobs();
        add_slices(jobs, 0, 3, {30});
        add_slices(jobs, 3, c.slices, {10, 30, 20});
        auto timeline = std::move(jobs).finish();
        EXPECT_EQ(timeline.period, c.period);
        EXPECT_EQ(timeline.partial_slices, c.partial);
        std::vector<int> keys;
        for (const auto& [key, slots] : timeline.samples) {
            keys.push_back(key);
            ASSERT_EQ(slots.size(), c.slots);
            // The last slot holds one of the slices of the unfinished period, when there is one.
            const int64_t last = slots.expand().back().slice;
            const int64_t last_slot_start = c.slices - (c.partial == 0 ? c.period : c.partial);
            EXPECT_GE(last, last_slot_start);
            EXPECT_LT(last, c.slices);
        }
        EXPECT_EQ(keys, (std::vector<int>{30, 10, 20}));
        EXPECT_EQ(timeline.number_of_timeslices(), static_cast<uint64_t>(c.slices));
    }

    EXPECT_EQ((Timeline<int, Item>{}.number_of_timeslices()), 0u);
    Timeline<int, Item> huge;
    huge.samples.insert({1, Slots<Item>(std::vector<Item>(3))});
    huge.period = 0x80000000u;
    EXPECT_EQ(huge.number_of_timeslices(), 3ull * 0x80000000ull);
    huge.partial_slices = 5;
    EXPECT_EQ(huge.number_of_timeslices(), 2ull * 0x80000000ull + 5);
}

// A thread's item: sampled in a slice (>= 0), or a stand-in for a slice before it started or
// after it ended.
struct Seen {
    int64_t slice = UNSTARTED;
    static Seen unstarted() { return Seen{UNSTARTED}; }
    static Seen dead() { return Seen{DEAD}; }
    bool is_sampled() const { return slice >= 0; }
    friend bool operator==(const Seen&, const Seen&) = default;
};

TEST(Timeline, ASampledSlotIsChosenOverTheNearestStandIns) {
    const Seen U = Seen::unstarted(), D = Seen::dead();
    struct Case {
        const char* name;
        std::vector<Seen> slots;
        // The result for each index the generator may draw.
        std::vector<int64_t> for_draw;
    };
    const Case cases[] = {
        {"nothing sampled: the drawn slot", {U, U, D, D}, {UNSTARTED, UNSTARTED, DEAD, DEAD}},
        {"one sampled slot wins every draw", {U, Seen{7}, D, D}, {7, 7, 7, 7}},
        {"the nearest sampled slot, the earlier on a tie",
         {Seen{1}, U, Seen{3}, D, D, Seen{6}},
         {1, 1, 3, 3, 6, 6}},
        {"a sampled draw stays", {Seen{1}, Seen{2}}, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Draw until every index has come up, comparing with the index a copy of the generator
        // draws; every summary draws once, whatever the slots hold.
        SmallRng g(3, 4);
        std::vector<bool> seen(c.slots.size(), false);
        for (int round = 0; round < 200; ++round) {
            SmallRng copy = g;
            const size_t drawn = copy.below(c.slots.size());
            std::vector<Seen> slots = c.slots;
            const Seen chosen = RandomChoice{}.summarize(std::span<Seen>(slots), g);
            EXPECT_EQ(g, copy);
            EXPECT_EQ(chosen.slice, c.for_draw[drawn]) << "drawn " << drawn;
            seen[drawn] = true;
        }
        EXPECT_TRUE(std::ranges::all_of(seen, [](bool s) { return s; }));
    }
}

// Threads that live for one slice each, in a job long enough that a slot stands for 16 slices
// and has been merged four times: each is still drawn as running where it ran, not started
// before and finished after; one seen only in the job's last, unfinished period shows there.
TEST(Timeline, AThreadOfOneSliceKeepsItsSampleThroughEveryMerge) {
    using Threads = JobSamples<int, Seen, RandomChoice>;
    Threads jobs(1000, SmallRng(11, 12));
    constexpr int64_t kSlices = 9005;
    constexpr int kShortThreads = 40;
    auto lives_in = [](int thread) -> int64_t {
        if (thread == kShortThreads) return kSlices - 3;  // the unfinished period
        return 100 + 211 * thread;                        // spread over every period length
    };
    for (int64_t s = 0; s < kSlices; ++s) {
        std::vector<std::pair<int, Seen>> slice = {{-1, Seen{s}}};  // a thread that always runs
        for (int thread = 0; thread <= kShortThreads; ++thread) {
            if (lives_in(thread) == s) slice.push_back({thread, Seen{s}});
        }
        jobs.add_time_slice(std::move(slice));
    }
    // What each kept: its one sample, whatever the slots before and after it stand for.
    for (int thread = 0; thread <= kShortThreads; ++thread) {
        const auto& samples = jobs.samples().at(thread);
        EXPECT_EQ(samples.chosen.items.size() + samples.queued.size(), 1u) << thread;
    }
    auto timeline = std::move(jobs).finish();
    ASSERT_EQ(timeline.period, 16u);
    ASSERT_EQ(timeline.partial_slices, 13u);
    for (int thread = 0; thread <= kShortThreads; ++thread) {
        SCOPED_TRACE(thread);
        const std::vector<Seen> slots = timeline.samples.at(thread).expand();
        const size_t slot = static_cast<size_t>(lives_in(thread) / 16);
        ASSERT_LT(slot, slots.size());
        EXPECT_EQ(slots[slot].slice, lives_in(thread));
        for (size_t i = 0; i < slots.size(); ++i) {
            if (i != slot) {
                EXPECT_EQ(slots[i].slice, i < slot ? UNSTARTED : DEAD) << i;
            }
        }
    }
}

TEST(Timeline, RandomChoiceMovesTheItemOutOfItsSlot) {
    std::vector<std::string> one = {"only"};
    SmallRng g(1, 2);
    EXPECT_EQ(RandomChoice{}.summarize(std::span<std::string>(one), g), "only");
    EXPECT_EQ(one[0], "");

    std::vector<std::string> many = {"a", "b", "c", "d", "e"};
    std::vector<std::string> copy = many;
    SmallRng g1(5, 6);
    SmallRng g2 = g1;
    std::string first = RandomChoice{}.summarize(std::span<std::string>(many), g1);
    std::string second = RandomChoice{}.summarize(std::span<std::string>(copy), g2);
    EXPECT_EQ(first, second) << "identical generator copies must pick the same position";
    EXPECT_EQ(std::ranges::count(many, ""), 1);
}

TEST(Timeline, ChoicesAreSpreadOverThePeriod) {
    // Over many draws every position of a four-slot period is chosen.
    SmallRng g(7, 8);
    int hits[4] = {};
    for (int i = 0; i < 400; ++i) {
        std::vector<int> slots = {0, 1, 2, 3};
        hits[RandomChoice{}.summarize(std::span<int>(slots), g)]++;
    }
    for (int h : hits) EXPECT_GT(h, 50);
}

TEST(Timeline, RefusesASlotCountThatCannotBeHalved) {
    for (uint32_t allowed : {0u, 7u}) {
        EXPECT_THROW(Jobs(allowed, SmallRng(1, 1)), Panic) << allowed;
    }
}

#ifdef QUORVEX_ASSERTIONS
TEST(Timeline, BrokenInvariantsPanicInTheCheckedBuild) {
    try {
        ItemSamples::make(1000, 2002, 2);
        FAIL() << "no panic";
    } catch (const Panic& p) {
        EXPECT_EQ(p.message(), "assertion failed: past_timeslices / period <= allowed_samples");
    }
    EXPECT_THROW(ItemSamples::make(1000, 1, 0), Panic);

    // The same key twice in one slice breaks "one item per key per slice".
    Jobs jobs = make_jobs(4);
    std::vector<std::pair<int, Item>> twice = {{1, Item{0}}, {1, Item{0}}};
    EXPECT_THROW(jobs.add_time_slice(std::move(twice)), Panic);
}
#endif

}  // namespace
}  // namespace quorvex::performance::timeline
