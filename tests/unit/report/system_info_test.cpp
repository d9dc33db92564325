/*
 * Checks the report's system facts in two ways. Fixed texts drive the pure parsers: os-release
 * text to a pretty name, optional OS and kernel to one display string, and cgroup `cpu.max` to a
 * CPU count. Live calls on the running test process cover logical CPUs against the scheduler
 * affinity, the command line, the kernel version and the host name.
 */
#include "report/system_info.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <optional>
#include <string>

#include "performance/keep_libpython.h"

namespace quorvex::report {
namespace {

TEST(SystemInfo, PrettyNameOfAnOsReleaseText) {
    struct Case {
        const char* text;
        std::optional<std::string> name;
    };
    // The cases show the parsing rules: double quotes are removed with backslash escapes undone,
    // single quotes keep backslashes as written, surrounding spaces and a CR are trimmed, a later
    // PRETTY_NAME wins, the key must match whole, and an empty value counts as missing.
    const Case cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME=Alpine", "Alpine"},
        {"PRETTY_NAME='Single quoted \\ kept'\n", "Single quoted \\ kept"},
        {"PRETTY_NAME=\"An \\\"escaped\\\" quote\"", "An \"escaped\" quote"},
        {"  PRETTY_NAME=\"Indented\"  \r\n", "Indented"},
        {"PRETTY_NAME=\"first\"\nPRETTY_NAME=\"second\"\n", "second"},
        {"NAME=\"No pretty name\"\n", std::nullopt},
        {"MY_PRETTY_NAME=\"not this one\"\n", std::nullopt},
        {"PRETTY_NAME=\"\"\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(os_release_pretty_name(c.text), c.name) << c.text;
    }
}

TEST(SystemInfo, OsTextShowsAQuestionMarkForAMissingFact) {
    EXPECT_EQ(os_text("Debian GNU/Linux 12 (bookworm)", "6.1.0"),
              "Debian GNU/Linux 12 (bookworm) (6.1.0)");
    EXPECT_EQ(os_text(std::nullopt, "6.1.0"), "? (6.1.0)");
    EXPECT_EQ(os_text("Alpine", std::nullopt), "Alpine (?)");
    EXPECT_EQ(os_text(std::nullopt, std::nullopt), "? (?)");
}

TEST(SystemInfo, CpuLimitOfACgroup) {
    struct Case {
        const char* cpu_max;
        std::optional<uint64_t> cpus;
    };
    // The quota is divided by the period and rounded up: 150000/100000 is 1.5, giving 2;
    // 50000/100000 is 0.5, giving 1. "max", a zero or negative field, or unparsable text gives no
    // limit.
    const Case cases[] = {
        {"max 100000\n", std::nullopt},
        {"200000 100000\n", 2},
        {"150000 100000", 2},
        {"50000 100000", 1},
        {"100000 100000", 1},
        {"0 100000", std::nullopt},
        {"100000 0", std::nullopt},
        {"garbage", std::nullopt},
        {"", std::nullopt},
        {"-5 100000", std::nullopt},
        {"400000000 100000", 4000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cgroup_cpu_limit(c.cpu_max), c.cpus) << c.cpu_max;
    }
}

TEST(SystemInfo, LogicalCpusAreAtLeastOneAndNoMoreThanTheAffinityAllows) {
    cpu_set_t set;
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    const uint64_t allowed = static_cast<uint64_t>(CPU_COUNT(&set));
    const uint64_t cpus = logical_cpus();
    EXPECT_GE(cpus, 1u);
    EXPECT_LE(cpus, allowed);

    // Narrowing the affinity to one CPU is seen at once.
    cpu_set_t one;
    CPU_ZERO(&one);
    // Picks the first CPU the process may already use, so the single-CPU set is one that
    // setaffinity accepts.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(logical_cpus(), 1u);
    // The original affinity is restored so later tests in this process see every allowed CPU
    // again.
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
}

TEST(SystemInfo, CommandLineIsTheArgumentsJoinedBySpaces) {
    const std::string command = process_command_line();
    // The test program's own path comes first; gtest's filter argument (ctest passes one) after.
    EXPECT_TRUE(command.starts_with(program_invocation_name)) << command;
    EXPECT_EQ(command.find('\0'), std::string::npos);
    EXPECT_FALSE(command.ends_with(" "));
}

TEST(SystemInfo, KernelAndHostAreKnownHere) {
    const std::optional<std::string> kernel = kernel_version();
    ASSERT_TRUE(kernel.has_value());
    EXPECT_FALSE(kernel->empty());
    const std::optional<std::string> host = host_name();
    ASSERT_TRUE(host.has_value());
    EXPECT_FALSE(host->empty());
}

}  // namespace
}  // namespace quorvex::report
