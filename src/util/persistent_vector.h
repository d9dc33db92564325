#pragma once

// A persistent vector: copying it is a constant-time snapshot, and a later write to one copy never
// shows in another.
//
// Layout: a 32-way trie of leaves plus a separate tail leaf that holds the last 1 to 32 elements.
// Every element before the tail lives in a full leaf of the trie; the trie grows one level when
// the root is full. Nodes carry an intrusive reference count, so a copy only bumps the
// counts of the root and the tail. A write copies exactly the nodes on the path to the element
// that are shared with another copy and changes the others in place, so a vector that is never
// copied is written at the cost of a plain array walk of log32(n) steps, and after a snapshot the
// first write to each path pays for copying at most one node per level.
//
// A node is freed when the last vector holding it goes away. How holders are counted is a
// template parameter:
//  - AtomicRefCount (the default): copies may live and die on different threads.
//  - ThreadConfinedRefCount: plain counters, for vectors whose copies all stay on one thread
//    (such as the memory tracker's usage vectors on the state thread). A snapshot followed by a
//    write then costs a few hundred nanoseconds instead of some two hundred atomic operations.
//    Every copy that shares nodes with another must be used by the same thread, or handed over
//    together with all of them.
// A single vector is not synchronised: concurrent writes to the same object need a lock, as for
// std::vector.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <utility>

#include "util/panic.h"

namespace quorvex {

// Holder counts that copies on different threads may change at the same time.
class AtomicRefCount {
  public:
    void add() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
    // Whether this dropped the last holder. The release pairs with the acquire in `unique` and
    // here, so that a holder's reads happen before the node is changed or freed by another.
    bool drop() noexcept { return count_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
    bool unique() const noexcept { return count_.load(std::memory_order_acquire) == 1; }

  private:
    std::atomic<size_t> count_{1};
};

// Holder counts for collections whose copies all stay on one thread.
class ThreadConfinedRefCount {
  public:
    void add() noexcept { ++count_; }
    bool drop() noexcept { return --count_ == 0; }
    bool unique() const noexcept { return count_ == 1; }

  private:
    size_t count_ = 1;
};

template <class T, class RefCount = AtomicRefCount>
class PersistentVector {
    static constexpr unsigned kBits = 5;
    static constexpr size_t kWidth = size_t{1} << kBits;
    static constexpr size_t kMask = kWidth - 1;

    struct Node {
        explicit Node(bool is_leaf) : leaf(is_leaf) {}
        RefCount refs;
        const bool leaf;
    };

    struct Branch : Node {
        Branch() : Node(false) {}
        Node* children[kWidth] = {};
    };

    struct Leaf : Node {
        Leaf() : Node(true) {}
        size_t count = 0;  // constructed elements, a prefix of the storage
        alignas(T) unsigned char storage[kWidth * sizeof(T)];

        T* data() { return std::launder(reinterpret_cast<T*>(storage)); }
        const T* data() const { return std::launder(reinterpret_cast<const T*>(storage)); }
        template <class... Args>
        void emplace(Args&&... args) {
            ::new (static_cast<void*>(storage + count * sizeof(T))) T(std::forward<Args>(args)...);
            ++count;
        }
    };

  public:
    using value_type = T;
    using size_type = size_t;
    using const_reference = const T&;

    class const_iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T*;
        using reference = const T&;

        const_iterator() = default;

        reference operator*() const {
            if (block_ == nullptr) {
                block_ = vector_->block_for(index_);
            }
            return block_[index_ & kMask];
        }
        pointer operator->() const { return &**this; }
        const_iterator& operator++() {
            ++index_;
            if ((index_ & kMask) == 0) {
                block_ = nullptr;
            }
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) {
            return a.index_ == b.index_;
        }

      private:
        friend class PersistentVector;
        const_iterator(const PersistentVector* vector, size_t index)
            : vector_(vector), index_(index) {}

        const PersistentVector* vector_ = nullptr;
        size_t index_ = 0;
        mutable const T* block_ = nullptr;  // the leaf of index_, looked up on first access
    };
    using iterator = const_iterator;

    PersistentVector() = default;

    // n copies of value.
    PersistentVector(size_t n, const T& value) {
        for (size_t i = 0; i < n; ++i) {
            push_back(value);
        }
    }

    PersistentVector(std::initializer_list<T> values) {
        for (const T& value : values) {
            push_back(value);
        }
    }

    // A snapshot: shares every node with `other`.
    PersistentVector(const PersistentVector& other) noexcept
        : size_(other.size_), shift_(other.shift_), root_(other.root_), tail_(other.tail_) {
        retain(root_);
        retain(tail_);
    }

    PersistentVector(PersistentVector&& other) noexcept
        : size_(std::exchange(other.size_, 0)),
          shift_(std::exchange(other.shift_, kBits)),
          root_(std::exchange(other.root_, nullptr)),
          tail_(std::exchange(other.tail_, nullptr)) {}

    PersistentVector& operator=(const PersistentVector& other) noexcept {
        PersistentVector copy(other);
        swap(copy);
        return *this;
    }

    PersistentVector& operator=(PersistentVector&& other) noexcept {
        PersistentVector moved(std::move(other));
        swap(moved);
        return *this;
    }

    ~PersistentVector() {
        release(root_);
        release(tail_);
    }

    void swap(PersistentVector& other) noexcept {
        std::swap(size_, other.size_);
        std::swap(shift_, other.shift_);
        std::swap(root_, other.root_);
        std::swap(tail_, other.tail_);
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Element i; an index past the end panics.
    const T& operator[](size_t i) const {
        check_index(i);
        return block_for(i)[i & kMask];
    }
    const T& get(size_t i) const { return (*this)[i]; }

    // Replaces element i.
    void set(size_t i, T value) {
        update(i, [&](T& slot) { slot = std::move(value); });
    }

    // Calls f with a mutable reference to element i, after copying the shared nodes on its path.
    // The reference must not escape f.
    template <class F>
    void update(size_t i, F&& f) {
        check_index(i);
        if (i >= tail_offset()) {
            make_unique(tail_);
            f(tail_->data()[i & kMask]);
            return;
        }
        Node** slot = &root_;
        make_unique(*slot);
        for (unsigned level = shift_; level > 0; level -= kBits) {
            auto* branch = static_cast<Branch*>(*slot);
            slot = &branch->children[(i >> level) & kMask];
            make_unique(*slot);
        }
        f(static_cast<Leaf*>(*slot)->data()[i & kMask]);
    }

    void push_back(T value) {
        if (size_ - tail_offset() < kWidth && tail_ != nullptr) {
            make_unique(tail_);
            tail_->emplace(std::move(value));
            ++size_;
            return;
        }
        auto fresh = std::make_unique<Leaf>();
        fresh->emplace(std::move(value));
        if (tail_ != nullptr) {
            push_tail_into_trie();
        }
        tail_ = fresh.release();
        ++size_;
    }

    void clear() noexcept { PersistentVector().swap(*this); }

    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size_); }

    // Whether both vectors share all their nodes (a snapshot nobody has written to since).
    bool shares_structure_with(const PersistentVector& other) const {
        return root_ == other.root_ && tail_ == other.tail_ && size_ == other.size_;
    }

    friend bool operator==(const PersistentVector& a, const PersistentVector& b) {
        if (a.size_ != b.size_) {
            return false;
        }
        if (a.shares_structure_with(b)) {
            return true;
        }
        return std::equal(a.begin(), a.end(), b.begin());
    }

  private:
    static void retain(Node* node) noexcept {
        if (node != nullptr) {
            node->refs.add();
        }
    }

    static void release(Node* node) noexcept {
        if (node != nullptr && node->refs.drop()) {
            destroy(node);
        }
    }

    static void destroy(Node* node) noexcept {
        if (node->leaf) {
            auto* leaf = static_cast<Leaf*>(node);
            std::destroy_n(leaf->data(), leaf->count);
            delete leaf;
        } else {
            auto* branch = static_cast<Branch*>(node);
            for (Node* child : branch->children) {
                release(child);
            }
            delete branch;
        }
    }

    // Makes *slot a node that only this vector holds, copying it if it is shared.
    template <class N>
    static void make_unique(N*& slot) {
        if (slot->refs.unique()) {
            return;
        }
        N* copy = static_cast<N*>(clone(slot));
        release(slot);
        slot = copy;
    }

    static Node* clone(const Node* node) {
        if (node->leaf) {
            const auto* leaf = static_cast<const Leaf*>(node);
            auto copy = std::make_unique<Leaf>();
            try {
                for (size_t i = 0; i < leaf->count; ++i) {
                    copy->emplace(leaf->data()[i]);
                }
            } catch (...) {
                std::destroy_n(copy->data(), copy->count);
                throw;
            }
            return copy.release();
        }
        const auto* branch = static_cast<const Branch*>(node);
        auto* copy = new Branch();
        for (size_t i = 0; i < kWidth; ++i) {
            copy->children[i] = branch->children[i];
            retain(copy->children[i]);
        }
        return copy;
    }

    void check_index(size_t i) const {
        if (i >= size_) [[unlikely]] {
            panicf("index out of bounds: the len is {} but the index is {}", size_, i);
        }
    }

    // Index of the first element held by the tail.
    size_t tail_offset() const { return size_ < kWidth ? 0 : ((size_ - 1) >> kBits) << kBits; }

    // The 32-element block holding element i (i < size_).
    const T* block_for(size_t i) const {
        if (i >= tail_offset()) {
            return tail_->data();
        }
        const Node* node = root_;
        for (unsigned level = shift_; level > 0; level -= kBits) {
            node = static_cast<const Branch*>(node)->children[(i >> level) & kMask];
        }
        return static_cast<const Leaf*>(node)->data();
    }

    // A chain of branches from `level` down to the leaf, each holding its only child in slot 0.
    static Node* new_path(unsigned level, Node* leaf) {
        if (level == 0) {
            return leaf;
        }
        auto* branch = new Branch();
        branch->children[0] = new_path(level - kBits, leaf);
        return branch;
    }

    // Moves the full tail into the trie; size_ still counts the tail's elements.
    void push_tail_into_trie() {
        Leaf* full = tail_;
        if (root_ == nullptr) {
            auto* root = new Branch();
            root->children[0] = full;
            root_ = root;
            shift_ = kBits;
        } else if ((size_ >> kBits) > (size_t{1} << shift_)) {
            // The trie is full at this height: grow one level.
            auto* root = new Branch();
            try {
                root->children[1] = new_path(shift_, full);
            } catch (...) {
                delete root;
                throw;
            }
            root->children[0] = root_;
            root_ = root;
            shift_ += kBits;
        } else {
            Node** slot = &root_;
            make_unique(*slot);
            for (unsigned level = shift_;; level -= kBits) {
                auto* branch = static_cast<Branch*>(*slot);
                slot = &branch->children[((size_ - 1) >> level) & kMask];
                if (level == kBits) {
                    *slot = full;
                    break;
                }
                if (*slot == nullptr) {
                    *slot = new_path(level - kBits, full);
                    break;
                }
                make_unique(*slot);
            }
        }
        tail_ = nullptr;
    }

    // The trie's leaves hold elements [0, tail_offset()). shift_ is the bit offset of the root's
    // digit of an element index: element i sits in root child (i >> shift_) & kMask, and so on
    // down to the branches whose children are leaves, at offset kBits.
    size_t size_ = 0;
    unsigned shift_ = kBits;
    Node* root_ = nullptr;
    Leaf* tail_ = nullptr;
};

}  // namespace quorvex
