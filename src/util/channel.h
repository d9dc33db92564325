#pragma once

// Channels between threads.
//
// `channel::unbounded<T>()` is a multi-producer, single-consumer queue without a bound: a send
// appends under one short lock and never blocks, so it is usable from the allocation hooks (the
// caller holds its prevent-tracking guard, so the append's own allocation is never recorded).
// A send wakes the receiver only when it is asleep and no other send has woken it yet: a wake-up
// is a system call, and the hooks send from inside the program's allocations. A sender that holds
// a lock of its own can take the wake-up with it (`WakeUp`) and make it after letting go. The
// receiver takes everything queued under one lock and hands it out from its own side of the
// queue, so that senders rarely meet it on the lock. The two sides are deques that trade places, so
// a long backlog grows block by block and no send moves the queue. Disconnection is visible to both
// ends: a send fails once the receiver is gone, and a receive fails once every sender is gone and
// the queue has been drained.
//
// `channel::bounded_by_cost<T>(limit, cost)` is the same queue with a bound on what it holds: each
// value is charged an estimate of the memory it takes (`cost`), and a send that would take the
// charge of what is queued above the limit fails instead of growing the queue. It is for a queue
// that someone else drains at their own pace, so that a reader that stops reading cannot make the
// senders' process grow without end.
//
// Either end can close a queue for good (`Sender::close`, `Receiver::closer`): what is queued is
// dropped, every later send fails, and the receiver, also one blocked in a wait, sees the end.
//
// `channel::oneshot<T>()` carries at most one reply. Its receiver sees "disconnected" when the
// sender is dropped without having sent.
//
// Handles are cheap to move. Only the code that creates a channel needs `T` to be complete:
// declaring, moving and dropping the ends of a channel of an incomplete type is fine, so a
// structure can hold the ends of a channel whose element type is defined elsewhere.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/adaptive_mutex.h"

namespace quorvex::channel {

// Why a send failed.
enum class SendFailure {
    // The receiver is gone, or the queue was closed.
    Disconnected,
    // The value would have taken a queue made by `bounded_by_cost` above its limit.
    OverBound,
};

// The error of a send whose receiver is gone (or whose queue is full); it hands the value back.
template <class T>
struct SendError {
    T value;
    SendFailure reason = SendFailure::Disconnected;

    // The text of the error, as shown to users.
    static constexpr std::string_view message() { return "sending on a closed channel"; }
    // The text that a diagnostic print of the error shows (quotes included).
    static constexpr std::string_view debug_text() { return "\"SendError(..)\""; }
};

enum class RecvError { Disconnected };
enum class TryRecvError { Empty, Disconnected };
enum class RecvTimeoutError { Timeout, Disconnected };

constexpr std::string_view describe(RecvError) { return "receiving on a closed channel"; }
constexpr std::string_view describe(TryRecvError error) {
    return error == TryRecvError::Empty ? "receiving on an empty channel"
                                        : "receiving on an empty and disconnected channel";
}
constexpr std::string_view describe(RecvTimeoutError error) {
    return error == RecvTimeoutError::Timeout ? "timed out waiting on channel"
                                              : "channel is empty and sending half is closed";
}

namespace detail {

// What every channel shares, whatever its element type: the lock, the wake-up of the receiver
// and the counts of live ends. Handles reach it without knowing `T`, which is what lets them be
// dropped where `T` is incomplete.
//
// The fields a send reads and writes under the lock come first, next to the lock, so that a send
// finds them in the lock's cache line; the wake-up, which a send rarely touches, comes last.
struct Core {
    // Spins before it sleeps: a sender that found the lock held by the receiver's swap would
    // otherwise sleep and be woken by a system call, holding up every sender queued behind it.
    AdaptiveMutex mutex;
    bool receiver_alive = true;
    // The receiver is blocked on `ready` (or about to be) and nobody has woken it since: the next
    // value must notify. Cleared by whoever notifies, so a burst of sends makes one wake-up.
    bool receiver_waiting = false;
    // The receiver is blocked without a time limit (`receive`): no poll will find a deferred
    // value, so every send wakes it.
    bool receiver_waiting_for_ever = false;
    // For a channel whose receiver polls with a time limit (see `unbounded_polled`): a
    // deferrable send wakes a receiver that sleeps until its time limit only once this many
    // values are queued. 0: every send wakes it.
    std::size_t deferred_wake_threshold = 0;
    // Destroys the values still held once the receiver is gone (set by the typed state, which
    // knows how); they are moved out under the lock and destroyed outside it, since destroying a
    // value may run arbitrary code (a queued reply channel wakes its own waiter).
    void (*discard)(Core&) = nullptr;
    // The same for the values on the senders' side only, for a close made on any thread (the
    // receiver's own side is left to the receiver, which drops it at its next receive).
    void (*discard_sent)(Core&) = nullptr;
    std::size_t senders = 1;
    // Set (under the lock) by `close`; read by the receiver without the lock as well.
    std::atomic<bool> closed{false};
    std::condition_variable_any ready;

    void add_sender() {
        std::lock_guard lock(mutex);
        ++senders;
    }
    void drop_sender() {
        bool last;
        {
            std::lock_guard lock(mutex);
            last = --senders == 0;
        }
        // The receiver may be blocked waiting for a value that will now never come.
        if (last) ready.notify_all();
    }
    void drop_receiver() {
        {
            std::lock_guard lock(mutex);
            receiver_alive = false;
        }
        if (discard != nullptr) discard(*this);
    }
    bool is_receiver_alive() {
        std::lock_guard lock(mutex);
        return receiver_alive;
    }
    void close() {
        {
            std::lock_guard lock(mutex);
            if (closed.load(std::memory_order_relaxed)) return;
            receiver_alive = false;
            closed.store(true, std::memory_order_release);
        }
        // A receiver blocked in a wait sees the end.
        ready.notify_all();
        if (discard_sent != nullptr) discard_sent(*this);
    }
};

// The storage blocks of one queue's two deques, kept for reuse when they are emptied.
//
// The senders fill blocks and the receiver empties them, each on its own thread: without reuse
// every block would be allocated on a sending thread and freed on the receiving one, and a
// block freed by another thread than the one that allocated it makes the C library's allocator
// take the allocating thread's arena lock, against that thread's own allocations. With reuse a
// steady stream allocates nothing. The blocks are all one size (the deque's block of values);
// up to kKeptBytes of them are kept, the rest go back to the allocator. Its own lock, since
// blocks come back on the receiver's side without the queue's lock (taken in that order: the
// queue's, then this one).
class BlockPool {
  public:
    static constexpr std::size_t kKeptBytes = 512 * 1024;

    BlockPool() = default;
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;
    ~BlockPool() {
        for (void* block : kept_) ::operator delete(block, block_bytes_);
    }

    void* take(std::size_t bytes) {
        {
            std::lock_guard lock(mutex_);
            if (bytes == block_bytes_ && !kept_.empty()) {
                void* block = kept_.back();
                kept_.pop_back();
                return block;
            }
        }
        return ::operator new(bytes);
    }

    void give(void* block, std::size_t bytes) noexcept {
        {
            std::lock_guard lock(mutex_);
            if (block_bytes_ == 0 && bytes <= kKeptBytes) {
                block_bytes_ = bytes;
                kept_.reserve(kKeptBytes / bytes);
            }
            if (bytes == block_bytes_ && kept_.size() < kept_.capacity()) {
                kept_.push_back(block);
                return;
            }
        }
        ::operator delete(block, bytes);
    }

  private:
    AdaptiveMutex mutex_;
    std::size_t block_bytes_ = 0;
    std::vector<void*> kept_;  // never grows beyond its first reservation
};

// The allocator of a queue's deques: blocks of values (`U` = `T`) come from the queue's pool;
// anything else a deque allocates (its index of blocks) from the heap.
template <class U, class T>
struct PooledAllocator {
    using value_type = U;
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

    BlockPool* pool;

    explicit PooledAllocator(BlockPool* p) noexcept : pool(p) {}
    template <class V>
    PooledAllocator(const PooledAllocator<V, T>& other) noexcept : pool(other.pool) {}

    U* allocate(std::size_t n) {
        if constexpr (std::is_same_v<U, T>) {
            return static_cast<U*>(pool->take(n * sizeof(U)));
        } else {
            return std::allocator<U>().allocate(n);
        }
    }
    void deallocate(U* p, std::size_t n) noexcept {
        if constexpr (std::is_same_v<U, T>) {
            pool->give(p, n * sizeof(U));
        } else {
            std::allocator<U>().deallocate(p, n);
        }
    }

    template <class V>
    bool operator==(const PooledAllocator<V, T>& other) const noexcept {
        return pool == other.pool;
    }
};

template <class T>
struct Queue : Core {
    // Both sides are deques: a backlog that grows while the receiver is busy (a report can take
    // many seconds) grows block by block, so a send under the lock never moves the whole queue
    // as a growing vector would. Once emptied, the receiver's side gives back its blocks when it
    // held more than this many values after a burst.
    static constexpr std::size_t kKeptCapacity = 4096;

    using Deque = std::deque<T, PooledAllocator<T, T>>;

    // Declared first: the deques give their blocks back to it when they go.
    BlockPool pool;
    // Appended by the senders, under the lock.
    Deque items{PooledAllocator<T, T>(&pool)};
    // What the receiver has taken out of `items`, oldest first; the values before `next` have
    // been handed out, and it is emptied as soon as the last one is. Only the receiving end
    // touches these two, without the lock; everything in `taken` precedes everything in
    // `items`.
    Deque taken{PooledAllocator<T, T>(&pool)};
    std::size_t next = 0;

    // For a queue made by `bounded_by_cost`: the charge of a value, and the limit of the charge
    // of everything queued (0: no limit, nothing is charged).
    std::size_t (*cost_of)(const T&) = nullptr;
    std::size_t cost_limit = 0;
    // The charge of the values queued on both sides: raised by the senders under the lock,
    // lowered by the receiver as it hands values out.
    std::atomic<std::size_t> queued_cost{0};

    Queue() {
        discard_sent = [](Core& core) {
            auto& self = static_cast<Queue&>(core);
            Deque dropped(PooledAllocator<T, T>(&self.pool));
            std::lock_guard lock(self.mutex);
            dropped.swap(self.items);
        };
        discard = [](Core& core) {
            auto& self = static_cast<Queue&>(core);
            Deque dropped(PooledAllocator<T, T>(&self.pool));
            Deque dropped_taken(PooledAllocator<T, T>(&self.pool));
            dropped_taken.swap(self.taken);  // the receiver's own, called on its thread
            self.next = 0;
            std::lock_guard lock(self.mutex);
            dropped.swap(self.items);
            // Both are destroyed after the lock is released (reverse order of declaration).
        };
    }
};

template <class T>
struct Slot : Core {
    std::optional<T> value;

    Slot() {
        discard = [](Core& core) {
            auto& self = static_cast<Slot&>(core);
            std::optional<T> dropped;
            std::lock_guard lock(self.mutex);
            dropped.swap(self.value);
        };
    }
};

enum class EndKind { Sender, Receiver };

// One end of a channel: it shares the channel's state and counts itself in it (as one of the
// senders, or as the receiver) for as long as it holds it. Moving hands that over; dropping, or
// being assigned over, counts it out.
template <EndKind kKind>
class End {
  public:
    explicit End(std::shared_ptr<Core> core) noexcept : core_(std::move(core)) {}
    End(End&&) noexcept = default;
    End& operator=(End&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    End(const End&) = delete;
    End& operator=(const End&) = delete;
    ~End() { release(); }

    // Another sending end of the same channel, counted as one more sender.
    End clone() const requires(kKind == EndKind::Sender) {
        if (core_) core_->add_sender();
        return End(core_);
    }

    Core* get() const noexcept { return core_.get(); }
    std::shared_ptr<Core> share() const noexcept { return core_; }

    // True once the receiving end has been dropped (or this end holds no channel).
    bool receiver_gone() const { return core_ == nullptr || !core_->is_receiver_alive(); }

    // Lets go of the channel without counting this end out: for a sender that has already
    // counted itself out under the channel's lock.
    void forget() noexcept { core_.reset(); }

  private:
    void release() {
        if (core_) {
            if constexpr (kKind == EndKind::Sender) {
                core_->drop_sender();
            } else {
                core_->drop_receiver();
            }
            core_.reset();
        }
    }

    std::shared_ptr<Core> core_;
};

}  // namespace detail

template <class T>
class Receiver;

// A wake-up of a channel's receiver that a send found due, made by `wake` or when this goes.
// The wake-up is a system call, and the receiver it wakes may take the sender's processor at
// once: a sender that holds a lock of its own across the send declares one of these before it
// takes that lock and wakes after releasing it, so that other threads never wait on that lock
// behind a wake-up.
class WakeUp {
  public:
    WakeUp() = default;
    WakeUp(const WakeUp&) = delete;
    WakeUp& operator=(const WakeUp&) = delete;
    ~WakeUp() { wake(); }

    void wake() {
        if (std::shared_ptr<detail::Core> core = std::move(core_)) core->ready.notify_one();
    }

  private:
    template <class T>
    friend class Sender;

    // One wake-up per channel is enough; one already due on another channel is made first.
    void arm(std::shared_ptr<detail::Core> core) {
        if (core_ != core) wake();
        core_ = std::move(core);
    }

    std::shared_ptr<detail::Core> core_;
};

// A handle that can close a queue from any thread, without being one of its ends: what is queued
// is dropped, every later send fails (as if the receiver were gone), and the receiver sees the end
// at its next receive, also one it is blocked in, whether or not senders remain. Closing twice is
// closing once.
class Closer {
  public:
    void close() const {
        if (core_) core_->close();
    }

  private:
    template <class T>
    friend class Receiver;

    explicit Closer(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

    std::shared_ptr<detail::Core> core_;
};

template <class T>
class Sender {
  public:
    Sender(const Sender& other) : end_(other.end_.clone()) {}
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other) {
        if (this != &other) end_ = other.end_.clone();
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept = default;

    // Appends the value; fails, handing the value back, when the receiver is gone. Never blocks
    // beyond the short lock around the append, and makes a system call only to wake a receiver
    // that sleeps.
    std::expected<void, SendError<T>> send(T value) {
        WakeUp wake_up;
        return append(std::move(value), false, wake_up);
    }

    // As `send`, for a value that may wait until the receiver's next timed wake-up: on a channel
    // made by `unbounded_polled`, a receiver sleeping until its time limit is woken only once the
    // backlog reaches the channel's threshold, so that a stream of small values costs no system
    // call per value. A receiver blocked without a limit is woken as by `send`, and so is the
    // receiver of any other channel.
    std::expected<void, SendError<T>> send_deferrable(T value) {
        WakeUp wake_up;
        return append(std::move(value), true, wake_up);
    }

    // `send` and `send_deferrable` for a caller that holds a lock of its own across the send: a
    // wake-up that falls due is handed to `wake_up`, to be made once that lock is released.
    std::expected<void, SendError<T>> send(T value, WakeUp& wake_up) {
        return append(std::move(value), false, wake_up);
    }
    std::expected<void, SendError<T>> send_deferrable(T value, WakeUp& wake_up) {
        return append(std::move(value), true, wake_up);
    }

    // True once the receiving end has been dropped (or the queue closed): every later send
    // fails.
    bool is_disconnected() const { return end_.receiver_gone(); }

    // Closes the queue for every end: see Closer::close.
    void close() {
        if (detail::Core* core = end_.get()) core->close();
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> unbounded();
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> unbounded_polled(std::size_t);
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> bounded_by_cost(std::size_t, std::size_t (*)(const U&),
                                                             std::size_t);

    explicit Sender(std::shared_ptr<detail::Core> core) : end_(std::move(core)) {}

    std::expected<void, SendError<T>> append(T value, bool deferrable, WakeUp& wake_up) {
        auto* queue = static_cast<detail::Queue<T>*>(end_.get());
        if (queue == nullptr) return std::unexpected(SendError<T>{std::move(value)});
        // Charged before the lock: the estimate reads only the value.
        const std::size_t cost = queue->cost_of != nullptr ? queue->cost_of(value) : 0;
        bool wake = false;
        {
            std::lock_guard lock(queue->mutex);
            if (!queue->receiver_alive) return std::unexpected(SendError<T>{std::move(value)});
            if (queue->cost_limit != 0) {
                const std::size_t queued = queue->queued_cost.load(std::memory_order_relaxed);
                if (cost > queue->cost_limit || queued > queue->cost_limit - cost) {
                    return std::unexpected(SendError<T>{std::move(value), SendFailure::OverBound});
                }
                queue->queued_cost.fetch_add(cost, std::memory_order_relaxed);
            }
            queue->items.push_back(std::move(value));
            const std::size_t threshold = deferrable && !queue->receiver_waiting_for_ever
                                              ? queue->deferred_wake_threshold
                                              : 0;
            if (threshold == 0 || queue->items.size() >= threshold) {
                wake = std::exchange(queue->receiver_waiting, false);
            }
        }
        // The receiver set the flag under the lock and released it only by starting to wait, so
        // it is blocked by now (or will see the value when it next checks): the notification
        // cannot be lost, however late it comes.
        if (wake) wake_up.arm(end_.share());
        return {};
    }

    detail::End<detail::EndKind::Sender> end_;
};

template <class T>
class Receiver {
  public:
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept = default;

    // Blocks until a value arrives; fails once every sender is gone and nothing is queued, or
    // once the queue is closed.
    std::expected<T, RecvError> receive() {
        auto* queue = this->queue();
        if (queue == nullptr || is_closed(*queue)) return std::unexpected(RecvError::Disconnected);
        if (!queue->taken.empty()) return pop(*queue);
        {
            std::unique_lock lock(queue->mutex);
            while (queue->items.empty() && queue->senders != 0 && !closed_locked(*queue)) {
                queue->receiver_waiting = true;
                queue->receiver_waiting_for_ever = true;
                queue->ready.wait(lock);
            }
            queue->receiver_waiting = false;
            queue->receiver_waiting_for_ever = false;
            if (queue->items.empty() || closed_locked(*queue)) {
                return std::unexpected(RecvError::Disconnected);
            }
            queue->taken.swap(queue->items);
        }
        return pop(*queue);
    }

    // Waits at most `timeout` for a value.
    template <class Rep, class Period>
    std::expected<T, RecvTimeoutError> receive_for(std::chrono::duration<Rep, Period> timeout) {
        return receive_until(std::chrono::steady_clock::now() + timeout);
    }

    std::expected<T, RecvTimeoutError> receive_until(
        std::chrono::steady_clock::time_point deadline) {
        auto* queue = this->queue();
        if (queue == nullptr || is_closed(*queue)) {
            return std::unexpected(RecvTimeoutError::Disconnected);
        }
        if (!queue->taken.empty()) return pop(*queue);
        {
            std::unique_lock lock(queue->mutex);
            while (queue->items.empty() && queue->senders != 0 && !closed_locked(*queue)) {
                queue->receiver_waiting = true;
                if (queue->ready.wait_until(lock, deadline) == std::cv_status::timeout) break;
            }
            queue->receiver_waiting = false;
            if (closed_locked(*queue)) return std::unexpected(RecvTimeoutError::Disconnected);
            if (queue->items.empty()) {
                return std::unexpected(queue->senders == 0 ? RecvTimeoutError::Disconnected
                                                           : RecvTimeoutError::Timeout);
            }
            queue->taken.swap(queue->items);
        }
        return pop(*queue);
    }

    // Takes a queued value without waiting.
    std::expected<T, TryRecvError> try_receive() {
        auto* queue = this->queue();
        if (queue == nullptr || is_closed(*queue)) {
            return std::unexpected(TryRecvError::Disconnected);
        }
        if (!queue->taken.empty()) return pop(*queue);
        {
            std::lock_guard lock(queue->mutex);
            if (closed_locked(*queue)) return std::unexpected(TryRecvError::Disconnected);
            if (queue->items.empty()) {
                return std::unexpected(queue->senders == 0 ? TryRecvError::Disconnected
                                                           : TryRecvError::Empty);
            }
            queue->taken.swap(queue->items);
        }
        return pop(*queue);
    }

    // The number of values queued right now (taken out by this end and not handed out yet
    // included).
    std::size_t size() const {
        auto* queue = static_cast<detail::Queue<T>*>(end_.get());
        if (queue == nullptr) return 0;
        std::lock_guard lock(queue->mutex);
        return queue->taken.size() - queue->next + queue->items.size();
    }

    // For a queue made by `bounded_by_cost`: the charge of what is queued now (0 for any other).
    std::size_t queued_cost() const {
        auto* queue = static_cast<detail::Queue<T>*>(end_.get());
        return queue == nullptr ? 0 : queue->queued_cost.load(std::memory_order_relaxed);
    }

    // A handle that closes this queue from any thread (see Closer), for instance to end a wait
    // of this end on another thread.
    Closer closer() const { return Closer(end_.share()); }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> unbounded();
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> unbounded_polled(std::size_t);
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> bounded_by_cost(std::size_t, std::size_t (*)(const U&),
                                                             std::size_t);

    explicit Receiver(std::shared_ptr<detail::Core> core) : end_(std::move(core)) {}

    detail::Queue<T>* queue() { return static_cast<detail::Queue<T>*>(end_.get()); }

    // Whether the queue was closed; if so, what this end had taken goes now, on its own thread.
    static bool is_closed(detail::Queue<T>& queue) {
        if (!queue.closed.load(std::memory_order_acquire)) return false;
        drop_taken(queue);
        return true;
    }
    // The same, with the lock held (only the flag is read: `taken` is dropped at the next call).
    static bool closed_locked(detail::Queue<T>& queue) {
        return queue.closed.load(std::memory_order_relaxed);
    }
    static void drop_taken(detail::Queue<T>& queue) {
        if (queue.taken.empty()) return;
        typename detail::Queue<T>::Deque(queue.taken.get_allocator()).swap(queue.taken);
        queue.next = 0;
    }

    // The oldest value this end has taken, handed out without the lock. (`taken` is not empty.)
    static T pop(detail::Queue<T>& queue) {
        if (queue.cost_limit != 0) {
            queue.queued_cost.fetch_sub(queue.cost_of(queue.taken[queue.next]),
                                        std::memory_order_relaxed);
        }
        T value = std::move(queue.taken[queue.next++]);
        if (queue.next == queue.taken.size()) {
            // All handed out: empty, ready to trade places with the senders' side again.
            queue.next = 0;
            if (queue.taken.size() > detail::Queue<T>::kKeptCapacity) {
                typename detail::Queue<T>::Deque(queue.taken.get_allocator()).swap(queue.taken);
            } else {
                queue.taken.clear();
            }
        }
        return value;
    }

    // When it goes, values still queued are destroyed: nobody can receive them any more.
    detail::End<detail::EndKind::Receiver> end_;
};

// A new unbounded channel: one sending end (clone it for more producers) and its receiving end.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
    std::shared_ptr<detail::Core> core = std::make_shared<detail::Queue<T>>();
    return {Sender<T>(core), Receiver<T>(core)};
}

// A new unbounded channel whose receiver polls while values flow (`receive_for`,
// `receive_until`, `try_receive`), and so finds deferred values by itself: `send_deferrable`
// wakes it from such a wait only once `wake_threshold` values are queued. When nothing comes, it
// can block without a limit (`receive`), and the next value of any kind wakes it.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_polled(std::size_t wake_threshold) {
    auto queue = std::make_shared<detail::Queue<T>>();
    queue->deferred_wake_threshold = wake_threshold;
    std::shared_ptr<detail::Core> core = std::move(queue);
    return {Sender<T>(core), Receiver<T>(core)};
}

// A new unbounded-style channel whose queue holds values whose `cost` adds up to at most
// `cost_limit` (which must not be 0): a send that would go above it fails with
// SendFailure::OverBound and hands the value back. `cost` runs on every send and every receive,
// without the lock on the senders' side: it must be cheap, and give the same charge for a value
// before and after it is moved. A `wake_threshold` other than 0 makes its receiver a polled one,
// as `unbounded_polled` does.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_by_cost(std::size_t cost_limit,
                                                  std::size_t (*cost)(const T&),
                                                  std::size_t wake_threshold = 0) {
    auto queue = std::make_shared<detail::Queue<T>>();
    queue->cost_of = cost;
    queue->cost_limit = cost_limit;
    queue->deferred_wake_threshold = wake_threshold;
    std::shared_ptr<detail::Core> core = std::move(queue);
    return {Sender<T>(core), Receiver<T>(core)};
}

template <class T>
class OneshotReceiver;

// The sending end of a one-slot reply channel. Move-only; `send` consumes it.
template <class T>
class OneshotSender {
  public:
    OneshotSender(OneshotSender&& other) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept = default;

    // Delivers the reply; fails, handing the value back, when the receiver is gone.
    std::expected<void, SendError<T>> send(T value) && {
        auto* slot = static_cast<detail::Slot<T>*>(end_.get());
        if (slot == nullptr) return std::unexpected(SendError<T>{std::move(value)});
        {
            std::lock_guard lock(slot->mutex);
            if (!slot->receiver_alive) return std::unexpected(SendError<T>{std::move(value)});
            slot->value.emplace(std::move(value));
            // The one sender has had its say: the slot now only holds the reply.
            slot->senders = 0;
        }
        slot->ready.notify_all();
        end_.forget();
        return {};
    }

    bool is_disconnected() const { return end_.receiver_gone(); }

  private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();

    explicit OneshotSender(std::shared_ptr<detail::Core> core) : end_(std::move(core)) {}

    detail::End<detail::EndKind::Sender> end_;
};

// The receiving end of a one-slot reply channel.
template <class T>
class OneshotReceiver {
  public:
    OneshotReceiver(OneshotReceiver&& other) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept = default;

    std::expected<T, RecvError> receive() {
        auto* slot = this->slot();
        if (slot == nullptr) return std::unexpected(RecvError::Disconnected);
        std::unique_lock lock(slot->mutex);
        slot->ready.wait(lock, [&] { return slot->value.has_value() || slot->senders == 0; });
        if (!slot->value) return std::unexpected(RecvError::Disconnected);
        return take(*slot);
    }

    template <class Rep, class Period>
    std::expected<T, RecvTimeoutError> receive_for(std::chrono::duration<Rep, Period> timeout) {
        auto* slot = this->slot();
        if (slot == nullptr) return std::unexpected(RecvTimeoutError::Disconnected);
        std::unique_lock lock(slot->mutex);
        const bool woken = slot->ready.wait_for(
            lock, timeout, [&] { return slot->value.has_value() || slot->senders == 0; });
        if (slot->value) return take(*slot);
        return std::unexpected(woken ? RecvTimeoutError::Disconnected : RecvTimeoutError::Timeout);
    }

    std::expected<T, TryRecvError> try_receive() {
        auto* slot = this->slot();
        if (slot == nullptr) return std::unexpected(TryRecvError::Disconnected);
        std::lock_guard lock(slot->mutex);
        if (slot->value) return take(*slot);
        return std::unexpected(slot->senders == 0 ? TryRecvError::Disconnected
                                                  : TryRecvError::Empty);
    }

  private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();

    explicit OneshotReceiver(std::shared_ptr<detail::Core> core) : end_(std::move(core)) {}

    detail::Slot<T>* slot() { return static_cast<detail::Slot<T>*>(end_.get()); }

    static T take(detail::Slot<T>& slot) {
        T value = std::move(*slot.value);
        slot.value.reset();
        return value;
    }

    detail::End<detail::EndKind::Receiver> end_;
};

// A new one-slot reply channel.
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    std::shared_ptr<detail::Core> core = std::make_shared<detail::Slot<T>>();
    return {OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

}  // namespace quorvex::channel
