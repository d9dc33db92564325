#pragma once

// The runtime flame graphs of a job: how many sampling ticks each (Python call stack, thread
// state) pair was seen becomes the folded-stack profile "performance.prof" and two flame graphs,
// "performance.svg" and "performance-reversed.svg". The leaf of every stack is a frame named
// after the thread's state ("➤ CPU ➤", "⧗ Waiting ⧗", ...), coloured by a style block, so that
// the graph shows where time went on the CPU and where it went waiting.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "linux/threads.h"
#include "memory/callstack.h"
#include "memory/flamegraph_input.h"
#include "util/error.h"
#include "util/hashmap.h"
#include "vrk_crypt/archiver.h"

namespace quorvex::performance::report {

using linux::ThreadStatus;

using memory::Callstack;

// The key of the sampler's counts: a shared call stack and the state the thread was in. Keys
// are equal, and hash alike, when their states and their stacks' frames are; which pointer holds
// the stack does not matter (every tick builds new stacks, and equal ones must count together).
// A null stack is taken as the empty stack.
struct CallstackStatusKey {
    std::shared_ptr<const Callstack> callstack;
    ThreadStatus status = ThreadStatus::Other;

    // The frames, or the empty stack for a null pointer.
    const Callstack& stack() const;

    friend bool operator==(const CallstackStatusKey& a, const CallstackStatusKey& b);
};

// Feeds the stack's frames (as Callstack's own feed) and then the state's index; found by
// util::HashMap through argument-dependent lookup.
void hash_feed(const CallstackStatusKey& key, util::HashFeed& feed);

// Samples per (call stack, state), as the sampler keeps them; make one with
// util::new_hashmap<CallstackStatusKey, size_t>().
using CallstackCounts = util::HashMap<CallstackStatusKey, size_t>;

// The only line of a profile without any sample: one full-width frame with count 1.
inline constexpr std::string_view kNoRuntimeDataLine =
    "No runtime data available, perhaps the job was too short-lived 1";

// Put in place of the picture's closing tag: colours the state frames (the classes come from
// frame_attributes_text) and closes the document. Ends with "</svg>" and no line end.
const std::string& runtime_style_block();

// The folded lines of the profile, biggest stacks first, as filter_to_useful_callstacks keeps
// them: the cleaned stack's text (with source lines when `to_be_post_processed`), ";", the
// state's label, " " and the count. An empty map gives the one line kNoRuntimeDataLine.
std::vector<std::string> runtime_lines(const CallstackCounts& counts, bool to_be_post_processed,
                                       const memory::ReadFunctionLocations& functions,
                                       const memory::CallstackCleaner& cleaner);

// One runtime flame graph (root at the top; callees merged when `reversed`), with the runtime
// style block in place of its closing tag. Errors carry the renderer's message.
Result<std::string> render_runtime_flamegraph(const CallstackCounts& counts, bool reversed,
                                              const memory::ReadFunctionLocations& functions,
                                              const memory::CallstackCleaner& cleaner);

// The same from the lines that `runtime_lines` made with to_be_post_processed set.
Result<std::string> render_runtime_flamegraph(std::span<const std::string> lines, bool reversed);

// Adds "performance.prof", "performance.svg" and "performance-reversed.svg", in this order, to
// the archive. The first failure ends it: the archive's error, or one carrying the renderer's
// message. The counts are only read; the caller holds their lock for the whole call.
Status dump_flamegraphs(const CallstackCounts& counts, vrk_crypt::Archiver& archiver,
                        const memory::ReadFunctionLocations& functions,
                        const memory::CallstackCleaner& cleaner);

}  // namespace quorvex::performance::report
