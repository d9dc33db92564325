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
//
// The unstarted slots before a key's first appearance and the dead ones after its last are
// counted, not stored: a thread that lived for a moment of a long job costs a few items.

#include <tsl/ordered_map.h>
#include <xxhash.h>

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <iterator>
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

// Turns a non-empty run of slots into one item. It may move items out of the slots. `advance`
// changes the generator exactly as summarising `n` slots would, without the slots: a key whose
// run holds only stand-ins of one kind keeps that stand-in without being summarised, and must
// not fall out of step with the keys that were. A run of identical stand-ins summarises to that
// stand-in.
template <class S, class T>
concept Summarizer = std::default_initializable<S> && std::copyable<S> &&
    requires(S& summarizer, std::span<T> slots, SmallRng& generator, size_t n) {
    { summarizer.summarize(slots, generator) } -> std::same_as<T>;
    summarizer.advance(n, generator);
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

    // One draw, as every summary makes.
    void advance(size_t n, SmallRng& generator) const {
        QUORVEX_DEBUG_ASSERT(n != 0);
        (void)generator.below(n);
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

template <class T>
T unstarted_item() {
    return LifecycleDefaults<T>::unstarted();
}
template <class T>
T dead_item() {
    return LifecycleDefaults<T>::dead();
}

// A key's slots as kept: `unstarted` stand-ins, the stored items, then `dead` stand-ins. A thread
// that was seen for a few slices of a long job keeps only what it was seen doing, however many
// slots the job has.
template <class T>
struct Slots {
    uint32_t unstarted = 0;
    std::vector<T> items;
    uint32_t dead = 0;

    Slots() = default;
    // Every slot stored.
    explicit Slots(std::vector<T> all) : items(std::move(all)) {}
    Slots(uint32_t unstarted_slots, std::vector<T> stored, uint32_t dead_slots)
        : unstarted(unstarted_slots), items(std::move(stored)), dead(dead_slots) {}

    size_t size() const { return unstarted + items.size() + dead; }
    // Every slot in order, the stand-ins made.
    std::vector<T> expand() const {
        std::vector<T> all;
        all.reserve(size());
        for (uint32_t i = 0; i < unstarted; ++i) all.push_back(unstarted_item<T>());
        for (const T& item : items) all.push_back(item);
        for (uint32_t i = 0; i < dead; ++i) all.push_back(dead_item<T>());
        return all;
    }
};

// One key's storage.
//
// Its items, oldest first, are the chosen slots and then the queued items of the unfinished
// period. The stand-ins at both ends are counted rather than stored: a key that appears late
// starts with a count of unstarted slots, and a key that is no longer seen (a thread that ended)
// only counts its dead slices, so that it costs nothing per slice and its storage shrinks as its
// slots are merged. A key seen again after an absence stores its dead stand-ins again.
template <LifecycleDefault T, Summarizer<T> S>
struct Samples {
    // One summarised item per finished period, oldest first; at most `allowed_samples`. Its dead
    // run only grows once the whole queue is dead stand-ins.
    Slots<T> chosen;
    // The items of the current, unfinished period, at most `period` of them: `queued_unstarted`
    // stand-ins, the stored `queued` items, `queued_dead` stand-ins.
    uint32_t queued_unstarted = 0;
    std::vector<T> queued;
    uint32_t queued_dead = 0;
    S summarizer{};

    // Storage for a key first seen after `past_timeslices` slices: unstarted stand-ins for every
    // slot and queued slice it missed.
    static Samples make(uint32_t allowed_samples, uint32_t past_timeslices, uint32_t period) {
        QUORVEX_DEBUG_ASSERT(period > 0, "assertion failed: period > 0");
        QUORVEX_DEBUG_ASSERT(past_timeslices / period <= allowed_samples,
                             "assertion failed: past_timeslices / period <= allowed_samples");
        Samples samples;
        samples.chosen.unstarted = past_timeslices / period;
        samples.queued_unstarted = past_timeslices % period;
        samples.validate(allowed_samples, past_timeslices, period);
        return samples;
    }

    // Storage holding the given chosen slots and queued items, the stand-ins at both ends
    // counted again (items equal to a stand-in count as one).
    static Samples from_items(std::vector<T> chosen_slots,
                              std::vector<T> queued_items) requires std::equality_comparable<T> {
        const size_t chosen_count = chosen_slots.size();
        const size_t queued_count = queued_items.size();
        const size_t total = chosen_count + queued_count;
        auto at = [&](size_t i) -> T& {
            return i < chosen_count ? chosen_slots[i] : queued_items[i - chosen_count];
        };
        const T unstarted = unstarted_item<T>();
        const T dead = dead_item<T>();
        size_t lead = 0;
        while (lead < total && at(lead) == unstarted) ++lead;
        size_t trail = 0;
        while (trail < total - lead && at(total - 1 - trail) == dead) ++trail;

        Samples samples;
        samples.chosen.unstarted = static_cast<uint32_t>(std::min(lead, chosen_count));
        samples.queued_unstarted = static_cast<uint32_t>(lead - samples.chosen.unstarted);
        samples.queued_dead = static_cast<uint32_t>(std::min(trail, queued_count));
        samples.chosen.dead = static_cast<uint32_t>(trail - samples.queued_dead);
        std::move(chosen_slots.begin() + samples.chosen.unstarted,
                  chosen_slots.end() - samples.chosen.dead,
                  std::back_inserter(samples.chosen.items));
        std::move(queued_items.begin() + samples.queued_unstarted,
                  queued_items.end() - samples.queued_dead, std::back_inserter(samples.queued));
        return samples;
    }

    size_t queued_count() const { return queued_unstarted + queued.size() + queued_dead; }

    // The queued items, the stand-ins made.
    std::vector<T> queued_items() const {
        return Slots<T>(queued_unstarted, queued, queued_dead).expand();
    }

    // Appends the key's own item; returns the new number of queued items.
    size_t add_sample_for_time_slice(T item) {
        if (chosen.dead != 0 || queued_dead != 0) store_dead_stand_ins();
        queued.push_back(std::move(item));
        return queued_count();
    }

    // Appends a dead stand-in (the key was not seen); returns the new number of queued items.
    size_t add_dead_for_time_slice() {
        ++queued_dead;
        return queued_count();
    }

    void choose_from_queued(SmallRng& generator) {
        if (queued.empty() && (queued_unstarted == 0 || queued_dead == 0)) {
            // Stand-ins of one kind: the slot is that stand-in, and the generator is left to the
            // caller (see Summarizer).
            if (queued_unstarted == 0) {
                ++chosen.dead;
            } else if (chosen.items.empty() && chosen.dead == 0) {
                ++chosen.unstarted;
            } else {
                chosen.items.push_back(unstarted_item<T>());
            }
            queued_unstarted = 0;
            queued_dead = 0;
            return;
        }
        if (queued_unstarted == 0 && queued_dead == 0) {
            // A key seen all period long (the usual case): summarised where it stands, the
            // queue keeping its storage for the next period.
            if (chosen.dead != 0) store_dead_stand_ins();
            chosen.items.push_back(summarizer.summarize(std::span<T>(queued), generator));
            queued.clear();
            return;
        }
        std::vector<T> period_items = queued_items_moved();
        if (chosen.dead != 0) store_dead_stand_ins();
        chosen.items.push_back(summarizer.summarize(std::span<T>(period_items), generator));
    }

    // Merges the chosen slots pairwise: slot i becomes the summary of old slots 2i and 2i + 1.
    // Pairs of stand-ins of one kind stay stand-ins and only advance the generator, which this
    // key's later pairs draw from. (The generator is not advanced for the pairs after the last
    // stored one; the caller knows where every key's generator ends.)
    void double_period(SmallRng& generator) {
        QUORVEX_DEBUG_ASSERT(queued_count() == 0);
        const size_t total = chosen.size();
        const size_t half = total / 2;
        const size_t unstarted_pairs = chosen.unstarted / 2;
        const size_t dead_pairs = std::min<size_t>(chosen.dead / 2, half - unstarted_pairs);
        for (size_t i = 0; i < unstarted_pairs; ++i) summarizer.advance(2, generator);

        const size_t first_item = chosen.unstarted;
        const size_t end_of_items = first_item + chosen.items.size();
        auto slot = [&](size_t index) -> T {
            if (index < first_item) return unstarted_item<T>();
            if (index >= end_of_items) return dead_item<T>();
            return std::move(chosen.items[index - first_item]);
        };
        std::vector<T> merged;
        merged.reserve(half - unstarted_pairs - dead_pairs);
        for (size_t i = unstarted_pairs; i < half - dead_pairs; ++i) {
            T pair[2] = {slot(2 * i), slot(2 * i + 1)};
            merged.push_back(summarizer.summarize(std::span<T>(pair, 2), generator));
        }
        // An odd last slot would be dropped here; doubling happens only with every key holding
        // exactly `allowed_samples` (an even number of) slots.
        chosen.unstarted = static_cast<uint32_t>(unstarted_pairs);
        chosen.items = std::move(merged);
        chosen.dead = static_cast<uint32_t>(dead_pairs);
    }

    void validate([[maybe_unused]] uint32_t allowed_samples,
                  [[maybe_unused]] uint32_t past_timeslices,
                  [[maybe_unused]] uint32_t period) const {
#ifdef QUORVEX_ASSERTIONS
        QUORVEX_ASSERT(queued_count() <= period,
                       "assertion failed: queued_samples.len() <= period");
        QUORVEX_ASSERT(chosen.size() <= allowed_samples,
                       "assertion failed: chosen_samples.len() <= allowed_samples");
        QUORVEX_ASSERT(chosen.dead == 0 || (queued_unstarted == 0 && queued.empty()),
                       "assertion failed: a dead run ends the key's items");
        uint32_t covered =
            util::checked_add(util::checked_mul(static_cast<uint32_t>(chosen.size()), period),
                              static_cast<uint32_t>(queued_count()));
        if (covered != past_timeslices) {
            panicf(
                "assertion `left == right` failed: slices covered by samples must equal "
                "past_timeslices\n  left: {}\n right: {}",
                covered, past_timeslices);
        }
#endif
    }

  private:
    // The dead stand-ins at the end become stored items, so that an item can follow them.
    void store_dead_stand_ins() {
        for (uint32_t i = 0; i < chosen.dead; ++i) chosen.items.push_back(dead_item<T>());
        chosen.dead = 0;
        for (uint32_t i = 0; i < queued_dead; ++i) queued.push_back(dead_item<T>());
        queued_dead = 0;
    }

    // The queued items, the stand-ins made; the queue is left empty.
    std::vector<T> queued_items_moved() {
        std::vector<T> all;
        all.reserve(queued_count());
        for (uint32_t i = 0; i < queued_unstarted; ++i) all.push_back(unstarted_item<T>());
        for (T& item : queued) all.push_back(std::move(item));
        for (uint32_t i = 0; i < queued_dead; ++i) all.push_back(dead_item<T>());
        queued_unstarted = 0;
        queued.clear();
        queued_dead = 0;
        return all;
    }
};

// A finished timeline: for every key (in order of first appearance) its slots, each standing for
// `period` slices, except that the last one stands for `partial_slices` when that is not 0 (the
// job ended within a period).
template <class Key, class T, class Hash = KeyHash<Key>>
struct Timeline {
    tsl::ordered_map<Key, Slots<T>, Hash> samples;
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
        // Which keys the slice held, by their position in the map (positions change only when
        // keys are removed, never during a slice). This finds the absent keys in one pass
        // rather than searching the slice for every key, which would cost keys × slice length
        // on every tick.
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
            if (!present[position]) last_queue_length = it.value().add_dead_for_time_slice();
        }

        // Every key summarises from an identical copy of the generator, which then moves on as
        // one summary moved it: as every key's copy moved, and also when no key was summarised
        // (all stand-ins). Without keys it stays put.
        if (last_queue_length == period_) {
            for (auto it = samples_.begin(); it != samples_.end(); ++it) {
                SmallRng generator = rng_;
                it.value().choose_from_queued(generator);
            }
            S{}.advance(period_, rng_);
        }

        past_timeslices_ = util::checked_add(past_timeslices_, 1);
        if (past_timeslices_ == util::checked_mul(period_, allowed_samples_)) {
            period_ = util::checked_mul(period_, 2);
            for (auto it = samples_.begin(); it != samples_.end(); ++it) {
                SmallRng generator = rng_;
                it.value().double_period(generator);
            }
            if (!samples_.empty()) {
                for (uint32_t pair = 0; pair < allowed_samples_ / 2; ++pair) S{}.advance(2, rng_);
            }
        }
        validate();
    }

    // Removes every key for which `remove(key, samples)` answers true; the others keep their
    // order. `remove` may read the samples it is given (they are dropped right after).
    template <class F>
    void remove_keys_if(F&& remove) {
        Map kept(0, samples_.hash_function());
        for (auto it = samples_.begin(); it != samples_.end(); ++it) {
            if (!remove(it->first, std::as_const(it.value()))) {
                kept.insert({it->first, std::move(it.value())});
            }
        }
        samples_ = std::move(kept);
    }

    // Changes a key's items: `change` gets its chosen slots and queued items with the stand-ins
    // made (a key not held yet has only unstarted ones) and may change their values, not their
    // number; the stand-ins are then counted again.
    template <class F>
    requires std::equality_comparable<T>
    void change_key(const Key& key, F&& change) {
        auto found = samples_.find(key);
        if (found == samples_.end()) {
            found =
                samples_
                    .insert({key, SamplesType::make(allowed_samples_, past_timeslices_, period_)})
                    .first;
        }
        SamplesType& samples = found.value();
        std::vector<T> chosen = samples.chosen.expand();
        std::vector<T> queued = samples.queued_items();
        change(chosen, queued);
        QUORVEX_ASSERT(
            chosen.size() == samples.chosen.size() && queued.size() == samples.queued_count(),
            "a key's items changed in number");
        samples = SamplesType::from_items(std::move(chosen), std::move(queued));
        samples.validate(allowed_samples_, past_timeslices_, period_);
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
            tsl::ordered_map<Key, Slots<T>, Hash>(samples_.size(), samples_.hash_function()),
            period_, partial};
        for (auto it = samples_.begin(); it != samples_.end(); ++it) {
            SamplesType& samples = it.value();
            if (partial != 0) {
                QUORVEX_DEBUG_ASSERT(samples.queued_count() == partial);
                SmallRng generator = rng_;
                samples.choose_from_queued(generator);
            }
            timeline.samples.insert({it->first, std::move(samples.chosen)});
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
