#include "util/hashmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvex::util {
namespace {

// A key with its own byte feed, as call stacks have: only the sequence takes part in equality,
// the cached note does not.
struct Frames {
    std::vector<uint32_t> ids;
    int note = 0;
    friend bool operator==(const Frames& a, const Frames& b) { return a.ids == b.ids; }
};

void hash_feed(const Frames& f, HashFeed& feed) {
    feed.write_value(f.ids.size());
    feed.write(f.ids.data(), f.ids.size() * sizeof(uint32_t));
}

TEST(HashMap, KeysWithAByteFeedWork) {
    auto map = new_hashmap<Frames, int>();
    map[Frames{{1, 2, 3}, 0}] = 10;
    map[Frames{{1, 2}, 0}] = 20;
    map[Frames{{}, 0}] = 30;
    // Equal keys (the note differs) find the same entry.
    EXPECT_EQ(map.at(Frames{{1, 2, 3}, 99}), 10);
    EXPECT_EQ(map.at(Frames{{1, 2}, 5}), 20);
    EXPECT_EQ(map.at(Frames{{}, 5}), 30);
    EXPECT_EQ(map.size(), 3u);
    EXPECT_EQ(map.count(Frames{{1, 2, 3, 4}, 0}), 0u);
}

TEST(HashMap, EachMapHasItsOwnSeed) {
    // Seeds are 64 random bits: sixteen maps with fewer than sixteen distinct seeds would mean
    // the seed is not drawn per map.
    std::vector<uint64_t> seeds;
    for (int i = 0; i < 16; ++i)
        seeds.push_back(new_hashmap<uint64_t, int>().hash_function().seed());
    std::sort(seeds.begin(), seeds.end());
    EXPECT_EQ(std::unique(seeds.begin(), seeds.end()), seeds.end());

    // The seed changes the hash of the same key, and a copied map keeps its seed.
    auto a = new_hashmap<std::string, int>();
    auto b = new_hashmap<std::string, int>();
    EXPECT_NE(a.hash_function()("same key"), b.hash_function()("same key"));
    auto copy = a;
    EXPECT_EQ(copy.hash_function()("same key"), a.hash_function()("same key"));
}

TEST(HashFeed, SplitsAndOrderChangeTheHash) {
    auto hash = [](auto write) {
        HashFeed feed(42);
        write(feed);
        return feed.finish();
    };
    const uint64_t whole = hash([](HashFeed& f) { f.write("abc", 3); });
    EXPECT_EQ(whole, hash([](HashFeed& f) { f.write("abc", 3); }));
    EXPECT_NE(whole, hash([](HashFeed& f) {
                  f.write("ab", 2);
                  f.write("c", 1);
              }));
    EXPECT_NE(hash([](HashFeed& f) {
                  f.write_value(uint32_t{1});
                  f.write_value(uint32_t{2});
              }),
              hash([](HashFeed& f) {
                  f.write_value(uint32_t{2});
                  f.write_value(uint32_t{1});
              }));
}

TEST(HashMap, ManyIntegerKeysRoundTrip) {
    auto map = new_hashmap<uint64_t, uint64_t>();
    for (uint64_t i = 0; i < 100000; ++i) map.emplace(i * 4096, i);
    for (uint64_t i = 0; i < 100000; ++i) ASSERT_EQ(map.at(i * 4096), i);
}

}  // namespace
}  // namespace quorvex::util
