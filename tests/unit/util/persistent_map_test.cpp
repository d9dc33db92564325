/*
 * Checks PersistentMap, a map whose copies share structure. It tests lookups as the map grows,
 * independence of snapshots when either side writes, iteration that visits each key once, equality
 * by contents, and release of values once no version holds them. A randomized test drives several
 * versions at once against std::unordered_map as a model, with normal and deliberately colliding
 * hashers, snapshotting and dropping versions as it goes.
 */
#include "util/persistent_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvex {
namespace {

using IntMap = PersistentMap<uint64_t, uint64_t>;

// Every key of the map once, with its value, in a sorted form for comparison.
template <class Map>
std::map<typename Map::key_type, typename Map::mapped_type> contents(const Map& map) {
    // Collecting into std::map catches a key visited twice and gives an ordered result that
    // compares equal whatever the iteration order.
    std::map<typename Map::key_type, typename Map::mapped_type> out;
    size_t visited = 0;
    for (const auto& [key, value] : map) {
        EXPECT_TRUE(out.emplace(key, value).second) << "key visited twice";
        ++visited;
    }
    EXPECT_EQ(visited, map.size());
    return out;
}

IntMap squares(uint64_t n) {
    IntMap map;
    for (uint64_t k = 0; k < n; ++k) {
        // insert returns true only when the key was absent, and every key here is new.
        EXPECT_TRUE(map.insert(k, k * k));
    }
    return map;
}

TEST(PersistentMap, GrowthFindsEveryKey) {
    // Sizes around 32, 1024 and 32768, plus the empty map and very small maps.
    for (uint64_t n : {0, 1, 2, 31, 32, 33, 1024, 1025, 32769}) {
        SCOPED_TRACE(n);
        IntMap map = squares(n);
        ASSERT_EQ(map.size(), n);
        for (uint64_t k = 0; k < n; ++k) {
            const uint64_t* value = map.find(k);
            ASSERT_NE(value, nullptr) << k;
            ASSERT_EQ(*value, k * k);
        }
        EXPECT_EQ(map.find(n), nullptr);
        EXPECT_EQ(contents(map).size(), n);
    }
}

TEST(PersistentMap, SnapshotsStayIndependentWhenEitherSideWrites) {
    IntMap original = squares(1000);
    IntMap snapshot = original;
    EXPECT_TRUE(snapshot.shares_structure_with(original));

    // Writes to the snapshot: replace, add, erase.
    EXPECT_FALSE(snapshot.insert(5, 1));
    EXPECT_TRUE(snapshot.insert(5000, 2));
    EXPECT_TRUE(snapshot.erase(7));
    EXPECT_FALSE(snapshot.erase(7));
    EXPECT_EQ(contents(original), contents(squares(1000)));
    EXPECT_EQ(*snapshot.find(5), 1u);
    EXPECT_EQ(*snapshot.find(5000), 2u);
    EXPECT_EQ(snapshot.find(7), nullptr);
    // One key added and one erased leave the count at 1000.
    EXPECT_EQ(snapshot.size(), 1000u);

    // Writes to the original after a new snapshot.
    IntMap frozen = original;
    for (uint64_t k = 0; k < 1000; k += 2) {
        original.erase(k);
    }
    // Key 3 is odd and survived the loop, so this replaces its value and the size stays at 500.
    original.insert(3, 0);
    EXPECT_EQ(contents(frozen), contents(squares(1000)));
    EXPECT_EQ(original.size(), 500u);
    EXPECT_EQ(*original.find(3), 0u);
    EXPECT_EQ(original.find(4), nullptr);
    EXPECT_EQ(*snapshot.find(5), 1u) << "the first snapshot saw the original's writes";
}

TEST(PersistentMap, ErasingAnAbsentKeyCopiesNothing) {
    IntMap original = squares(100);
    IntMap snapshot = original;
    EXPECT_FALSE(snapshot.erase(100));
    // The failed erase leaves the snapshot still sharing structure with the original.
    EXPECT_TRUE(snapshot.shares_structure_with(original));
}

TEST(PersistentMap, EraseEverythingThenReuse) {
    IntMap map = squares(2000);
    for (uint64_t k = 0; k < 2000; ++k) {
        ASSERT_TRUE(map.erase(k)) << k;
        ASSERT_EQ(map.find(k), nullptr);
    }
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.begin(), map.end());
    EXPECT_TRUE(map.insert(1, 1));
    EXPECT_EQ(contents(map), (std::map<uint64_t, uint64_t>{{1, 1}}));
}

// Hashers that make keys collide: on a few digits only, or on all 64 bits.
struct FewBitsHash {
    // Only three hash values exist, so many keys share each one.
    size_t operator()(uint64_t key) const { return key % 3; }
};
struct SameHash {
    size_t operator()(uint64_t) const { return 42; }
};

template <class Map>
void random_against_model(uint64_t seed, uint64_t key_range, int steps) {
    // A fixed seed makes every run replay the same operations.
    std::mt19937_64 rng(seed);
    struct Version {
        Map persistent;
        std::unordered_map<uint64_t, std::string> model;
    };
    std::vector<Version> versions(1);
    for (int step = 0; step < steps; ++step) {
        Version& v = versions[rng() % versions.size()];
        // Out of each 100 draws, 0–49 insert and 50–84 erase. 85–94 take a snapshot while fewer
        // than ten versions exist; otherwise, like 95–99, they drop a random version if more than
        // one remains.
        uint64_t op = rng() % 100;
        uint64_t key = rng() % key_range;
        if (op < 50) {
            std::string value = std::to_string(step);
            bool added = v.persistent.insert(key, value);
            EXPECT_EQ(added, v.model.count(key) == 0);
            v.model[key] = value;
        } else if (op < 85) {
            EXPECT_EQ(v.persistent.erase(key), v.model.erase(key) == 1);
        } else {
            // Snapshot or drop a version; `v` may dangle afterwards.
            if (op < 95 && versions.size() < 10) {
                // push_back may reallocate and erase may remove v itself, so the loop continues
                // without touching v.
                versions.push_back(Version{v.persistent, v.model});
            } else if (versions.size() > 1) {
                versions.erase(versions.begin() +
                               static_cast<std::ptrdiff_t>(rng() % versions.size()));
            }
            continue;
        }
        // After each insert or erase, the map and the model must agree on that key.
        const std::string* found = v.persistent.find(key);
        auto expected = v.model.find(key);
        ASSERT_EQ(found != nullptr, expected != v.model.end());
        if (found != nullptr) {
            ASSERT_EQ(*found, expected->second);
        }
    }
    // Every surviving version, including snapshots of snapshots, must match its model in size and
    // in full contents.
    for (const Version& v : versions) {
        ASSERT_EQ(v.persistent.size(), v.model.size());
        auto all = contents(v.persistent);
        EXPECT_EQ(all, (std::map<uint64_t, std::string>(v.model.begin(), v.model.end())));
    }
}

TEST(PersistentMap, RandomOperationsMatchStdUnorderedMap) {
    random_against_model<PersistentMap<uint64_t, std::string>>(1, 5000, 80000);
}

TEST(PersistentMap, RandomOperationsWithCollidingHashes) {
    random_against_model<PersistentMap<uint64_t, std::string, FewBitsHash>>(2, 300, 20000);
    random_against_model<PersistentMap<uint64_t, std::string, SameHash>>(3, 40, 5000);
}

// Counts live instances so the test can tell whether values are copied or freed.
struct Counted {
    static inline int64_t live = 0;
    explicit Counted(int v) : value(v) { ++live; }
    Counted(const Counted& other) : value(other.value) { ++live; }
    Counted(Counted&& other) noexcept : value(other.value) { ++live; }
    Counted& operator=(const Counted&) = default;
    Counted& operator=(Counted&&) = default;
    ~Counted() { --live; }
    bool operator==(const Counted&) const = default;
    int value;
};

TEST(PersistentMap, SnapshotNodesAreFreedWhenNothingHoldsThem) {
    Counted::live = 0;
    {
        PersistentMap<int, Counted> map;
        for (int k = 0; k < 500; ++k) {
            map.insert(k, Counted(k));
        }
        // The temporaries passed to insert are gone, so only the 500 stored values remain.
        ASSERT_EQ(Counted::live, 500);
        {
            PersistentMap<int, Counted> snapshot = map;
            EXPECT_EQ(Counted::live, 500) << "a snapshot must not copy values";
            map.insert(1, Counted(-1));
            map.erase(2);
            // Writing to the map while the snapshot holds the old nodes adds new values alongside
            // the old ones.
            EXPECT_GT(Counted::live, 500);
            EXPECT_EQ(snapshot.find(1)->value, 1);
            EXPECT_EQ(snapshot.find(2)->value, 2);
            EXPECT_FALSE(snapshot == map);
        }
        // With the snapshot gone, its old values are freed: 499 entries remain after erasing key
        // 2.
        EXPECT_EQ(Counted::live, 499);
        PersistentMap<int, Counted> copy = map;
        map.clear();
        // Clearing one copy frees nothing the other copy still holds.
        EXPECT_EQ(Counted::live, 499);
        EXPECT_EQ(copy.find(1)->value, -1);
    }
    EXPECT_EQ(Counted::live, 0);
}

TEST(PersistentMap, EqualityIgnoresStructure) {
    IntMap a = squares(300);
    IntMap b;
    // b is built in reverse order up to 600, then trimmed back to 300 keys, so it has the same
    // contents as a but a different history.
    for (uint64_t k = 600; k-- > 0;) {
        b.insert(k, k * k);
    }
    for (uint64_t k = 300; k < 600; ++k) {
        b.erase(k);
    }
    EXPECT_TRUE(a == b);
    b.insert(299, 0);
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(a == squares(299));
}

}  // namespace
}  // namespace quorvex
