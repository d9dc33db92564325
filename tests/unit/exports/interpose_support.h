#pragma once

// Helpers of the tests whose programs contain the interposed functions (their own malloc, mmap
// and pthread_create are the profiler's, as in a preloaded process).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "allocator/thread_state.h"
#include "support/hook_harness.h"
#include "tracker/commands.h"

namespace quorvex::testing {

using allocator::ThreadState;
using tracker::TrackingCommandEnum;

// The calling thread tracks, with `count` unsampled bytes, for the scope; NotTracking after.
class TrackingScope {
  public:
    explicit TrackingScope(uint32_t count = 0) {
        allocator::THREAD_STATE = ThreadState::tracking(count);
    }
    ~TrackingScope() { allocator::THREAD_STATE = ThreadState::not_tracking(); }
    TrackingScope(const TrackingScope&) = delete;
    TrackingScope& operator=(const TrackingScope&) = delete;
};

// The compiler knows malloc and its relatives as built-ins that touch none of the program's
// memory (the thread's tracking state included): it may move the tracking scope's writes across
// a direct call, or drop a malloc/free pair altogether. The tests call the interposed functions
// through `HOOK(name)`, a pointer the compiler cannot see through, as another library would.
template <class F>
F opaque(F function) {
    asm volatile("" : "+r"(function));
    return function;
}
#define HOOK(name) ::quorvex::testing::opaque(&::name)

inline ThreadState current_state() { return allocator::THREAD_STATE; }

// Every command sent since the previous call, taken without recording anything of our own.
inline std::vector<TrackingCommandEnum> take_commands() {
    auto no_tracking = allocator::prevent_tracking();
    return ProfilerHarness::start().take_commands();
}

// The commands of one kind among `commands`.
template <class T>
std::vector<T> commands_of(const std::vector<TrackingCommandEnum>& commands) {
    std::vector<T> found;
    for (const auto& command : commands) {
        if (const T* c = command.get_if<T>()) found.push_back(*c);
    }
    return found;
}

// The commands that record or remove memory (everything but registrations).
inline size_t memory_command_count(const std::vector<TrackingCommandEnum>& commands) {
    return commands_of<tracker::AddAllocationCommand>(commands).size() +
           commands_of<tracker::RemoveAllocationCommand>(commands).size() +
           commands_of<tracker::AddMmapCommand>(commands).size() +
           commands_of<tracker::RemoveMmapCommand>(commands).size() +
           commands_of<tracker::AddReservedMmapCommand>(commands).size() +
           commands_of<tracker::ProtectMmapCommand>(commands).size() +
           commands_of<tracker::BeginRemapMmapCommand>(commands).size() +
           commands_of<tracker::EndRemapMmapCommand>(commands).size();
}

inline uint32_t own_pid() { return static_cast<uint32_t>(::getpid()); }

// Compiles C source into a shared library at `path` with the system's C compiler; nothing when
// no compiler is available or compilation fails.
inline bool build_shared_library(const std::filesystem::path& path, const std::string& source) {
    const std::filesystem::path source_path = path.parent_path() / "probe_source.c";
    std::ofstream(source_path) << source;
    const std::string command =
        "cc -shared -fPIC -O1 -o '" + path.string() + "' '" + source_path.string() + "' 2>&1";
    return std::system(command.c_str()) == 0 && std::filesystem::exists(path);
}

// A fresh directory for one test's files.
inline std::filesystem::path make_test_directory(const std::string& name) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("quorvex-interpose-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace quorvex::testing
