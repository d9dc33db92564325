#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "jobs/job.h"
#include "jobs/job_fixture.h"

// The configuration of this program: a parent with QUORVEX_NO_REPORT=1, a report service named
// in QUORVEX_SERVER, and no credentials for it.

namespace quorvex::jobs {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::Not;

const bool kPrepared = (prepare_environment({{"QUORVEX_NO_REPORT", "1"},
                                             {"QUORVEX_SERVER", "https://reports.invalid"}}),
                        true);

TEST(JobNoReportTest, FinishingStopsTheSamplerAndReportsNothing) {
    start_python();
    start_state_thread();
    const fs::path directory = scratch_directory("no-report") / "out";

    // Without credentials the job starts anyway; why nothing will be uploaded is said once, as a
    // warning because a report service was named.
    bool started = false;
    const std::string first_start =
        stderr_of([&] { started = start_job("quiet", directory).has_value(); });
    ASSERT_TRUE(started);
    EXPECT_THAT(first_start,
                HasSubstr("WARN quorvex::job] QUORVEX_SERVER names a report service, but there are "
                          "no usable credentials (Couldn't read the credentials file "));
    EXPECT_THAT(first_start, HasSubstr("No such file or directory (os error 2)); reports are kept "
                                       "locally and not uploaded. Store them with `python3.9 -m "
                                       "quorvex store-token`"));
    {
        const auto lock = JOB_SLOT->lock();
        ASSERT_NE(JOB_SLOT->job, nullptr);
        EXPECT_FALSE(JOB_SLOT->job->session.has_value());
    }
    ASSERT_TRUE(eventually([] { return thread_named("PerformanceTracker"); }));

    finish_job();
    EXPECT_FALSE(thread_named("PerformanceTracker"));
    {
        const auto lock = JOB_SLOT->lock();
        EXPECT_EQ(JOB_SLOT->job, nullptr);
    }
    // The state thread has run everything sent before this query: no report came of the job.
    peak_tracked_bytes();
    EXPECT_EQ(python_repr("(api.results, api.errors)"), "([], [])");
    EXPECT_FALSE(fs::exists(directory));

    const std::string second_start =
        stderr_of([&] { started = start_job("again", std::nullopt).has_value(); });
    ASSERT_TRUE(started);
    EXPECT_THAT(second_start, Not(HasSubstr("credentials")));
    finish_job();
}

}  // namespace
}  // namespace quorvex::jobs
