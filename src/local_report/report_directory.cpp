#include "local_report/report_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "util/fd.h"
#include "util/small_file.h"
#include "util/utf8.h"

namespace quorvex::local_report {

namespace {

namespace fs = std::filesystem;

// report.json holds a handful of numbers: anything much larger is some other file.
constexpr off_t kLargestReportJson = 64 * 1024;
// The key that every report.json has, whatever its format version.
constexpr const char* kReportJsonVersionKey = "report_json_file_format_version";
// A report's list names a few dozen files; anything much larger is some other file.
constexpr off_t kLargestReportList = 1 << 20;
// The list's one key: an array of {"path", "inode", "size", "mtime_ns"}.
constexpr const char* kReportListKey = "quorvex_report_files";
constexpr std::string_view kStagePrefix = ".quorvex-stage-";
// The list as it is written, inside the stage, before it is moved into place.
constexpr const char* kNewList = ".list";
// Tries at a free random name before giving up.
constexpr int kNameAttempts = 100;

// What tells a file apart from one that replaced it: a file a report wrote keeps its inode, its
// size and its modification time (set from the archive) until someone changes it.
struct FileIdentity {
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t mtime_ns = 0;

    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const struct stat& status) {
    return FileIdentity{
        .inode = static_cast<uint64_t>(status.st_ino),
        .size = static_cast<uint64_t>(status.st_size),
        .mtime_ns =
            static_cast<int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec,
    };
}

// Files by their path relative to the report directory ("performance/thread-1.svg").
using FileList = std::map<std::string, FileIdentity>;

// The components of a relative path as reports name their files: none empty, ".", ".." or
// hidden. Nothing for any other path.
std::optional<std::vector<std::string>> components_of(std::string_view relative) {
    std::vector<std::string> components;
    size_t start = 0;
    while (start <= relative.size()) {
        const size_t end = std::min(relative.find('/', start), relative.size());
        const std::string_view component = relative.substr(start, end - start);
        if (component.empty() || component.starts_with('.')) return std::nullopt;
        components.emplace_back(component);
        start = end + 1;
    }
    return components;
}

std::string joined(const std::vector<std::string>& components, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) out += '/';
        out += components[i];
    }
    return out;
}

// Opens the directory `name` in `parent` without following a link; with `create`, makes it first
// when missing (mode 0777 less the umask, as any new directory).
int open_directory_at(int parent, const std::string& name, bool create) {
    if (create && ::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return -1;
    return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// What is at a relative path inside a directory, looked at without following any link.
struct Look {
    enum Kind { Free, Taken, Blocked } kind = Free;
    // Taken: the entry's status. Blocked: the leading components that are not a directory.
    struct stat status {};
    std::string blocking{};
};

Result<Look> look_at(int root, const std::vector<std::string>& components) {
    UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!current) return errno_error("Couldn't duplicate a descriptor", errno);
    for (size_t i = 0; i < components.size(); ++i) {
        struct stat status;
        if (::fstatat(current.get(), components[i].c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return Look{};
            return errno_error(fmt::format("Couldn't look at {}", joined(components, i + 1)),
                               errno);
        }
        if (i + 1 == components.size()) return Look{.kind = Look::Taken, .status = status};
        if (!S_ISDIR(status.st_mode)) {
            return Look{.kind = Look::Blocked, .blocking = joined(components, i + 1)};
        }
        current.reset(open_directory_at(current.get(), components[i], false));
        if (!current) {
            return errno_error(fmt::format("Couldn't open {}", joined(components, i + 1)), errno);
        }
    }
    return Look{};
}

// The directory that holds the file of `components` inside `root`, opened component by component
// without following a link; `create` makes the missing ones.
Result<UniqueFd> open_parent(int root, const std::vector<std::string>& components, bool create) {
    UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!current) return errno_error("Couldn't duplicate a descriptor", errno);
    for (size_t i = 0; i + 1 < components.size(); ++i) {
        current.reset(open_directory_at(current.get(), components[i], create));
        if (!current) {
            return errno_error(fmt::format("Couldn't open {}", joined(components, i + 1)), errno);
        }
    }
    return current;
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

// A small regular file of the directory open at `directory`, not followed when it is a link;
// nothing when it is missing, not a regular file, or larger than `largest`.
std::optional<std::string> small_file_text(int directory, const char* name, off_t largest) {
    SmallFile file = read_small_file(directory, name, static_cast<size_t>(largest), false);
    if (file.outcome != SmallFile::Outcome::Read) return std::nullopt;
    return std::move(file.text);
}

// Whether "report.json" in the directory open at `directory` is a small regular file that holds
// a report's JSON: an object with its format version.
bool holds_report_json(int directory) {
    const std::optional<std::string> text =
        small_file_text(directory, "report.json", kLargestReportJson);
    if (!text) return false;
    const nlohmann::json json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    return json.is_object() && json.contains(kReportJsonVersionKey);
}

bool has_suffix(std::string_view name, std::string_view suffix) {
    return name.size() > suffix.size() && name.ends_with(suffix);
}

// The files of a report written before reports kept their list, when the directory open at
// `root` holds such a report and nothing else: index.html, report.json (of this profiler),
// top-level *.svg and *.prof, and a "performance" directory of *.svg and *.json, all regular
// files. Nothing for anything else.
std::optional<FileList> report_without_list(int root) {
    FileList files;
    const bool only_report_files =
        every_entry(root, [&](std::string_view name, const struct stat& status) {
            if (name == "performance") {
                if (!S_ISDIR(status.st_mode)) return false;
                const UniqueFd performance(open_directory_at(root, "performance", false));
                return performance &&
                       every_entry(performance.get(), [&](std::string_view inner,
                                                          const struct stat& inner_status) {
                           if (!S_ISREG(inner_status.st_mode) || inner.starts_with('.') ||
                               !(has_suffix(inner, ".svg") || has_suffix(inner, ".json"))) {
                               return false;
                           }
                           files["performance/" + std::string(inner)] = identity_of(inner_status);
                           return true;
                       });
            }
            if (!S_ISREG(status.st_mode) || name.starts_with('.')) return false;
            if (name != "index.html" && name != "report.json" && !has_suffix(name, ".svg") &&
                !has_suffix(name, ".prof")) {
                return false;
            }
            files[std::string(name)] = identity_of(status);
            return true;
        });
    if (!only_report_files || !files.contains("index.html") || !files.contains("report.json") ||
        !holds_report_json(root)) {
        return std::nullopt;
    }
    return files;
}

// What an earlier report left in a directory.
struct EarlierReport {
    // Its files that are still as it wrote them.
    FileList files;
    // A file named like the list that is not a report's list: it is the user's.
    bool foreign_list = false;
};

// The list's JSON as files; nothing when the text is not a report's list.
std::optional<FileList> parse_list(const std::string& text) {
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object() || !json.contains(kReportListKey) || !json[kReportListKey].is_array()) {
        return std::nullopt;
    }
    FileList files;
    for (const nlohmann::json& entry : json[kReportListKey]) {
        if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string() ||
            !entry.contains("inode") || !entry["inode"].is_number_unsigned() ||
            !entry.contains("size") || !entry["size"].is_number_unsigned() ||
            !entry.contains("mtime_ns") || !entry["mtime_ns"].is_number_integer()) {
            return std::nullopt;
        }
        files[entry["path"].get<std::string>()] = FileIdentity{
            .inode = entry["inode"].get<uint64_t>(),
            .size = entry["size"].get<uint64_t>(),
            .mtime_ns = entry["mtime_ns"].get<int64_t>(),
        };
    }
    return files;
}

std::string list_text(const FileList& files) {
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& [path, identity] : files) {
        entries.push_back(nlohmann::json{{"path", path},
                                         {"inode", identity.inode},
                                         {"size", identity.size},
                                         {"mtime_ns", identity.mtime_ns}});
    }
    return nlohmann::json{{kReportListKey, std::move(entries)}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<EarlierReport> earlier_report(int root) {
    EarlierReport earlier;
    const std::string list_name(kReportListName);
    struct stat status;
    if (::fstatat(root, list_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            return errno_error(fmt::format("Couldn't look at {}", list_name), errno);
        if (std::optional<FileList> files = report_without_list(root)) earlier.files = *files;
        return earlier;
    }
    const std::optional<std::string> text =
        small_file_text(root, list_name.c_str(), kLargestReportList);
    const std::optional<FileList> listed = text ? parse_list(*text) : std::nullopt;
    if (!listed) {
        earlier.foreign_list = true;
        return earlier;
    }
    for (const auto& [path, identity] : *listed) {
        const std::optional<std::vector<std::string>> components = components_of(path);
        if (!components) continue;
        const Result<Look> look = look_at(root, *components);
        if (look && look->kind == Look::Taken && S_ISREG(look->status.st_mode) &&
            identity_of(look->status) == identity) {
            earlier.files[path] = identity;
        }
    }
    return earlier;
}

// What stands in the way of writing the file `path` of a report into the directory open at
// `root`: nothing when its place is free or holds the earlier report's file of that name.
struct Conflict {
    enum Kind { None, NotAReportsFile, Blocked } kind = None;
    // Blocked: the leading components that are not a directory.
    std::string blocking{};
};

Result<Conflict> conflict(int root, const std::string& path, const EarlierReport& earlier) {
    const std::optional<std::vector<std::string>> components = components_of(path);
    if (!components) return Conflict{.kind = Conflict::NotAReportsFile};
    const Look look = QUORVEX_TRY(look_at(root, *components));
    switch (look.kind) {
        case Look::Free:
            return Conflict{};
        case Look::Blocked:
            return Conflict{.kind = Conflict::Blocked, .blocking = look.blocking};
        case Look::Taken: {
            const auto listed = earlier.files.find(path);
            if (S_ISREG(look.status.st_mode) && listed != earlier.files.end() &&
                listed->second == identity_of(look.status)) {
                return Conflict{};
            }
            return Conflict{.kind = Conflict::NotAReportsFile};
        }
    }
    return Conflict{};
}

// Refuses the report when any of the files at `paths` (a report's, in its order) cannot be
// written into the directory open at `root`, naming them all.
Status refuse_conflicts(int root, const std::vector<std::string>& paths,
                        const EarlierReport& earlier) {
    std::vector<std::string> taken;
    for (const std::string& path : paths) {
        const Conflict found = QUORVEX_TRY(conflict(root, path, earlier));
        if (found.kind == Conflict::Blocked) {
            return make_error("{} is in the way of {}: it is not a directory", found.blocking,
                              path);
        }
        if (found.kind == Conflict::NotAReportsFile) taken.push_back(path);
    }
    if (taken.empty()) return {};
    std::string names = taken.front();
    for (size_t i = 1; i < taken.size(); ++i) {
        names += (i + 1 == taken.size() ? " and " : ", ") + taken[i];
    }
    return make_error("{} {} not part of an earlier report", names,
                      taken.size() == 1 ? "is" : "are");
}

Status refuse_foreign_list(const EarlierReport& earlier) {
    if (earlier.foreign_list) {
        return make_error("{} is not part of an earlier report", kReportListName);
    }
    return {};
}

Result<UniqueFd> open_output_directory(const fs::path& directory) {
    UniqueFd root(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
        return errno_error(fmt::format("Couldn't open the directory {}", shown_path(directory)),
                           errno);
    }
    return root;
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

// A new stage directory in the directory open at `root`, readable by its owner only: its name.
Result<std::string> make_stage(int root, const fs::path& directory) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string name = std::string(kStagePrefix) + random_suffix();
        if (::mkdirat(root, name.c_str(), 0700) == 0) return name;
        if (errno != EEXIST) {
            return errno_error(
                fmt::format("Couldn't create a directory in {}", shown_path(directory)), errno);
        }
    }
    return make_error("Couldn't find a free name for a new directory in {}", shown_path(directory));
}

// Every regular file under the directory open at `directory`, by its path relative to it.
Result<FileList> files_under(int directory, const std::string& prefix = {}) {
    FileList files;
    std::vector<std::string> subdirectories;
    const bool listed = every_entry(directory, [&](std::string_view name, const struct stat& st) {
        if (S_ISREG(st.st_mode)) files[prefix + std::string(name)] = identity_of(st);
        if (S_ISDIR(st.st_mode)) subdirectories.emplace_back(name);
        return true;
    });
    if (!listed) return errno_error("Couldn't list the report's files", errno);
    for (const std::string& name : subdirectories) {
        const UniqueFd inner(open_directory_at(directory, name, false));
        if (!inner) return errno_error(fmt::format("Couldn't open {}{}", prefix, name), errno);
        files.merge(QUORVEX_TRY(files_under(inner.get(), prefix + name + "/")));
    }
    return files;
}

// Puts `files` as the list of the report into the directory open at `root`, in one step: the
// list is written in the stage and moved over the earlier one.
Status write_list(int root, int stage, const FileList& files) {
    const std::string text = list_text(files);
    {
        UniqueFd out(
            ::openat(stage, kNewList, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!out) return errno_error("Couldn't write the list of the report's files", errno);
        if (const int code = write_all(out.get(), text); code != 0) {
            return errno_error("Couldn't write the list of the report's files",
                               code == WROTE_NOTHING ? EIO : code);
        }
        if (const int code = out.close(); code != 0) {
            return errno_error("Couldn't write the list of the report's files", code);
        }
    }
    const std::string list_name(kReportListName);
    if (::renameat(stage, kNewList, root, list_name.c_str()) != 0) {
        return errno_error(fmt::format("Couldn't move {} into place", list_name), errno);
    }
    return {};
}

// Moves the file `path` from the stage into its place in the directory: into a free place, or
// over the earlier report's file of that name, looked at again just before; never over anything
// else, also when it appeared since the directory was first looked at.
Status move_into_place(int root, int stage, const std::string& path, const EarlierReport& earlier) {
    const std::optional<std::vector<std::string>> components = components_of(path);
    if (!components) return make_error("{} is not a report's name", path);
    const UniqueFd from = QUORVEX_TRY(open_parent(stage, *components, false));
    const UniqueFd to = QUORVEX_TRY(open_parent(root, *components, true));
    const char* name = components->back().c_str();
    if (::renameat2(from.get(), name, to.get(), name, RENAME_NOREPLACE) == 0) return {};
    if (errno != EEXIST && errno != EINVAL && errno != ENOSYS) {
        return errno_error(fmt::format("Couldn't move {} into place", path), errno);
    }
    // Taken (or a file system that cannot tell): only the earlier report's file may go.
    struct stat status;
    if (::fstatat(to.get(), name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        const auto listed = earlier.files.find(path);
        if (!S_ISREG(status.st_mode) || listed == earlier.files.end() ||
            listed->second != identity_of(status)) {
            return make_error("{} is not part of an earlier report", path);
        }
    }
    if (::renameat(from.get(), name, to.get(), name) != 0) {
        return errno_error(fmt::format("Couldn't move {} into place", path), errno);
    }
    return {};
}

// Removes the earlier report's file `path` when it is still as the earlier report wrote it.
void remove_earlier_file(int root, const std::string& path, const FileIdentity& identity) {
    const std::optional<std::vector<std::string>> components = components_of(path);
    if (!components) return;
    const Result<UniqueFd> parent = open_parent(root, *components, false);
    if (!parent) return;
    struct stat status;
    if (::fstatat(parent->get(), components->back().c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(status.st_mode) && identity_of(status) == identity) {
        ::unlinkat(parent->get(), components->back().c_str(), 0);
    }
}

// Moves the staged report into the directory open at `root` (see report_directory.h).
Status put_in_place(int root, int stage, const EarlierReport& earlier) {
    const FileList staged = QUORVEX_TRY(files_under(stage));
    std::vector<std::string> paths;
    for (const auto& [path, identity] : staged) paths.push_back(path);
    QUORVEX_TRY(refuse_conflicts(root, paths, earlier));
    // Until the end, the list names the earlier report's files and the new ones: whatever stops
    // the move half-way, a later report knows every one of them as a report's.
    FileList both = earlier.files;
    for (const auto& [path, identity] : staged) both[path] = identity;
    QUORVEX_TRY(write_list(root, stage, both));

    // The page last: until it is there, the report does not look whole.
    std::vector<std::string> order;
    for (const auto& [path, identity] : staged) {
        if (path != "index.html") order.push_back(path);
    }
    if (staged.contains("index.html")) order.emplace_back("index.html");
    for (const std::string& path : order) {
        QUORVEX_TRY(move_into_place(root, stage, path, earlier));
    }

    for (const auto& [path, identity] : earlier.files) {
        if (!staged.contains(path)) remove_earlier_file(root, path, identity);
    }
    return write_list(root, stage, staged);
}

}  // namespace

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

Status check_report_files(const fs::path& directory) {
    const UniqueFd root = QUORVEX_TRY(open_output_directory(directory));
    const EarlierReport earlier = QUORVEX_TRY(earlier_report(root.get()));
    QUORVEX_TRY(refuse_foreign_list(earlier));
    return refuse_conflicts(
        root.get(), std::vector<std::string>(kReportFiles.begin(), kReportFiles.end()), earlier);
}

Status write_report_directory(const fs::path& directory,
                              const std::function<Status(const fs::path&)>& fill) {
    const std::string couldnt_create =
        fmt::format("Couldn't create the directory {}", shown_path(directory));
    struct stat status;
    const bool exists = ::stat(directory.c_str(), &status) == 0;
    if (exists && !S_ISDIR(status.st_mode)) return errno_error(couldnt_create, ENOTDIR);
    const bool created = !exists && errno == ENOENT;
    std::error_code code;
    fs::create_directories(directory, code);
    if (code) return errno_error(couldnt_create, code.value());
    const UniqueFd root = QUORVEX_TRY(open_output_directory(directory));
    const EarlierReport earlier = QUORVEX_TRY(earlier_report(root.get()));
    QUORVEX_TRY(refuse_foreign_list(earlier));

    const std::string stage_name = QUORVEX_TRY(make_stage(root.get(), directory));
    const fs::path stage = directory / stage_name;
    Status placed = [&]() -> Status {
        QUORVEX_TRY(fill(stage));
        const UniqueFd stage_fd(open_directory_at(root.get(), stage_name, false));
        if (!stage_fd) return errno_error("Couldn't open the report's stage directory", errno);
        return put_in_place(root.get(), stage_fd.get(), earlier);
    }();
    // What is left in the stage is a report that did not come whole, or nothing.
    fs::remove_all(stage, code);
    if (!placed && created) ::rmdir(directory.c_str());
    return placed;
}

}  // namespace quorvex::local_report
