#include "vrk_client/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "util/log.h"
#include "vrk_client/curl_library.h"
#include "vrk_client/report_service.h"
#include "vrk_crypt/archiver_v1.h"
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
constexpr const char* kReportJson = R"({"id": "job", "report_json_file_format_version": 1})";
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

    // The header of the zstd frame inside an archive that the service received (after its
    // four-byte magic); nullopt, with the failure recorded, when it does not open with the key.
    std::optional<ZSTD_frameHeader> uploaded_frame_header(const std::string& body) const {
        vrk_crypt::BufferReader segments(
            std::span(reinterpret_cast<const uint8_t*>(body.data()) + 4, body.size() - 4));
        auto frame = vrk_crypt::encryption::decrypt_v1(key_, segments);
        if (!frame) {
            ADD_FAILURE() << frame.error().chain();
            return std::nullopt;
        }
        ZSTD_frameHeader header{};
        if (ZSTD_getFrameHeader(&header, frame->data(), frame->size()) != 0) {
            ADD_FAILURE() << "the frame has no whole header";
            return std::nullopt;
        }
        return header;
    }

    // Unpacks an archive that the service received into the new directory `into`; false, with
    // the failure recorded, when it does not unpack.
    bool unpack_uploaded(const std::string& body, const fs::path& into) const {
        vrk_crypt::BufferReader reader(
            std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
        fs::create_directory(into);
        auto unpacked = vrk_crypt::unpack(key_, reader, into);
        if (!unpacked) ADD_FAILURE() << unpacked.error().chain();
        return unpacked.has_value();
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

    // An uploaded archive is compressed at level 19 with the library's other defaults, as a
    // stream of unknown size: its frame asks for level 19's window of 8 MiB.
    const std::optional<ZSTD_frameHeader> header = uploaded_frame_header(body);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->windowSize, uint64_t{1} << 23);
    EXPECT_EQ(header->frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);
    const fs::path check = root_ / "check";
    ASSERT_TRUE(unpack_uploaded(body, check));
    expect_report_in(check);
}

// The local copy comes first and never depends on the service: a refused, failed or timed-out
// upload leaves it complete, and the result says why the upload failed.
TEST_F(StoreAndUpload, AFailedUploadKeepsTheLocalReport) {
    struct Case {
        const char* name;
        Reply create;
        Reply report;
        std::chrono::milliseconds wait;
        const char* error;
        size_t attempts_logged;
    };
    Reply held = registered(true);
    held.held = true;
    const Case cases[] = {
        {"unauthorized", {401, ""}, {200, "null"}, 60s, "Failed to authenticate: ", 0},
        {"server error", registered(true), {500, ""}, 60s, "Failed to finish the job: ", 5},
        {"timed out", held, {200, "null"}, 50ms, "Upload timed out (", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReportService service(routes(c.create, c.report));
        std::optional<JobSession> session = JobSession::register_job(
            service.base_url(), "key-0001", "secret-0001", quick_settings());
        fs::path out = root_ / c.name;
        ::testing::internal::CaptureStderr();
        auto stored = store_and_upload_report(&*session, writer(), c.wait, out, key_);
        const std::string said = ::testing::internal::GetCapturedStderr();
        service.release_held();
        ASSERT_TRUE(stored) << stored.error().chain();
        ASSERT_TRUE(std::holds_alternative<StoredReport::LocalOnly>(stored->value));
        ASSERT_TRUE(stored->upload_error);
        EXPECT_TRUE(stored->upload_error->outermost().starts_with(c.error))
            << stored->upload_error->outermost();
        EXPECT_FALSE(stored->upload_abandoned());
        EXPECT_FALSE(stored->local_error);
        EXPECT_EQ(stored->written_directory, out);
        expect_report_in(out);
        // Said before the wait: where the report is, and to which service it goes; then each
        // failed attempt is logged.
        std::vector<std::string> lines;
        for (size_t at = 0; at < said.size();) {
            const size_t end = std::min(said.find('\n', at), said.size());
            lines.push_back(said.substr(at, end - at));
            at = end + 1;
        }
        ASSERT_EQ(lines.size(), 1 + c.attempts_logged) << said;
        EXPECT_EQ(lines[0], fmt::format("=quorvex= The report is in {}; uploading it to {} (this "
                                        "may take up to {})",
                                        (out / "index.html").native(), service.base_url(),
                                        c.wait >= 1s ? "60 seconds" : "1 second"));
        for (size_t i = 1; i < lines.size(); ++i) {
            EXPECT_NE(lines[i].find(" ERROR vrk_client] =quorvex= Failed to finish the job: "),
                      std::string::npos)
                << lines[i];
        }
        EXPECT_TRUE(leftovers().empty());
        // A late upload attempt finds nothing to send: the archive is gone with the step.
        std::weak_ptr<JobSessionInner> inner = session->inner();
        session.reset();
        ASSERT_TRUE(eventually([&] { return inner.expired(); }));
    }
}

// An upload that the waiting thread abandoned before it started is never made; the local copy
// is kept all the same.
TEST_F(StoreAndUpload, AnAbandonedUploadIsNotMade) {
    ReportService service(routes(registered(true), {200, "null"}));
    JobSession session =
        JobSession::register_job(service.base_url(), "key-0001", "secret-0001", quick_settings());
    UploadControl control;
    control.abandon();
    fs::path out = root_ / "out";
    auto stored = store_and_upload_report(&session, writer(), 60s, out, key_, &control);
    ASSERT_TRUE(stored) << stored.error().chain();
    EXPECT_TRUE(stored->upload_abandoned());
    expect_report_in(out);
    ASSERT_TRUE(service.wait_for_answers(1));
    EXPECT_EQ(service.request_count(), 1u);
}

// An upload under way with a wait of its own is given up by a deadline set later (the program
// then ends after a wait of its own), and says so.
TEST_F(StoreAndUpload, AnUploadUnderWayEndsByALaterDeadline) {
    Reply held{200, "null"};
    held.held = true;
    ReportService service(routes(registered(true), held));
    JobSession session =
        JobSession::register_job(service.base_url(), "key-0001", "secret-0001", quick_settings());
    UploadControl control;
    std::thread ending([&] {
        // Once the service holds the upload.
        ASSERT_TRUE(eventually([&] { return service.request_count() >= 2; }));
        control.end_by(UploadControl::Clock::now() + 50ms);
    });
    const fs::path out = root_ / "out";
    ::testing::internal::CaptureStderr();
    auto stored = store_and_upload_report(&session, writer(), 600s, out, key_, &control);
    const std::string said = ::testing::internal::GetCapturedStderr();
    ending.join();
    service.release_held();
    ASSERT_TRUE(stored) << stored.error().chain();
    EXPECT_NE(said.find("(this may take up to 10 minutes)"), std::string::npos) << said;
    ASSERT_TRUE(stored->upload_error);
    EXPECT_EQ(stored->upload_error->outermost(), "The program ended before the upload did");
    EXPECT_FALSE(stored->upload_abandoned());
    expect_report_in(out);
}

// The local copy goes into the directory given: an earlier report's files that the new one does
// not write go, and a file that is not an earlier report's is never overwritten (the local copy
// fails instead, and says which file stood in the way).
TEST_F(StoreAndUpload, TheLocalCopyReplacesOnlyAnEarlierReportsFiles) {
    // A report written before reports kept a list of their files.
    const fs::path out = root_ / "out";
    fs::create_directories(out / "performance");
    std::ofstream(out / "report.json") << kReportJson;
    std::ofstream(out / "index.html") << "old page";
    std::ofstream(out / "thread-7.svg") << "old thread";
    std::ofstream(out / "performance" / "old.svg") << "old";

    auto stored = store_and_upload_report(nullptr, writer(), 600s, out, key_);
    ASSERT_TRUE(stored) << stored.error().chain();
    EXPECT_EQ(stored->written_directory, out);
    expect_report_in(out);
    EXPECT_FALSE(fs::exists(out / "thread-7.svg"));
    EXPECT_FALSE(fs::exists(out / "performance" / "old.svg"));
    EXPECT_FALSE(fs::exists(out / "index.html"));  // the test's report has no page
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(root_), {}).size(), 2u)
        << "only tmp/ and out/ are left";

    // A report.json of the user's: it stays, and the report is kept beside it, as the error
    // says.
    const fs::path notes = root_ / "notes";
    fs::create_directories(notes);
    std::ofstream(notes / "report.json") << "mine";
    stored = store_and_upload_report(nullptr, writer(), 600s, notes, key_);
    ASSERT_TRUE(stored) << stored.error().chain();
    EXPECT_FALSE(stored->written_directory);
    ASSERT_TRUE(stored->local_error);
    const std::string kept_in = fmt::format(
        "Failed to write the report to {}: report.json is not part of an earlier report; the "
        "report is kept in {}/",
        notes.native(), notes.native());
    const std::string chain = stored->local_error->chain();
    ASSERT_TRUE(chain.starts_with(kept_in)) << chain;
    expect_report_in(notes / fs::path(chain.substr(kept_in.size())).parent_path());
    EXPECT_EQ(read_file(notes / "report.json"), "mine");
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(notes), {}).size(), 2u);
}

// A report that cannot be written whole is not written at all: the earlier report stays as it
// was, and nothing half-written is left.
TEST_F(StoreAndUpload, AFailedLocalCopyLeavesTheEarlierReportAsItWas) {
    const fs::path out = root_ / "out";
    const GenerateReport earlier = [](vrk_crypt::Archiver& archiver) -> Status {
        QUORVEX_TRY(archiver.add_file("report.json", kReportJson));
        return archiver.add_file("index.html", "earlier page");
    };
    ASSERT_TRUE(store_and_upload_report(nullptr, earlier, 600s, out, key_));
    const std::vector<fs::path> entries(fs::directory_iterator(out), {});
    // "x" as a file, then "x/y" inside it: the unpacking fails half-way.
    GenerateReport clashing = [](vrk_crypt::Archiver& archiver) -> Status {
        QUORVEX_TRY(archiver.add_file("report.json", kReportJson));
        QUORVEX_TRY(archiver.add_file("index.html", "new page"));
        QUORVEX_TRY(archiver.add_file("x", "file"));
        return archiver.add_file("x/y", "inside a file");
    };
    auto stored = store_and_upload_report(nullptr, clashing, 600s, out, key_);
    ASSERT_TRUE(stored) << stored.error().chain();
    ASSERT_TRUE(stored->local_error);
    EXPECT_TRUE(stored->local_error->outermost().starts_with(
        fmt::format("Failed to write the report to {}", out.native())))
        << stored->local_error->chain();
    // The file is named as it is in the report: the stage it was written in is gone.
    EXPECT_EQ(stored->local_error->chain().find(".quorvex-stage-"), std::string::npos)
        << stored->local_error->chain();
    EXPECT_FALSE(stored->written_directory);
    EXPECT_EQ(read_file(out / "index.html"), "earlier page");
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(out), {}), entries);
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(root_), {}).size(), 2u)
        << "only tmp/ and out/ are left";

    // A path whose parent is a file cannot take a report at all.
    std::ofstream(root_ / "a-file") << "in the way";
    stored = store_and_upload_report(nullptr, writer(), 600s, root_ / "a-file" / "out", key_);
    ASSERT_TRUE(stored) << stored.error().chain();
    ASSERT_TRUE(stored->local_error);
    EXPECT_NE(stored->local_error->chain().find("Not a directory"), std::string::npos)
        << stored->local_error->chain();
    EXPECT_EQ(read_file(root_ / "a-file"), "in the way");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(StoreAndUpload, GenerateErrorIsReturnedUnchangedAndNothingIsSent) {
    ReportService service(routes(registered(true), {200, "null"}));
    JobSession session =
        JobSession::register_job(service.base_url(), "key-0001", "secret-0001", quick_settings());
    GenerateReport failing = [this](vrk_crypt::Archiver& archiver) -> Status {
        ++generate_calls_;
        QUORVEX_TRY(archiver.add_file("report.json", kReportJson));
        return std::unexpected(Error("disk on fire").context("Failed to write the flame graph"));
    };
    fs::path out = root_ / "out";
    auto stored = store_and_upload_report(&session, failing, 60s, out, key_);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().messages(),
              (std::vector<std::string>{"Failed to write the flame graph", "disk on fire"}));
    // Not made again: what the writer handed over before it failed may be spent.
    EXPECT_EQ(generate_calls_, 1);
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

// A temporary directory that cannot take the archive (full, or under a file-size limit): the
// error names the archive's file there, and nothing is left.
TEST_F(StoreAndUpload, AnArchiveThatCannotBeWrittenNamesItsFile) {
    std::string noise(256 * 1024, '\0');
    uint64_t state = 88172645463325252ull;
    for (char& byte : noise) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<char>(state);
    }
    const GenerateReport incompressible = [&](vrk_crypt::Archiver& archiver) -> Status {
        return archiver.add_file("index.html", noise);
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A write past the limit then fails with EFBIG instead of killing the process.
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 * 1024, 64 * 1024};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
        auto stored = store_and_upload_report(nullptr, incompressible, 600s, root_ / "out", key_);
        if (stored) ::_exit(1);
        const std::string said = stored.error().chain();
        std::fprintf(stderr, "%s\n", said.c_str());
        const bool named = said.find((tmp_ / "quorvex-report-").string()) != std::string::npos &&
                           said.find(std::strerror(EFBIG)) != std::string::npos;
        ::_exit(named ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no failure; 2: the error does not name the file";
    EXPECT_FALSE(fs::exists(root_ / "out"));
    EXPECT_TRUE(leftovers().empty());
}

// The address space the process holds now, from /proc/self/status.
uint64_t address_space_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
    }
    return 0;
}

// Runs `body` in a forked child whose address space may grow by `budget` bytes at most; its exit
// status (0 when `body` returned true).
int run_with_address_space_budget(uint64_t budget, const std::function<bool()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        // Large blocks get address space of their own, and free memory at the heap's top goes
        // back: what earlier tests of this process left free is not counted into the budget.
        ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        ::malloc_trim(0);
        const rlim_t limit = address_space_bytes() + budget;
        const rlimit limits{limit, limit};
        if (::setrlimit(RLIMIT_AS, &limits) != 0) ::_exit(3);
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// A few MB of the repetitive text a report is made of.
std::string large_page() {
    std::string page;
    for (int i = 0; page.size() < (4 << 20); ++i) {
        page += fmt::format("<g><title>module_{}.py:{} (function_{})</title><rect x=\"{}\"/></g>\n",
                            i % 40, i % 400, i % 5000, i % 1200);
    }
    return page;
}

// Whether the uploaded level's compressor fails to make an archive of `generate` where the
// address space may grow by `budget` bytes only.
bool uploaded_level_fails_within(uint64_t budget, const GenerateReport& generate,
                                 const std::string& key) {
    return run_with_address_space_budget(budget, [&] {
               std::vector<uint8_t> target;
               vrk_crypt::BufferWriter writer(target);
               auto archiver = vrk_crypt::ArchiverV1::create(
                   writer, key, vrk_crypt::ArchiverV1::kCompressionLevel);
               return archiver && generate(*archiver) && archiver->finish();
           }) == 1;
}

// Without a session the archive never leaves the machine: it is compressed in little memory, so
// a report is made where the address space may grow by 48 MB only. The uploaded level's
// compressor alone needs more than that.
TEST_F(StoreAndUpload, WithoutASessionTheArchiveIsMadeInLittleMemory) {
    const std::string page = large_page();
    const GenerateReport large = [&](vrk_crypt::Archiver& archiver) -> Status {
        QUORVEX_TRY(archiver.add_file("report.json", kReportJson));
        return archiver.add_file("index.html", page);
    };
    constexpr uint64_t kBudget = 48 << 20;
    const fs::path out = root_ / "out";

    EXPECT_EQ(run_with_address_space_budget(kBudget,
                                            [&] {
                                                auto stored = store_and_upload_report(
                                                    nullptr, large, 600s, out, key_);
                                                return stored && !stored->local_error;
                                            }),
              0);
    EXPECT_EQ(read_file(out / "index.html"), page);
    EXPECT_TRUE(uploaded_level_fails_within(kBudget, large, key_))
        << "the budget is not tight: the uploaded level fits in it too";
}

// With a session, an archive whose compressor cannot get its memory is made again as a local
// one: the local report is written and that archive, a whole one, is uploaded.
TEST_F(StoreAndUpload, WithoutMemoryForTheUploadedLevelTheLocalLevelIsUploaded) {
    ReportService service(routes(registered(true), {200, "null"}));
    const std::string page = large_page();
    const GenerateReport large = [&](vrk_crypt::Archiver& archiver) -> Status {
        ++generate_calls_;
        QUORVEX_TRY(archiver.add_file("report.json", kReportJson));
        return archiver.add_file("index.html", page);
    };
    // The HTTP client and the libraries it needs are mapped before the limit is set: the budget
    // is for what a report costs (the session's threads and the compressor), and a dlopen under
    // a tight limit fails or not with where the address space happens to have gaps.
    ASSERT_TRUE(http::curl_library()) << "the HTTP client library could not be loaded";
    constexpr uint64_t kBudget = 80 << 20;
    const fs::path out = root_ / "out";

    EXPECT_EQ(run_with_address_space_budget(
                  kBudget,
                  [&] {
                      JobSession session = JobSession::register_job(
                          service.base_url(), "key-0001", "secret-0001", quick_settings());
                      auto stored = store_and_upload_report(&session, large, 60s, out, key_);
                      return stored && !stored->local_error && !stored->upload_error &&
                             std::holds_alternative<StoredReport::Uploaded>(stored->value);
                  }),
              0);
    EXPECT_EQ(read_file(out / "index.html"), page);
    EXPECT_TRUE(uploaded_level_fails_within(kBudget, large, key_))
        << "the budget is not tight: the uploaded level fits in it too";

    const std::vector<RecordedRequest> requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string& body = requests[1].body;
    ASSERT_TRUE(body.starts_with("KOV1"));
    const std::optional<ZSTD_frameHeader> header = uploaded_frame_header(body);
    ASSERT_TRUE(header);
    EXPECT_LT(header->windowSize, uint64_t{1} << 23) << "made at the local level";
    const fs::path check = root_ / "check";
    ASSERT_TRUE(unpack_uploaded(body, check));
    EXPECT_EQ(read_file(check / "index.html"), page);
}

// A TMPDIR that cannot be used is passed over, as Python's tempfile passes it over: the archive
// is made in the next temporary directory that takes it.
TEST_F(StoreAndUpload, AnUnusableTmpdirIsPassedOver) {
    std::ofstream(root_ / "a-file") << "";
    for (const fs::path& tmpdir :
         {root_ / "missing", root_ / "a-file", fs::path("relative/missing")}) {
        SCOPED_TRACE(tmpdir.native());
        ::setenv("TMPDIR", tmpdir.c_str(), 1);
        generate_calls_ = 0;
        auto stored = store_and_upload_report(nullptr, writer(), 600s, root_ / "out", key_);
        ASSERT_TRUE(stored) << stored.error().chain();
        EXPECT_EQ(generate_calls_, 1);
        expect_report_in(root_ / "out");
    }
}

}  // namespace
}  // namespace quorvex::vrk_client
