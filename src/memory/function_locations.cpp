/*
 * Records which file and function each function id stands for, and turns those records into a
 * reader that also knows each file's display name. It also trims call stacks and turns bytecode
 * indexes into line numbers for reports. A HashingFunctionLocations collects (file, function)
 * pairs in a persistent map. Consuming it through into_reader collects the distinct file names
 * once and passes them to the source registered with set_display_names_source. It uses an empty
 * map when no source is registered. CallstackCleanup is filled separately with line tables and
 * entry-point ids, which cleanup then consults for each stack.
 */
#include "memory/function_locations.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "util/error.h"

namespace quorvex::memory {

namespace {

// The text used for the function, the file and the display file when an id was never registered.
constexpr std::string_view kUnknown = "UNKNOWN";

// Where display names come from; none until the interpreter's side registers its query.
constinit std::atomic<DisplayNamesSource> DISPLAY_NAMES_SOURCE{nullptr};

}  // namespace

void set_display_names_source(DisplayNamesSource source) noexcept {
    // The release store pairs with the acquire load in into_reader, so a reader that sees the
    // pointer also sees everything written before it was stored.
    DISPLAY_NAMES_SOURCE.store(source, std::memory_order_release);
}

FunctionLocation FunctionLocationsReader::get_function_and_filename_and_display_filename(
    FunctionId id) const {
    const FileAndFunction* found = locations_.find(id);
    // The three views point at a static literal, so they stay valid independently of the reader.
    if (found == nullptr) return FunctionLocation{kUnknown, kUnknown, kUnknown};
    const auto& [filename, function] = *found;
    // A file without a display name shows under its own name; both views point into the reader's
    // own maps.
    auto display = display_filenames_.find(filename);
    return FunctionLocation{
        function,
        filename,
        display == display_filenames_.end() ? std::string_view(filename)
                                            : std::string_view(display->second),
    };
}

void HashingFunctionLocations::add_function(FunctionId id, std::string filename,
                                            std::string function) {
    locations_.insert(id, FileAndFunction(std::move(filename), std::move(function)));
}

std::unique_ptr<memory::WriteFunctionLocations> HashingFunctionLocations::cheap_clone() const {
    return std::make_unique<HashingFunctionLocations>(locations_);
}

std::unique_ptr<memory::ReadFunctionLocations> HashingFunctionLocations::to_reader() && {
    return std::make_unique<FunctionLocationsReader>(std::move(*this).into_reader());
}

FunctionLocationsReader HashingFunctionLocations::into_reader() && {
    std::unordered_set<std::string_view> files;
    // The set collapses duplicates, so the source is asked about each file once however many
    // functions share it.
    for (const auto& [id, location] : locations_) files.insert(location.first);

    const DisplayNamesSource source = DISPLAY_NAMES_SOURCE.load(std::memory_order_acquire);
    util::HashMap<std::string, std::string> names =
        source != nullptr ? source(files) : util::new_hashmap<std::string, std::string>();
    return FunctionLocationsReader(std::move(locations_), std::move(names));
}

void CallstackCleanup::insert_function_linetable(FunctionId id, memory::Linetable linetable) {
    linetables_.insert_or_assign(id, std::move(linetable));
}

void CallstackCleanup::insert_entrypoint_function(FunctionId id) { entrypoints_.insert(id); }

Callstack CallstackCleanup::cleanup(const Callstack& stack) const {
    const auto& calls = stack.calls;
    // Stacks run outermost first, so this finds the outermost entry point: [main, E, f] with E an
    // entry point becomes [E, f].
    auto first = std::find_if(calls.begin(), calls.end(), [this](const auto& call) {
        return entrypoints_.contains(call.function);
    });
    // Without an entry point nothing is dropped.
    if (first == calls.end()) first = calls.begin();

    std::vector<memory::CallSiteId> cleaned(first, calls.end());
    for (memory::CallSiteId& call : cleaned) {
        // Frames that already carry a line number keep it.
        if (!call.line_number.is_bytecode_index()) continue;
        int32_t line = 0;
        if (auto table = linetables_.find(call.function); table != linetables_.end()) {
            // A missing table and a missing line both give 0; the clamp below turns a negative
            // line such as -3 into 0 before the unsigned cast, instead of a huge value.
            line = table->second.get_line_number(call.line_number.bytecode_index()).value_or(0);
        }
        call.line_number =
            memory::LineNumberInfo::LineNumber(static_cast<uint32_t>(std::max(line, 0)));
    }
    return Callstack::from_vec(std::move(cleaned));
}

}  // namespace quorvex::memory
