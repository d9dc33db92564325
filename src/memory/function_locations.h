#pragma once

// What the state thread knows about functions, for reports: which file and function a function
// id stands for (and under which name a notebook shows that file), each function's line-number
// table, and which functions are entry points of the profiled program. Filled by the
// register-function command the first time any profiled process meets a function; read on the
// state thread at report time.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "memory/allocation_tracker.h"
#include "memory/callstack.h"
#include "memory/flamegraph_input.h"
#include "memory/linetable.h"
#include "util/hashmap.h"
#include "util/persistent_map.h"

namespace quorvex::memory {

// A function with exactly this name is an entry point: the clean-up drops the frames that
// enclose the first one.
inline constexpr std::string_view ENTRYPOINT_FUNCTION_NAME = "__magic_quorvex_profile";

inline bool is_entrypoint_function_name(std::string_view function) {
    return function == ENTRYPOINT_FUNCTION_NAME;
}

// The display names of those `files` that have one (in the profiler: what the notebook shell
// calls its cells); never fails.
using DisplayNamesSource =
    util::HashMap<std::string, std::string> (*)(const std::unordered_set<std::string_view>& files);

// Registers where readers take display names from; without a source every file shows under its
// own name. Set once at start-up; survives fork.
void set_display_names_source(DisplayNamesSource source) noexcept;

// (file name, function name).
using FileAndFunction = std::pair<std::string, std::string>;
using LocationsMap = PersistentMap<FunctionId, FileAndFunction, util::RandomSeededHash<FunctionId>>;

// Answers function names from a snapshot of the locations, with the display names the notebook
// shell gave (if any).
class FunctionLocationsReader final : public memory::ReadFunctionLocations {
  public:
    FunctionLocationsReader(LocationsMap locations,
                            util::HashMap<std::string, std::string> display_filenames)
        : locations_(std::move(locations)), display_filenames_(std::move(display_filenames)) {}

    // (function, file, display file); "UNKNOWN" three times for an id never registered. The
    // texts live as long as the reader.
    FunctionLocation get_function_and_filename_and_display_filename(FunctionId id) const override;

    const LocationsMap& locations() const { return locations_; }
    const util::HashMap<std::string, std::string>& display_filenames() const {
        return display_filenames_;
    }

  private:
    LocationsMap locations_;
    util::HashMap<std::string, std::string> display_filenames_;
};

// The tracker's function locations: function id -> (file name, function name) in a persistent
// map, so that a report snapshots all names in constant time while the map goes on growing.
class HashingFunctionLocations final : public memory::WriteFunctionLocations {
  public:
    HashingFunctionLocations() = default;
    explicit HashingFunctionLocations(LocationsMap locations) : locations_(std::move(locations)) {}

    void add_function(FunctionId id, std::string filename, std::string function) override;

    // Shares the map: constant time, and later additions to either copy stay apart.
    std::unique_ptr<memory::WriteFunctionLocations> cheap_clone() const override;

    // Collects the distinct file names, asks the registered source for their display names and
    // returns the reader. Never fails.
    std::unique_ptr<memory::ReadFunctionLocations> to_reader() && override;

    // The same as `to_reader`, without the interface's indirection.
    FunctionLocationsReader into_reader() &&;

    const LocationsMap& locations() const { return locations_; }

  private:
    LocationsMap locations_;
};

// The clean-up tables and the clean-up of call stacks for reports.
class CallstackCleanup final : public memory::CallstackCleaner {
  public:
    // Stores the table under id, replacing any earlier one.
    void insert_function_linetable(FunctionId id, memory::Linetable linetable);
    void insert_entrypoint_function(FunctionId id);

    // Drops the frames that enclose the first entry-point frame (counting from the outermost;
    // the entry point itself stays) and turns every bytecode index into a line number: the line
    // that the function's table gives, 0 without a table, and 0 for a negative line. Positions
    // that already are line numbers stay as they are.
    Callstack cleanup(const Callstack& stack) const override;

    const util::HashMap<FunctionId, memory::Linetable>& linetables() const { return linetables_; }
    bool is_entrypoint_function(FunctionId id) const { return entrypoints_.contains(id); }

  private:
    util::HashMap<FunctionId, memory::Linetable> linetables_ =
        util::new_hashmap<FunctionId, memory::Linetable>();
    std::unordered_set<FunctionId, util::RandomSeededHash<FunctionId>> entrypoints_;
};

}  // namespace quorvex::memory
