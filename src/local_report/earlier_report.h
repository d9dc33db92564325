#pragma once

// Which files of a directory an earlier report wrote, and so which a new report may replace.
//
// The list names them with their identity (report_list.h); where it does not match, a file is
// still taken for the earlier report's when its content is what the list says (a copied report),
// or, beside a report.json of this profiler, when it bears a report's name and nothing says it
// was changed. Only files the list names, as it names them, are removed; a directory without a
// list that holds a report and nothing else counts as listed.

#include <sys/stat.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_report/report_list.h"
#include "util/error.h"

namespace quorvex::local_report {

// The files that every report writes, whatever its job.
inline constexpr std::array<std::string_view, 9> kReportFiles = {
    "report.json",
    "index.html",
    "peak-memory.svg",
    "peak-memory-reversed.svg",
    "peak-memory.prof",
    "performance.prof",
    "performance.svg",
    "performance-reversed.svg",
    "performance/timeline_axis.svg",
};

// Whether `path` is named as a report names its files: one of kReportFiles, or a picture or chart
// data ("*.svg", "*.json") in "performance".
bool is_report_name(std::string_view path);

// Whether `name`, in "performance", is named as a report names a thread's picture or chart
// ("thread-3.svg", "other-threads-4120.svg", "nativethreads-1.svg", "nativethreads-1.json").
bool is_thread_picture_name(std::string_view name);

// What stands at one of a report's paths.
struct Finding {
    enum Kind {
        Free,
        // The earlier report's file, as it was written: a new report replaces it, or removes it
        // when it has no file of that name.
        Earlier,
        // Named as a report's file beside an earlier report, nothing saying it changed: a new
        // report may replace it, and never removes it.
        Replaceable,
        // Named by the earlier report's list, and changed since.
        Changed,
        // Anything else: the user's.
        NotAReport,
        // A leading component is not a directory.
        Blocked,
    } kind = Free;
    // Earlier and Replaceable: the file's own status, to check just before it is replaced.
    struct stat status {};
    // Earlier: the identity the list gives it, its content included when known.
    FileIdentity identity{};
    // Blocked: the leading components in the way, and whether they are a link.
    std::string blocking{};
    bool blocking_is_link = false;

    // Earlier and Replaceable: whether `now` is still the file that was found.
    bool still(const struct stat& now) const;
};

class EarlierReport {
  public:
    // Reads what tells the earlier report in the directory open at `root`: its list, and
    // whether its report.json is this profiler's.
    static Result<EarlierReport> read(int root);

    // A file named like the list that no report wrote.
    bool foreign_list() const { return list_.kind == ReportList::Foreign; }
    // The paths that the list (or the unlisted whole report) names.
    std::vector<std::string> listed_paths() const;

    Result<Finding> find(int root, const std::string& path) const;
    // What stands at each of `paths`, in order; an error whose one sentence says why when the
    // list is not a report's or a finding refuses the report (see refusal).
    Result<std::vector<std::pair<std::string, Finding>>> find_all(
        int root, const std::vector<std::string>& paths) const;

  private:
    ReportList list_;
    bool report_json_is_ours_ = false;
};

// One sentence for the findings that refuse a report ("index.html was changed after an earlier
// report wrote it; report.json is not part of an earlier report"); nothing when none refuses.
// Long lists name the first few paths and count the rest.
std::optional<std::string> refusal(const std::vector<std::pair<std::string, Finding>>& findings);

}  // namespace quorvex::local_report
