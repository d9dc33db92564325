/*
 * Loads the report service's credentials from the environment or from a TOML file, and writes that
 * file for the setup module's `store_api_token`. Loading tries the environment first and reads the
 * file only when the key or the secret is missing there. Storing creates missing directories,
 * writes a temporary file, renames it over the old one, and then reads the file back through the
 * same parser that loading uses. Error texts name only system errors, field names and TOML types,
 * never a value from the file.
 */
#include "jobs/credentials.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "memory/thread_state.h"
#include "python/binding.h"
#include "util/panic.h"
#include "util/utf8.h"

namespace quorvex::jobs {

namespace {

constexpr const char* kAccessKeyVariable = "QUORVEX_ACCESS_KEY";
constexpr const char* kAccessSecretVariable = "QUORVEX_ACCESS_SECRET";
constexpr const char* kMetadataVariable = "QUORVEX_ACCESS_METADATA";

// The system's own text for `code`: "No such file or directory (os error 2)".
Error os_error(int code) {
    char buffer[256];
    // Assigning the result to a const char* means this is the GNU strerror_r, which may return a
    // static string instead of filling `buffer`, so `text` is what gets printed.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return Error(fmt::format("{} (os error {})", text, code), error_kind_from_errno(code), code);
}

std::unexpected<Error> fail_with_errno(int code) { return std::unexpected(os_error(code)); }

// An environment variable's value; unset or not valid UTF-8 counts as unset.
std::optional<std::string> read_variable(const char* name) {
    const char* value = std::getenv(name);
    // A value that is set but is not valid UTF-8 counts as unset, so load_api_token then goes on
    // to the file.
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// The home directory: HOME when set and not empty, else the password database's entry.
std::optional<std::filesystem::path> home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        return std::filesystem::path(home);
    }
    // sysconf gives -1 when there is no suggested size, so 16384 is used instead.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // The buffer doubles on each ERANGE until it reaches 1 MiB, for example 16384, 32768 and so on
    // up to 1048576, and then the loop stops. A user with no entry leaves `found` null.
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> config_directory() {
    // Only an absolute XDG_CONFIG_HOME is used; a relative or empty one falls back to the home
    // directory.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg);
    }
    std::optional<std::filesystem::path> home = home_directory();
    if (!home) return std::nullopt;
    return *home / ".config";
}

// The whole file as text: the platform's error when it cannot be read.
Result<std::string> read_text_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail_with_errno(errno);
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A read interrupted by a signal is retried. errno is saved before close, so close cannot
        // change the code that is returned.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = errno;
            ::close(fd);
            return fail_with_errno(code);
        }
        if (n == 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!is_valid_utf8(text)) return make_error("stream did not contain valid UTF-8");
    return text;
}

// A string entry of the `api_token` table: absent, or the string; another type is an error.
Result<std::optional<std::string>> string_entry(const toml::table& table, std::string_view key) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::optional<std::string>();
    // value_exact does no conversion, so an integer or a boolean gives the type error. The message
    // names only the node's type and never its value.
    const std::optional<std::string> value = node->value_exact<std::string>();
    if (!value) {
        std::ostringstream found;
        found << node->type();
        return make_error("invalid type for `api_token.{}`: expected a string, found {}", key,
                          found.str());
    }
    return value;
}

Result<std::string> required_string_entry(const toml::table& table, std::string_view key) {
    std::optional<std::string> value = QUORVEX_TRY(string_entry(table, key));
    if (!value) return make_error("missing field `{}` in `api_token`", key);
    return std::move(*value);
}

// The TOML reader's description of an error up to the first piece of the file that it quotes
// ("..., saw 'x'"): what it quotes may be part of a secret.
std::string without_quoted_text(std::string_view description) {
    // Each find gives npos when its text is absent, and the outer min against size() then keeps
    // the whole description. For example, "Expected ':' here" is cut before the quote to "Expected
    // ", and the trailing space is then trimmed to give "Expected".
    size_t end = std::min(description.find_first_of("'\""), description.find(", saw"));
    std::string_view kept = description.substr(0, std::min(end, description.size()));
    while (!kept.empty() && (kept.back() == ' ' || kept.back() == ',' || kept.back() == ':')) {
        kept.remove_suffix(1);
    }
    return std::string(kept);
}

// Parses a credentials file: the table `api_token` with its two required and one optional
// string; every other key is ignored.
Result<ApiToken> parse_api_token(const std::string& text) {
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& error) {
        // Only the position and the trimmed description are reported, so no text from the file
        // reaches the error.
        const toml::source_position begin = error.source().begin;
        return make_error("TOML parse error at line {}, column {}: {}", begin.line, begin.column,
                          without_quoted_text(error.description()));
    }
    const toml::node* node = root.get("api_token");
    if (node == nullptr) return make_error("missing field `api_token`");
    const toml::table* table = node->as_table();
    if (table == nullptr) return make_error("invalid type for `api_token`: expected a table");
    // The fields are read in their written order, so when both are missing, access_key is the one
    // reported.
    return ApiToken{
        .access_key = QUORVEX_TRY(required_string_entry(*table, "access_key")),
        .access_secret = QUORVEX_TRY(required_string_entry(*table, "access_secret")),
        .metadata = QUORVEX_TRY(string_entry(*table, "metadata")),
    };
}

// The table header and one line per field, `metadata` only when present.
std::string serialise_api_token(std::string_view access_key, std::string_view access_secret,
                                const std::optional<std::string>& metadata) {
    // The strings are passed to toml++ for quoting and escaping. store_api_token_in_file reads the
    // result back and checks that the values survived unchanged.
    toml::table fields;
    fields.insert("access_key", std::string(access_key));
    fields.insert("access_secret", std::string(access_secret));
    if (metadata) fields.insert("metadata", *metadata);
    toml::table root;
    root.insert("api_token", std::move(fields));
    std::ostringstream out;
    out << root << '\n';
    return std::move(out).str();
}

// Creates the directory and every missing parent; the ones created here are private to the user.
Status create_private_directories(const std::filesystem::path& directory) {
    std::filesystem::path partial;
    // Components that already exist are skipped through EEXIST, including "/" for an absolute
    // path, and they keep their own modes. The 0700 mode of new directories is further narrowed by
    // the umask.
    for (const std::filesystem::path& component : directory) {
        partial /= component;
        if (::mkdir(partial.c_str(), 0700) == 0) continue;
        const int code = errno;
        if (code != EEXIST) return fail_with_errno(code);
    }
    struct stat status {};
    // stat follows symbolic links, so a link that points to a directory is accepted as the
    // directory.
    if (::stat(directory.c_str(), &status) != 0) return fail_with_errno(errno);
    if (!S_ISDIR(status.st_mode)) return fail_with_errno(ENOTDIR);
    return {};
}

Status write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        // A write may accept only part of the text, so the loop goes on from where it stopped
        // until nothing is left.
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_with_errno(errno);
        text.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// Replaces the file at `path` as a whole: the text goes to a new file of mode 0600 in the same
// directory, which is then renamed over `path`. A failure removes the new file and leaves the old
// one as it was.
Status replace_private_file(const std::filesystem::path& path, std::string_view text) {
    const std::filesystem::path directory =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // The temporary file is hidden and sits in the target's directory, so the rename stays on one
    // filesystem. For example, access_token.toml gets ".access_token.toml.XXXXXX". mkostemp
    // overwrites the X's in `pattern` itself, and that name is then used for the rename and the
    // unlink.
    std::string pattern = (directory / ("." + path.filename().native() + ".XXXXXX")).native();
    // mkstemp creates the file with mode 0600.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return fail_with_errno(errno);
    Status written = write_all(fd, text);
    // fsync runs before the rename, so the file that replaces `path` already holds its text on
    // disk. The first error is kept, and later steps run only while nothing has failed, except
    // close, which always runs.
    if (written && ::fsync(fd) != 0) written = fail_with_errno(errno);
    if (::close(fd) != 0 && written) written = fail_with_errno(errno);
    if (written && ::rename(pattern.c_str(), path.c_str()) != 0) written = fail_with_errno(errno);
    if (!written) ::unlink(pattern.c_str());
    return written;
}

}  // namespace

Result<ApiToken> load_api_token() {
    // An error from the environment is dropped: when the key or the secret is unset there, the
    // result is whatever reading the file gives.
    if (Result<ApiToken> from_env = load_api_token_from_env()) return from_env;
    const std::filesystem::path path = QUORVEX_TRY(get_api_token_filepath());
    return load_api_token_from_file(path);
}

Result<std::filesystem::path> get_api_token_filepath() {
    std::optional<std::filesystem::path> directory = config_directory();
    // This happens when XDG_CONFIG_HOME is not absolute and neither HOME nor the password database
    // gives a home directory.
    if (!directory) return make_error("Failed to figure out location of config directory.");
    return *directory / "quorvex" / "access_token.toml";
}

Result<ApiToken> load_api_token_from_env() {
    // The key is checked before the secret, so the error names the first of the two that is
    // missing. Unset metadata becomes an empty optional, not an error.
    std::optional<std::string> key = read_variable(kAccessKeyVariable);
    if (!key) return make_error("{} is not set", kAccessKeyVariable);
    std::optional<std::string> secret = read_variable(kAccessSecretVariable);
    if (!secret) return make_error("{} is not set", kAccessSecretVariable);
    return ApiToken{
        .access_key = std::move(*key),
        .access_secret = std::move(*secret),
        .metadata = read_variable(kMetadataVariable),
    };
}

Result<ApiToken> load_api_token_from_file(const std::filesystem::path& path) {
    const std::string text = QUORVEX_TRY(read_text_file(path));
    return parse_api_token(text);
}

Status store_api_token_in_file(const std::filesystem::path& path, std::string_view access_key,
                               std::string_view access_secret,
                               const std::optional<std::string>& metadata) {
    // A bare file name has no parent part and is written in the current directory without creating
    // anything.
    if (path.has_parent_path()) QUORVEX_TRY(create_private_directories(path.parent_path()));
    const std::string text = serialise_api_token(access_key, access_secret, metadata);
    QUORVEX_TRY(replace_private_file(path, text));
    // The read-back goes through the same parse as loading, so a stored file that load_api_token
    // could not reproduce fails here at once.
    const ApiToken stored = QUORVEX_TRY(load_api_token_from_file(path));
    const ApiToken given{
        .access_key = std::string(access_key),
        .access_secret = std::string(access_secret),
        .metadata = metadata,
    };
    // Never the values themselves: they are secret.
    QUORVEX_ASSERT(stored == given, "the credentials file does not read back as it was written");
    return {};
}

PyObject* py_store_api_token(PyObject*, PyObject* args, PyObject* kwargs) {
    return python::guarded_call([&]() -> PyObject* {
        const auto guard = memory::thread_state::prevent_tracking();
        // PyArg_ParseTupleAndKeywords needs the keyword list to end with a null entry.
        static const char* keywords[] = {"access_key", "access_secret", "metadata", nullptr};
        const char* access_key = nullptr;
        const char* access_secret = nullptr;
        const char* metadata = nullptr;
        // "s" accepts only a str without embedded NUL characters and gives its UTF-8 text. "z"
        // also accepts None, which leaves `metadata` null and so stores no metadata line.
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ss|z:store_api_token",
                                         const_cast<char**>(keywords), &access_key, &access_secret,
                                         &metadata)) {
            return nullptr;
        }
        Result<std::filesystem::path> path = get_api_token_filepath();
        if (!path) {
            // Only the outermost error text becomes the RuntimeError, and it holds no credential.
            python::raise_runtime_error(path.error().outermost());
            return nullptr;
        }
        std::optional<std::string> metadata_text;
        if (metadata != nullptr) metadata_text.emplace(metadata);
        if (Status stored =
                store_api_token_in_file(*path, access_key, access_secret, metadata_text);
            !stored) {
            python::raise_runtime_error(stored.error().outermost());
            return nullptr;
        }
        const std::string& text = path->native();
        // "replace" turns a path that is not valid UTF-8 into a str with replacement characters
        // instead of raising.
        return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    });
}

// The cast goes through void (*)() because the function takes keyword arguments while PyCFunction
// has two parameters. METH_KEYWORDS makes the interpreter call it with three.
PyMethodDef STORE_API_TOKEN_METHOD = {
    "store_api_token",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&py_store_api_token)),
    METH_VARARGS | METH_KEYWORDS,
    "store_api_token(access_key, access_secret, metadata=None)\n--\n\n"
    "Python API for storing an API token on the filesystem.",
};

}  // namespace quorvex::jobs
