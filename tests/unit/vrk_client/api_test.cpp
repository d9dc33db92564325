/*
 * Unit tests for the report-service API calls. They cover parsing of the job-creation answer,
 * register_job and upload_report against a local ReportService that records each request, the
 * loopback rule for plain http, secret masking, the built-in root-certificate bundle, and
 * certificate checks against an openssl server. Each test builds its own ReportService from a
 * script such as always(reply), calls the API function with that service's base_url, then reads
 * back requests() or request_count() to check what actually reached the service. Helper functions
 * supply a real temporary file for uploads and a loopback port with no listener, for connection
 * failures.
 */
#include "vrk_client/api.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "vrk_client/http.h"
#include "vrk_client/report_service.h"
#include "vrk_client/root_certificates.h"

namespace quorvex::vrk_client::api {
namespace {

using namespace std::chrono_literals;
using testing::always;
using testing::Reply;
using testing::ReportService;

// Distinct, searchable credentials: several tests check that error texts never contain either of
// them.
constexpr const char* kKey = "access-key-7f3a";
constexpr const char* kSecret = "access-secret-c91e";
// The same identifier in upper and lower case. The service answers with kIdUpper, and the tests
// expect hyphenated() to give kIdLower, so parsing must accept upper case and print lower case.
constexpr const char* kIdUpper = "6F1D2C3B-4A59-4E68-9F7A-8B9C0D1E2F30";
constexpr const char* kIdLower = "6f1d2c3b-4a59-4e68-9f7a-8b9c0d1e2f30";

// Dereferenced without a check, relying on kIdLower being a form that Uuid::parse accepts.
Uuid job_id() { return *Uuid::parse(kIdLower); }

std::string job_json(std::string_view download_key_json) {
    // The argument is spliced in as raw JSON, so callers pass "\"dk-1\"" for a string or "null"
    // for no key. The doubled braces are fmt escapes for literal braces.
    return fmt::format(R"({{"id": "{}", "download_key": {}}})", kIdUpper, download_key_json);
}

// A URL of a loopback port that nothing listens on.
std::string closed_port_url() {
    // Binding with port 0 lets the kernel pick a free port, and getsockname reads it back. Closing
    // the socket leaves that port with no listener, so a connection to it is refused at once
    // rather than left waiting.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// A temporary file that stays open: its descriptor is handed to upload_report, and the destructor
// both closes and unlinks the file.
class TempFile {
  public:
    explicit TempFile(const std::string& contents) {
        char name[] = "/tmp/vrk-client-test-XXXXXX";
        // mkstemp replaces the XXXXXX in place, so name holds the real path afterwards.
        fd_ = ::mkstemp(name);
        path_ = name;
        // After this write the file offset is at the end. The streaming test relies on this to
        // show that upload_report reads from the start regardless of the current position.
        EXPECT_EQ(::write(fd_, contents.data(), contents.size()),
                  static_cast<ssize_t>(contents.size()));
    }
    ~TempFile() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    int fd() const { return fd_; }

  private:
    int fd_;
    std::string path_;
};

// Accepted forms are an object with id and an optional download_key, in any key order, with
// unrelated keys ignored (even a nested one named id), and a two-element array of id and key. An
// absent key and JSON null both give nullopt, while an empty string stays an empty string. The id
// may be upper case, lower case or unhyphenated, and always comes back hyphenated in lower case.
TEST(CreateJobResultJson, ReadsTheServiceForms) {
    struct Case {
        std::string json;
        std::optional<std::string> download_key;
    };
    std::string id = kIdUpper;
    const Case cases[] = {
        {R"({"id": ")" + id + R"(", "download_key": "dk-1"})", "dk-1"},
        {R"({"download_key": null, "id": ")" + id + R"(", "other": [1, {"id": 5}]})", std::nullopt},
        {R"({"id": ")" + id + R"("})", std::nullopt},
        {R"({"id": ")" + std::string(kIdLower) + R"(", "download_key": ""})", ""},
        {R"({"id": "6f1d2c3b4a594e689f7a8b9c0d1e2f30", "download_key": "k"})", "k"},
        {R"([")" + id + R"(", "dk-2"])", "dk-2"},
        {R"([")" + id + R"(", null])", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto result = parse_create_job_result(c.json);
        // chain() gives the whole error text, so a failing case shows why the parser refused it.
        ASSERT_TRUE(result) << result.error().chain();
        EXPECT_EQ(result->id.hyphenated(), kIdLower);
        EXPECT_EQ(result->download_key, c.download_key);
    }
}

// Refused forms include: empty input, a bare null or string, a missing or differently cased id
// key, a duplicate id or download_key, wrong value types, an invalid UUID, truncated JSON, arrays
// of the wrong length or with a non-string id, and trailing text after the value.
TEST(CreateJobResultJson, RefusesOtherForms) {
    std::string id = kIdLower;
    const std::string cases[] = {
        "",
        "null",
        "\"" + id + "\"",
        R"({"download_key": "k"})",
        R"({"ID": ")" + id + R"("})",
        R"({"id": ")" + id + R"(", "id": ")" + id + R"("})",
        R"({"id": ")" + id + R"(", "download_key": "a", "download_key": "b"})",
        R"({"id": 7})",
        R"({"id": ")" + id + R"(", "download_key": 7})",
        R"({"id": "not-a-uuid"})",
        R"({"id": ")" + id + R"(")",
        R"([")" + id + R"("])",
        R"([")" + id + R"(", "k", "more"])",
        R"([7, "k"])",
        R"({"id": ")" + id + R"("} trailing)",
    };
    for (const std::string& json : cases) {
        SCOPED_TRACE(json);
        EXPECT_FALSE(parse_create_job_result(json));
    }
}

// The first answer has a bad id value and the second is not valid JSON at all. In both cases the
// error text must not echo any of the answer.
TEST(CreateJobResultJson, ErrorDoesNotQuoteTheAnswer) {
    auto result = parse_create_job_result(R"({"id": "zz-leaked-token-zz"})");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain().find("leaked-token"), std::string::npos)
        << result.error().chain();
    auto broken = parse_create_job_result(R"({"id": zz-leaked-token-zz})");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().chain().find("leaked-token"), std::string::npos)
        << broken.error().chain();
}

// Job creation is a POST to /v1/jobs/create with the key and secret as Basic user and password. An
// absent Content-Length counts as zero here, so either no header or a zero header passes.
TEST(RegisterJob, PostsWithBasicAuthenticationAndNoBody) {
    ReportService service(always({200, job_json("\"dk-1\"")}));
    auto result = register_job(service.base_url(), kKey, kSecret);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->id.hyphenated(), kIdLower);
    EXPECT_EQ(result->download_key, "dk-1");

    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v1/jobs/create");
    EXPECT_EQ(requests[0].user, kKey);
    EXPECT_EQ(requests[0].password, kSecret);
    EXPECT_EQ(requests[0].content_length.value_or(0), 0u);
    EXPECT_EQ(requests[0].body, "");
}

// The path is appended to the base with no slash normalising: a trailing slash gives a doubled
// one, and a path prefix is kept in front.
TEST(RegisterJob, BaseUrlIsConcatenatedAsItIs) {
    ReportService service(always({200, job_json("null")}));
    ASSERT_TRUE(register_job(service.base_url() + "/", kKey, kSecret));
    ASSERT_TRUE(register_job(service.base_url() + "/prefix", kKey, kSecret));
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "//v1/jobs/create");
    EXPECT_EQ(requests[1].path, "/prefix/v1/jobs/create");
}

// Each error status here (401 to 599) fails and keeps that status in error().status(), even with a
// valid job in the body. A 2xx status with an unusable body fails with no status, so callers can
// tell a service refusal from a bad answer. In every case the message is non-empty and free of
// both credentials.
TEST(RegisterJob, ErrorKeepsTheHttpStatusOnlyForErrorStatuses) {
    struct Case {
        int status;
        std::string body;
        bool succeeds;
        std::optional<uint16_t> error_status;
    };
    const Case cases[] = {
        {201, job_json("null"), true, std::nullopt},
        {401, "", false, 401},
        {403, job_json("\"dk\""), false, 403},
        {404, "not found", false, 404},
        {500, "", false, 500},
        {503, "{}", false, 503},
        {599, "", false, 599},
        {200, "{}", false, std::nullopt},
        {200, "", false, std::nullopt},
        {200, "<html>oops</html>", false, std::nullopt},
        {200, R"({"download_key": "k"})", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.status, c.body));
        ReportService service(always({c.status, c.body}));
        auto result = register_job(service.base_url(), kKey, kSecret);
        ASSERT_EQ(bool(result), c.succeeds);
        if (!result) {
            EXPECT_EQ(result.error().status(), c.error_status);
            const std::string& text = result.error().message();
            EXPECT_FALSE(text.empty());
            EXPECT_EQ(text.find(kKey), std::string::npos) << text;
            EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
        }
        // Exactly one request per case, so register_job does no retrying of its own, even on 5xx.
        EXPECT_EQ(service.request_count(), 1u);
    }
}

// Failures before any HTTP answer leave status() empty: a refused connection, an unparseable URL
// and a time-out.
TEST(RegisterJob, TransportFailuresCarryNoStatus) {
    auto refused = register_job(closed_port_url(), kKey, kSecret);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status(), std::nullopt);

    auto malformed = register_job("not a url at all", kKey, kSecret);
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().status(), std::nullopt);

    // The whole-request time-out ends the call while the answer is still held back.
    ReportService slow(always({200, job_json("null"), 20s}));
    // Only the register_job time-out is shortened, to 200 ms against a reply held for 20 s.
    // request_count 1 with answered_count 0 shows the client gave up after sending, not before
    // connecting.
    Timeouts timeouts;
    timeouts.register_job = 200ms;
    auto timed_out = register_job(slow.base_url(), kKey, kSecret, timeouts);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().status(), std::nullopt);
    EXPECT_EQ(slow.request_count(), 1u);
    EXPECT_EQ(slow.answered_count(), 0u);
}

// Plain http is allowed only when the host is a loopback name. Scheme and host compare
// case-insensitively, as the third accepted form shows.
TEST(RegisterJob, PlainHttpOnlyToLoopbackHosts) {
    ReportService service(always({200, job_json("null")}));
    std::string port = std::to_string(service.port());
    for (std::string base :
         {"http://localhost:" + port, "http://127.0.0.1:" + port, "HTTP://LocalHost:" + port}) {
        SCOPED_TRACE(base);
        auto result = register_job(base, kKey, kSecret);
        EXPECT_TRUE(result) << result.error().message();
    }
    // Three accepted bases, three requests received.
    EXPECT_EQ(service.request_count(), 3u);

    // Loopback forms that nothing listens on here: not refused, they fail to connect.
    for (std::string base : {"http://127.45.6.7:" + port, "http://[::1]:" + port}) {
        SCOPED_TRACE(base);
        auto result = register_job(base, kKey, kSecret);
        ASSERT_FALSE(result);
        // The message must not be the refusal text, which shows these hosts passed the loopback
        // check and failed only at connect.
        EXPECT_EQ(result.error().message().find("Refusing"), std::string::npos)
            << result.error().message();
    }

    // Other hosts are refused before any connection (192.0.2.1 is unreachable by design: a
    // connection attempt would hang until the 10 s connect time-out).
    for (std::string base :
         {std::string("http://192.0.2.1:8080"), std::string("http://example.com"),
          std::string("http://127.0.0.1.example.com"), std::string("http://[::2]:80"),
          "http://0.0.0.0:" + port, "ftp://127.0.0.1:" + port}) {
        SCOPED_TRACE(base);
        auto started = std::chrono::steady_clock::now();
        auto result = register_job(base, kKey, kSecret);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().status(), std::nullopt);
        EXPECT_NE(result.error().message().find("Refusing to send report-service credentials"),
                  std::string::npos)
            << result.error().message();
        // The refusal text points the user to https.
        EXPECT_NE(result.error().message().find("https://"), std::string::npos);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
    // Still only the three accepted calls from the first loop reached this service.
    EXPECT_EQ(service.request_count(), 3u);
}

TEST(LoopbackHost, RecognisesLoopbackNamesOnly) {
    for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "127.255.255.254", "[::1]"}) {
        EXPECT_TRUE(http::is_loopback_host(host)) << host;
    }
    for (const char* host : {"", "localhost.example.com", "128.0.0.1", "10.0.0.1", "[::2]", "::1",
                             "[::ffff:10.0.0.1]", "0.0.0.0", "example.com"}) {
        EXPECT_FALSE(http::is_loopback_host(host)) << host;
    }
}

TEST(ServiceErrorTexts, SecretsAreMasked) {
    // without_secrets(text, key, secret) replaces every occurrence of either value with ***, here
    // both copies of the key.
    EXPECT_EQ(http::without_secrets("user key-1234 and key-1234", "key-1234", "pw"),
              "user *** and ***");
    EXPECT_EQ(http::without_secrets("the password secret!", "k", "secret!"), "the password ***");
    // Too short to mask without garbling the text.
    EXPECT_EQ(http::without_secrets("a b c", "a", "b"), "a b c");
}

// The fixed seed 12345 makes a given size produce the same bytes on every call, so the test
// rebuilds each expected body instead of keeping it. Taking the low byte of each draw covers all
// byte values, zero included.
std::string random_bytes(size_t size) {
    std::mt19937 generator(12345);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
    return bytes;
}

TEST(UploadReport, StreamsTheWholeFileFromItsStart) {
    ReportService service(always({200, "null"}));
    // Sizes of 1 byte, 3000 bytes and 3 << 20 = 3145728 bytes, from a tiny body to a
    // multi-megabyte one.
    for (size_t size : {size_t{1}, size_t{3000}, size_t{3} << 20}) {
        SCOPED_TRACE(size);
        std::string contents = random_bytes(size);
        TempFile file(contents);  // its position is at the end after writing
        auto result = upload_report(service.base_url(), kKey, kSecret, job_id(), file.fd());
        ASSERT_TRUE(result) << result.error().chain();
    }
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, std::string("/v1/jobs/") + kIdLower + "/report");
        EXPECT_EQ(request.user, kKey);
        EXPECT_EQ(request.password, kSecret);
        // Content-Length must match the bytes actually received, so the client states the size up
        // front.
        EXPECT_EQ(request.content_length, request.body.size());
        // No Expect header, so the client sends the body without waiting for a 100 Continue.
        EXPECT_EQ(request.headers.count("expect"), 0u);
    }
    // Regenerating with the same seed gives the exact bytes each upload must have carried.
    EXPECT_EQ(requests[0].body, random_bytes(1));
    EXPECT_EQ(requests[1].body, random_bytes(3000));
    EXPECT_EQ(requests[2].body, random_bytes(size_t{3} << 20));
}

// With no descriptor, the report POST has Content-Length 0. The upper-case id is still sent in
// lower case, and the trailing-slash base doubles the slash, as in register_job.
TEST(UploadReport, WithoutFileSendsAnEmptyRequest) {
    ReportService service(always({200, "\"stored\""}));
    auto result = upload_report(service.base_url() + "/", kKey, kSecret, *Uuid::parse(kIdUpper),
                                std::nullopt);
    ASSERT_TRUE(result) << result.error().chain();
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, std::string("//v1/jobs/") + kIdLower + "/report");
    EXPECT_EQ(requests[0].content_length, 0u);
    EXPECT_EQ(requests[0].body, "");
}

// The upload answer must be a JSON null or a JSON string, whitespace around it allowed, with a
// success status (200 or 202 here). An empty body, other JSON types, trailing text or an error
// status all fail, and no failure text carries the credentials.
TEST(UploadReport, AnswerMustBeNullOrText) {
    struct Case {
        int status;
        std::string body;
        bool succeeds;
    };
    const Case cases[] = {
        {200, "null", true},
        {200, " \"any text\" ", true},
        {202, "null", true},
        {200, "", false},
        {200, "{}", false},
        {200, "[]", false},
        {200, "1", false},
        {200, "true", false},
        {200, "null garbage", false},
        {500, "null", false},
        {404, "\"x\"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.status, c.body));
        ReportService service(always({c.status, c.body}));
        auto result = upload_report(service.base_url(), kKey, kSecret, job_id(), std::nullopt);
        EXPECT_EQ(bool(result), c.succeeds);
        if (!result) {
            EXPECT_EQ(result.error().chain().find(kSecret), std::string::npos);
            EXPECT_EQ(result.error().chain().find(kKey), std::string::npos);
        }
    }
}

// A pipe cannot seek, so using it as the report fails with ESPIPE, and os_error() keeps that
// errno.
TEST(UploadReport, UnseekableFileFailsBeforeAnythingIsSent) {
    ReportService service(always({200, "null"}));
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    auto result = upload_report(service.base_url(), kKey, kSecret, job_id(), pipe_fds[0]);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().os_error(), ESPIPE) << result.error().chain();

    // Nothing reached the service; a second, good call is its first request.
    ASSERT_TRUE(upload_report(service.base_url(), kKey, kSecret, job_id(), std::nullopt));
    EXPECT_EQ(service.request_count(), 1u);
}

TEST(RootCertificates, TheBundleIsBuiltIn) {
    std::string_view bundle = root_certificates();
    // Each search restarts one past the previous hit, so n BEGIN markers give a count of n.
    size_t count = 0;
    for (size_t at = bundle.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
         at = bundle.find("-----BEGIN CERTIFICATE-----", at + 1)) {
        ++count;
    }
    // The public web's root set has well over a hundred authorities.
    EXPECT_GT(count, 100u);
    EXPECT_NE(bundle.rfind("-----END CERTIFICATE-----"), std::string_view::npos);
}

// A TLS server with a self-signed certificate: the client must refuse it.
TEST(RegisterJob, VerifiesServerCertificates) {
    // Skipped where the openssl command is missing, since the test shells out to it for both the
    // certificate and the server.
    if (std::system("openssl version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "openssl is not installed";
    // The process id in the directory name keeps the key files of concurrent test runs apart.
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / fmt::format("vrk-tls-{}", ::getpid());
    std::filesystem::create_directories(dir);
    std::string key = (dir / "key.pem").string();
    std::string cert = (dir / "cert.pem").string();
    // Self-signed for localhost with a matching subjectAltName and valid for one day. The only
    // thing wrong is that no trusted root signed it, so the refusal must come from chain
    // verification, not from a name or expiry mismatch.
    std::string make_cert = fmt::format(
        "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -addext "
        "subjectAltName=DNS:localhost "
        "-keyout {} -out {} -days 1 > /dev/null 2>&1",
        key, cert);
    ASSERT_EQ(std::system(make_cert.c_str()), 0);

    // The free-port helper is reused just to pick a port for the server; the port is the text
    // after the last colon.
    std::string url = closed_port_url();
    std::string port = url.substr(url.rfind(':') + 1);
    pid_t server = ::fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        // The child points stdin, stdout and stderr at /dev/null to silence openssl. _exit(127)
        // runs only if execlp fails, and it skips the exit handlers inherited from the test
        // process.
        int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        std::string accept = "127.0.0.1:" + port;
        ::execlp("openssl", "openssl", "s_server", "-quiet", "-accept", accept.c_str(), "-cert",
                 cert.c_str(), "-key", key.c_str(), "-www", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Wait until the server accepts connections.
    bool listening = false;
    // Up to 200 tries 50 ms apart, about 10 s, until a plain TCP connect succeeds.
    for (int i = 0; i < 200 && !listening; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
        listening = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (!listening) std::this_thread::sleep_for(50ms);
    }

    // The server is stopped and the directory removed before any assertion, so a failed assertion
    // cannot leave the child running.
    auto result = register_job("https://localhost:" + port, kKey, kSecret);
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    std::filesystem::remove_all(dir);

    ASSERT_TRUE(listening);
    ASSERT_FALSE(result);
    // No HTTP status, because the handshake itself fails; the message must name the certificate.
    EXPECT_EQ(result.error().status(), std::nullopt);
    EXPECT_NE(result.error().message().find("certificate"), std::string::npos)
        << result.error().message();
}

}  // namespace
}  // namespace quorvex::vrk_client::api
