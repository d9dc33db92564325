#include "local_report/report_directory.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "local_report/directory_access.h"
#include "local_report/directory_lock.h"
#include "local_report/report_list.h"
#include "util/fd.h"
#include "util/utf8.h"

namespace quorvex::local_report {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStagePrefix = ".quorvex-stage-";
// A report that cannot be moved in is kept under this name (and its stage's suffix).
constexpr std::string_view kKeptPrefix = "quorvex-kept-report-";
// Tries at a free random name before giving up.
constexpr int kNameAttempts = 100;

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

// A new stage directory, readable by its owner only. Its run holds a lock on it for as long as it
// is in use, so that a later run can tell it from the stage of a run that was killed.
struct Stage {
    std::string name;
    UniqueFd fd{};
};

Result<Stage> make_stage(int root, const fs::path& directory) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        Stage stage{.name = std::string(kStagePrefix) + random_suffix()};
        if (::mkdirat(root, stage.name.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return errno_error(
                fmt::format("Couldn't create a directory in {}", shown_path(directory)), errno);
        }
        stage.fd.reset(open_directory_at(root, stage.name.c_str()));
        if (!stage.fd) {
            const int code = errno;
            if (code == ENOENT) continue;  // taken for an abandoned one, and removed
            ::unlinkat(root, stage.name.c_str(), AT_REMOVEDIR);
            return errno_error(
                fmt::format("Couldn't open a new directory in {}", shown_path(directory)), code);
        }
        // Another run that took it for an abandoned stage holds it (and removes it), or removed
        // it before the lock: try another name.
        if (::flock(stage.fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) continue;
        struct stat by_descriptor, by_name;
        if (::fstat(stage.fd.get(), &by_descriptor) != 0 ||
            ::fstatat(root, stage.name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0 ||
            !same_inode(by_descriptor, by_name)) {
            continue;
        }
        return stage;
    }
    return make_error("Couldn't find a free name for a new directory in {}", shown_path(directory));
}

// Removes the stages that no run holds: those of runs that were killed or died while they wrote
// a report. A file system without locks keeps them (a stage in use cannot be told there).
void remove_abandoned_stages(int root) {
    std::vector<std::string> stages;
    every_entry(root, [&](std::string_view name, const struct stat& status) {
        if (name.starts_with(kStagePrefix) && S_ISDIR(status.st_mode)) stages.emplace_back(name);
        return true;
    });
    for (const std::string& name : stages) {
        const UniqueFd stage(open_directory_at(root, name.c_str()));
        if (stage && ::flock(stage.get(), LOCK_EX | LOCK_NB) == 0) remove_tree(root, name.c_str());
    }
}

// The report's files in the stage, each with its identity, its content included.
using Staged = std::map<std::string, FileIdentity>;

Status add_staged_files(int directory, const std::string& prefix, Staged& staged) {
    std::vector<std::string> files;
    std::vector<std::string> subdirectories;
    const bool listed = every_entry(directory, [&](std::string_view name, const struct stat& st) {
        (S_ISDIR(st.st_mode) ? subdirectories : files).emplace_back(name);
        return true;
    });
    if (!listed) return errno_error("Couldn't list the report's files", errno);
    for (const std::string& name : files) {
        const std::string path = prefix + name;
        if (!components_of(path)) return make_error("The report has a file named {}", path);
        const UniqueFd file(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status;
        if (!file || ::fstat(file.get(), &status) != 0) {
            return errno_error(fmt::format("Couldn't read {}", path), errno);
        }
        if (!S_ISREG(status.st_mode)) return make_error("The report's {} is not a file", path);
        staged[path] = identity_of(status, QUORVEX_TRY(content_of(file.get())));
    }
    for (const std::string& name : subdirectories) {
        const UniqueFd inner(open_directory_at(directory, name.c_str()));
        if (!inner) return errno_error(fmt::format("Couldn't open {}{}", prefix, name), errno);
        QUORVEX_TRY(add_staged_files(inner.get(), prefix + name + "/", staged));
    }
    return {};
}

// What the report's move changes in the directory, step by step, so that a move cut short can be
// taken back.
class MoveIn {
  public:
    MoveIn(int root, int stage) : root_(root), stage_(stage) {}

    // Moves the staged file `path` into place: into a free place, or in exchange for the file
    // that `found` describes (the exchange keeps that file, in the stage). Fails when the place
    // holds anything else by then.
    Status move(const std::string& path, const Finding& found);

    // Takes back every move so far, the latest first, and removes the directories made for them:
    // true when the stage holds the whole report again and the directory what it held before.
    bool take_back();

  private:
    enum class How { IntoFreePlace, Exchanged, Replaced };
    struct Step {
        std::string path;
        How how;
    };

    int root_;
    int stage_;
    std::vector<Step> steps_;
    std::vector<std::string> made_;
};

Status MoveIn::move(const std::string& path, const Finding& found) {
    const std::vector<std::string> components = *components_of(path);
    const char* name = components.back().c_str();
    const ParentDirectory from = QUORVEX_TRY(open_parent(stage_, components));
    const ParentDirectory to = QUORVEX_TRY(open_parent(root_, components, &made_));
    const std::string couldnt = fmt::format("Couldn't move {} into place", path);
    const auto changed = [&] {
        return make_error("{} changed while the report was moved in", path);
    };
    if (found.kind == Finding::Free) {
        if (::renameat2(from.get(), name, to.get(), name, RENAME_NOREPLACE) == 0) {
            steps_.push_back({path, How::IntoFreePlace});
            return {};
        }
        if (errno == EEXIST) return changed();
        if (errno != EINVAL && errno != ENOSYS) return errno_error(couldnt, errno);
        // A file system without flags for renames: looked at just before, never over anything.
        struct stat status;
        if (::fstatat(to.get(), name, &status, AT_SYMLINK_NOFOLLOW) == 0) return changed();
        if (::renameat(from.get(), name, to.get(), name) != 0) return errno_error(couldnt, errno);
        steps_.push_back({path, How::IntoFreePlace});
        return {};
    }
    if (::renameat2(from.get(), name, to.get(), name, RENAME_EXCHANGE) == 0) {
        steps_.push_back({path, How::Exchanged});
        // What came out must be the file that was looked at; else it goes back with the rest.
        struct stat out;
        if (::fstatat(from.get(), name, &out, AT_SYMLINK_NOFOLLOW) != 0 || !found.still(out)) {
            return changed();
        }
        return {};
    }
    if (errno == ENOENT) return changed();
    if (errno != EINVAL && errno != ENOSYS) return errno_error(couldnt, errno);
    struct stat status;
    if (::fstatat(to.get(), name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !found.still(status)) {
        return changed();
    }
    if (::renameat(from.get(), name, to.get(), name) != 0) return errno_error(couldnt, errno);
    steps_.push_back({path, How::Replaced});
    return {};
}

bool MoveIn::take_back() {
    bool whole = true;
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
        const std::vector<std::string> components = *components_of(step->path);
        const char* name = components.back().c_str();
        const Result<ParentDirectory> from = open_parent(stage_, components);
        const Result<ParentDirectory> to = open_parent(root_, components);
        if (!from || !to || step->how == How::Replaced) {
            whole = false;
            continue;
        }
        const bool back =
            step->how == How::Exchanged
                ? ::renameat2(from->get(), name, to->get(), name, RENAME_EXCHANGE) == 0
                : ::renameat(to->get(), name, from->get(), name) == 0;
        whole = whole && back;
    }
    for (auto made = made_.rbegin(); made != made_.rend(); ++made) {
        const std::vector<std::string> components = *components_of(*made);
        if (const Result<ParentDirectory> parent = open_parent(root_, components)) {
            ::unlinkat(parent->get(), components.back().c_str(), AT_REMOVEDIR);
        }
    }
    steps_.clear();
    made_.clear();
    return whole;
}

// Removes the earlier report's file `path` when it is still the one that `found` describes.
void remove_earlier_file(int root, const std::string& path, const Finding& found) {
    const std::vector<std::string> components = *components_of(path);
    const Result<ParentDirectory> parent = open_parent(root, components);
    struct stat status;
    if (parent &&
        ::fstatat(parent->get(), components.back().c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        found.still(status)) {
        ::unlinkat(parent->get(), components.back().c_str(), 0);
    }
}

// The order of the moves: the page last, so that the report does not look whole before it is.
std::vector<std::string> move_order(const Staged& staged) {
    std::vector<std::string> order;
    for (const auto& [path, identity] : staged) {
        if (path != "index.html") order.push_back(path);
    }
    if (staged.contains("index.html")) order.emplace_back("index.html");
    return order;
}

// Moves the staged report into the directory open at `root`, over the earlier report; the caller
// holds the directory's lock. On an error every move is taken back; `whole` turns false when one
// could not be, and the stage then no longer holds the whole report.
Status put_in_place(int root, int stage, const Staged& staged, bool& whole) {
    const EarlierReport earlier = QUORVEX_TRY(EarlierReport::read(root));
    const std::vector<std::pair<std::string, Finding>> findings =
        QUORVEX_TRY(earlier.find_all(root, move_order(staged)));

    // The earlier report's files that the new one does not write, to remove at the end.
    std::vector<std::pair<std::string, Finding>> leftovers;
    for (const std::string& path : earlier.listed_paths()) {
        if (staged.contains(path)) continue;
        Finding found = QUORVEX_TRY(earlier.find(root, path));
        if (found.kind == Finding::Earlier) leftovers.emplace_back(path, std::move(found));
    }

    // Whatever instant the moves stop at, this list describes every report file present: each
    // place holds the file found there or the new one.
    FileList during;
    for (const auto& [path, found] : findings) {
        if (found.kind == Finding::Earlier || found.kind == Finding::Replaceable) {
            during[path].push_back(found.identity);
        }
        during[path].push_back(staged.at(path));
    }
    for (const auto& [path, found] : leftovers) during[path].push_back(found.identity);
    QUORVEX_TRY(write_report_list(root, stage, during));

    MoveIn moves(root, stage);
    for (const auto& [path, found] : findings) {
        if (Status moved = moves.move(path, found); !moved) {
            whole = moves.take_back();
            return moved;
        }
    }
    for (const auto& [path, found] : leftovers) remove_earlier_file(root, path, found);

    FileList written;
    for (const auto& [path, identity] : staged) written[path].push_back(identity);
    // Should this fail, the list in place still describes the report (and files now gone).
    (void)write_report_list(root, stage, written);
    return {};
}

// Renames the stage, which holds the whole report, to a name of its own beside the earlier
// report, so that no later run takes it for an abandoned stage. The new path, or nothing.
std::optional<fs::path> keep(int root, const Stage& stage, const fs::path& directory) {
    const std::string kept = std::string(kKeptPrefix) + stage.name.substr(kStagePrefix.size());
    if (::renameat2(root, stage.name.c_str(), root, kept.c_str(), RENAME_NOREPLACE) != 0 &&
        (errno != EINVAL || ::renameat(root, stage.name.c_str(), root, kept.c_str()) != 0)) {
        return std::nullopt;
    }
    return directory / kept;
}

// Writes the report into the directory open at `root` through a new stage; see
// write_report_directory. `kept`: the directory that keeps a report which could not be moved in.
Status write_through_stage(int root, const fs::path& directory,
                           const std::function<Status(const fs::path&)>& fill,
                           std::optional<fs::path>& kept) {
    Stage stage = QUORVEX_TRY(make_stage(root, directory));
    // Whether the stage holds the whole report, and nothing else of the directory's.
    bool whole = false;
    Status placed = [&]() -> Status {
        QUORVEX_TRY(fill(directory / stage.name));
        Staged staged;
        QUORVEX_TRY(add_staged_files(stage.fd.get(), "", staged));
        whole = true;
        QUORVEX_TRY(lock_directory(root, LOCK_EX));
        remove_abandoned_stages(root);
        return put_in_place(root, stage.fd.get(), staged, whole);
    }();
    if (!placed && whole) kept = keep(root, stage, directory);
    if (!kept) {
        // One descriptor less in use before the removal, which needs some.
        stage.fd.reset();
        remove_tree(root, stage.name.c_str());
    }
    return placed;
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
    QUORVEX_TRY(lock_directory(root.get(), LOCK_SH));
    const EarlierReport earlier = QUORVEX_TRY(EarlierReport::read(root.get()));
    // Every file a report could write over: those every report writes, those the earlier one
    // wrote, and pictures of threads.
    std::vector<std::string> paths(kReportFiles.begin(), kReportFiles.end());
    std::set<std::string> seen(paths.begin(), paths.end());
    const auto add = [&](std::string path) {
        if (seen.insert(path).second) paths.push_back(std::move(path));
    };
    for (const std::string& path : earlier.listed_paths()) add(path);
    if (const UniqueFd performance{open_directory_at(root.get(), "performance")}) {
        every_entry(performance.get(), [&](std::string_view name, const struct stat&) {
            if (is_thread_picture_name(name)) add("performance/" + std::string(name));
            return true;
        });
    }
    QUORVEX_TRY(earlier.find_all(root.get(), paths));
    return {};
}

Status write_report_directory(const fs::path& directory,
                              const std::function<Status(const fs::path&)>& fill) {
    const std::vector<fs::path> made = QUORVEX_TRY(make_directories(directory));
    std::optional<fs::path> kept;
    Status written = [&]() -> Status {
        const UniqueFd root = QUORVEX_TRY(open_output_directory(directory));
        return write_through_stage(root.get(), directory, fill, kept);
    }();
    if (written) return {};
    if (kept) {
        return make_error("{}; the report is kept in {}", written.error().chain(),
                          shown_path(*kept / "index.html"));
    }
    remove_made_directories(made);
    return written;
}

}  // namespace quorvex::local_report
