#include "vrk_client/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "util/log.h"
#include "vrk_client/report_service.h"
#include "vrk_crypt/encryption.h"
#include "vrk_crypt/io.h"
#include "vrk_crypt/unpack.h"

namespace quorvex::vrk_client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::Reply;
using testing::ReportService;

constexpr const char* kId = "11111111-2222-4333-8444-555555555555";
constexpr const char* kReportJson = R"({"job": "report"})";
constexpr const char* kTimeline = "<svg>timeline</svg>";

ReportService::Script routes(Reply create, Reply report) {
    return [=](const RecordedRequest& request, size_t) {
        return request.path.ends_with("/v1/jobs/create") ? create : report;
    };
}

Reply registered(bool with_key) {
    return {200, with_key ? fmt::format(R"({{"id": "{}", "download_key": "dk-7"}})", kId)
                          : fmt::format(R"({{"id": "{}"}})", kId)};
}

SessionSettings quick_settings() {
    SessionSettings settings;
    settings.backoff.initial_interval = 5ms;
    settings.backoff.max_interval = 20ms;
    settings.registration_poll_interval = 10ms;
    settings.registration_polls = 300;
    return settings;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

template <class Condition>
bool eventually(Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Each test gets its own temporary directory (TMPDIR) and a place for report directories.
class StoreAndUpload : public ::testing::Test {
  protected:
    void SetUp() override {
        log::set_max_level(log::Level::Warn);
        char name[] = "/tmp/vrk-store-test-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root_ = name;
        tmp_ = root_ / "tmp";
        fs::create_directory(tmp_);
        if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
        ::setenv("TMPDIR", tmp_.c_str(), 1);
        key_ = vrk_crypt::encryption::generate_combo_key();
    }
    void TearDown() override {
        if (old_tmpdir_) {
            ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        fs::remove_all(root_);
    }

    // Whatever the step left in the temporary directory.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(tmp_))
            names.push_back(entry.path().filename());
        return names;
    }

    GenerateReport writer() {
        return [this](vrk_crypt::Archiver& archiver) -> Status {
            ++generate_calls_;
            QUORVEX_TRY(archiver.add_file("report.json", kReportJson));
            return archiver.add_file("performance/timeline.svg", kTimeline);
        };
    }

    void expect_report_in(const fs::path& directory) {
        EXPECT_EQ(read_file(directory / "report.json"), kReportJson);
        EXPECT_EQ(read_file(directory / "performance" / "timeline.svg"), kTimeline);
    }

    fs::path root_;
    fs::path tmp_;
    std::optional<std::string> old_tmpdir_;
    std::string key_;
    int generate_calls_ = 0;
};

TEST_F(StoreAndUpload, WithoutSessionOrDirectoryTheArchiveIsThrownAway) {
    auto stored = store_and_upload_report(nullptr, writer(), 600s, std::nullopt, key_);
    ASSERT_TRUE(stored) << stored.error().chain();
    auto* local = std::get_if<StoredReport::LocalOnly>(&stored->value);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->local_directory, std::nullopt);
    EXPECT_EQ(generate_calls_, 1);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(StoreAndUpload, WithoutSessionTheReportIsUnpackedIntoTheDirectory) {
    fs::path out = root_ / "reports" / "job-1";
    auto stored = store_and_upload_report(nullptr, writer(), 600s, out, key_);
    ASSERT_TRUE(stored) << stored.error().chain();
    ASSERT_TRUE(std::holds_alternative<StoredReport::LocalOnly>(stored->value));
    EXPECT_EQ(stored->local_directory(), out);
    expect_report_in(out);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(StoreAndUpload, NoDownloadKeyMeansAnEmptyUploadAndALocalCopy) {
    ReportService service(routes(registered(false), {200, "null"}));
    JobSession session =
        JobSession::register_job(service.base_url(), "key-0001", "secret-0001", quick_settings());
    fs::path out = root_ / "out";
    auto stored = store_and_upload_report(&session, writer(), 60s, out, key_);
    ASSERT_TRUE(stored) << stored.error().chain();
    ASSERT_TRUE(std::holds_alternative<StoredReport::LocalOnly>(stored->value));
    EXPECT_EQ(stored->local_directory(), out);
    expect_report_in(out);

    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, fmt::format("/v1/jobs/{}/report", kId));
    EXPECT_EQ(requests[1].content_length, 0u);
    EXPECT_EQ(requests[1].body, "");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(StoreAndUpload, UploadedArchiveOpensWithTheJobKey) {
    ReportService service(routes(registered(true), {200, "null"}));
    JobSession session =
        JobSession::register_job(service.base_url(), "key-0001", "secret-0001", quick_settings());
    auto stored = store_and_upload_report(&session, writer(), 60s, std::nullopt, key_);
    ASSERT_TRUE(stored) << stored.error().chain();
    auto* uploaded = std::get_if<StoredReport::Uploaded>(&stored->value);
    ASSERT_NE(uploaded, nullptr);
    EXPECT_EQ(uploaded->download_key, "dk-7");
    EXPECT_EQ(uploaded->encryption_key, key_);
    EXPECT_EQ(uploaded->local_directory, std::nullopt);
    EXPECT_TRUE(leftovers().empty());

    // What the service received is the archive itself: it unpacks with the job's key.
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string& body = requests[1].body;
    ASSERT_TRUE(body.starts_with("KOV1"));
    vrk_crypt::BufferReader reader(
        std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    fs::path check = root_ / "check";
    fs::create_directory(check);
    auto unpacked = vrk_crypt::unpack(key_, reader, check);
    ASSERT_TRUE(unpacked) << unpacked.error().chain();
    expect_report_in(check);
}

TEST_F(StoreAndUpload, FailedUploadLeavesTheDirectoryAlone) {
    ReportService service(routes({401, ""}, {200, "null"}));
    JobSession session =
        JobSession::register_job(service.base_url(), "key-0001", "secret-0001", quick_settings());
    fs::path out = root_ / "out";
    auto stored = store_and_upload_report(&session, writer(), 60s, out, key_);
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().outermost().starts_with("Error:\nFailed to authenticate: "))
        << stored.error().chain();
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(StoreAndUpload, TimedOutUploadRemovesTheFileAndTheLateAttemptFindsNothingToSend) {
    Reply held = registered(true);
    held.held = true;
    ReportService service(routes(held, {200, "null"}));
    std::optional<JobSession> session =
        JobSession::register_job(service.base_url(), "key-0001", "secret-0001", quick_settings());
    auto stored = store_and_upload_report(&*session, writer(), 50ms, root_ / "out", key_);
    service.release_held();
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().outermost().starts_with("Upload timed out.\n"))
        << stored.error().chain();
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(fs::exists(root_ / "out"));

    // The upload thread carries on, cannot open the removed file, and ends without sending.
    std::weak_ptr<JobSessionInner> inner = session->inner();
    session.reset();
    ASSERT_TRUE(eventually([&] { return inner.expired(); }));
    EXPECT_EQ(service.request_count(), 1u);
}

TEST_F(StoreAndUpload, DirectoryThatIsAFileIsLoggedAndStillNamed) {
    fs::path out = root_ / "a-file";
    std::ofstream(out) << "in the way";
    ::testing::internal::CaptureStderr();
    auto stored = store_and_upload_report(nullptr, writer(), 600s, out, key_);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stored) << stored.error().chain();
    EXPECT_EQ(stored->local_directory(), out);
    EXPECT_NE(log.find("ERROR vrk_client] Failed to create report directory: "), std::string::npos)
        << log;
    EXPECT_NE(log.find("ERROR vrk_client] Failed to write report to disk: "), std::string::npos)
        << log;
    EXPECT_EQ(read_file(out), "in the way");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(StoreAndUpload, GenerateErrorIsReturnedUnchangedAndNothingIsSent) {
    ReportService service(routes(registered(true), {200, "null"}));
    JobSession session =
        JobSession::register_job(service.base_url(), "key-0001", "secret-0001", quick_settings());
    GenerateReport failing = [](vrk_crypt::Archiver& archiver) -> Status {
        QUORVEX_TRY(archiver.add_file("report.json", kReportJson));
        return std::unexpected(Error("disk on fire").context("Failed to write the flame graph"));
    };
    fs::path out = root_ / "out";
    auto stored = store_and_upload_report(&session, failing, 60s, out, key_);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().messages(),
              (std::vector<std::string>{"Failed to write the flame graph", "disk on fire"}));
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(leftovers().empty());
    // The registration goes on by itself; no upload follows it.
    ASSERT_TRUE(service.wait_for_answers(1));
    EXPECT_EQ(service.request_count(), 1u);
}

TEST_F(StoreAndUpload, ArchiveFailuresAreReturnedAndLeaveNoFile) {
    struct Case {
        const char* name;
        std::string key;
        GenerateReport generate;
    };
    GenerateReport bad_path = [](vrk_crypt::Archiver& archiver) {
        return archiver.add_file("/etc/passwd", "x");
    };
    const Case cases[] = {
        {"unusable key", "not a combo key", writer()},
        {"refused path", key_, bad_path},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stored = store_and_upload_report(nullptr, c.generate, 600s, root_ / "out", c.key);
        ASSERT_FALSE(stored);
        EXPECT_FALSE(fs::exists(root_ / "out"));
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(StoreAndUpload, MissingTemporaryDirectoryIsAnError) {
    ::setenv("TMPDIR", (root_ / "missing").c_str(), 1);
    auto stored = store_and_upload_report(nullptr, writer(), 600s, std::nullopt, key_);
    ASSERT_FALSE(stored);
    EXPECT_EQ(generate_calls_, 0);
}

}  // namespace
}  // namespace quorvex::vrk_client
