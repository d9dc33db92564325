// The configuration as a process loads it from an environment that anyone may have set.
//
// The input is up to seven NUL-separated values, given in turn to the variables below; a value
// that is missing leaves its variable unset. Each input loads the configuration afresh and
// checks what it read: the server and the job id are the values when they are UTF-8 (else the
// default and nothing), a child keeps the directory it was given, a parent's output path is
// there exactly when one was given (bytes that are not UTF-8 included) and is absolute, its
// socket directory exists with mode 0700, the environment is left without a role or a directory
// for the programs the process starts, and once the configuration is dropped the temporary
// directory holds nothing any more (also when loading failed).
//
// The output directory is probed, which creates directories. So that no input reaches outside
// this run's scratch directory, the value is confined before it is set: a leading "/" becomes
// "<scratch>/root/" and every ".." component becomes "__"; a relative path lands in
// "<scratch>/work", the working directory. Neither is the temporary directory, "<scratch>/tmp",
// whose emptiness is checked. Everything else is passed as it is.

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "configuration/configuration.h"
#include "util/utf8.h"

namespace fs = std::filesystem;

namespace {

using quorvex::configuration::Configuration;

constexpr const char* kVariables[] = {
    "QUORVEX_SERVER",    "QUORVEX_JOB_ID",       "QUORVEX_OUTPUT_PATH",     "QUORVEX_TRACE",
    "QUORVEX_NO_REPORT", "QUORVEX_OPEN_BROWSER", "__QUORVEX_IPC_DIRECTORY",
};
constexpr size_t kOutputPath = 2;
constexpr size_t kIpcDirectory = 6;

struct Scratch {
    fs::path base;    // holds the three below, and nothing else for long
    fs::path root;    // absolute output paths land here
    fs::path work;    // the working directory; relative output paths land here
    fs::path tmpdir;  // TMPDIR: the parent's socket directory is made here
};

Scratch& scratch() {
    static Scratch paths;
    return paths;
}

std::string confined_output_path(std::string value) {
    if (!value.empty() && value.front() == '/') value = scratch().root.native() + value;
    size_t start = 0;
    while (start <= value.size()) {
        size_t end = std::min(value.find('/', start), value.size());
        if (value.compare(start, end - start, "..") == 0) value.replace(start, 2, "__");
        start = end + 1;
    }
    return value;
}

std::optional<std::string> utf8(const std::optional<std::string>& value) {
    if (!value || !quorvex::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void clear_directory(const fs::path& directory) {
    for (const auto& entry : fs::directory_iterator(directory)) fs::remove_all(entry.path());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string pattern = (fs::path(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") /
                           "fuzz-configuration-XXXXXX")
                              .string();
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    scratch().base = pattern;
    scratch().root = scratch().base / "root";
    scratch().work = scratch().base / "work";
    scratch().tmpdir = scratch().base / "tmp";
    for (const fs::path& directory : {scratch().root, scratch().work, scratch().tmpdir}) {
        fs::create_directory(directory);
    }
    fs::current_path(scratch().work);
    ::setenv("TMPDIR", scratch().tmpdir.c_str(), 1);
    std::atexit([] {
        std::error_code ignored;
        fs::current_path("/", ignored);
        fs::remove_all(scratch().base, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::optional<std::string> values[std::size(kVariables)];
    size_t start = 0;
    for (size_t i = 0; i < std::size(kVariables) && start <= input.size(); ++i) {
        size_t end = std::min(input.find('\0', start), input.size());
        values[i] = std::string(input.substr(start, end - start));
        start = end + 1;
    }
    if (values[kOutputPath]) values[kOutputPath] = confined_output_path(*values[kOutputPath]);
    for (size_t i = 0; i < std::size(kVariables); ++i) {
        if (values[i]) {
            ::setenv(kVariables[i], values[i]->c_str(), 1);
        } else {
            ::unsetenv(kVariables[i]);
        }
    }
    ::unsetenv("QUORVEX_MODE");

    {
        auto loaded = Configuration::load();
        FUZZ_CHECK(!environment("QUORVEX_MODE").has_value());
        FUZZ_CHECK(!environment("__QUORVEX_IPC_DIRECTORY").has_value());
        if (loaded) {
            const Configuration& configuration = *loaded;
            if (const auto* child = configuration.child()) {
                FUZZ_CHECK(utf8(values[kIpcDirectory]).has_value());
                FUZZ_CHECK(child->ipc_directory.native() == *values[kIpcDirectory]);
                FUZZ_CHECK(!configuration.open_browser);
            } else {
                const quorvex::configuration::Parent* parent = configuration.parent();
                FUZZ_CHECK(parent != nullptr);
                FUZZ_CHECK(!utf8(values[kIpcDirectory]).has_value());
                FUZZ_CHECK(parent->server_url == utf8(values[0]).value_or(std::string(
                                                     quorvex::configuration::DEFAULT_SERVER_URL)));
                FUZZ_CHECK(parent->job_id == utf8(values[1]));
                FUZZ_CHECK(parent->output_path.has_value() == values[kOutputPath].has_value());
                if (parent->output_path) {
                    FUZZ_CHECK(!values[kOutputPath]->empty());
                    FUZZ_CHECK(parent->output_path->is_absolute());
                }
                const fs::path& socket_directory = parent->ipc_tempdir.path();
                FUZZ_CHECK(socket_directory.parent_path() == scratch().tmpdir);
                struct stat status;
                FUZZ_CHECK(::lstat(socket_directory.c_str(), &status) == 0);
                FUZZ_CHECK(S_ISDIR(status.st_mode) && (status.st_mode & 07777) == 0700);
            }
        }
    }
    FUZZ_CHECK(fs::is_empty(scratch().tmpdir));
    // Only the three directories: the probe took away whatever it made beside the output path.
    FUZZ_CHECK(std::distance(fs::directory_iterator(scratch().base), {}) == 3);
    clear_directory(scratch().root);
    clear_directory(scratch().work);
    return 0;
}
