#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "jobs/job.h"
#include "jobs/job_fixture.h"
#include "vrk_client/report_service.h"

// The configuration of this program: a parent that makes reports, with credentials in the
// environment and a report service on the loopback interface.

namespace quorvex::jobs {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::Not;
using vrk_client::testing::RecordedRequest;
using vrk_client::testing::Reply;
using vrk_client::testing::ReportService;
using namespace std::chrono_literals;

constexpr const char* kKey = "jobs-key-81f3";
constexpr const char* kSecret = "jobs-secret-c2a9";
constexpr const char* kJobUuid = "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9";

// Whether the service refuses the credentials from now on.
std::atomic<bool> REFUSE{false};
// Whether the service holds its answers to uploads back (until `release_held`).
std::atomic<bool> HOLD_UPLOADS{false};

ReportService& service() {
    // Lives as long as the process: the upload threads of the jobs may outlive a test.
    static ReportService* const service =
        new ReportService([](const RecordedRequest& request, size_t) {
            if (request.path.ends_with("/v1/jobs/create")) {
                if (REFUSE) return Reply{401, ""};
                // Held back until the test lets the registration finish.
                return Reply{
                    .status = 200,
                    .body = fmt::format(R"({{"id": "{}", "download_key": "dk-42"}})", kJobUuid),
                    .held = true};
            }
            if (request.path.ends_with("/report")) {
                return Reply{.status = 200, .body = "null", .held = HOLD_UPLOADS.load()};
            }
            return Reply{404, ""};
        });
    return *service;
}

const bool kPrepared = (prepare_environment({{"QUORVEX_SERVER", service().base_url().c_str()},
                                             {"QUORVEX_ACCESS_KEY", kKey},
                                             {"QUORVEX_ACCESS_SECRET", kSecret}}),
                        true);

class JobServiceTest : public JobSlotTest {
  protected:
    JobServiceTest() : JobSlotTest("m = _quorvex_jobs") {}

    void SetUp() override {
        REFUSE = false;
        HOLD_UPLOADS = false;
        JobSlotTest::SetUp();
    }

    static std::string combo_key() {
        const auto lock = JOB_SLOT->lock();
        return JOB_SLOT->job ? JOB_SLOT->job->combo_key : std::string();
    }
};

TEST_F(JobServiceTest, ARegisteredJobShowsItsKeysAndItsReportIsUploaded) {
    ASSERT_TRUE(start_job("uploaded", std::nullopt));
    const std::string key = combo_key();
    ASSERT_TRUE(service().wait_for_requests(1));
    // Registration under way: no keys yet.
    EXPECT_EQ(python_repr("(m.job_status()['download_key'], m.job_status()['decryption_key'])"),
              "('N/A', 'N/A')");

    service().release_held();
    ASSERT_TRUE(
        eventually([] { return python_repr("m.job_status()['download_key']") == "'dk-42'"; }));
    EXPECT_EQ(python_repr("m.job_status()['decryption_key']"), "'" + key + "'");

    finish_job();
    ASSERT_EQ(python_repr("len(api.results)"), "1");
    EXPECT_EQ(python_repr("api.results[0][1:5]"), "('uploaded', 'dk-42', '" + key + "', None)");
    EXPECT_EQ(python_repr("api.errors"), "[]");

    const std::vector<RecordedRequest> requests = service().requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].user, kKey);
    EXPECT_EQ(requests[0].password, kSecret);
    EXPECT_EQ(requests.back().path, fmt::format("/v1/jobs/{}/report", kJobUuid));
    EXPECT_GT(requests.back().content_length.value_or(0), 0u);

    // The credentials were kept: the next job registers without them in the environment.
    ::unsetenv("QUORVEX_ACCESS_KEY");
    ::unsetenv("QUORVEX_ACCESS_SECRET");
    const size_t before = service().request_count();
    ASSERT_TRUE(start_job("kept", std::nullopt));
    ASSERT_TRUE(
        eventually([] { return python_repr("m.job_status()['download_key']") == "'dk-42'"; }));
    EXPECT_EQ(service().requests().at(before).user, kKey);
    ::setenv("QUORVEX_ACCESS_KEY", kKey, 1);
    ::setenv("QUORVEX_ACCESS_SECRET", kSecret, 1);
}

// The local report comes first: a failed upload keeps it, and is one message that says why the
// upload failed and where the report is; no result call announces it.
TEST_F(JobServiceTest, AFailedUploadKeepsTheLocalReportAndSaysSoOnce) {
    REFUSE = true;
    const fs::path directory = scratch_directory("refused") / "out";
    ASSERT_TRUE(start_job("refused", directory));
    const std::string said = stderr_of([] { finish_job(); });

    EXPECT_EQ(python_repr("api.results"), "[]");
    ASSERT_EQ(python_repr("len(api.errors)"), "1");
    EXPECT_EQ(python_repr("api.errors[0]"),
              python_repr(fmt::format(
                  "'Failed to generate or upload Quorvex report: Failed to upload the report to "
                  "{}: Failed to authenticate: Make sure you\\'re using the correct API key and "
                  "secret.; the local report is in {}'",
                  service().base_url(), (directory / "index.html").native())));
    EXPECT_THAT(python_repr("api.errors[0]"), Not(HasSubstr(kKey)));
    EXPECT_THAT(python_repr("api.errors[0]"), Not(HasSubstr(kSecret)));
    EXPECT_EQ(read_file(directory / "report.json").front(), '{');
    EXPECT_TRUE(fs::exists(directory / "index.html"));
    // Before the wait, the user was told where the report is and where it goes.
    EXPECT_THAT(said,
                HasSubstr(fmt::format("=quorvex= The report is in {}; uploading it to {} "
                                      "(this may take up to ",
                                      (directory / "index.html").native(), service().base_url())));
}

// A report that was uploaded but could not be written locally: the failure is one message that
// holds no key, and the keys reach the user through the result call, as for any uploaded report.
TEST_F(JobServiceTest, AnUploadedReportThatCouldNotBeWrittenLocallyGivesItsKeysOnlyAsTheResult) {
    const fs::path parent = scratch_directory("local-failure") / "parent";
    fs::create_directories(parent);
    ASSERT_TRUE(start_job("half", parent / "out"));
    const std::string key = combo_key();
    service().release_held();
    // The parent becomes a file once the job runs: no directory can be made there.
    fs::remove_all(parent);
    std::ofstream(parent) << "not a directory";
    finish_job();

    ASSERT_EQ(python_repr("len(api.errors)"), "1");
    EXPECT_THAT(python_repr("api.errors[0]"),
                HasSubstr("Failed to generate or upload Quorvex report: Failed to write the report "
                          "to "));
    EXPECT_THAT(python_repr("api.errors[0]"), HasSubstr("it was uploaded to"));
    EXPECT_THAT(python_repr("api.errors[0]"), Not(HasSubstr(key)));
    ASSERT_EQ(python_repr("len(api.results)"), "1");
    EXPECT_EQ(python_repr("api.results[0][1:5]"), "('half', 'dk-42', '" + key + "', None)");
}

// An interrupt of the wait abandons the upload: before the upload has begun it is never made, and
// once it has begun it is given up; either way the wait lasts until the report step has put the
// local report in place and said, once, that the upload was abandoned (the interpreter is not
// called about the report).
TEST_F(JobServiceTest, AnInterruptedWaitAbandonsTheUploadAndKeepsTheLocalReport) {
    for (const bool at_once : {true, false}) {
        SCOPED_TRACE(at_once ? "interrupted from the start" : "interrupted during the upload");
        ASSERT_TRUE(python("api.reset()"));
        HOLD_UPLOADS = !at_once;
        const fs::path directory = scratch_directory("interrupted") / "out";
        ASSERT_TRUE(start_job("interrupted", directory));
        service().release_held();  // the registration
        ASSERT_TRUE(
            eventually([] { return python_repr("m.job_status()['download_key']") == "'dk-42'"; }));
        const size_t before = service().request_count();
        service().hold_again();

        const std::string said = stderr_of([&] {
            finish_job(
                {.interrupted = [&] { return at_once || service().request_count() > before; }});
        });
        // The report step has ended before the state thread answers this.
        peak_tracked_bytes();
        service().release_held();

        const std::string notice =
            fmt::format("=quorvex= Upload abandoned; the local report is in {}\n",
                        (directory / "index.html").native());
        size_t count = 0;
        for (size_t at = said.find(notice); at != std::string::npos;
             at = said.find(notice, at + 1)) {
            ++count;
        }
        EXPECT_EQ(count, 1u) << said;
        EXPECT_EQ(service().request_count(), at_once ? before : before + 1);
        EXPECT_TRUE(fs::exists(directory / "index.html"));
        EXPECT_EQ(python_repr("(api.results, api.errors)"), "([], [])");
    }
}

// An interrupt that comes once the upload has ended well, while its outcome is being told, no
// longer abandons anything: the user reads the outcome, and nothing about an abandoned upload.
TEST_F(JobServiceTest, AnInterruptAfterTheUploadEndedLeavesTheOutcomeAlone) {
    ASSERT_TRUE(python("import threading\napi.release_log_result = threading.Event()"));
    const fs::path directory = scratch_directory("late-interrupt") / "out";
    ASSERT_TRUE(start_job("late", directory));
    const std::string key = combo_key();
    service().release_held();  // the registration
    ASSERT_TRUE(
        eventually([] { return python_repr("m.job_status()['download_key']") == "'dk-42'"; }));

    const std::string said = stderr_of([] {
        finish_job({.interrupted = [] {
            // The interrupt comes while the result call runs, and lets it end.
            if (python_repr("api.entered_log_result.is_set()") != "True") return false;
            return python("api.release_log_result.set()");
        }});
    });
    // The report step has ended before the state thread answers this.
    peak_tracked_bytes();

    EXPECT_THAT(said, Not(HasSubstr("Upload abandoned"))) << said;
    ASSERT_EQ(python_repr("len(api.results)"), "1");
    EXPECT_EQ(python_repr("api.results[0][1:4]"), "('late', 'dk-42', '" + key + "')");
    EXPECT_EQ(python_repr("api.errors"), "[]");
    EXPECT_TRUE(fs::exists(directory / "index.html"));
}

// The upload's time is its own, counted from when it starts (the report may take long to build):
// only where the program ends after the wait is it bounded by the wait of about 5 minutes.
TEST_F(JobServiceTest, TheUploadHasItsOwnTimeUnlessTheProgramEnds) {
    for (const bool program_ending : {false, true}) {
        SCOPED_TRACE(program_ending ? "the program ends" : "the program goes on");
        ASSERT_TRUE(python("api.reset()"));
        const fs::path directory = scratch_directory("upload-time") / "out";
        ASSERT_TRUE(start_job("timed", directory));
        service().release_held();  // the registration
        ASSERT_TRUE(
            eventually([] { return python_repr("m.job_status()['download_key']") == "'dk-42'"; }));
        const std::string said = stderr_of([&] { finish_job({.program_ending = program_ending}); });
        EXPECT_THAT(said, HasSubstr(fmt::format("; uploading it to {} (this may take up to {})\n",
                                                service().base_url(),
                                                program_ending ? "5 minutes" : "10 minutes")));
        ASSERT_EQ(python_repr("len(api.results)"), "1");
    }
}

}  // namespace
}  // namespace quorvex::jobs
