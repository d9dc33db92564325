/*
 * Keeps per-thread call-stack timelines for a performance report while bounding how many threads
 * are drawn on their own. Each time slice updates per-thread activity counts and advances two
 * samplers in step: one per thread and one per process for folded threads. Once more than twice
 * the drawn count of threads have gone unseen for a while, all but the busiest of those are
 * folded. Their sampled states are added to their process's timeline as fractional counts, and the
 * threads themselves are dropped. finish folds whatever still exceeds the bound and pairs each
 * process's folded timeline with how many threads went into it.
 */
#include "performance/callstack_timelines.h"

#include <algorithm>

#include "util/checked.h"

namespace quorvex::performance {

// Seeds the sampling from the operating system; the other constructor lets a caller supply the
// generator instead.
CallstackTimelines::CallstackTimelines(uint32_t allowed_samples, size_t drawn_threads)
    : CallstackTimelines(allowed_samples, drawn_threads, SmallRng::from_os_random()) {}

CallstackTimelines::CallstackTimelines(uint32_t allowed_samples, size_t drawn_threads, SmallRng rng)
    : threads_(allowed_samples, rng),
      others_(allowed_samples, rng),
      drawn_threads_(drawn_threads) {}

// A strict ordering for nth_element: more running slices first, then more sampled slices, then
// whichever thread was seen first.
bool CallstackTimelines::busier(const Activity& a, const Activity& b) {
    if (a.running != b.running) return a.running > b.running;
    if (a.sampled != b.sampled) return a.sampled > b.sampled;
    return a.first_seen < b.first_seen;
}

void CallstackTimelines::add_time_slice(std::vector<CallstackItem> slice) {
    // slices_ counts slices including this one: in the first slice first_seen_slice is 0 and
    // last_seen is 1, so last_seen is always one past the last slice index.
    ++slices_;
    for (const auto& [key, item] : slice) {
        auto [found, inserted] = activity_.try_emplace(key);
        Activity& activity = found->second;
        if (inserted) {
            // The arrival order gives each thread a distinct tie-breaker for busier.
            activity.first_seen = threads_seen_++;
            activity.first_seen_slice = slices_ - 1;
        }
        activity.last_seen = slices_;
        if (const CallstackWithStatus::Sampled* sampled = item.as_sampled()) {
            activity.sampled = util::saturating_add(activity.sampled, uint64_t{1});
            if (sampled->status == ThreadStatus::Running) {
                activity.running = util::saturating_add(activity.running, uint64_t{1});
            }
        }
    }
    const size_t seen = slice.size();
    threads_.add_time_slice(std::move(slice));
    // In step, so that a folded thread's slots line up with its process's other threads'.
    others_.add_time_slice({});

    // Cheap test first: fewer absent threads than the bound means fewer ended ones.
    const size_t bound = 2 * drawn_threads_;
    // Tracked threads minus the threads in this slice is an upper bound on ended threads. With 10
    // drawn threads the bound is 20, so 25 tracked threads with 3 present give 22 absent, and only
    // then are ended threads looked for; min keeps the subtraction from wrapping.
    if (threads_.samples().size() - std::min(seen, threads_.samples().size()) <= bound) return;
    std::vector<CallstackTimelineKey> ended;
    for (const auto& [key, activity] : activity_) {
        // A thread counts as ended after ENDED_AFTER_SLICES slices in which it was not seen.
        if (activity.last_seen + ENDED_AFTER_SLICES <= slices_) ended.push_back(key);
    }
    // Among the ended threads, the drawn_threads_ busiest stay and the rest are folded.
    if (ended.size() > bound) fold_all_but_busiest(std::move(ended), drawn_threads_);
}

void CallstackTimelines::fold_all_but_busiest(std::vector<CallstackTimelineKey> candidates,
                                              size_t keep) {
    if (candidates.size() <= keep) return;
    auto by_activity = [this](const CallstackTimelineKey& a, const CallstackTimelineKey& b) {
        return busier(activity_.at(a), activity_.at(b));
    };
    // This partitions rather than sorts: the keep busiest end up first, and erasing them leaves
    // the rest to fold. With 5 candidates and keep 2, three are folded.
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(keep),
                     candidates.end(), by_activity);
    candidates.erase(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(keep));
    fold(candidates);
}

void CallstackTimelines::fold(const std::vector<CallstackTimelineKey>& keys) {
    struct Folded {
        const CallstackJobSamples::SamplesType* samples;
        const Activity* activity;
    };
    // Per process, in the order the keys came.
    tsl::ordered_map<ProcessUid, std::vector<Folded>> by_process;
    for (const CallstackTimelineKey& key : keys) {
        auto found = threads_.samples().find(key);
        // Keys that have no samples contribute nothing.
        if (found == threads_.samples().end()) continue;
        by_process[key.first].push_back(Folded{&found->second, &activity_.at(key)});
    }
    const uint64_t period = threads_.period();
    for (const auto& [pid, folded] : by_process) {
        others_.change_key(pid, [&](std::vector<ThreadStatusCounts>& chosen,
                                    std::vector<ThreadStatusCounts>& queued) {
            for (const Folded& thread : folded) {
                // A slot counts the thread in the state it shows there, for the part of the
                // slot's slices that the thread lived (it shows a thread seen for a moment of
                // the slot as seen there); a slice of the unfinished period counts it whole.
                const uint64_t first = thread.activity->first_seen_slice;
                // The index of the last slice in which the thread was seen.
                const uint64_t last = thread.activity->last_seen - 1;
                const auto& slots = thread.samples->chosen;
                for (size_t i = 0; i < slots.items.size(); ++i) {
                    const CallstackWithStatus::Sampled* sampled = slots.items[i].as_sampled();
                    if (sampled == nullptr) continue;
                    const uint64_t slot = slots.unstarted + i;
                    // With period 4, slot 2 covers slices 8 to 11; a thread seen from slice 9 to
                    // slice 10 lived 2 of them and adds 0.5 to its state there. A thread whose
                    // lifetime does not reach into the slot still counts as 1 slice.
                    const uint64_t start = std::max(first, slot * period);
                    const uint64_t end = std::min(last + 1, (slot + 1) * period);
                    const uint64_t lived = end > start ? end - start : 1;
                    chosen[slot][sampled->status] +=
                        static_cast<float>(lived) / static_cast<float>(period);
                }
                const auto& queue = thread.samples->queued;
                for (size_t i = 0; i < queue.size(); ++i) {
                    if (const CallstackWithStatus::Sampled* sampled = queue[i].as_sampled()) {
                        // Slices of the unfinished period are not yet grouped into slots, so each
                        // counts as one whole thread.
                        queued[thread.samples->queued_unstarted + i][sampled->status] += 1.0f;
                    }
                }
            }
        });
        uint64_t& count = other_counts_[pid];
        // The count saturates rather than wrapping around.
        count = util::saturating_add(count, static_cast<uint64_t>(folded.size()));
    }

    // activity_ holds exactly the keys of threads_.
    for (const CallstackTimelineKey& key : keys) activity_.erase(key);
    // Erasing the folded keys from activity_ first makes this predicate remove exactly those
    // threads' samples.
    threads_.remove_keys_if(
        [&](const CallstackTimelineKey& key, const auto&) { return !activity_.contains(key); });
}

report::CallstackTimeline CallstackTimelines::finish() && {
    // Only at the end are live threads folded too, so that at most drawn_threads_ threads are
    // reported individually.
    if (threads_.samples().size() > drawn_threads_) {
        std::vector<CallstackTimelineKey> all;
        all.reserve(threads_.samples().size());
        for (const auto& [key, samples] : threads_.samples()) all.push_back(key);
        fold_all_but_busiest(std::move(all), drawn_threads_);
    }
    report::CallstackTimeline result;
    auto threads = std::move(threads_).finish();
    result.samples = std::move(threads.samples);
    result.period = threads.period;
    result.partial_slices = threads.partial_slices;
    auto others = std::move(others_).finish();
    for (auto it = others.samples.begin(); it != others.samples.end(); ++it) {
        result.others.insert(
            {it->first, report::OtherThreads{other_counts_.at(it->first), std::move(it.value())}});
    }
    return result;
}

}  // namespace quorvex::performance
