#include "local_report/descriptor_reserve.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "local_report/report_directory.h"

namespace quorvex::local_report {
namespace {

namespace fs = std::filesystem;

// What the descriptor `fd` is open on, as /proc shows it; empty when it is closed.
std::string target_of(int fd) {
    std::error_code code;
    const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), code);
    return code ? std::string() : target.string();
}

// The numbers that hold the reserve now.
std::vector<int> reserve_numbers() {
    std::vector<int> numbers;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename());
        if (target_of(fd).starts_with("/memfd:quorvex-descriptor-reserve")) numbers.push_back(fd);
    }
    return numbers;
}

// Runs `body` in a forked child: its status, 0 when it returned true.
int in_child(const std::function<bool()>& body) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(body() ? 0 : 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The reserve sits above the numbers a program's files get, is taken once, and its release
// closes only numbers that still hold it: a file the program put at one of them stays open.
TEST(DescriptorReserve, HeldHighAndReleasedWithoutClosingAnotherFile) {
    reserve_descriptors();
    const std::vector<int> numbers = reserve_numbers();
    ASSERT_EQ(numbers.size(), static_cast<size_t>(kReservedDescriptors));
    EXPECT_EQ(reserved_descriptors(), kReservedDescriptors);
    struct rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const int top = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 4096));
    for (const int fd : numbers) EXPECT_GE(fd, top - kReservedDescriptors);
    reserve_descriptors();
    EXPECT_EQ(reserve_numbers(), numbers) << "a second call takes nothing more";

    // The program puts a file of its own at one of the numbers.
    const int own = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(own, 0);
    ASSERT_EQ(::dup2(own, numbers.front()), numbers.front());
    ::close(own);
    release_reserved_descriptors();
    EXPECT_TRUE(reserve_numbers().empty());
    EXPECT_EQ(reserved_descriptors(), 0);
    EXPECT_EQ(target_of(numbers.front()), "/dev/null");
    ::close(numbers.front());
}

// A forked child does not keep the parent's reserve.
TEST(DescriptorReserve, AForkedChildLetsItGo) {
    reserve_descriptors();
    ASSERT_EQ(reserve_numbers().size(), static_cast<size_t>(kReservedDescriptors));
    EXPECT_EQ(in_child([] { return reserve_numbers().empty(); }), 0);
    EXPECT_EQ(reserve_numbers().size(), static_cast<size_t>(kReservedDescriptors));
    release_reserved_descriptors();
}

// A program that used up its descriptors still gets its report, with nothing left behind.
TEST(DescriptorReserve, AReportIsWrittenAfterTheProgramUsedUpItsDescriptors) {
    char name[] = "/tmp/descriptor-reserve-test-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const fs::path out = fs::path(name) / "out";
    const auto fill = [](const fs::path& stage) -> Status {
        fs::create_directories(stage / "performance");
        for (const char* file : {"report.json", "index.html", "performance/thread-1.svg"}) {
            std::ofstream(stage / file) << file;
        }
        return {};
    };
    const int status = in_child([&] {
        const struct rlimit limit { 256, 256 };
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
        reserve_descriptors();
        while (::open("/dev/null", O_RDONLY) >= 0) {
        }
        if (errno != EMFILE) return false;
        release_reserved_descriptors();
        return write_report_directory(out, fill).has_value();
    });
    EXPECT_EQ(status, 0);
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(out))
        entries.push_back(entry.path().filename());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{".quorvex-report", "index.html", "performance",
                                                 "report.json"}));
    fs::remove_all(name);
}

}  // namespace
}  // namespace quorvex::local_report
