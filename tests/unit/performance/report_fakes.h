#pragma once

// Test doubles for the report writers: an in-memory archive and a table of function names.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory/callstack.h"
#include "memory/flamegraph_input.h"
#include "vrk_crypt/archiver.h"

namespace quorvex::testing {

// An archive in memory that can be told to refuse one path.
class MemoryArchiver : public vrk_crypt::Archiver {
  public:
    std::vector<std::pair<std::string, std::string>> files;
    std::string refuse;

    Status add_file(std::string_view path, std::span<const uint8_t> contents) override {
        if (path == refuse) return make_error("disk full");
        files.emplace_back(
            std::string(path),
            std::string(reinterpret_cast<const char*>(contents.data()), contents.size()));
        return {};
    }
    Status finish() override { return {}; }

    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& f : files) out.push_back(f.first);
        return out;
    }
    const std::string& at(std::string_view path) const {
        for (const auto& f : files) {
            if (f.first == path) return f.second;
        }
        ADD_FAILURE() << "no file " << path;
        static const std::string none;
        return none;
    }
};

// Function names by identifier: (function, display file name); "UNKNOWN" for the rest.
class FakeFunctions : public memory::ReadFunctionLocations {
  public:
    std::map<uint64_t, std::pair<std::string, std::string>> names;
    memory::FunctionLocation get_function_and_filename_and_display_filename(
        memory::FunctionId id) const override {
        auto found = names.find(id.as_u64());
        if (found == names.end()) return {"UNKNOWN", "UNKNOWN", "UNKNOWN"};
        return {found->second.first, found->second.second, found->second.second};
    }
};

// Drops the outermost frame, as the real clean-up drops the frames above the program's entry.
class DropOutermost : public memory::CallstackCleaner {
  public:
    memory::Callstack cleanup(const memory::Callstack& stack) const override {
        if (stack.empty()) return stack;
        return memory::Callstack::from_vec({stack.calls.begin() + 1, stack.calls.end()});
    }
};

}  // namespace quorvex::testing
