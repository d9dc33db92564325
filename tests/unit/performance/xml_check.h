#pragma once

// Checks that a produced document is well-formed XML, with the interpreter's own parser, in a
// child process: returns the parser's complaint, or the empty string when the document parses.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace quorvex::testing {

inline std::string xml_parse_error(std::string_view document) {
    static int counter = 0;
    std::filesystem::path path = std::filesystem::path(::testing::TempDir()) /
                                 fmt::format("xmlcheck-{}-{}.xml", ::getpid(), counter++);
    {
        std::ofstream out(path, std::ios::binary);
        out.write(document.data(), static_cast<std::streamsize>(document.size()));
    }
    std::string command = fmt::format(
        "'{}' -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' '{}' 2>&1",
        QUORVEX_TEST_PYTHON, path.string());
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "could not start the XML checker";
    char buffer[512];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    int status = ::pclose(pipe);
    std::filesystem::remove(path);
    if (status != 0 && output.empty()) output = fmt::format("checker exited with {}", status);
    return status == 0 ? std::string() : output;
}

}  // namespace quorvex::testing
