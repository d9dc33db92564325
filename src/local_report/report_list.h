#pragma once

// The list of a report's files, the hidden file ".quorvex-report" beside them: what tells the
// files a report wrote from the user's.

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quorvex::local_report {

inline constexpr std::string_view kReportListName = ".quorvex-report";

// A file as a report wrote it. Where the report put it, its inode, size and modification time
// stay until someone changes it; a copy (cp -r, a backup, a checkout) keeps only its content.
struct FileIdentity {
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    // A hash of the content; absent in lists written before lists kept one.
    std::optional<uint64_t> content{};

    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const struct stat& status, std::optional<uint64_t> content = {});

// Whether the file of `status` is the one the identity was taken of, where it was put.
bool same_file(const FileIdentity& identity, const struct stat& status);

// The hash of the content of the regular file open at `fd`, read from its start.
Result<uint64_t> content_of(int fd);

// Files by their path relative to the report directory ("performance/thread-1.svg"). While a
// report is moved in, a path has two: the earlier report's file and the new one.
using FileList = std::map<std::string, std::vector<FileIdentity>>;

struct ReportList {
    enum Kind {
        Missing,
        Ours,
        // A file of that name that no report wrote: the user's.
        Foreign,
    } kind = Missing;
    FileList files{};
};

// The list in the directory open at `root`. An error only when it cannot be looked at or read.
Result<ReportList> read_report_list(int root);

// Puts `files` as the list into the directory open at `root`, in one step: it is written into
// the directory open at `stage` (on the same file system) and moved over the earlier list. A list
// that the reader would not take is not written.
Status write_report_list(int root, int stage, const FileList& files);

}  // namespace quorvex::local_report
