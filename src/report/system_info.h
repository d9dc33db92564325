#pragma once

// The static facts about the process and its machine that the report page shows: the command
// line, the operating system and kernel, the host name and the logical CPUs available.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvex::report {

// The command line the report shows: the one given to set_command_line, else the process's
// command-line arguments, the program name included, joined by single spaces (from
// /proc/self/cmdline); empty when they cannot be read.
std::string process_command_line();

// The command line that a launcher which re-executed the interpreter was started with, to be
// shown in place of the re-execution's own. Set at initialisation, before any report is written.
void set_command_line(std::string command_line);

// The system's long name from an os-release text: its PRETTY_NAME value, unquoted.
std::optional<std::string> os_release_pretty_name(std::string_view os_release);

// The long operating-system name (os-release's PRETTY_NAME), if the system has one.
std::optional<std::string> long_os_version();

// The running kernel's release (uname), if known.
std::optional<std::string> kernel_version();

// The host name, if known.
std::optional<std::string> host_name();

// "<long os version> (<kernel version>)", "?" standing in for a missing fact.
std::string os_text(const std::optional<std::string>& long_os,
                    const std::optional<std::string>& kernel);

// The CPU limit that a cgroup v2 "cpu.max" text sets ("<quota> <period>"), rounded up to whole
// CPUs; nothing for "max" (no limit) or a text that says nothing usable.
std::optional<uint64_t> cgroup_cpu_limit(std::string_view cpu_max);

// The logical CPUs this process may run on: the CPUs of its affinity mask, further limited by
// the CPU quota of its cgroup and the cgroup's ancestors (cgroup v2). At least 1.
uint64_t logical_cpus();

}  // namespace quorvex::report
