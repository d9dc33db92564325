#pragma once

// Bounded timelines: for every key (a thread of a process, or a group of native threads) at most
// `allowed_samples` summarised slots, whatever the job's length. `period` consecutive time slices
// make one slot; when the slots are full the period doubles and neighbouring slots are merged
// pairwise. All keys share one clock, so the timelines of all threads line up in time.
//
// Every key receives exactly one item per slice (its own, or `dead` when it was absent), and
// every key summarises from an identical copy of one generator, so within a period all keys pick
// the same position: all threads are shown as they were at the same instant, except that a
// thread not seen at that instant but seen elsewhere in the period is shown as it was seen.

#include <tsl/ordered_map.h>
#include <xxhash.h>

#include <concepts>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "performance/small_rng.h"
#include "util/checked.h"
#include "util/panic.h"

namespace quorvex::performance::timeline {

// The items a key gets for slices before its first appearance (`unstarted`) and for slices in
// which it was absent (`dead`). Types provide static `unstarted()` and `dead()`, or specialise
// LifecycleDefaults.
template <class T>
struct LifecycleDefaults;

template <class T>
requires requires {
    { T::unstarted() } -> std::same_as<T>;
    { T::dead() } -> std::same_as<T>;
}
struct LifecycleDefaults<T> {
    static T unstarted() { return T::unstarted(); }
    static T dead() { return T::dead(); }
};

template <class T>
concept LifecycleDefault = std::movable<T> && std::default_initializable<T> && requires {
    { LifecycleDefaults<T>::unstarted() } -> std::same_as<T>;
    { LifecycleDefaults<T>::dead() } -> std::same_as<T>;
};

// Turns a non-empty run of slots into one item. It may move items out of the slots.
template <class S, class T>
concept Summarizer = std::default_initializable<S> && std::copyable<S> &&
    requires(S& summarizer, std::span<T> slots, SmallRng& generator) {
    { summarizer.summarize(slots, generator) } -> std::same_as<T>;
};

// Items that can say whether they are an observation of their key (a thread's sampled call
// stack) rather than a stand-in for a slice in which the key was not seen (before it started,
// after it ended).
template <class T>
concept KnowsIfSampled = requires(const T& item) {
    { item.is_sampled() } -> std::same_as<bool>;
};

// Picks the slot at an index drawn uniformly at random and moves its item out, leaving the
// default item behind. Every summary draws exactly once, so that keys summarising from identical
// copies of one generator pick the same index: all threads are shown as at the same instant.
//
// For items that know whether they were sampled, a drawn slot without a sample gives way to the
// sampled slot nearest to it (the earlier on a tie), when the run has one: a thread seen during
// some of a slot's slices is shown as seen there, however short its life and however often its
// slots are merged. Without that, a thread that lived for fewer slices than a slot stands for
// (16 once a job passes 8000 slices) would most likely be drawn as never started, or as finished
// without ever running.
struct RandomChoice {
    template <class T>
    requires std::default_initializable<T> && std::movable<T> T summarize(std::span<T> slots,
                                                                          SmallRng& generator)
    const {
        QUORVEX_DEBUG_ASSERT(slots.size() != 0);
        if (slots.empty()) [[unlikely]] {
            panic("This should never fail because period is never zero");
        }
        size_t index = generator.below(slots.size());
        if constexpr (KnowsIfSampled<T>) {
            if (!slots[index].is_sampled()) index = nearest_sampled(slots, index);
        }
        return std::exchange(slots[index], T{});
    }

  private:
    // The sampled slot nearest to `index`, the earlier on a tie; `index` when none is sampled.
    template <class T>
    static size_t nearest_sampled(std::span<T> slots, size_t index) {
        for (size_t distance = 1; distance < slots.size(); ++distance) {
            if (distance <= index && slots[index - distance].is_sampled()) return index - distance;
            if (index + distance < slots.size() && slots[index + distance].is_sampled()) {
                return index + distance;
            }
        }
        return index;
    }
};

namespace detail {

inline uint64_t hash_bytes(const void* data, size_t size, uint64_t seed) {
    return XXH3_64bits_withSeed(data, size, seed);
}

template <class T>
uint64_t hash_key(const T& key, uint64_t seed) {
    if constexpr (std::has_unique_object_representations_v<T>) {
        return hash_bytes(&key, sizeof key, seed);
    } else {
        static_assert(
            requires {
                key.first;
                key.second;
            },
            "timeline keys are plain values without padding, or pairs of them");
        uint64_t halves[2] = {hash_key(key.first, seed), hash_key(key.second, seed)};
        return hash_bytes(halves, sizeof halves, seed);
    }
}

}  // namespace detail

// The keyed hash of the timelines' maps: xxHash under a seed drawn at random for each map.
template <class Key>
struct KeyHash {
    uint64_t seed = 0;
    size_t operator()(const Key& key) const { return detail::hash_key(key, seed); }
};

// One key's storage.
template <LifecycleDefault T, Summarizer<T> S>
struct Samples {
    // Items of the current, unfinished period; at most `period` of them.
    std::vector<T> queued_samples;
    // One summarised item per finished period, oldest first; at most `allowed_samples`.
    std::vector<T> chosen_samples;
    S summarizer{};

    // Storage for a key first seen after `past_timeslices` slices: `unstarted` items for every
    // slot and queued slice it missed.
    static Samples make(uint32_t allowed_samples, uint32_t past_timeslices, uint32_t period) {
        QUORVEX_DEBUG_ASSERT(period > 0, "assertion failed: period > 0");
        QUORVEX_DEBUG_ASSERT(past_timeslices / period <= allowed_samples,
                             "assertion failed: past_timeslices / period <= allowed_samples");
        Samples samples;
        uint32_t queued = past_timeslices % period;
        uint32_t chosen = past_timeslices / period;
        samples.queued_samples.reserve(period);
        for (uint32_t i = 0; i < queued; ++i) {
            samples.queued_samples.push_back(LifecycleDefaults<T>::unstarted());
        }
        samples.chosen_samples.reserve(chosen);
        for (uint32_t i = 0; i < chosen; ++i) {
            samples.chosen_samples.push_back(LifecycleDefaults<T>::unstarted());
        }
        samples.validate(allowed_samples, past_timeslices, period);
        return samples;
    }

    // Returns the new number of queued items.
    size_t add_sample_for_time_slice(T item) {
        queued_samples.push_back(std::move(item));
        return queued_samples.size();
    }

    void choose_from_queued(SmallRng& generator) {
        chosen_samples.push_back(summarizer.summarize(std::span<T>(queued_samples), generator));
        queued_samples.clear();
    }

    // Merges the chosen slots pairwise: slot i becomes the summary of old slots 2i and 2i + 1.
    void double_period(SmallRng& generator) {
        size_t half = chosen_samples.size() / 2;
        for (size_t i = 0; i < half; ++i) {
            T merged =
                summarizer.summarize(std::span<T>(chosen_samples.data() + 2 * i, 2), generator);
            chosen_samples[i] = std::move(merged);
        }
        // An odd last slot would be dropped here; doubling happens only with every key holding
        // exactly `allowed_samples` (an even number of) slots.
        chosen_samples.erase(chosen_samples.begin() + static_cast<ptrdiff_t>(half),
                             chosen_samples.end());
    }

    void validate([[maybe_unused]] uint32_t allowed_samples,
                  [[maybe_unused]] uint32_t past_timeslices,
                  [[maybe_unused]] uint32_t period) const {
#ifdef QUORVEX_ASSERTIONS
        QUORVEX_ASSERT(queued_samples.size() <= period,
                       "assertion failed: queued_samples.len() <= period");
        QUORVEX_ASSERT(chosen_samples.size() <= allowed_samples,
                       "assertion failed: chosen_samples.len() <= allowed_samples");
        uint32_t covered = util::checked_add(
            util::checked_mul(static_cast<uint32_t>(chosen_samples.size()), period),
            static_cast<uint32_t>(queued_samples.size()));
        if (covered != past_timeslices) {
            panicf(
                "assertion `left == right` failed: slices covered by samples must equal "
                "past_timeslices\n  left: {}\n right: {}",
                covered, past_timeslices);
        }
#endif
    }
};

// A finished timeline: for every key (in order of first appearance) its slots, each standing for
// `period` slices, except that the last one stands for `partial_slices` when that is not 0 (the
// job ended within a period).
template <class Key, class T, class Hash = KeyHash<Key>>
struct Timeline {
    tsl::ordered_map<Key, std::vector<T>, Hash> samples;
    uint32_t period = 1;
    // The slices of a last slot shorter than `period` (1 to period - 1), or 0 when every slot
    // stands for a whole period.
    uint32_t partial_slices = 0;

    // The slices that the slots cover (saturating); 0 for a timeline without keys.
    uint64_t number_of_timeslices() const {
        if (samples.empty()) return 0;
        const uint64_t slots = samples.begin()->second.size();
        if (partial_slices == 0 || slots == 0) return util::saturating_mul(slots, period);
        return util::saturating_add(util::saturating_mul(slots - 1, period),
                                    static_cast<uint64_t>(partial_slices));
    }
};

// The timelines of one job while it runs. Single-threaded: its owner serialises access.
template <class Key, LifecycleDefault T, Summarizer<T> S, class Hash = KeyHash<Key>>
class JobSamples {
  public:
    using SamplesType = Samples<T, S>;
    using Map = tsl::ordered_map<Key, SamplesType, Hash>;

    // An empty timeline whose generator and hash seed come from the operating system.
    explicit JobSamples(uint32_t allowed_samples)
        : JobSamples(allowed_samples, SmallRng::from_os_random()) {}

    // An empty timeline with the given generator (the hash seed is drawn from a copy of it, so
    // the generator's own draws are unaffected).
    JobSamples(uint32_t allowed_samples, SmallRng rng)
        : rng_(rng), samples_(0, make_hash(rng)), allowed_samples_(allowed_samples) {
        // An odd or zero count would make the pairwise merge drop slots, losing slices.
        QUORVEX_ASSERT(allowed_samples > 0 && allowed_samples % 2 == 0,
                       "assertion failed: allowed_samples is even and not zero");
    }

    // Adds one time slice: each key at most once. Keys not in the slice get `dead`.
    void add_time_slice(std::vector<std::pair<Key, T>> slice) {
        size_t last_queue_length = 0;
        // Which keys the slice held, by their position in the map (positions never change, as
        // keys are never removed). This finds the absent keys in one pass rather than searching
        // the slice for every key, which would cost keys × slice length on every tick.
        std::vector<bool> present(samples_.size() + slice.size(), false);
        for (auto& [key, item] : slice) {
            auto found = samples_.find(key);
            if (found == samples_.end()) {
                found = samples_
                            .insert({key, SamplesType::make(allowed_samples_, past_timeslices_,
                                                            period_)})
                            .first;
            }
            present[static_cast<size_t>(found - samples_.begin())] = true;
            last_queue_length = found.value().add_sample_for_time_slice(std::move(item));
        }
        size_t position = 0;
        for (auto it = samples_.begin(); it != samples_.end(); ++it, ++position) {
            if (!present[position]) {
                last_queue_length =
                    it.value().add_sample_for_time_slice(LifecycleDefaults<T>::dead());
            }
        }

        SmallRng generator = rng_;
        if (last_queue_length == period_) {
            for (auto it = samples_.begin(); it != samples_.end(); ++it) {
                generator = rng_;
                it.value().choose_from_queued(generator);
            }
        }
        rng_ = generator;

        past_timeslices_ = util::checked_add(past_timeslices_, 1);
        if (past_timeslices_ == util::checked_mul(period_, allowed_samples_)) {
            period_ = util::checked_mul(period_, 2);
            for (auto it = samples_.begin(); it != samples_.end(); ++it) {
                generator = rng_;
                it.value().double_period(generator);
            }
        }
        rng_ = generator;
        validate();
    }

    void validate() const {
#ifdef QUORVEX_ASSERTIONS
        for (const auto& [key, samples] : samples_) {
            samples.validate(allowed_samples_, past_timeslices_, period_);
        }
#endif
    }

    // The chosen slots of every key, and one more for the slices of an unfinished period, which
    // every key holds alike (summarised as a full period is): the end of a job is drawn, also
    // a thread seen only then.
    Timeline<Key, T, Hash> finish() && {
        validate();
        const uint32_t partial = past_timeslices_ % period_;
        Timeline<Key, T, Hash> timeline{
            tsl::ordered_map<Key, std::vector<T>, Hash>(samples_.size(), samples_.hash_function()),
            period_, partial};
        SmallRng generator = rng_;
        for (auto it = samples_.begin(); it != samples_.end(); ++it) {
            SamplesType& samples = it.value();
            if (partial != 0) {
                QUORVEX_DEBUG_ASSERT(samples.queued_samples.size() == partial);
                generator = rng_;
                samples.choose_from_queued(generator);
            }
            timeline.samples.insert({it->first, std::move(samples.chosen_samples)});
        }
        return timeline;
    }

    const Map& samples() const { return samples_; }
    uint32_t period() const { return period_; }
    uint32_t allowed_samples() const { return allowed_samples_; }
    uint32_t past_timeslices() const { return past_timeslices_; }
    const SmallRng& rng() const { return rng_; }

  private:
    static Hash make_hash(SmallRng rng) {
        if constexpr (std::is_same_v<Hash, KeyHash<Key>>) {
            // Derive the seed from a generator with a distinct stream.
            SmallRng seeder(rng.next_u64() ^ 0xA0761D6478BD642Full, rng.next_u64());
            return Hash{seeder.next_u64()};
        } else {
            return Hash{};
        }
    }

    SmallRng rng_;
    Map samples_;
    uint32_t period_ = 1;
    uint32_t allowed_samples_;
    uint32_t past_timeslices_ = 0;
};

}  // namespace quorvex::performance::timeline
