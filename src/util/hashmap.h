#pragma once

// Hash maps for in-process tables, hashed with xxHash (XXH3) under a seed drawn at random for
// each map, so that the layout of one map tells nothing about another and inputs cannot be
// crafted against a known seed. (Identifiers and fingerprints that must be stable use fixed
// seeds elsewhere; these maps are never persisted.)
//
// How a key is hashed, first match wins:
//
//  1. The key type provides a byte feed, found by argument-dependent lookup:
//
//         void hash_feed(const Key& key, quorvex::util::HashFeed& feed);
//
//     declared in the key's namespace. It writes every part that takes part in the key's
//     equality, and nothing else, into the feed: `feed.write(data, size)` for contiguous bytes,
//     `feed.write_value(v)` for an integer, enumeration or other value without padding bits.
//     Keys that compare equal must write the same bytes. For a sequence of fixed-size values,
//     writing the length and then the whole array at once is the fast form, e.g.
//
//         inline void hash_feed(const Callstack& c, quorvex::util::HashFeed& feed) {
//             feed.write_value(c.size());
//             feed.write(c.data(), c.size() * sizeof(CallSiteId));  // no padding in CallSiteId
//         }
//
//  2. std::string and std::string_view: their characters.
//  3. Integers, enumerations and pointers: their bytes.
//  4. Otherwise std::hash<Key>, whose value is then hashed under the map's seed.

#include <xxhash.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

namespace quorvex::util {

// The running state of one key's hash: each write hashes its bytes with the state so far as the
// seed, so the result depends on every byte, on their order and on where the writes split them.
class HashFeed {
  public:
    explicit HashFeed(uint64_t seed) noexcept : state_(seed) {}

    void write(const void* data, size_t size) noexcept {
        state_ = XXH3_64bits_withSeed(data, size, state_);
    }

    template <class T>
    requires std::has_unique_object_representations_v<T>
    void write_value(const T& value) noexcept { write(&value, sizeof value); }

    uint64_t finish() const noexcept { return state_; }

  private:
    uint64_t state_;
};

template <class K>
concept HasHashFeed = requires(const K& key, HashFeed& feed) {
    hash_feed(key, feed);
};

// A seed from the operating system's random source (getrandom); if that fails, a value mixed
// from the clock and addresses, which is still different for every map.
uint64_t random_hash_seed() noexcept;

template <class K>
uint64_t seeded_hash(const K& key, uint64_t seed) noexcept {
    if constexpr (HasHashFeed<K>) {
        HashFeed feed(seed);
        hash_feed(key, feed);
        return feed.finish();
    } else if constexpr (std::is_same_v<K, std::string> || std::is_same_v<K, std::string_view>) {
        return XXH3_64bits_withSeed(key.data(), key.size(), seed);
    } else if constexpr (std::is_integral_v<K> || std::is_enum_v<K> || std::is_pointer_v<K>) {
        return XXH3_64bits_withSeed(&key, sizeof key, seed);
    } else {
        size_t h = std::hash<K>{}(key);
        return XXH3_64bits_withSeed(&h, sizeof h, seed);
    }
}

// The hasher of the maps below. Every hasher draws its own seed when it is constructed (also when
// a map is default-constructed as a member), and a copy keeps the seed, so that a copied map
// stays consistent.
template <class K>
class RandomSeededHash {
  public:
    RandomSeededHash() noexcept : seed_(random_hash_seed()) {}
    explicit RandomSeededHash(uint64_t seed) noexcept : seed_(seed) {}

    size_t operator()(const K& key) const noexcept {
        return static_cast<size_t>(seeded_hash(key, seed_));
    }
    uint64_t seed() const noexcept { return seed_; }

  private:
    uint64_t seed_;
};

template <class K, class V>
using HashMap = std::unordered_map<K, V, RandomSeededHash<K>>;

// An empty map with a fresh random seed.
template <class K, class V>
HashMap<K, V> new_hashmap() {
    return HashMap<K, V>();
}

}  // namespace quorvex::util
