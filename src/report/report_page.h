#pragma once

// The report page "index.html": job and system facts, the four flame graphs, and the per-thread
// timelines under a sticky time axis with a range slider that zooms them. The page is one
// self-contained document: its framework's CSS and JS are inline, it loads nothing but the
// report's own pictures, and its one network request (the check for a newer release) fails
// silently offline.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "performance/time_axis.h"

namespace quorvex::report {

// Where the page's help links point (the contact link writes to the bug-report address).
inline constexpr std::string_view DOCUMENTATION_URL = "https://quorvex.invalid/README.md";
inline constexpr std::string_view RELEASE_NOTES_URL = "https://quorvex.invalid/README.md#releases";
// The package index's description of the released package, whose "info.version" the page
// compares with its own.
inline constexpr std::string_view PACKAGE_INDEX_URL = "https://pypi.org/pypi/quorvex/json";

// The values of the report page. Every text is escaped where the page shows it; none of them
// becomes markup or script.
struct ReportTemplate {
    // The command line, arguments joined by single spaces.
    std::string command;
    // When the report writing began (RFC 3339, or "error-getting-time").
    std::string finished;
    std::string job_id;
    // When the job started (RFC 3339, or "error-getting-time").
    std::string started;
    // The timeline section's entries, in order.
    std::vector<performance::report::TimelineHTMLElement> timelines;
    // The interpreter's version text.
    std::string python_version;
    // "<long OS version> (<kernel version>)".
    std::string os;
    std::string hostname;
    // The library's version.
    std::string version;
    // Logical CPUs available to the process.
    uint64_t cpus = 0;

    // The text of "index.html".
    std::string render() const;
};

}  // namespace quorvex::report
