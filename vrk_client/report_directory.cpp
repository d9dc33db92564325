#include "vrk_client/report_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/utf8.h"

namespace quorvex::vrk_client {

namespace {

namespace fs = std::filesystem;

// The path as text for a message: bytes that are not UTF-8 shown as U+FFFD.
std::string shown(const fs::path& path) { return utf8_lossy(path.native()); }

bool is_regular_file_at(const fs::path& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Both marks of a report at the top of `directory`, as regular files (a link does not count).
bool holds_report(const fs::path& directory) {
    return is_regular_file_at(directory / "report.json") &&
           is_regular_file_at(directory / "index.html");
}

Result<bool> is_empty_directory(const fs::path& directory) {
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) {
        return errno_error(fmt::format("Couldn't list the directory {}", shown(directory)), errno);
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
        return errno_error(fmt::format("Couldn't list the directory {}", shown(directory)), code);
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

// A path beside `target` that did not exist a moment ago, for the earlier report on its way out.
fs::path unused_sibling_path(const fs::path& parent, const std::string& name) {
    for (;;) {
        fs::path candidate = parent / ("." + name + ".quorvex-old-" + random_suffix());
        struct stat status;
        if (::lstat(candidate.c_str(), &status) != 0 && errno == ENOENT) return candidate;
    }
}

// Removes a directory this code made (or an earlier report it moved aside), ignoring errors:
// what cannot be removed stays as litter, never as something that looks like the report.
void remove_tree(const fs::path& directory) {
    std::error_code ignored;
    fs::remove_all(directory, ignored);
}

bool target_was_taken(int code) { return code == EEXIST || code == ENOTEMPTY; }

// Puts the complete report directory `fresh` at `target` (see write_report_directory).
PlacedReport place(const fs::path& fresh, const fs::path& target) {
    auto placed_at = [](const fs::path& directory) {
        PlacedReport placed;
        placed.directory = directory;
        return placed;
    };
    auto kept = [&](std::string why) { return PlacedReport{fresh, true, std::move(why)}; };
    auto failed = [&](std::string_view what) {
        return kept(Error::from_errno(std::string(what), errno).outermost());
    };
    // A few rounds: the target may change between the look and the rename.
    for (int round = 0; round < 3; ++round) {
        Result<OutputDirectoryState> state = output_directory_state(target);
        if (!state) return kept(state.error().outermost());
        switch (*state) {
            case OutputDirectoryState::Missing:
            case OutputDirectoryState::Empty:
                // rename replaces an empty directory, and nothing else.
                if (::rename(fresh.c_str(), target.c_str()) == 0) return placed_at(target);
                if (target_was_taken(errno)) continue;
                return failed("the report could not be moved there");
            case OutputDirectoryState::Report: {
                // One step where the file system can: the two directories trade places.
                if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(),
                                RENAME_EXCHANGE) == 0) {
                    remove_tree(fresh);
                    return placed_at(target);
                }
                if (errno != EINVAL && errno != ENOSYS)
                    return failed("the earlier report could not be replaced");
                // Otherwise two: the earlier report aside, the new one in.
                const fs::path aside =
                    unused_sibling_path(target.parent_path(), target.filename().native());
                if (::rename(target.c_str(), aside.c_str()) != 0) {
                    return failed("the earlier report could not be moved aside");
                }
                if (::rename(fresh.c_str(), target.c_str()) != 0) {
                    PlacedReport placed = failed("the report could not be moved there");
                    ::rename(aside.c_str(), target.c_str());
                    return placed;
                }
                remove_tree(aside);
                return placed_at(target);
            }
            case OutputDirectoryState::Other:
            case OutputDirectoryState::NotADirectory:
                return kept("it is no longer empty or an earlier report");
        }
    }
    return kept("it kept changing while the report was put there");
}

}  // namespace

Result<OutputDirectoryState> output_directory_state(const fs::path& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) return OutputDirectoryState::Missing;
        return errno_error(fmt::format("Couldn't check if {} exists", shown(path)), errno);
    }
    if (!S_ISDIR(status.st_mode)) return OutputDirectoryState::NotADirectory;
    if (QUORVEX_TRY(is_empty_directory(path))) return OutputDirectoryState::Empty;
    return holds_report(path) ? OutputDirectoryState::Report : OutputDirectoryState::Other;
}

Result<fs::path> absolute_output_path(const fs::path& path) {
    std::error_code code;
    fs::path absolute = fs::absolute(path, code);
    if (code) {
        return errno_error(fmt::format("Couldn't make the path {} absolute", shown(path)),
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
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = parent / ("." + name + ".quorvex-" + random_suffix());
        if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
        if (errno != EEXIST) {
            return errno_error(fmt::format("Couldn't create a directory in {}", shown(parent)),
                               errno);
        }
    }
    return make_error("Couldn't find a free name for a new directory in {}", shown(parent));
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
        return errno_error(fmt::format("Couldn't create the directory {}", shown(parent)),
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
