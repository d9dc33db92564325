/*
 * Writes the document and the checker script into gtest's temporary directory, under names made
 * unique by process id and a call counter. It runs QUORVEX_TEST_PYTHON on them through popen and
 * then removes both files. Output is read with stderr merged in, and the exit status decides the
 * result.
 */
#pragma once

// Checks a produced HTML document with the interpreter's own HTML parser, in a child process:
// every element that is opened (other than the void ones) must be closed, in nesting order.
// Returns the complaints, or the empty string when the document is well formed.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace quorvex::testing {

// Void tags are never pushed, so an end tag for one is an error; a mismatched end tag reports the
// innermost three open tags; tags still open at the end are reported as unclosed, and any problem
// makes the exit status 1.
inline constexpr std::string_view kHtmlChecker = R"py(
import sys
from html.parser import HTMLParser

VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source",
        "track", "wbr"}

class Checker(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.open = []
        self.errors = []

    def handle_starttag(self, tag, attrs):
        if tag not in VOID:
            self.open.append((tag, self.getpos()))

    def handle_endtag(self, tag):
        if tag in VOID:
            self.errors.append("end tag of void element </%s> at %s" % (tag, self.getpos()))
        elif not self.open or self.open[-1][0] != tag:
            self.errors.append("unexpected </%s> at %s, open: %s"
                               % (tag, self.getpos(), [t for t, _ in self.open[-3:]]))
        else:
            self.open.pop()

checker = Checker()
with open(sys.argv[1], encoding="utf-8") as document:
    checker.feed(document.read())
checker.close()
problems = checker.errors + ["unclosed <%s> from %s" % (t, p) for t, p in checker.open]
print("\n".join(problems))
sys.exit(1 if problems else 0)
)py";

inline std::string html_structure_errors(std::string_view document) {
    static int counter = 0;
    const std::filesystem::path directory = ::testing::TempDir();
    const int n = counter++;
    const std::filesystem::path page =
        directory / fmt::format("htmlcheck-{}-{}.html", ::getpid(), n);
    const std::filesystem::path script =
        directory / fmt::format("htmlcheck-{}-{}.py", ::getpid(), n);
    std::ofstream(page, std::ios::binary)
        .write(document.data(), static_cast<std::streamsize>(document.size()));
    std::ofstream(script, std::ios::binary) << kHtmlChecker;
    const std::string command =
        fmt::format("'{}' '{}' '{}' 2>&1", QUORVEX_TEST_PYTHON, script.string(), page.string());
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "could not start the HTML checker";
    char buffer[512];
    while (size_t count = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, count);
    const int status = ::pclose(pipe);
    std::filesystem::remove(page);
    std::filesystem::remove(script);
    // A nonzero exit with no output still gets a message, so an empty result always means success.
    if (status != 0 && output.empty()) output = fmt::format("checker exited with {}", status);
    // On success any output is dropped.
    return status == 0 ? std::string() : output;
}

}  // namespace quorvex::testing
