#pragma once

// The report service's credentials: an access key and an access secret, which the service
// receives as the user name and password of HTTP Basic authentication, and optional metadata
// that is stored with them but never sent.
//
// They come from QUORVEX_ACCESS_KEY and QUORVEX_ACCESS_SECRET (with QUORVEX_ACCESS_METADATA) when
// both of the first two are set, otherwise from the TOML file "quorvex/access_token.toml" in the
// user's configuration directory, which the setup module's `store_api_token` writes:
//
//     [api_token]
//     access_key = "..."
//     access_secret = "..."
//     metadata = "..."        (only when there is metadata)
//
// The file holds a secret: it is only ever created with mode 0600 (its directory, when created,
// with 0700) and replaced whole through a temporary file in the same directory, so that a failed
// store never leaves half a file behind. No credential ever appears in a log message, an error
// text or a debug text.

#include <Python.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvex::jobs {

struct ApiToken {
    std::string access_key;
    std::string access_secret;
    std::optional<std::string> metadata;

    friend bool operator==(const ApiToken&, const ApiToken&) = default;
};

// The credentials from the environment when the key and the secret are both set there, else from
// the credentials file (whose error, when it cannot be read, is the error). Reads every time.
Result<ApiToken> load_api_token();

// "<configuration directory>/quorvex/access_token.toml", the configuration directory being
// XDG_CONFIG_HOME when that holds an absolute path, else "~/.config". Error: "Failed to figure
// out location of config directory." when there is neither.
Result<std::filesystem::path> get_api_token_filepath();

// The credentials from the three environment variables; an error when the key or the secret is
// unset (or not valid UTF-8).
Result<ApiToken> load_api_token_from_env();

// The credentials from the file at `path`: the platform's text when it cannot be read, the TOML
// reader's text when it is not a credentials file.
Result<ApiToken> load_api_token_from_file(const std::filesystem::path& path);

// Writes the credentials file at `path` (creating missing directories), then reads it back and
// panics when it does not hold exactly what was given.
Status store_api_token_in_file(const std::filesystem::path& path, std::string_view access_key,
                               std::string_view access_secret,
                               const std::optional<std::string>& metadata);

// store_api_token(access_key, access_secret, metadata=None) of the setup module: stores the
// credentials in the credentials file and returns the file's path.
PyObject* py_store_api_token(PyObject* module, PyObject* args, PyObject* kwargs);

// The `store_api_token` entry of the setup module's method table.
extern PyMethodDef STORE_API_TOKEN_METHOD;

}  // namespace quorvex::jobs
