/*
 * Tests JobSession, which registers a job on a background thread; on upload it waits for that
 * registration and posts the report archive from an upload thread. Each test scripts a
 * ReportService through routes(), which sends job-creation and report requests to separate reply
 * functions. It then watches the session through inner()'s registration and upload status, the
 * service's request counts and captured stderr. quick_settings shortens back-off and polling for
 * tests that do not time the product itself, and all_threads_ended confirms that both threads let
 * go of the shared inner state once the session is dropped.
 */
#include "vrk_client/job_session.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "util/log.h"
#include "vrk_client/report_service.h"

namespace quorvex::vrk_client {
namespace {

using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::Reply;
using testing::ReportService;

// Distinct credentials, so the log and error checks can search for them.
constexpr const char* kKey = "session-key-5b21";
constexpr const char* kSecret = "session-secret-e07d";
constexpr const char* kIdUpper = "0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9";
constexpr const char* kIdLower = "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9";
// The authorization-failure detail that the errors and display() are expected to carry.
constexpr const char* kAuthorization = "Make sure you're using the correct API key and secret.";

// Answers job creation and report uploads from separate scripts, each with its own count.
ReportService::Script routes(std::function<Reply(size_t)> create,
                             std::function<Reply(size_t)> report) {
    // Held by shared pointer so that every copy of the returned script counts into the same pair.
    // The counters are atomic so concurrent calls still number each route's requests 0, 1, 2
    // without a lost count.
    auto counts = std::make_shared<std::pair<std::atomic<size_t>, std::atomic<size_t>>>();
    return [=](const RecordedRequest& request, size_t) {
        // The post-increment passes 0 for a route's first request, however many requests the other
        // route has seen.
        if (request.path.ends_with("/v1/jobs/create")) return create(counts->first++);
        if (request.path.ends_with("/report")) return report(counts->second++);
        return Reply{404, ""};
    };
}

// A per-index reply function for routes, returning the same reply for every request index.
std::function<Reply(size_t)> always(Reply reply) {
    return [reply](size_t) { return reply; };
}

std::string job_json(bool with_key) {
    return with_key ? fmt::format(R"({{"id": "{}", "download_key": "dk-42"}})", kIdUpper)
                    : fmt::format(R"({{"id": "{}"}})", kIdUpper);
}

// Polls every 2 ms until condition holds, returning false once the deadline (20 s by default) has
// passed with the condition still false.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Counts log lines that contain both needle and also. An empty also matches every line, so
// count_lines(log, "ERROR", "") counts all ERROR lines; a last line without a newline is still
// counted.
size_t count_lines(const std::string& log, std::string_view needle, std::string_view also) {
    size_t count = 0;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        std::string_view line(log.data() + start, end - start);
        if (line.find(needle) != std::string_view::npos &&
            line.find(also) != std::string_view::npos)
            ++count;
        start = end + 1;
    }
    return count;
}

// Short waits for the tests that do not exercise the product's timing itself.
SessionSettings quick_settings() {
    // Zero randomisation makes each delay the interval itself: 5, 10, 20, then 20 ms. Fifty polls
    // 10 ms apart give an upload about 500 ms to see the registration.
    SessionSettings settings;
    settings.backoff.initial_interval = 5ms;
    settings.backoff.max_interval = 20ms;
    settings.backoff.randomization_factor = 0;
    settings.registration_poll_interval = 10ms;
    settings.registration_polls = 50;
    return settings;
}

// Writes the contents to a temporary file and closes it, keeping only the path, since upload takes
// the archive by name. The file is unlinked on destruction.
class ArchiveFile {
  public:
    explicit ArchiveFile(std::string contents) : contents_(std::move(contents)) {
        char name[] = "/tmp/vrk-session-test-XXXXXX";
        int fd = ::mkstemp(name);
        EXPECT_EQ(::write(fd, contents_.data(), contents_.size()),
                  static_cast<ssize_t>(contents_.size()));
        ::close(fd);
        path_ = name;
    }
    ~ArchiveFile() { ::unlink(path_.c_str()); }
    const std::string& path() const { return path_; }
    const std::string& contents() const { return contents_; }

  private:
    std::string contents_;
    std::string path_;
};

// Drops the session and waits until its registration and upload threads have let go of it.
bool all_threads_ended(std::optional<JobSession>& session) {
    // The weak pointer has to be taken before the reset, since afterwards there is no session left
    // to ask.
    std::weak_ptr<JobSessionInner> inner = session->inner();
    session.reset();
    return eventually([&] { return inner.expired(); });
}

// The attempts' messages go to the log at info level: the tests that count them see that level.
class SessionWithService : public ::testing::Test {
  protected:
    // TearDown returns to Warn so that other tests do not see the extra output.
    void SetUp() override { log::set_max_level(log::Level::Info); }
    void TearDown() override { log::set_max_level(log::Level::Warn); }
};

// A 401 ends registration as AuthorizationFailure after one request. The upload then fails within
// 2 s, not 60 s, with that single message and no mention of the missing archive.
TEST_F(SessionWithService, UnauthorizedStopsAtOnceAndFailsTheUpload) {
    ReportService service(routes(always({401, ""}), always({200, "null"})));
    std::optional<JobSession> session = JobSession::register_job(service.base_url(), kKey, kSecret);
    ASSERT_TRUE(eventually([&] {
        return std::holds_alternative<JobRegistrationStatus::AuthorizationFailure>(
            session->inner()->registration_status().value);
    }));
    EXPECT_EQ(session->registration_info(), std::nullopt);

    auto started = std::chrono::steady_clock::now();
    auto result = session->upload("/nonexistent/report.kov", 60s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().outermost(),
              "Failed to authenticate: Make sure you're using the correct API key and secret.");
    EXPECT_EQ(result.error().messages().size(), 1u);

    ASSERT_TRUE(all_threads_ended(session));
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/jobs/create");
    EXPECT_EQ(requests[0].user, kKey);
    EXPECT_EQ(requests[0].password, kSecret);
}

// Runs the product's registration wait (100 reads, 50 ms apart) once.
TEST_F(SessionWithService, ClientErrorIsNotRetriedAndTheUploadGivesUpAfterTheRegistrationWait) {
    // A 404 is final after one answer: the status becomes Unregistered with a message naming the
    // status. The upload then sits out the whole registration wait before failing with that same
    // message.
    ReportService service(routes(always({404, ""}), always({200, "null"})));
    ::testing::internal::CaptureStderr();
    std::optional<JobSession> session = JobSession::register_job(service.base_url(), kKey, kSecret);
    ASSERT_TRUE(eventually([&] { return service.answered_count() == 1; }));
    ASSERT_TRUE(eventually([&] {
        JobRegistrationStatus current = session->inner()->registration_status();
        auto* status = std::get_if<JobRegistrationStatus::Unregistered>(&current.value);
        return status != nullptr && !status->message.empty();
    }));
    std::string failure =
        std::get<JobRegistrationStatus::Unregistered>(session->inner()->registration_status().value)
            .message;
    EXPECT_NE(failure.find("404"), std::string::npos) << failure;

    auto started = std::chrono::steady_clock::now();
    auto result = session->upload("/nonexistent/report.kov", 60s);
    auto waited = std::chrono::steady_clock::now() - started;
    std::string log = ::testing::internal::GetCapturedStderr();

    // The lower bound leaves 100 ms of slack below the default wait.
    EXPECT_GE(waited, 4900ms);
    EXPECT_LT(waited, 30s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().outermost(), "Registration failed: " + failure);
    // A client error gives no "Failed to register" line with the service's port.
    EXPECT_EQ(count_lines(log, "Failed to register", std::to_string(service.port())), 0u) << log;
    ASSERT_TRUE(all_threads_ended(session));
    EXPECT_EQ(service.request_count(), 1u);
}

// The product's back-off with fixed draws: a draw of 1 gives delays of 1.25 times the interval
// (62.5, 125, 250, 500, 625 ms), a draw of 0 gives 0.75 times (37.5 ... 375 ms). Only a delay
// strictly above 500 ms is logged.
TEST_F(SessionWithService, ServerErrorsAreRetriedAndOnlyLongDelaysAreLogged) {
    struct Case {
        double draw;
        size_t logged;
    };
    // Five 503 answers, then success, so six requests in all. With draw 1 only the fifth delay
    // exceeds 500 ms, giving one logged line; with draw 0 none does.
    for (Case c : {Case{1.0, 1}, Case{0.0, 0}}) {
        SCOPED_TRACE(c.draw);
        ReportService service(routes(
            [](size_t index) {
                return index < 5 ? Reply{503, ""} : Reply{200, job_json(true)};
            },
            always({200, "null"})));
        SessionSettings settings;
        // Only the draw is fixed; the intervals, cap and log threshold are the product's defaults.
        settings.random = [draw = c.draw] { return draw; };

        ::testing::internal::CaptureStderr();
        std::optional<JobSession> session =
            JobSession::register_job(service.base_url(), kKey, kSecret, std::move(settings));
        bool registered = eventually([&] { return session->registration_info().has_value(); });
        std::string log = ::testing::internal::GetCapturedStderr();

        ASSERT_TRUE(registered);
        EXPECT_EQ(service.request_count(), 6u);
        EXPECT_EQ(session->registration_info()->id.hyphenated(), kIdLower);
        EXPECT_EQ(session->registration_info()->download_key, "dk-42");
        EXPECT_EQ(session->inner()->registration_status().display(),
                  fmt::format("registered (id: {})", kIdLower));
        std::string port = std::to_string(service.port());
        EXPECT_EQ(
            count_lines(log,
                        "ERROR vrk_client] =quorvex= Failed to register with the server: ", port),
            c.logged)
            << log;
        // The 503 must appear on exactly as many port-carrying lines as were logged as failures.
        EXPECT_EQ(count_lines(log, "503", port), c.logged) << log;
        ASSERT_TRUE(all_threads_ended(session));
    }
}

TEST_F(SessionWithService, WithoutDownloadKeyTheUploadIsEmptyAndReturnsNoKey) {
    // With no download_key the report is still posted, but empty, and upload returns nullopt
    // instead of a key.
    ReportService service(routes(always({200, job_json(false)}), always({200, "null"})));
    std::optional<JobSession> session =
        JobSession::register_job(service.base_url(), kKey, kSecret, quick_settings());
    // No file is opened without a download key, so a missing one does not matter.
    auto result = session->upload("/nonexistent/report.kov", 30s);
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(*result, std::nullopt);
    // After a successful upload the upload status text still reads "trying to upload".
    EXPECT_EQ(session->inner()->upload_status(), "trying to upload");

    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].path, fmt::format("/v1/jobs/{}/report", kIdLower));
    EXPECT_EQ(requests[1].content_length, 0u);
    EXPECT_EQ(requests[1].body, "");
    EXPECT_EQ(requests[1].user, kKey);
    EXPECT_EQ(requests[1].password, kSecret);
}

TEST_F(SessionWithService, UploadSendsTheArchiveAndReturnsTheDownloadKey) {
    ReportService service(routes(always({200, job_json(true)}), always({200, "\"ok\""})));
    // The explicit length keeps the embedded zero byte, where a plain char pointer would end the
    // string there.
    ArchiveFile archive(std::string("KOV1\0\x01\x02 archive bytes", 22));
    std::optional<JobSession> session =
        JobSession::register_job(service.base_url(), kKey, kSecret, quick_settings());
    auto result = session->upload(archive.path(), 30s);
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(*result, "dk-42");
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].body, archive.contents());
    EXPECT_EQ(requests[1].content_length, archive.contents().size());
}

// Each failure goes to the log at error level; the error says the last one, once.
TEST_F(SessionWithService, FiveFailedUploadsAreEachLoggedAndReported) {
    // Every report answer is 500, and default settings are used. Six requests means one
    // registration plus five upload attempts, each resending the whole archive.
    ReportService service(routes(always({200, job_json(true)}), always({500, ""})));
    ArchiveFile archive("archive");
    std::optional<JobSession> session = JobSession::register_job(service.base_url(), kKey, kSecret);

    ::testing::internal::CaptureStderr();
    auto result = session->upload(archive.path(), 60s);
    std::string log = ::testing::internal::GetCapturedStderr();

    ASSERT_FALSE(result);
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 6u);
    for (size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].body, "archive");

    // The final upload status holds the last failure, which must name HTTP status 500; the error
    // wraps it once under its own prefix.
    std::string failure = session->inner()->upload_status();
    EXPECT_NE(failure.find("HTTP status 500"), std::string::npos) << failure;
    EXPECT_EQ(result.error().outermost(), "Failed to finish the job: " + failure);
    // Five identical error lines, one per attempt, with no other ERROR line, and neither
    // credential anywhere in the log.
    EXPECT_EQ(count_lines(log, "ERROR vrk_client] =quorvex= Failed to finish the job: " + failure,
                          std::to_string(service.port())),
              5u)
        << log;
    EXPECT_EQ(count_lines(log, "ERROR", ""), 5u) << log;
    EXPECT_EQ(log.find(kKey), std::string::npos);
    EXPECT_EQ(log.find(kSecret), std::string::npos);
}

TEST_F(SessionWithService, MissingArchiveFailsWithoutAnotherAttempt) {
    ReportService service(routes(always({200, job_json(true)}), always({200, "null"})));
    std::optional<JobSession> session =
        JobSession::register_job(service.base_url(), kKey, kSecret, quick_settings());
    auto result = session->upload("/nonexistent/report.kov", 30s);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().outermost().starts_with(
        "Failed to open the report archive /nonexistent/report.kov: "))
        << result.error().outermost();
    ASSERT_TRUE(all_threads_ended(session));
    EXPECT_EQ(service.request_count(), 1u);
}

TEST_F(SessionWithService, TimedOutUploadCarriesOnAlone) {
    // The fourth reply field holds the creation answer until release_held, so registration stays
    // pending. 1000 polls of 10 ms, about 10 s, keep the upload thread waiting well past the
    // caller's 100 ms.
    ReportService service(routes(always({200, job_json(true), 0ms, true}), always({200, "null"})));
    ArchiveFile archive("late archive");
    SessionSettings settings = quick_settings();
    settings.registration_polls = 1000;  // the upload thread outwaits the slow registration
    std::optional<JobSession> session =
        JobSession::register_job(service.base_url(), kKey, kSecret, std::move(settings));
    ASSERT_TRUE(service.wait_for_requests(1));
    EXPECT_EQ(session->registration_info(), std::nullopt);

    // The caller gives up after 100 ms, and the error reports both statuses at that moment:
    // registration unregistered with no message, upload still blocked.
    auto result = session->upload(archive.path(), 100ms);
    service.release_held();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().outermost(),
              "Upload timed out (registration status: unregistered (); upload status: Not "
              "started, blocked on job registration.)");

    // The upload thread goes on once the registration is answered.
    ASSERT_TRUE(service.wait_for_requests(2));
    // Once released, the second request is the upload carrying the archive, sent although the
    // caller had already failed.
    EXPECT_EQ(service.requests()[1].body, "late archive");
    ASSERT_TRUE(all_threads_ended(session));
}

// Whoever waits can give up the wait at any time: the error says so (kind Interrupted) at once,
// and the upload thread carries on alone.
TEST_F(SessionWithService, GivingUpEndsTheWaitAtOnce) {
    // Here the report answer is held back, so the upload is mid-request when give_up turns true.
    // The 600 s limit shows that the interruption, not a time-out, ends the wait.
    ReportService service(routes(always({200, job_json(true)}), always({200, "null", 0ms, true})));
    ArchiveFile archive("abandoned archive");
    std::optional<JobSession> session =
        JobSession::register_job(service.base_url(), kKey, kSecret, quick_settings());
    std::atomic<bool> give_up{false};
    std::thread interrupter([&] {
        // Once the upload has arrived at the service, which holds its answer back.
        if (service.wait_for_requests(2)) give_up = true;
    });
    auto result = session->upload(archive.path(), 600s, [&] { return give_up.load(); });
    // Joined before checking the result, so the thread never outlives the service it waits on.
    interrupter.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Interrupted);
    EXPECT_EQ(result.error().outermost(), "The upload was abandoned");
    service.release_held();
    ASSERT_TRUE(all_threads_ended(session));
    EXPECT_EQ(service.requests().at(1).body, "abandoned archive");
}

TEST_F(SessionWithService, UploadGivingUpOnTheRegistrationCancelsIt) {
    // The first attempt is still under way when the upload stops waiting; it is answered 503,
    // which would be retried, but the registration sees the cancellation first.
    ReportService service(routes(always({503, "", 0ms, true}), always({200, "null"})));
    SessionSettings settings = quick_settings();
    // Five polls of 10 ms end the upload's wait while the held first attempt is still unanswered.
    settings.registration_polls = 5;
    std::optional<JobSession> session =
        JobSession::register_job(service.base_url(), kKey, kSecret, std::move(settings));
    ASSERT_TRUE(service.wait_for_requests(1));

    auto result = session->upload("/nonexistent/report.kov", 30s);
    service.release_held();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().outermost(),
              "Registration failed: no answer from the report service yet");
    // Giving up on the wait set the cancellation, so the released 503 is not retried: one request
    // in total.
    EXPECT_TRUE(session->inner()->registration_cancelled());
    ASSERT_TRUE(all_threads_ended(session));
    EXPECT_EQ(service.request_count(), 1u);
}

TEST_F(SessionWithService, CancellationDuringTheSleepEndsTheLoop) {
    ReportService service(routes(always({503, ""}), always({200, "null"})));
    SessionSettings settings;
    // A 2 s first delay with no randomisation puts the thread to sleep after the first 503.
    // cancel_registration during that sleep must end the loop with no second request.
    settings.backoff.initial_interval = 2s;
    settings.backoff.randomization_factor = 0;
    std::optional<JobSession> session =
        JobSession::register_job(service.base_url(), kKey, kSecret, std::move(settings));
    ASSERT_TRUE(service.wait_for_answers(1));
    session->inner()->cancel_registration();
    ASSERT_TRUE(all_threads_ended(session));
    EXPECT_EQ(service.request_count(), 1u);
}

// A base URL that the client refuses to use is our own configuration: the refusal is final,
// logged once, and the registration ends by itself, without a request.
TEST_F(SessionWithService, ARefusedBaseUrlEndsTheRegistrationWithOneMessage) {
    // Each case pairs a base URL with the start of the status message its failure must give.
    const struct {
        const char* url;
        const char* message;
    } cases[] = {
        {"http://192.0.2.1:8080", "Refusing to send report-service credentials to "},
        {"http://[::1", "The report service URL is not valid: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        ::testing::internal::CaptureStderr();
        std::optional<JobSession> session =
            JobSession::register_job(c.url, kKey, kSecret, quick_settings());
        const bool said = eventually([&] {
            JobRegistrationStatus current = session->inner()->registration_status();
            auto* status = std::get_if<JobRegistrationStatus::Unregistered>(&current.value);
            return status != nullptr && status->message.starts_with(c.message);
        });
        // Threads are checked before reading stderr, so any repeated attempt would already be in
        // the captured log.
        const bool ended = all_threads_ended(session);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(said);
        EXPECT_TRUE(ended) << "the registration went on asking";
        EXPECT_EQ(count_lines(log, "] =quorvex= Failed to register with the server: ", c.message),
                  1u)
            << log;
    }
}

// display() gives the case name with its detail in parentheses. An Unregistered with no message
// shows empty parentheses, and Registered shows only the lower-case id, never the download key.
TEST(JobRegistrationStatusDisplay, ShowsEachCase) {
    api::CreateJobResult job{*Uuid::parse(kIdUpper), "key"};
    EXPECT_EQ(JobRegistrationStatus{JobRegistrationStatus::Unregistered{}}.display(),
              "unregistered ()");
    EXPECT_EQ(JobRegistrationStatus{JobRegistrationStatus::Unregistered{"boom"}}.display(),
              "unregistered (boom)");
    EXPECT_EQ(JobRegistrationStatus{JobRegistrationStatus::Registered{job}}.display(),
              fmt::format("registered (id: {})", kIdLower));
    EXPECT_EQ(JobRegistrationStatus{JobRegistrationStatus::AuthorizationFailure{kAuthorization}}
                  .display(),
              "authorization failure (Make sure you're using the correct API key and secret.)");
}

}  // namespace
}  // namespace quorvex::vrk_client
