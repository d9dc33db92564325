#pragma once

// The call-stack timelines of a job's threads, bounded however many threads the job starts.
//
// Every thread keeps its own timeline while it runs. Once it has ended (not seen for
// ENDED_AFTER_SLICES slices), it is one of many only in a program that starts threads by the
// thousand: when more than twice `drawn_threads` ended threads are held, all but the
// `drawn_threads` busiest of them are folded into their process's other threads, which keep only
// how many threads they were and one timeline of how many of them were in each state. At the
// end, of all threads held, the `drawn_threads` busiest keep their timelines and the rest are
// folded likewise. So the report draws at most `drawn_threads` thread timelines, plus one chart
// per process for the others, and the memory held for ended threads stays bounded.
//
// Busiest: most samples on the CPU, then most samples, then the earlier first seen. A folded
// thread that is seen again starts a timeline anew.

#include <tsl/ordered_map.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "performance/process_sample.h"
#include "performance/thread_timelines.h"
#include "performance/timeline.h"

namespace quorvex::performance {

using CallstackTimelineKey = std::pair<ProcessUid, ThreadId>;
using CallstackJobSamples =
    timeline::JobSamples<CallstackTimelineKey, CallstackWithStatus, timeline::RandomChoice>;
// One thread's item of a tick.
using CallstackItem = std::pair<CallstackTimelineKey, CallstackWithStatus>;
// Per process, how many of its folded threads were in each state.
using OtherThreadsJobSamples =
    timeline::JobSamples<ProcessUid, ThreadStatusCounts, MeanThreadStatusCount>;

// The thread timelines that a report draws one by one, at most. Each is a picture of its own
// that the page embeds, and a browser takes about as long to open the page as the square of
// their number (measured with headless Chromium: 50 in 5 s, 100 in 14 s, 200 in 43 s).
inline constexpr size_t DRAWN_THREADS = 100;
// A thread not seen for this many slices has ended. (One absent slice is also a child process
// that missed a tick's answer window.)
inline constexpr uint32_t ENDED_AFTER_SLICES = 2;

class CallstackTimelines {
  public:
    // Empty timelines whose generator comes from the operating system.
    explicit CallstackTimelines(uint32_t allowed_samples, size_t drawn_threads = DRAWN_THREADS);
    // The same with the given generator (tests).
    CallstackTimelines(uint32_t allowed_samples, size_t drawn_threads, SmallRng rng);

    // Adds one tick's items, each thread at most once, then folds ended threads when too many
    // are held.
    void add_time_slice(std::vector<CallstackItem> slice);

    // The timelines of the `drawn_threads` busiest threads held, and per process the others.
    report::CallstackTimeline finish() &&;

    const CallstackJobSamples& threads() const { return threads_; }
    const OtherThreadsJobSamples& other_threads() const { return others_; }
    // Per process, the number of threads folded so far.
    const tsl::ordered_map<ProcessUid, uint64_t>& other_thread_counts() const {
        return other_counts_;
    }
    uint32_t past_timeslices() const { return threads_.past_timeslices(); }

  private:
    struct Activity {
        uint64_t running = 0;
        uint64_t sampled = 0;
        // Order of first appearance.
        uint64_t first_seen = 0;
        // The slice (counted from 0) in which the thread was first seen.
        uint64_t first_seen_slice = 0;
        // The slice (counted from 1) in which the thread was last seen.
        uint64_t last_seen = 0;
    };

    // True when `a` is busier than `b`.
    static bool busier(const Activity& a, const Activity& b);
    // Keeps the `keep` busiest of `candidates` and folds the others.
    void fold_all_but_busiest(std::vector<CallstackTimelineKey> candidates, size_t keep);
    void fold(const std::vector<CallstackTimelineKey>& keys);

    CallstackJobSamples threads_;
    OtherThreadsJobSamples others_;
    tsl::ordered_map<ProcessUid, uint64_t> other_counts_;
    std::unordered_map<CallstackTimelineKey, Activity, timeline::KeyHash<CallstackTimelineKey>>
        activity_;
    size_t drawn_threads_;
    uint64_t slices_ = 0;
    uint64_t threads_seen_ = 0;
};

}  // namespace quorvex::performance
