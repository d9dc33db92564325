/*
 * Tests a persistent vector whose copies share nodes until one side writes, running most cases
 * once for each of the two holder-counting policies. The helper iota builds a vector of
 * consecutive values by pushing one at a time, and expect_iota checks it through both indexing and
 * iteration. The cases cover reads across trie sizes, independence of snapshots under writes,
 * freeing of unshared nodes (seen through live element counts), random edits checked against
 * std::vector, snapshots read and dropped on other threads, equality, the fill constructor and
 * out-of-range panics.
 */
#include "util/persistent_vector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "util/panic.h"

namespace quorvex {
namespace {

// Sizes around every boundary of the trie: the tail alone, the first leaf in the trie, a full
// one-level root, the first growth to two levels, a full two-level trie and the next growth.
const std::vector<size_t> kBoundarySizes = {0,    1,    31,   32,   33,    64,    65,    1024,
                                            1025, 1056, 1057, 2080, 32768, 32769, 33824, 33825};

// Every behaviour holds for both ways of counting node holders.
template <class RefCount>
class PersistentVectorTest : public ::testing::Test {};
using RefCounts = ::testing::Types<AtomicRefCount, ThreadConfinedRefCount>;
// Each TYPED_TEST below is instantiated once per type in RefCounts, with TypeParam naming that
// policy.
TYPED_TEST_SUITE(PersistentVectorTest, RefCounts);

// The policy defaults to AtomicRefCount so the non-typed tests can call iota(n) alone; the result
// holds base, base+1, ..., base+n-1.
template <class RefCount = AtomicRefCount>
PersistentVector<uint64_t, RefCount> iota(size_t n, uint64_t base = 0) {
    PersistentVector<uint64_t, RefCount> v;
    for (size_t i = 0; i < n; ++i) {
        v.push_back(base + i);
    }
    return v;
}

template <class RefCount>
void expect_iota(const PersistentVector<uint64_t, RefCount>& v, size_t n, uint64_t base = 0) {
    ASSERT_EQ(v.size(), n);
    for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(v[i], base + i) << "index " << i << " of " << n;
    }
    // Iteration is checked apart from indexing so that a fault in either path shows, and the final
    // count proves iteration yields exactly n values.
    size_t i = 0;
    for (uint64_t value : v) {
        ASSERT_EQ(value, base + i) << "iteration at " << i << " of " << n;
        ++i;
    }
    EXPECT_EQ(i, n);
}

TYPED_TEST(PersistentVectorTest, PushBackAndReadAcrossTrieLevels) {
    for (size_t n : kBoundarySizes) {
        SCOPED_TRACE(n);
        expect_iota(iota<TypeParam>(n), n);
    }
}

TYPED_TEST(PersistentVectorTest, SnapshotsStayIndependentWhenEitherSideWrites) {
    using Vector = PersistentVector<uint64_t, TypeParam>;
    for (size_t n : kBoundarySizes) {
        // Size 0 is skipped because the writes below need indices 0, n/2 and n-1 to exist.
        if (n == 0) {
            continue;
        }
        SCOPED_TRACE(n);
        Vector original = iota<TypeParam>(n);
        Vector snapshot = original;
        // The copy shares its nodes with the original before any write is made.
        EXPECT_TRUE(snapshot.shares_structure_with(original));

        // Writes on the snapshot side: the first element (deepest trie path), the middle and the
        // last (the tail), then an append.
        for (size_t i : {size_t{0}, n / 2, n - 1}) {
            snapshot.set(i, 1000000 + i);
        }
        snapshot.push_back(7);
        expect_iota(original, n);
        EXPECT_EQ(snapshot.size(), n + 1);
        EXPECT_EQ(snapshot[0], 1000000u);
        EXPECT_EQ(snapshot[n / 2], 1000000 + n / 2);
        EXPECT_EQ(snapshot[n - 1], 1000000 + n - 1);
        EXPECT_EQ(snapshot[n], 7u);

        // Writes on the original side after a fresh snapshot.
        Vector frozen = original;
        for (size_t i = 0; i < n; ++i) {
            // update changes an element through a callback; after adding 5 to each, original must
            // read 5..n+4 while frozen still reads 0..n-1.
            original.update(i, [](uint64_t& x) { x += 5; });
        }
        expect_iota(frozen, n);
        expect_iota(original, n, 5);
    }
}

// An element that counts live instances, to see which nodes are freed.
struct Counted {
    // Shared by every instance across all tests and both policies, so each test resets it before
    // building vectors.
    static inline int64_t live = 0;
    explicit Counted(int v) : value(v) { ++live; }
    // Copies and moves each count as a new instance, and every destructor decrements, so live is
    // constructions minus destructions.
    Counted(const Counted& other) : value(other.value) { ++live; }
    Counted(Counted&& other) noexcept : value(other.value) { ++live; }
    Counted& operator=(const Counted&) = default;
    Counted& operator=(Counted&&) = default;
    ~Counted() { --live; }
    // Compares value only; the vector equality check in the next test needs it.
    bool operator==(const Counted&) const = default;
    int value;
};

TYPED_TEST(PersistentVectorTest, OldSnapshotNodesAreFreedWhenNothingHoldsThem) {
    using Vector = PersistentVector<Counted, TypeParam>;
    Counted::live = 0;
    {
        Vector v;
        for (int i = 0; i < 1057; ++i) {
            v.push_back(Counted(i));
        }
        ASSERT_EQ(Counted::live, 1057);
        {
            Vector snapshot = v;
            EXPECT_EQ(Counted::live, 1057) << "a snapshot must not copy elements";
            v.set(3, Counted(-3));  // copies the shared leaf of element 3 only
            // 1057 elements are 1056 in leaves plus one in the tail; copying element 3's
            // 32-element leaf adds 32 instances.
            EXPECT_EQ(Counted::live, 1057 + 32);
            v.set(4, Counted(-4));  // same leaf, now owned by v alone: written in place
            EXPECT_EQ(Counted::live, 1057 + 32);
            // The tail holds element 1056 alone and is shared: copied, then appended to.
            v.push_back(Counted(2000));
            // +2 is the copied tail element plus the appended one.
            EXPECT_EQ(Counted::live, 1057 + 32 + 2);
            EXPECT_EQ(snapshot[3].value, 3);
            EXPECT_EQ(v[3].value, -3);
        }
        // The snapshot's now unshared leaf and tail went with it.
        EXPECT_EQ(Counted::live, 1058);
        v.clear();
        EXPECT_EQ(Counted::live, 0);
        EXPECT_TRUE(v.empty());
    }
    EXPECT_EQ(Counted::live, 0);
}

// Every seventh push (429 times for i = 0..2996) snapshots v and then writes to it, leaving many
// overlapping versions; all must be freed at the end.
TYPED_TEST(PersistentVectorTest, ManySnapshotsOfOneVectorFreeEverything) {
    using Vector = PersistentVector<Counted, TypeParam>;
    Counted::live = 0;
    {
        Vector v;
        std::vector<Vector> snapshots;
        for (int i = 0; i < 3000; ++i) {
            v.push_back(Counted(i));
            if (i % 7 == 0) {
                snapshots.push_back(v);
                // i / 2 is within range because v already holds i + 1 elements.
                v.set(static_cast<size_t>(i) / 2, Counted(-i));
            }
        }
        Vector moved = std::move(v);
        // A moved-from vector must still accept assignment and afterwards compare equal to the
        // source.
        v = moved;  // assignment into a moved-from vector
        EXPECT_EQ(v, moved);
    }
    EXPECT_EQ(Counted::live, 0);
}

TYPED_TEST(PersistentVectorTest, RandomOperationsMatchStdVector) {
    // A fixed seed makes every run replay the same sequence.
    std::mt19937_64 rng(12345);
    struct Pair {
        PersistentVector<std::string, TypeParam> persistent;
        std::vector<std::string> model;
    };
    std::vector<Pair> versions(1);
    for (int step = 0; step < 60000; ++step) {
        // Each step works on a random version; several versions share nodes after copies.
        Pair& p = versions[rng() % versions.size()];
        uint64_t op = rng() % 100;
        // Ops 0-54 push (also forced when empty, since set needs an index), 55-89 set, 90-96 copy
        // a version while fewer than 12 exist, and otherwise one version is dropped if more than
        // one remains.
        if (op < 55 || p.model.empty()) {
            std::string value = std::to_string(rng() % 1000);
            p.persistent.push_back(value);
            p.model.push_back(value);
        } else if (op < 90) {
            size_t i = rng() % p.model.size();
            std::string value = "s" + std::to_string(step);
            p.persistent.set(i, value);
            p.model[i] = value;
        } else if (op < 97 && versions.size() < 12) {
            // The new version shares all nodes with p, so later sets on either side must copy
            // before writing.
            versions.push_back(Pair{p.persistent, p.model});
        } else if (versions.size() > 1) {
            size_t drop = rng() % versions.size();
            versions.erase(versions.begin() + static_cast<std::ptrdiff_t>(drop));
        }
    }
    for (const Pair& p : versions) {
        ASSERT_EQ(p.persistent.size(), p.model.size());
        // Checks iteration and get separately against the model.
        EXPECT_TRUE(std::equal(p.persistent.begin(), p.persistent.end(), p.model.begin()));
        for (size_t i = 0; i < p.model.size(); ++i) {
            ASSERT_EQ(p.persistent.get(i), p.model[i]);
        }
    }
}

// Snapshots read and dropped on other threads while the owner keeps writing: every snapshot keeps
// the contents it was taken with. (Run under a thread sanitizer to see the counts' ordering.)
TEST(PersistentVector, SnapshotsReadAndDroppedOnOtherThreads) {
    constexpr size_t kSize = 5000;
    constexpr size_t kSnapshots = 400;
    constexpr uint64_t kMark = 1000000;
    PersistentVector<uint64_t> v = iota(kSize);
    std::vector<std::vector<std::pair<size_t, PersistentVector<uint64_t>>>> work(4);
    // Snapshot k sees marks at 0, 11, ..., k*11 (for k = 2: 0, 11, 22); snapshots are dealt
    // round-robin to the four workers.
    for (size_t k = 0; k < kSnapshots; ++k) {
        v.set(k * 11, kMark + k * 11);
        work[k % work.size()].emplace_back(k, v);
    }
    std::vector<std::thread> threads;
    std::vector<int> failures(work.size(), 0);
    for (size_t t = 0; t < work.size(); ++t) {
        threads.emplace_back([&, t] {
            for (auto& [k, snapshot] : work[t]) {
                for (size_t i = 0; i < kSize; ++i) {
                    // Index i was written before snapshot k only if it is a multiple of 11 and its
                    // write number i / 11 is at most k.
                    const bool written = i % 11 == 0 && i / 11 <= k;
                    // Each thread adds only to its own slot, counting a mismatch as 1.
                    failures[t] += snapshot[i] != (written ? kMark + i : i);
                }
                // Assigning an empty vector drops this snapshot's hold on its nodes on the worker
                // thread while the owner may still be copying them.
                snapshot = PersistentVector<uint64_t>();
            }
        });
    }
    // Meanwhile the owner writes to every leaf, copying those still shared.
    for (size_t i = 0; i < kSize; ++i) {
        v.update(i, [](uint64_t& x) { x += 1; });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, std::vector<int>(work.size(), 0));
    for (size_t i = 0; i < kSize; ++i) {
        // The last mark is at 399*11 = 4389; every element then got +1 from the update loop.
        const bool written = i % 11 == 0 && i / 11 < kSnapshots;
        ASSERT_EQ(v[i], (written ? kMark + i : i) + 1) << i;
    }
}

TEST(PersistentVector, Equality) {
    struct Case {
        const char* name;
        PersistentVector<uint64_t> a;
        PersistentVector<uint64_t> b;
        bool equal;
    };
    PersistentVector<uint64_t> base = iota(1100);
    PersistentVector<uint64_t> changed = base;
    changed.set(40, 0);
    // changed_back has base's content but its own copied leaf, so equality must compare values,
    // not node identity.
    PersistentVector<uint64_t> changed_back = changed;
    changed_back.set(40, 40);
    std::vector<Case> cases = {
        {"both empty", {}, {}, true},
        {"snapshot", base, base, true},
        {"same content built separately", base, iota(1100), true},
        {"same content after a write and its undo", base, changed_back, true},
        {"one element differs", base, changed, false},
        {"prefix", base, iota(1099), false},
        {"same size, shifted values", iota(1100), iota(1100, 1), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.name;
        // Both orders are checked so equality is symmetric.
        EXPECT_EQ(c.b == c.a, c.equal) << c.name;
    }
}

TEST(PersistentVector, FillConstructor) {
    // 1025 copies of 0.
    PersistentVector<uint64_t> zeros(1025, 0);
    ASSERT_EQ(zeros.size(), 1025u);
    for (uint64_t x : zeros) {
        ASSERT_EQ(x, 0u);
    }
}

TEST(PersistentVector, IndexPastTheEndPanics) {
    PersistentVector<uint64_t> v = iota(33);
    // The current panic hook is saved and replaced by an empty one for the checks, then restored.
    PanicHook hook = take_panic_hook();
    set_panic_hook([](const PanicInfo&) {});
    EXPECT_THROW(static_cast<void>(v[33]), Panic);
    EXPECT_THROW(v.set(1000, 1), Panic);
    EXPECT_THROW(static_cast<void>(PersistentVector<uint64_t>()[0]), Panic);
    set_panic_hook(std::move(hook));
    // The failed out-of-range set must leave the vector unchanged.
    expect_iota(v, 33);
}

}  // namespace
}  // namespace quorvex
