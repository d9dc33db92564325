#pragma once

// A persistent hash map: copying it is a constant-time snapshot, and a later insert or erase on
// one copy never shows in another.
//
// Structure: a hash array mapped trie. Each node covers five bits of the (mixed) 64-bit hash of
// the key and has two 32-bit bitmaps: `datamap` marks the digits that hold one entry inline and
// `nodemap` the digits that hold a child node; entries and children are kept packed in digit
// order, so a node costs only what it holds. Two keys whose hashes agree on all 64 bits meet in a
// collision node at the bottom, which keeps its entries in a plain list. After an erase a child
// left with a single entry and no children is pulled back up into its parent, so a shrunken map
// is as shallow as a freshly built one.
//
// Nodes carry an atomic intrusive reference count. A write copies the nodes on its path that are
// shared with another copy and changes unshared nodes in place. A map is not synchronised; its
// snapshots may live and die on any thread.
//
// The key's hash comes from `Hash` and is then put through a 64-bit finaliser, so that hashers
// with weak low bits (std::hash of integers is the identity) still spread keys over the trie.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <utility>
#include <vector>

namespace quorvex {

template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class PersistentMap {
    static constexpr unsigned kBits = 5;
    static constexpr uint64_t kMask = (uint64_t{1} << kBits) - 1;
    // Levels at offsets 0, 5, ..., 60, then one collision level.
    static constexpr size_t kMaxDepth = 64 / kBits + 2;

    struct Entry {
        std::pair<K, V> kv;
        uint64_t hash;
    };

    struct Node {
        std::atomic<size_t> refs{1};
        bool collision = false;
        uint32_t datamap = 0;
        uint32_t nodemap = 0;
        std::vector<Entry> entries;   // in digit order; a collision node: in insertion order
        std::vector<Node*> children;  // in digit order

        Node() = default;
        Node(const Node& other)
            : collision(other.collision),
              datamap(other.datamap),
              nodemap(other.nodemap),
              entries(other.entries),
              children(other.children) {
            for (Node* child : children) {
                retain(child);
            }
        }
        ~Node() {
            for (Node* child : children) {
                release(child);
            }
        }
    };

  public:
    using key_type = K;
    using mapped_type = V;
    using value_type = std::pair<K, V>;
    using size_type = size_t;

    class const_iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::pair<K, V>;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = const value_type&;

        const_iterator() = default;

        reference operator*() const { return current_->kv; }
        pointer operator->() const { return &current_->kv; }
        const_iterator& operator++() {
            advance();
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator old = *this;
            advance();
            return old;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) {
            return a.current_ == b.current_;
        }

      private:
        friend class PersistentMap;
        struct Frame {
            const Node* node;
            size_t next_entry;
            size_t next_child;
        };

        explicit const_iterator(const Node* root) {
            if (root != nullptr) {
                stack_[depth_++] = Frame{root, 0, 0};
                advance();
            }
        }

        // Entries of a node come before those of its children.
        void advance() {
            current_ = nullptr;
            while (depth_ > 0) {
                Frame& frame = stack_[depth_ - 1];
                if (frame.next_entry < frame.node->entries.size()) {
                    current_ = &frame.node->entries[frame.next_entry++];
                    return;
                }
                if (frame.next_child < frame.node->children.size()) {
                    const Node* child = frame.node->children[frame.next_child++];
                    stack_[depth_++] = Frame{child, 0, 0};
                    continue;
                }
                --depth_;
            }
        }

        Frame stack_[kMaxDepth] = {};
        size_t depth_ = 0;
        const Entry* current_ = nullptr;
    };
    using iterator = const_iterator;

    PersistentMap() = default;

    PersistentMap(const PersistentMap& other) noexcept
        : root_(other.root_), size_(other.size_), hash_(other.hash_), equal_(other.equal_) {
        retain(root_);
    }
    PersistentMap(PersistentMap&& other) noexcept
        : root_(std::exchange(other.root_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          hash_(other.hash_),
          equal_(other.equal_) {}
    PersistentMap& operator=(const PersistentMap& other) noexcept {
        PersistentMap copy(other);
        swap(copy);
        return *this;
    }
    PersistentMap& operator=(PersistentMap&& other) noexcept {
        PersistentMap moved(std::move(other));
        swap(moved);
        return *this;
    }
    ~PersistentMap() { release(root_); }

    void swap(PersistentMap& other) noexcept {
        std::swap(root_, other.root_);
        std::swap(size_, other.size_);
        std::swap(hash_, other.hash_);
        std::swap(equal_, other.equal_);
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // The value stored under key, or nullptr.
    const V* find(const K& key) const {
        const Entry* entry = find_entry(key, hash_of(key));
        return entry == nullptr ? nullptr : &entry->kv.second;
    }
    bool contains(const K& key) const { return find(key) != nullptr; }

    // Stores value under key, replacing an earlier value. Returns whether the key is new.
    bool insert(K key, V value) {
        uint64_t hash = hash_of(key);
        if (root_ == nullptr) {
            root_ = new Node();
        }
        bool added = insert_into(root_, 0, Entry{{std::move(key), std::move(value)}, hash});
        if (added) {
            ++size_;
        }
        return added;
    }

    // Removes key. Returns whether it was there. An absent key copies no node.
    bool erase(const K& key) {
        uint64_t hash = hash_of(key);
        if (find_entry(key, hash) == nullptr) {
            return false;
        }
        erase_from(root_, 0, key, hash);
        --size_;
        if (size_ == 0) {
            release(std::exchange(root_, nullptr));
        }
        return true;
    }

    void clear() noexcept {
        release(std::exchange(root_, nullptr));
        size_ = 0;
    }

    // Iteration order follows the hashes and carries no meaning.
    const_iterator begin() const { return const_iterator(root_); }
    const_iterator end() const { return const_iterator(); }

    bool shares_structure_with(const PersistentMap& other) const { return root_ == other.root_; }

    friend bool operator==(const PersistentMap& a, const PersistentMap& b) {
        if (a.size_ != b.size_) {
            return false;
        }
        if (a.root_ == b.root_) {
            return true;
        }
        for (const auto& [key, value] : a) {
            const V* other = b.find(key);
            if (other == nullptr || !(*other == value)) {
                return false;
            }
        }
        return true;
    }

  private:
    static void retain(Node* node) noexcept {
        if (node != nullptr) {
            node->refs.fetch_add(1, std::memory_order_relaxed);
        }
    }
    static void release(Node* node) noexcept {
        if (node != nullptr && node->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete node;
        }
    }
    // Makes `slot` a node held only by this map. The acquire load pairs with the releases of the
    // other holders, so their reads happen before our writes.
    static void make_unique(Node*& slot) {
        if (slot->refs.load(std::memory_order_acquire) != 1) {
            Node* copy = new Node(*slot);
            release(slot);
            slot = copy;
        }
    }

    uint64_t hash_of(const K& key) const {
        // The finaliser of splitmix64: every input bit affects every output bit.
        uint64_t x = static_cast<uint64_t>(hash_(key));
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebULL;
        x ^= x >> 31;
        return x;
    }

    static uint32_t digit_bit(uint64_t hash, unsigned shift) {
        return uint32_t{1} << ((hash >> shift) & kMask);
    }
    static size_t index_below(uint32_t map, uint32_t bit) {
        return static_cast<size_t>(std::popcount(map & (bit - 1)));
    }

    const Entry* find_entry(const K& key, uint64_t hash) const {
        const Node* node = root_;
        unsigned shift = 0;
        while (node != nullptr) {
            if (node->collision) {
                for (const Entry& entry : node->entries) {
                    if (equal_(entry.kv.first, key)) {
                        return &entry;
                    }
                }
                return nullptr;
            }
            uint32_t bit = digit_bit(hash, shift);
            if ((node->datamap & bit) != 0) {
                const Entry& entry = node->entries[index_below(node->datamap, bit)];
                return entry.hash == hash && equal_(entry.kv.first, key) ? &entry : nullptr;
            }
            if ((node->nodemap & bit) == 0) {
                return nullptr;
            }
            node = node->children[index_below(node->nodemap, bit)];
            shift += kBits;
        }
        return nullptr;
    }

    // A node at `shift` holding the two entries, which have different keys.
    static Node* merge(unsigned shift, Entry a, Entry b) {
        auto* node = new Node();
        try {
            if (shift >= 64) {
                node->collision = true;
                node->entries.push_back(std::move(a));
                node->entries.push_back(std::move(b));
                return node;
            }
            uint32_t bit_a = digit_bit(a.hash, shift);
            uint32_t bit_b = digit_bit(b.hash, shift);
            if (bit_a == bit_b) {
                node->nodemap = bit_a;
                node->children.push_back(nullptr);
                node->children[0] = merge(shift + kBits, std::move(a), std::move(b));
            } else {
                node->datamap = bit_a | bit_b;
                if (bit_b < bit_a) {
                    std::swap(a, b);
                }
                node->entries.push_back(std::move(a));
                node->entries.push_back(std::move(b));
            }
        } catch (...) {
            delete node;
            throw;
        }
        return node;
    }

    bool insert_into(Node*& slot, unsigned shift, Entry&& entry) {
        make_unique(slot);
        Node* node = slot;
        if (node->collision) {
            for (Entry& held : node->entries) {
                if (equal_(held.kv.first, entry.kv.first)) {
                    held.kv.second = std::move(entry.kv.second);
                    return false;
                }
            }
            node->entries.push_back(std::move(entry));
            return true;
        }
        uint32_t bit = digit_bit(entry.hash, shift);
        if ((node->datamap & bit) != 0) {
            size_t index = index_below(node->datamap, bit);
            Entry& held = node->entries[index];
            if (held.hash == entry.hash && equal_(held.kv.first, entry.kv.first)) {
                held.kv.second = std::move(entry.kv.second);
                return false;
            }
            // Two keys on one digit: push both down into a new child.
            node->children.reserve(node->children.size() + 1);
            Node* child = merge(shift + kBits, held, std::move(entry));
            node->entries.erase(node->entries.begin() + static_cast<std::ptrdiff_t>(index));
            node->datamap ^= bit;
            node->nodemap |= bit;
            node->children.insert(node->children.begin() +
                                      static_cast<std::ptrdiff_t>(index_below(node->nodemap, bit)),
                                  child);
            return true;
        }
        if ((node->nodemap & bit) != 0) {
            return insert_into(node->children[index_below(node->nodemap, bit)], shift + kBits,
                               std::move(entry));
        }
        node->entries.insert(
            node->entries.begin() + static_cast<std::ptrdiff_t>(index_below(node->datamap, bit)),
            std::move(entry));
        node->datamap |= bit;
        return true;
    }

    // Removes a key that is known to be present below `slot`.
    void erase_from(Node*& slot, unsigned shift, const K& key, uint64_t hash) {
        make_unique(slot);
        Node* node = slot;
        if (node->collision) {
            auto it = std::find_if(node->entries.begin(), node->entries.end(),
                                   [&](const Entry& e) { return equal_(e.kv.first, key); });
            node->entries.erase(it);
            return;
        }
        uint32_t bit = digit_bit(hash, shift);
        if ((node->datamap & bit) != 0) {
            node->entries.erase(node->entries.begin() +
                                static_cast<std::ptrdiff_t>(index_below(node->datamap, bit)));
            node->datamap ^= bit;
            return;
        }
        size_t child_index = index_below(node->nodemap, bit);
        Node*& child = node->children[child_index];
        erase_from(child, shift + kBits, key, hash);
        if (child->children.empty() && child->entries.size() <= 1) {
            // Pull a lone entry up into this node (it sits on this node's digit `bit`, like
            // everything below the child), or drop an emptied child.
            if (child->entries.size() == 1) {
                node->entries.insert(node->entries.begin() + static_cast<std::ptrdiff_t>(
                                                                 index_below(node->datamap, bit)),
                                     std::move(child->entries.front()));
                node->datamap |= bit;
            }
            release(child);
            node->children.erase(node->children.begin() + static_cast<std::ptrdiff_t>(child_index));
            node->nodemap ^= bit;
        }
    }

    Node* root_ = nullptr;
    size_t size_ = 0;
    [[no_unique_address]] Hash hash_{};
    [[no_unique_address]] KeyEqual equal_{};
};

}  // namespace quorvex
