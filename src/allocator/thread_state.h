#pragma once

// The calling thread's tracking state: whether the interposed allocation and mapping functions
// record anything for this thread, and which heap allocations are sampled.
//
// Sampling is by byte count and deterministic: a tracking thread adds the size of every
// allocation to its own counter, and the allocation that makes the counter reach 1 MiB is
// sampled, with the whole counter as its weight. The profiler's own code switches recording off
// for its thread with the nestable `prevent_tracking` guard, so that its allocations are neither
// counted nor recorded and never re-enter the hooks' recording path.
//
// Everything on the decision path is inline, noexcept, and makes no allocation, no lock, no
// system call and no call out: it runs inside malloc.

#include <atomic>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace quorvex::allocator {

// The byte count at which an allocation is sampled (at least this, not more than this).
inline constexpr uint64_t SAMPLING_THRESHOLD_BYTES = uint64_t{1} << 20;

// At most this many + 1 tracking checks may be in progress in the whole process at once (their
// previous counter values 0 to 1000); further checks answer false.
inline constexpr int32_t MAX_CHECKS_IN_PROGRESS = 1000;

enum class ThreadStateKind : uint16_t {
    NotTracking = 0,
    Tracking = 1,
    TemporarilyNotTracking = 2,
};

struct SampleDecision;

// One of three cases, held in one 8-byte value so that it is read and written whole:
//   NotTracking                         the thread never records; every thread starts here;
//   Tracking {unsampled_allocated_bytes}
//                                       bytes allocated since the last sample, always < 1 MiB;
//   TemporarilyNotTracking {unsampled_allocated_bytes, additional_no_tracking_counter}
//                                       a guard is held; the count carried over unchanged, and
//                                       how many guards are held beyond the first.
// Fields a case does not have are always 0, so equality of the whole value is equality of the
// case and of each of its fields.
//
// The word is laid out for the allocation path, which must count an allocation in as few
// instructions as possible:
//   NotTracking                 0 (so a thread's cell starts as NotTracking);
//   TemporarilyNotTracking      1 | counter << 16 | count << 32, below 2^52;
//   Tracking                    TRACKING_BASE + count, where TRACKING_BASE = 2^64 - 1 MiB.
// A thread tracks exactly when the word is at least TRACKING_BASE (one compare), and counting
// an allocation of `size` bytes is one add: it carries out of 64 bits exactly when count + size
// reaches 1 MiB, that is when the allocation is sampled; without a carry the sum is already the
// next state. Counts are always below 1 MiB (the allocation that reaches it is sampled and
// counting starts again), and the factories keep them there.
class ThreadState {
  public:
    constexpr ThreadState() noexcept = default;

    static constexpr ThreadState not_tracking() noexcept { return ThreadState(); }
    static constexpr ThreadState tracking(uint32_t unsampled_allocated_bytes) noexcept {
        return ThreadState(TRACKING_BASE + within_threshold(unsampled_allocated_bytes));
    }
    static constexpr ThreadState temporarily_not_tracking(
        uint32_t unsampled_allocated_bytes, uint16_t additional_no_tracking_counter) noexcept {
        return ThreadState(1 | (uint64_t{additional_no_tracking_counter} << 16) |
                           (within_threshold(unsampled_allocated_bytes) << 32));
    }

    constexpr ThreadStateKind kind() const noexcept {
        if (bits_ >= TRACKING_BASE) return ThreadStateKind::Tracking;
        if (bits_ == 0) return ThreadStateKind::NotTracking;
        return ThreadStateKind::TemporarilyNotTracking;
    }
    constexpr uint32_t unsampled_allocated_bytes() const noexcept {
        switch (kind()) {
            case ThreadStateKind::Tracking:
                return static_cast<uint32_t>(bits_ - TRACKING_BASE);
            case ThreadStateKind::TemporarilyNotTracking:
                return static_cast<uint32_t>(bits_ >> 32);
            case ThreadStateKind::NotTracking:
                break;
        }
        return 0;
    }
    constexpr uint16_t additional_no_tracking_counter() const noexcept {
        if (kind() != ThreadStateKind::TemporarilyNotTracking) return 0;
        return static_cast<uint16_t>(bits_ >> 16);
    }

    // Counts an allocation of `size` bytes in Tracking (64-bit arithmetic that wraps); the
    // allocation that brings the count to at least 1 MiB is sampled and resets it to 0. The other
    // states count nothing and stay as they are.
    constexpr SampleDecision should_sample_allocation(uint64_t size) const noexcept;

    constexpr bool should_track() const noexcept { return bits_ >= TRACKING_BASE; }

    // One guard more: Tracking {n} -> TemporarilyNotTracking {n, 0}; a further level counts up,
    // saturating at 65,535; NotTracking stays NotTracking.
    constexpr ThreadState increment_prevent_tracking_counter() const noexcept {
        switch (kind()) {
            case ThreadStateKind::Tracking:
                return temporarily_not_tracking(unsampled_allocated_bytes(), 0);
            case ThreadStateKind::TemporarilyNotTracking: {
                uint16_t c = additional_no_tracking_counter();
                return temporarily_not_tracking(unsampled_allocated_bytes(),
                                                c == UINT16_MAX ? c : static_cast<uint16_t>(c + 1));
            }
            case ThreadStateKind::NotTracking:
                break;
        }
        return *this;
    }

    // One guard less: the first level returns to Tracking with the count unchanged.
    constexpr ThreadState decrement_prevent_tracking_counter() const noexcept {
        if (kind() != ThreadStateKind::TemporarilyNotTracking) return *this;
        const uint16_t c = additional_no_tracking_counter();
        if (c == 0) return tracking(unsampled_allocated_bytes());
        return temporarily_not_tracking(unsampled_allocated_bytes(), static_cast<uint16_t>(c - 1));
    }

    // NotTracking -> Tracking {0}. Enabling from any other state is an internal error: the build
    // with internal assertions panics with an equality-assertion text; the optimised build
    // keeps the state.
    ThreadState enable_tracking() const;

    // "NotTracking", "Tracking { unsampled_allocated_bytes: 5 }",
    // "TemporarilyNotTracking { unsampled_allocated_bytes: 5, additional_no_tracking_counter: 1 }"
    std::string debug_text() const;

    friend constexpr bool operator==(const ThreadState&, const ThreadState&) = default;

  private:
    static constexpr uint64_t TRACKING_BASE = uint64_t{0} - SAMPLING_THRESHOLD_BYTES;

    static constexpr uint64_t within_threshold(uint32_t count) noexcept {
        return count < SAMPLING_THRESHOLD_BYTES ? count : SAMPLING_THRESHOLD_BYTES - 1;
    }

    explicit constexpr ThreadState(uint64_t bits) noexcept : bits_(bits) {}

    uint64_t bits_ = 0;
};

struct SampleDecision {
    // The sampled allocation's weight (the whole count including it), or 0 when it is not
    // sampled: a weight is at least SAMPLING_THRESHOLD_BYTES, never 0. (A plain integer, not an
    // optional: with an optional, GCC kept a copy of the decision on the stack in malloc.)
    uint64_t weight;
    ThreadState next;

    constexpr std::optional<uint64_t> sampled_weight() const noexcept {
        if (weight == 0) return std::nullopt;
        return weight;
    }
};

constexpr SampleDecision ThreadState::should_sample_allocation(uint64_t size) const noexcept {
    if (!should_track()) return {0, *this};
    // No carry: count + size < 1 MiB, and the sum is Tracking {count + size}.
    uint64_t counted;
    if (!__builtin_add_overflow(bits_, size, &counted)) [[likely]] {
        return {0, ThreadState(counted)};
    }
    // count + size reached 1 MiB (as a true sum). The count itself is 64-bit arithmetic that
    // wraps, which only a size within 1 MiB of 2^64 can bring back below the threshold.
    const uint64_t total = size + uint64_t{unsampled_allocated_bytes()};  // wraps
    if (total >= SAMPLING_THRESHOLD_BYTES) return {total, tracking(0)};
    return {0, tracking(static_cast<uint32_t>(total))};
}

static_assert(sizeof(ThreadState) == 8);
static_assert(std::is_trivially_copyable_v<ThreadState>);
static_assert(std::is_trivially_destructible_v<ThreadState>);
static_assert(std::bit_cast<uint64_t>(ThreadState::not_tracking()) == 0);

// The calling thread's state. Initialised at build time (all bits zero: NotTracking), with no
// destructor, in the initial-exec TLS block of the preloaded library: readable and writable at
// every point of a thread's life, inside the allocator, during thread start and exit, with no
// lazy set-up and no call. Only its own thread reads and replaces it, always whole.
extern constinit thread_local ThreadState THREAD_STATE [[gnu::tls_model("initial-exec")]];

// How many tracking checks are in progress in the whole process, all threads together. Not reset
// after fork.
extern constinit std::atomic<int32_t> CALLS_TO_CHECK_TRACKING;

// Counts one tracking check in progress for as long as it lives.
class [[nodiscard]] MaybeInfiniteRecursion {
  public:
    MaybeInfiniteRecursion() noexcept
        : previous_calls_(CALLS_TO_CHECK_TRACKING.fetch_add(1, std::memory_order_relaxed)) {}
    ~MaybeInfiniteRecursion() { CALLS_TO_CHECK_TRACKING.fetch_sub(1, std::memory_order_relaxed); }
    MaybeInfiniteRecursion(const MaybeInfiniteRecursion&) = delete;
    MaybeInfiniteRecursion& operator=(const MaybeInfiniteRecursion&) = delete;

    // The number of checks that were in progress when this one started.
    int32_t previous_calls() const noexcept { return previous_calls_; }

  private:
    int32_t previous_calls_;
};

inline MaybeInfiniteRecursion track_potentially_recursive_call() noexcept { return {}; }

// The sampling decision for an allocation of `size` bytes on the calling thread, as every
// interposed allocation function makes it: the sampled allocation's weight, or 0 when it is not
// sampled (a sampled weight is at least 1 MiB, never 0). One thread-local read, an add, a compare
// and one thread-local write. The state is read once: a thread that does not track is answered
// from that read, without writing its state back. (The cell is static TLS and can always be
// read, so there is no "unreadable" outcome.) A plain integer, not an optional, for the same
// reason as SampleDecision::weight: this is malloc's whole fast path.
inline uint64_t should_sample_allocation(uint64_t size) noexcept {
    const ThreadState state = THREAD_STATE;
    if (!state.should_track()) return 0;
    const SampleDecision decision = state.should_sample_allocation(size);
    THREAD_STATE = decision.next;
    return decision.weight;
}

// True when the calling thread is in Tracking.
//
// A thread that does not track answers false from its own state alone, without touching the
// process-wide counter: most threads of most processes never track, and their frees and
// mappings must not contend on one shared cache line. A tracking thread then counts itself in
// CALLS_TO_CHECK_TRACKING for the rest of the check, so that at most 1001 checks that could
// recurse through the hooks proceed at once; beyond that the answer is false.
inline bool should_track() noexcept {
    if (!THREAD_STATE.should_track()) return false;
    const MaybeInfiniteRecursion in_progress = track_potentially_recursive_call();
    if (in_progress.previous_calls() > MAX_CHECKS_IN_PROGRESS) return false;
    // Keep the decisive read of the state after the increment.
    std::atomic_signal_fence(std::memory_order_acq_rel);
    return THREAD_STATE.should_track();
}

// Holding one means that the calling thread does not record. The sending operations take a
// reference to one as proof that the caller cannot re-enter recording. It is created and dropped
// on the same thread; moving it hands over the one level it holds.
class [[nodiscard]] NoTracking {
  public:
    NoTracking(NoTracking&& other) noexcept : active_(std::exchange(other.active_, false)) {}
    NoTracking(const NoTracking&) = delete;
    NoTracking& operator=(const NoTracking&) = delete;
    NoTracking& operator=(NoTracking&&) = delete;

    ~NoTracking() {
        if (active_) THREAD_STATE = THREAD_STATE.decrement_prevent_tracking_counter();
    }

    // Consumes the guard without undoing its level: the thread stays not tracking for the rest
    // of its life (guards taken and dropped afterwards cancel out).
    void forever() && noexcept { active_ = false; }

  private:
    friend NoTracking prevent_tracking() noexcept;
    NoTracking() noexcept = default;

    bool active_ = true;
};

// One nesting level more on the calling thread; the returned guard's drop undoes it.
inline NoTracking prevent_tracking() noexcept {
    THREAD_STATE = THREAD_STATE.increment_prevent_tracking_counter();
    return NoTracking();
}

// Switches the calling thread from NotTracking to Tracking {0} (see
// ThreadState::enable_tracking for any other state).
void enable_tracking_on_thread_start();

// Reads the cell once and discards the value, so that the thread's TLS is touched early.
inline void initialize_thread_local() noexcept {
    const uint64_t bits = std::bit_cast<uint64_t>(THREAD_STATE);
    asm volatile("" : : "r"(bits));
}

// Puts the calling thread back to NotTracking, whatever it held (the child after fork).
inline void reinitialize_THREAD_STATE() noexcept { THREAD_STATE = ThreadState::not_tracking(); }

}  // namespace quorvex::allocator
