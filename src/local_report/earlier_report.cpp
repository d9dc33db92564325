/*
 * Decides which files in a report directory an earlier report wrote, so that a new report may
 * replace or remove them. EarlierReport::read loads the report list and checks whether report.json
 * is this profiler's. When there is no list but report.json is ours, it rebuilds a list from a
 * directory that holds only report files. find classifies one path without following links,
 * matching it against the list first by identity and then by content, then by name. find_all does
 * this for many paths and, through refusal, turns the findings that forbid writing into one error
 * sentence.
 */
#include "local_report/earlier_report.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "local_report/directory_access.h"
#include "util/fd.h"
#include "util/small_file.h"

namespace quorvex::local_report {

namespace {

// report.json holds a handful of numbers: anything much larger is some other file.
constexpr size_t kLargestReportJson = 64 * 1024;
// The key that every report.json has, whatever its format version.
constexpr const char* kReportJsonVersionKey = "report_json_file_format_version";
// A refusal names this many paths and counts the rest.
constexpr size_t kNamesShown = 10;

// The name must be strictly longer than the suffix, so a bare ".svg" or ".prof" is not taken for a
// named file.
bool has_suffix(std::string_view name, std::string_view suffix) {
    return name.size() > suffix.size() && name.ends_with(suffix);
}

// "<prefix><digits><suffix>"
bool numbered(std::string_view name, std::string_view prefix, std::string_view suffix) {
    if (!name.starts_with(prefix) || !has_suffix(name, suffix)) return false;
    // The part between prefix and suffix must be one or more ASCII digits. "thread-12.svg" passes;
    // "thread-.svg" and "thread-1a.svg" do not.
    const std::string_view digits =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    return !digits.empty() &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether "report.json" in the directory open at `root` is a small regular file that holds a
// report's JSON: an object with its format version.
bool holds_report_json(int root) {
    // Any outcome but Read, whatever its reason, makes report.json count as not ours.
    const SmallFile file = read_small_file(root, "report.json", kLargestReportJson, false);
    if (file.outcome != SmallFile::Outcome::Read) return false;
    // With exceptions off, bad JSON yields a discarded value, which is not an object, so it fails
    // the check below.
    const nlohmann::json json = nlohmann::json::parse(file.text, nullptr, false);
    return json.is_object() && json.contains(kReportJsonVersionKey);
}

// The files of a report written before reports kept their list (or copied without it), when the
// directory open at `root`, whose report.json the caller found to be this profiler's, holds such
// a report and nothing else (but the hidden directories of runs): index.html, report.json,
// top-level *.svg and *.prof, and a "performance" directory of *.svg and *.json, all regular
// files. Nothing for anything else.
std::optional<FileList> report_without_list(int root) {
    FileList files;
    const bool only_report_files =
        every_entry(root, [&](std::string_view name, const struct stat& status) {
            // Stages and probes of runs at work.
            if (name.starts_with(".quorvex-")) return true;
            // A "performance" directory is accepted only when each of its entries is a regular
            // file with a report's name. The every_entry result is returned as is, so one stray
            // entry rejects the whole directory.
            if (name == "performance" && S_ISDIR(status.st_mode)) {
                const UniqueFd performance(open_directory_at(root, "performance"));
                return performance &&
                       every_entry(performance.get(), [&](std::string_view inner,
                                                          const struct stat& inner_status) {
                           const std::string path = "performance/" + std::string(inner);
                           if (!S_ISREG(inner_status.st_mode) || !is_report_name(path)) {
                               return false;
                           }
                           files[path].push_back(identity_of(inner_status));
                           return true;
                       });
            }
            // Any other hidden name, or anything but a regular file, means the directory holds
            // more than a report. A "performance" that is not a directory also ends here.
            if (!S_ISREG(status.st_mode) || name.starts_with('.')) return false;
            if (name != "index.html" && name != "report.json" && !has_suffix(name, ".svg") &&
                !has_suffix(name, ".prof")) {
                return false;
            }
            files[std::string(name)].push_back(identity_of(status));
            return true;
        });
    // Both index.html and report.json must be present; a directory holding only pictures is not
    // taken for a report.
    if (!only_report_files || !files.contains("index.html") || !files.contains("report.json")) {
        return std::nullopt;
    }
    return files;
}

// The content of the file at `components` in `root` when it is still the file of `status`.
std::optional<uint64_t> content_at(int root, const std::vector<std::string>& components,
                                   const struct stat& status) {
    const Result<ParentDirectory> parent = open_parent(root, components);
    if (!parent) return std::nullopt;
    // The open goes through descriptors without following a link. O_NONBLOCK keeps it from waiting
    // should a FIFO have been put there meanwhile.
    const UniqueFd file(::openat(parent->get(), components.back().c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat now;
    // The comparison by device and inode with the status found earlier rejects a file swapped in
    // since the look.
    if (!file || ::fstat(file.get(), &now) != 0 || !same_inode(now, status)) {
        return std::nullopt;
    }
    const Result<uint64_t> content = content_of(file.get());
    // Any failure to read the content gives nothing, which the caller treats as no match.
    return content ? std::optional<uint64_t>(*content) : std::nullopt;
}

// "a", "a and b", "a, b and c", "a, b, … and 4 more".
std::string names_of(const std::vector<std::string>& paths) {
    // More than 11 paths show the first 10 and count the rest; exactly 11 are all shown. With 13
    // paths, the first 10 are followed by " and 3 more". The list must not be empty.
    const size_t shown = paths.size() > kNamesShown + 1 ? kNamesShown : paths.size();
    std::string names = paths.front();
    for (size_t i = 1; i < shown; ++i) {
        // " and " goes only before the very last path, and that path is shown only when every path
        // is.
        names += (i + 1 == paths.size() ? " and " : ", ") + paths[i];
    }
    if (shown < paths.size()) names += fmt::format(" and {} more", paths.size() - shown);
    return names;
}

}  // namespace

bool is_report_name(std::string_view path) {
    if (std::find(kReportFiles.begin(), kReportFiles.end(), path) != kReportFiles.end()) {
        return true;
    }
    constexpr std::string_view kPerformance = "performance/";
    if (!path.starts_with(kPerformance)) return false;
    const std::string_view name = path.substr(kPerformance.size());
    // Only direct, non-hidden children of "performance" ending in .svg or .json qualify:
    // "performance/a.json" does, while "performance/x/a.svg" and "performance/.a.svg" do not.
    return !name.starts_with('.') && name.find('/') == std::string_view::npos &&
           (has_suffix(name, ".svg") || has_suffix(name, ".json"));
}

bool Finding::still(const struct stat& now) const {
    // The entry is still the one found only when device and inode match and same_file also accepts
    // the recorded identity against the new status.
    return same_inode(now, status) && same_file(identity, now);
}

bool is_thread_picture_name(std::string_view name) {
    return numbered(name, "thread-", ".svg") || numbered(name, "other-threads-", ".svg") ||
           numbered(name, "nativethreads-", ".svg") || numbered(name, "nativethreads-", ".json");
}

Result<EarlierReport> EarlierReport::read(int root) {
    EarlierReport earlier;
    // A list that cannot be read aborts the read. When the list is Missing, an unlisted report is
    // rebuilt only beside a report.json of ours.
    earlier.list_ = QUORVEX_TRY(read_report_list(root));
    earlier.report_json_is_ours_ = holds_report_json(root);
    if (earlier.list_.kind == ReportList::Missing && earlier.report_json_is_ours_) {
        if (std::optional<FileList> files = report_without_list(root)) {
            earlier.list_.files = std::move(*files);
        }
    }
    return earlier;
}

std::vector<std::string> EarlierReport::listed_paths() const {
    std::vector<std::string> paths;
    // One entry per listed path, however many identities it records.
    for (const auto& [path, identities] : list_.files) paths.push_back(path);
    return paths;
}

Result<Finding> EarlierReport::find(int root, const std::string& path) const {
    const std::optional<std::vector<std::string>> components = components_of(path);
    // A path whose components a report never uses counts as the user's.
    if (!components) return Finding{.kind = Finding::NotAReport};
    const Look look = QUORVEX_TRY(look_at(root, *components));
    if (look.kind == Look::Free) return Finding{};
    if (look.kind == Look::Blocked) {
        return Finding{.kind = Finding::Blocked,
                       .blocking = look.blocking,
                       .blocking_is_link = look.blocking_is_link};
    }
    const struct stat& status = look.status;
    const auto listed = list_.files.find(path);
    if (listed != list_.files.end()) {
        const std::vector<FileIdentity>& identities = listed->second;
        // An exact identity match means the file is as the earlier report wrote it.
        for (const FileIdentity& identity : identities) {
            if (same_file(identity, status)) {
                return Finding{.kind = Finding::Earlier,
                               .status = status,
                               .identity = identity_of(status, identity.content)};
            }
        }
        // Moved, copied or restored: the same content.
        const bool content_known =
            std::any_of(identities.begin(), identities.end(),
                        [](const FileIdentity& identity) { return identity.content.has_value(); });
        // The content is read only for a regular file, and only if the entry is still the one just
        // looked at. Both content and size must match one recorded identity.
        if (content_known && S_ISREG(status.st_mode)) {
            if (const std::optional<uint64_t> content = content_at(root, *components, status)) {
                for (const FileIdentity& identity : identities) {
                    if (identity.content == content &&
                        identity.size == static_cast<uint64_t>(status.st_size)) {
                        return Finding{.kind = Finding::Earlier,
                                       .status = status,
                                       .identity = identity_of(status, content)};
                    }
                }
            }
        }
        // The path is listed with a known content that no identity matches, so the file changed
        // after it was written.
        if (content_known) return Finding{.kind = Finding::Changed};
    }
    // Reached when the path is unlisted, or listed without any content. A regular file with a
    // report's name beside our report.json may be replaced, and it carries its current identity
    // rather than a listed one.
    if (S_ISREG(status.st_mode) && report_json_is_ours_ && is_report_name(path)) {
        return Finding{
            .kind = Finding::Replaceable, .status = status, .identity = identity_of(status)};
    }
    // Otherwise, a listed path counts as changed and an unlisted one as the user's.
    return Finding{.kind = listed != list_.files.end() ? Finding::Changed : Finding::NotAReport};
}

Result<std::vector<std::pair<std::string, Finding>>> EarlierReport::find_all(
    int root, const std::vector<std::string>& paths) const {
    // A list file that no report wrote means no path can be attributed, so nothing is examined.
    if (foreign_list()) return make_error("{} is not part of an earlier report", kReportListName);
    std::vector<std::pair<std::string, Finding>> findings;
    for (const std::string& path : paths)
        findings.emplace_back(path, QUORVEX_TRY(find(root, path)));
    if (std::optional<std::string> refused = refusal(findings)) return make_error(*refused);
    return findings;
}

std::optional<std::string> refusal(const std::vector<std::pair<std::string, Finding>>& findings) {
    std::vector<std::string> parts;
    std::vector<std::string> changed;
    std::vector<std::string> foreign;
    std::vector<std::string> blocking;
    for (const auto& [path, finding] : findings) {
        switch (finding.kind) {
            case Finding::Changed:
                changed.push_back(path);
                break;
            case Finding::NotAReport:
                foreign.push_back(path);
                break;
            case Finding::Blocked:
                // Many paths behind one blocking component give a single part, which names the
                // first path found behind it.
                if (std::find(blocking.begin(), blocking.end(), finding.blocking) !=
                    blocking.end()) {
                    break;
                }
                blocking.push_back(finding.blocking);
                parts.push_back(
                    finding.blocking_is_link
                        ? fmt::format("{} is a symbolic link, which a report never writes through",
                                      finding.blocking)
                        : fmt::format("{} is in the way of {}: it is not a directory",
                                      finding.blocking, path));
                break;
            default:
                break;
        }
    }
    // The parts for changed and foreign paths follow the blocking ones, with verbs matching the
    // count, as in "a and b were changed after an earlier report wrote them".
    if (!changed.empty()) {
        parts.push_back(fmt::format("{} {} changed after an earlier report wrote {}",
                                    names_of(changed), changed.size() == 1 ? "was" : "were",
                                    changed.size() == 1 ? "it" : "them"));
    }
    if (!foreign.empty()) {
        parts.push_back(fmt::format("{} {} not part of an earlier report", names_of(foreign),
                                    foreign.size() == 1 ? "is" : "are"));
    }
    // Free, Earlier and Replaceable findings never refuse, so a list of only those yields nothing.
    if (parts.empty()) return std::nullopt;
    std::string sentence = parts.front();
    // The parts are joined by "; " into one sentence.
    for (size_t i = 1; i < parts.size(); ++i) sentence += "; " + parts[i];
    return sentence;
}

}  // namespace quorvex::local_report
