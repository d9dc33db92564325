#include "vrk_client/report_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "util/fd.h"
#include "util/utf8.h"

namespace quorvex::vrk_client {

namespace {

namespace fs = std::filesystem;

// report.json holds a handful of numbers: anything much larger is some other file.
constexpr off_t kLargestReportJson = 64 * 1024;
// The key that every report.json has, whatever its format version.
constexpr const char* kReportJsonVersionKey = "report_json_file_format_version";
// Tries at a free random name before giving up.
constexpr int kNameAttempts = 100;

bool has_suffix(std::string_view name, std::string_view suffix) {
    return name.size() > suffix.size() && name.ends_with(suffix);
}

// The names the report writer gives the files at the top of a report: the page, report.json,
// the flame graphs (*.svg) and the folded stacks (*.prof). Never a hidden name.
bool is_report_file_name(std::string_view name) {
    if (name.starts_with('.')) return false;
    return name == "index.html" || name == "report.json" || has_suffix(name, ".svg") ||
           has_suffix(name, ".prof");
}

// The names of the files in a report's "performance" directory: the timelines and the native
// threads' charts (*.svg) and the charts' data (*.json).
bool is_performance_file_name(std::string_view name) {
    if (name.starts_with('.')) return false;
    return has_suffix(name, ".svg") || has_suffix(name, ".json");
}

// Calls `visit` with the name and the status (of the entry itself, never of what a link names)
// of each entry of the directory open at `directory` but "." and ".."; false as soon as `visit`
// says false, or when the directory cannot be listed.
template <class Visit>
bool every_entry(int directory, Visit visit) {
    const int listing_fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return false;
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
        ::close(listing_fd);
        return false;
    }
    bool all = true;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        struct stat status;
        if (::fstatat(directory, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !visit(name, status)) {
            all = false;
            break;
        }
        errno = 0;
    }
    if (all && errno != 0) all = false;
    ::closedir(listing);
    return all;
}

// Whether "report.json" in the directory open at `directory` is a small regular file that holds
// a report's JSON: an object with its format version.
bool holds_report_json(int directory) {
    const UniqueFd file(
        ::openat(directory, "report.json", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status;
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size > kLargestReportJson) {
        return false;
    }
    // One byte more than allowed shows a file that grew since the look.
    std::string text(static_cast<size_t>(kLargestReportJson) + 1, '\0');
    size_t size = 0;
    while (size < text.size()) {
        const ssize_t got = ::read(file.get(), text.data() + size, text.size() - size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        size += static_cast<size_t>(got);
    }
    if (size > static_cast<size_t>(kLargestReportJson)) return false;
    text.resize(size);
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    return json.is_object() && json.contains(kReportJsonVersionKey);
}

// Whether the directory at `path` holds a report and nothing else (see report_directory.h).
// A link at `path` itself is followed only when `follow_link` says so; links inside never are.
bool holds_only_a_report(const fs::path& path, bool follow_link) {
    const UniqueFd top(
        ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW)));
    if (!top) return false;
    bool page = false;
    bool metadata = false;
    const bool only_report_files =
        every_entry(top.get(), [&](std::string_view name, const struct stat& status) {
            if (name == "performance") {
                if (!S_ISDIR(status.st_mode)) return false;
                const UniqueFd performance(::openat(
                    top.get(), "performance", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                return performance &&
                       every_entry(performance.get(), [](std::string_view inner,
                                                         const struct stat& inner_status) {
                           return S_ISREG(inner_status.st_mode) && is_performance_file_name(inner);
                       });
            }
            if (!S_ISREG(status.st_mode) || !is_report_file_name(name)) return false;
            page = page || name == "index.html";
            metadata = metadata || name == "report.json";
            return true;
        });
    return only_report_files && page && metadata && holds_report_json(top.get());
}

Result<bool> is_empty_directory(const fs::path& directory) {
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) {
        return errno_error(fmt::format("Couldn't list the directory {}", shown_path(directory)),
                           errno);
    }
    bool empty = true;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    const int code = errno;
    ::closedir(listing);
    if (empty && code != 0) {
        return errno_error(fmt::format("Couldn't list the directory {}", shown_path(directory)),
                           code);
    }
    return empty;
}

// Six characters for a new name, from the system's random source.
std::string random_suffix() {
    static constexpr std::string_view kLetters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[6] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Without the random source, the clock and the process id still differ between tries.
        const auto mix = static_cast<unsigned long long>(::getpid()) * 1000003ULL ^
                         static_cast<unsigned long long>(::clock());
        for (size_t i = 0; i < sizeof bytes; ++i)
            bytes[i] = static_cast<unsigned char>(mix >> (i * 8));
    }
    std::string suffix;
    for (unsigned char byte : bytes) suffix.push_back(kLetters[byte % kLetters.size()]);
    return suffix;
}

// Removes a directory this code made (or an earlier report it moved aside), ignoring errors:
// what cannot be removed stays as litter, never as something that looks like the report.
void remove_tree(const fs::path& directory) {
    std::error_code ignored;
    fs::remove_all(directory, ignored);
}

bool target_was_taken(int code) { return code == EEXIST || code == ENOTEMPTY; }

PlacedReport placed_at(const fs::path& directory) {
    PlacedReport placed;
    placed.directory = directory;
    return placed;
}

PlacedReport kept_in(const fs::path& fresh, std::string why) {
    return PlacedReport{fresh, true, std::move(why), std::nullopt};
}

// Kept in `fresh`, for the reason `what` and the errno of the call that just failed.
PlacedReport failed_in(const fs::path& fresh, std::string what) {
    return kept_in(fresh, Error::from_errno(std::move(what), errno).outermost());
}

constexpr const char* kNoLongerAReport = "it no longer holds only an earlier report";

// Where the file system cannot exchange two directories in one step: the earlier report goes
// aside, is checked, and only then does the new one come in.
PlacedReport replace_in_two_steps(const fs::path& fresh, const fs::path& target) {
    Result<fs::path> aside = unused_sibling_path(target.parent_path(), target.filename().native());
    if (!aside) {
        return kept_in(fresh,
                       "the earlier report could not be moved aside: " + aside.error().chain());
    }
    if (::rename(target.c_str(), aside->c_str()) != 0) {
        return failed_in(fresh, "the earlier report could not be moved aside");
    }
    if (!holds_only_a_report(*aside, false)) {
        if (::rename(aside->c_str(), target.c_str()) == 0) return kept_in(fresh, kNoLongerAReport);
        PlacedReport placed = kept_in(fresh, kNoLongerAReport);
        placed.displaced = *aside;
        return placed;
    }
    if (::rename(fresh.c_str(), target.c_str()) != 0) {
        PlacedReport placed = failed_in(fresh, "the report could not be moved there");
        if (::rename(aside->c_str(), target.c_str()) != 0) placed.displaced = *aside;
        return placed;
    }
    remove_tree(*aside);
    return placed_at(target);
}

// Puts the complete report directory `fresh` at `target` (see write_report_directory).
PlacedReport place(const fs::path& fresh, const fs::path& target) {
    // A few rounds: the target may change between the look and the rename.
    for (int round = 0; round < 3; ++round) {
        Result<OutputDirectoryState> state = output_directory_state(target);
        if (!state) return kept_in(fresh, state.error().outermost());
        switch (*state) {
            case OutputDirectoryState::Missing:
            case OutputDirectoryState::Empty:
                // rename replaces an empty directory, and nothing else.
                if (::rename(fresh.c_str(), target.c_str()) == 0) return placed_at(target);
                if (target_was_taken(errno)) continue;
                return failed_in(fresh, "the report could not be moved there");
            case OutputDirectoryState::Report:
                return replace_earlier_report(fresh, target);
            case OutputDirectoryState::Other:
            case OutputDirectoryState::NotADirectory:
                return kept_in(fresh, "it is no longer empty or an earlier report");
        }
    }
    return kept_in(fresh, "it kept changing while the report was put there");
}

}  // namespace

Result<OutputDirectoryState> output_directory_state(const fs::path& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) return OutputDirectoryState::Missing;
        return errno_error(fmt::format("Couldn't check if {} exists", shown_path(path)), errno);
    }
    if (!S_ISDIR(status.st_mode)) return OutputDirectoryState::NotADirectory;
    if (QUORVEX_TRY(is_empty_directory(path))) return OutputDirectoryState::Empty;
    return holds_only_a_report(path, true) ? OutputDirectoryState::Report
                                           : OutputDirectoryState::Other;
}

Result<fs::path> absolute_output_path(const fs::path& path) {
    std::error_code code;
    fs::path absolute = fs::absolute(path, code);
    if (code) {
        return errno_error(fmt::format("Couldn't make the path {} absolute", shown_path(path)),
                           code.value());
    }
    absolute = absolute.lexically_normal();
    // "out/" and "out/." name "out"; the root stays the root.
    while (!absolute.has_filename() && absolute.has_relative_path()) {
        absolute = absolute.parent_path();
    }
    return absolute;
}

Result<fs::path> create_sibling_directory(const fs::path& parent, const std::string& name) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        fs::path candidate = parent / ("." + name + ".quorvex-" + random_suffix());
        if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
        if (errno != EEXIST) {
            return errno_error(fmt::format("Couldn't create a directory in {}", shown_path(parent)),
                               errno);
        }
    }
    return make_error("Couldn't find a free name for a new directory in {}", shown_path(parent));
}

Result<fs::path> unused_sibling_path(const fs::path& parent, const std::string& name) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        fs::path candidate = parent / ("." + name + ".quorvex-old-" + random_suffix());
        struct stat status;
        if (::lstat(candidate.c_str(), &status) == 0) continue;
        if (errno == ENOENT) return candidate;
        return errno_error(fmt::format("Couldn't look for a free name in {}", shown_path(parent)),
                           errno);
    }
    return make_error("Couldn't find a free name in {}", shown_path(parent));
}

PlacedReport replace_earlier_report(const fs::path& fresh, const fs::path& target) {
    // One step where the file system can: the two directories trade places.
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) {
            return failed_in(fresh, "the earlier report could not be replaced");
        }
        return replace_in_two_steps(fresh, target);
    }
    // `fresh` now names what the target held, which was an earlier report when it was looked at
    // but may have changed since: only a report is removed, anything else goes back.
    if (holds_only_a_report(fresh, false)) {
        remove_tree(fresh);
        return placed_at(target);
    }
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        return kept_in(fresh, kNoLongerAReport);
    }
    // Neither is lost: the new report stays at the target, what it held beside it.
    PlacedReport placed = placed_at(target);
    placed.displaced = fresh;
    return placed;
}

Result<PlacedReport> write_report_directory(const fs::path& requested,
                                            const std::function<Status(const fs::path&)>& fill) {
    // A link to a directory stands for that directory: the report goes beside the directory it
    // names, and the link stays as it is.
    fs::path target = requested;
    struct stat status;
    if (::lstat(target.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
        std::error_code code;
        fs::path resolved = fs::canonical(target, code);
        if (!code) target = std::move(resolved);
    }
    const fs::path parent = target.parent_path();
    std::error_code code;
    fs::create_directories(parent, code);
    if (code) {
        return errno_error(fmt::format("Couldn't create the directory {}", shown_path(parent)),
                           code.value());
    }
    const fs::path fresh =
        QUORVEX_TRY(create_sibling_directory(parent, target.filename().native()));
    if (Status filled = fill(fresh); !filled) {
        remove_tree(fresh);
        return std::unexpected(std::move(filled).error());
    }
    return place(fresh, target);
}

}  // namespace quorvex::vrk_client
