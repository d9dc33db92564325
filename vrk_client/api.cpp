/*
 * Turns the report service's JSON answers into results and makes the two service calls.
 * parse_create_job_result feeds the text through JobRecordReader, a streaming handler that keeps
 * only top-level fields and reports them through result(). register_job posts to the create
 * endpoint and parses the body that way. upload_report rewinds and sizes the archive descriptor,
 * posts it, and checks the answer with UploadAnswerReader. Each parse failure is reported with the
 * display URL and with both credentials masked.
 */
#include "vrk_client/api.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "vrk_client/http.h"

namespace quorvex::vrk_client::api {
namespace {

using nlohmann::json;

// Reads CreateJobResult without building a document: only the top level is looked at, and
// nested values are skipped, so a hostile answer cannot make it recurse or allocate much.
class JobRecordReader {
  public:
    // Null is its own kind so that "download_key" can accept it; every scalar except text counts
    // as Other, which both fields refuse at the top level.
    bool null() { return value(Kind::Null, nullptr); }
    bool boolean(bool) { return value(Kind::Other, nullptr); }
    bool number_integer(json::number_integer_t) { return value(Kind::Other, nullptr); }
    bool number_unsigned(json::number_unsigned_t) { return value(Kind::Other, nullptr); }
    bool number_float(json::number_float_t, const json::string_t&) {
        return value(Kind::Other, nullptr);
    }
    bool string(json::string_t& text) { return value(Kind::String, &text); }
    bool binary(json::binary_t&) { return value(Kind::Other, nullptr); }
    bool start_object(size_t) { return open(Top::Object); }
    bool start_array(size_t) { return open(Top::Array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // Keys inside nested objects are not stored, so in {"id":"…","x":{"id":1}} the inner "id"
    // never reaches the checks in value().
    bool key(json::string_t& name) {
        if (depth_ == 1) key_ = name;
        return true;
    }
    // Only the first error is kept, and returning false stops the parse.
    bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception&) {
        // The offending token is not quoted: the answer is not ours to print.
        if (error_.empty()) error_ = fmt::format("invalid JSON at byte {}", position);
        return false;
    }

    // The checks run in this order so the earliest cause wins. "[]" gives "fewer than two
    // elements", and "{}" gives the missing-key error. The final no-id check is reached only when
    // top_ stayed None: an object passes 119 and an array of two or more elements has set id_ or
    // already failed.
    Result<CreateJobResult> result() const {
        if (!error_.empty()) return make_error(error_);
        if (top_ == Top::Object && !id_) return make_error("the key \"id\" is missing");
        if (top_ == Top::Array && elements_ < 2)
            return make_error("the array has fewer than two elements");
        if (!id_) return make_error("not a JSON object or array");
        std::optional<Uuid> id = Uuid::parse(*id_);
        if (!id) return make_error("\"id\" is not a UUID");
        return CreateJobResult{*id, download_key_};
    }

  private:
    enum class Kind { Null, String, Other };
    enum class Top { None, Object, Array };

    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    // A container opened at depth 1 is itself a field value, passed on as Other. An object under
    // "id" is refused and an array element still counts toward elements_.
    bool open(Top top) {
        if (depth_ == 0) {
            top_ = top;
        } else if (depth_ == 1 && !value(Kind::Other, nullptr)) {
            return false;
        }
        ++depth_;
        return true;
    }

    // The parser calls this only for containers it opened, so depth_ cannot drop below zero.
    bool close() {
        --depth_;
        return true;
    }

    bool field_id(Kind kind, json::string_t* text) {
        if (kind != Kind::String) return fail("\"id\" is not a text");
        id_ = std::move(*text);
        return true;
    }

    // Null leaves download_key_ empty, the same result as a missing key.
    bool field_download_key(Kind kind, json::string_t* text) {
        if (kind == Kind::String) {
            download_key_ = std::move(*text);
        } else if (kind != Kind::Null) {
            return fail("\"download_key\" is neither a text nor null");
        }
        return true;
    }

    // A value (or the start of a container) at the given nesting.
    bool value(Kind kind, json::string_t* text) {
        if (depth_ == 0) return fail("not a JSON object or array");
        if (depth_ > 1) return true;
        if (top_ == Top::Array) {
            size_t index = elements_++;
            if (index == 0) return field_id(kind, text);
            if (index == 1) return field_download_key(kind, text);
            return fail("the array has more than two elements");
        }
        if (key_ == "id") {
            if (seen_id_) return fail("the key \"id\" is given twice");
            seen_id_ = true;
            return field_id(kind, text);
        }
        if (key_ == "download_key") {
            if (seen_download_key_) return fail("the key \"download_key\" is given twice");
            seen_download_key_ = true;
            return field_download_key(kind, text);
        }
        return true;
    }

    // depth_ counts the containers currently open, and key_ is the last top-level key.
    size_t depth_ = 0;
    Top top_ = Top::None;
    std::string key_;
    size_t elements_ = 0;
    bool seen_id_ = false;
    bool seen_download_key_ = false;
    std::optional<std::string> id_;
    std::optional<std::string> download_key_;
    std::string error_;
};

// Checks that an upload answer is JSON null or a JSON string; the value itself is not used.
class UploadAnswerReader {
  public:
    bool null() { return value(true); }
    bool boolean(bool) { return value(false); }
    bool number_integer(json::number_integer_t) { return value(false); }
    bool number_unsigned(json::number_unsigned_t) { return value(false); }
    bool number_float(json::number_float_t, const json::string_t&) { return value(false); }
    bool string(json::string_t&) { return value(true); }
    bool binary(json::binary_t&) { return value(false); }
    // Any container is refused at its start, so nested content is never visited; the end and key
    // handlers then have nothing to check.
    bool start_object(size_t) { return value(false); }
    bool start_array(size_t) { return value(false); }
    bool end_object() { return true; }
    bool end_array() { return true; }
    bool key(json::string_t&) { return true; }
    bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception&) {
        if (error_.empty()) error_ = fmt::format("invalid JSON at byte {}", position);
        return false;
    }

    Status result() const {
        if (!error_.empty()) return make_error(error_);
        return {};
    }

  private:
    // Records the error and returns false to stop parsing.
    bool value(bool accepted) {
        if (!accepted) error_ = "the answer is neither null nor a JSON text";
        return accepted;
    }

    std::string error_;
};

}  // namespace

// sax_parse's return value is not needed, because every outcome, including a parse error on empty
// text, is held in the reader.
Result<CreateJobResult> parse_create_job_result(std::string_view text) {
    JobRecordReader reader;
    json::sax_parse(text, &reader);
    return reader.result();
}

std::expected<CreateJobResult, HttpError> register_job(std::string base_url,
                                                       std::string api_access_key,
                                                       std::string api_access_secret,
                                                       const Timeouts& timeouts) {
    http::Request request{
        base_url + "/v1/jobs/create", api_access_key, api_access_secret, timeouts.connect,
        timeouts.register_job,        std::nullopt};
    auto answer = http::post(request);
    // A transport or status error passes through unchanged, keeping its status and refused flag.
    if (!answer) return std::unexpected(std::move(answer).error());

    auto record = parse_create_job_result(answer->body);
    if (!record) {
        // A body of the wrong form becomes an HttpError without a status.
        return std::unexpected(HttpError(
            http::without_secrets(fmt::format("POST {}: the answer is not a job record: {}",
                                              answer->display_url, record.error().outermost()),
                                  api_access_key, api_access_secret)));
    }
    return std::move(record).value();
}

Status upload_report(std::string base_url, std::string api_access_key,
                     std::string api_access_secret, const Uuid& job_id, std::optional<int> archive,
                     const Timeouts& timeouts) {
    std::optional<http::FileBody> body;
    if (archive) {
        // The body is the whole file, so it is rewound before it is sent.
        if (::lseek(*archive, 0, SEEK_SET) < 0) {
            return std::unexpected(Error::from_errno("Failed to seek the report archive", errno));
        }
        struct stat info;
        if (::fstat(*archive, &info) != 0) {
            return std::unexpected(
                Error::from_errno("Failed to read the size of the report archive", errno));
        }
        // The size is read once here. If the file becomes shorter while it is sent, read_body
        // aborts the transfer with an error.
        body = http::FileBody{*archive, static_cast<uint64_t>(info.st_size)};
    }

    http::Request request{base_url + "/v1/jobs/" + job_id.hyphenated() + "/report",
                          api_access_key,
                          api_access_secret,
                          timeouts.connect,
                          timeouts.upload_report,
                          body};
    auto answer = http::post(request);
    // Only the message is kept; the HTTP status and the refused flag are dropped.
    if (!answer) return make_error(answer.error().message());

    UploadAnswerReader reader;
    json::sax_parse(answer->body, &reader);
    if (auto checked = reader.result(); !checked) {
        return make_error(
            http::without_secrets(fmt::format("POST {}: unexpected answer: {}", answer->display_url,
                                              checked.error().outermost()),
                                  api_access_key, api_access_secret));
    }
    return {};
}

}  // namespace quorvex::vrk_client::api
