#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "vrk_client/uuid.h"

namespace quorvex::vrk_client::api {

// The report service's answer to a job registration.
struct CreateJobResult {
    Uuid id;
    // Key under which the uploaded report can be fetched; without one the archive is not sent.
    std::optional<std::string> download_key;

    friend bool operator==(const CreateJobResult&, const CreateJobResult&) = default;
};

// Reads the service's JSON form of CreateJobResult: an object with "id" (a UUID text, required)
// and "download_key" (text or null, may be missing), other keys ignored, a repeated key
// refused; or the array [id, download_key]. The error text never quotes the answer, which is
// not ours to print.
Result<CreateJobResult> parse_create_job_result(std::string_view json);

// An error of a report-service call. `status` is the HTTP status when the service answered
// with one from 400 to 599, and absent for every other failure (transport, time-out, refused
// or malformed URL, an answer of the wrong form).
class HttpError {
  public:
    explicit HttpError(std::string message, std::optional<uint16_t> status = std::nullopt)
        : message_(std::move(message)), status_(status) {}

    // A request that the client refused to send because of its own configuration (a base URL
    // that does not parse, or one that would send the credentials over plain HTTP to another
    // machine): asking again cannot change the answer.
    static HttpError refused(std::string message) {
        HttpError error(std::move(message));
        error.refused_ = true;
        return error;
    }

    const std::string& message() const { return message_; }
    std::optional<uint16_t> status() const { return status_; }
    bool is_refused() const { return refused_; }

  private:
    std::string message_;
    std::optional<uint16_t> status_;
    bool refused_ = false;
};

// Time limits of one call. The defaults are the product's; tests shorten them.
struct Timeouts {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds register_job{30'000};
    std::chrono::milliseconds upload_report{600'000};
};

// Creates the job at the service: POST base_url + "/v1/jobs/create" with Basic authentication
// and no body. Credentials go over plain HTTP only to a loopback host; any other base URL
// must be https.
std::expected<CreateJobResult, HttpError> register_job(std::string base_url,
                                                       std::string api_access_key,
                                                       std::string api_access_secret,
                                                       const Timeouts& timeouts = {});

// Sends the report archive of a job: POST base_url + "/v1/jobs/<id>/report". With `archive`
// (an open file descriptor, borrowed) the body is the file's whole content from its start;
// without, the request is empty. The answer must be JSON null or a JSON string.
Status upload_report(std::string base_url, std::string api_access_key,
                     std::string api_access_secret, const Uuid& job_id, std::optional<int> archive,
                     const Timeouts& timeouts = {});

}  // namespace quorvex::vrk_client::api
