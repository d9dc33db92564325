// The credentials file, which anyone who can write the user's configuration directory controls,
// and the credentials that the setup module is asked to store.
//
// The first input byte chooses:
//   0   the rest is the file's text: it is loaded; credentials that load must store again (the
//       store reads its file back and checks it) and load as the same credentials;
//   1+  the rest is a key, a secret and metadata separated by NUL bytes (no metadata when there
//       is no second NUL): texts that are UTF-8, as the setup module's arguments always are,
//       must store and load back unchanged.
// A stored file has mode 0600 and its directory, created by the store, 0700.

#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "jobs/credentials.h"
#include "util/utf8.h"

namespace fs = std::filesystem;
using quorvex::jobs::ApiToken;

namespace {

fs::path& scratch() {
    static fs::path root;
    return root;
}

unsigned mode_of(const fs::path& path) {
    struct stat status;
    FUZZ_CHECK(::lstat(path.c_str(), &status) == 0);
    return status.st_mode & 07777;
}

void check_stores(const ApiToken& token) {
    const fs::path directory = scratch() / "stored";
    const fs::path path = directory / "access_token.toml";
    auto stored = quorvex::jobs::store_api_token_in_file(path, token.access_key,
                                                         token.access_secret, token.metadata);
    if (!stored) std::fprintf(stderr, "store failed: %s\n", stored.error().chain().c_str());
    FUZZ_CHECK(stored.has_value());
    FUZZ_CHECK(mode_of(path) == 0600);
    FUZZ_CHECK(mode_of(directory) == 0700);
    auto loaded = quorvex::jobs::load_api_token_from_file(path);
    FUZZ_CHECK(loaded.has_value());
    FUZZ_CHECK(*loaded == token);
    fs::remove_all(directory);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string pattern = (fs::path(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") /
                           "fuzz-credentials-XXXXXX")
                              .string();
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    scratch() = pattern;
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(scratch(), ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] == 0) {
        const fs::path path = scratch() / "given.toml";
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(rest.data(), static_cast<std::streamsize>(rest.size()));
            FUZZ_CHECK(out.good());
        }
        auto token = quorvex::jobs::load_api_token_from_file(path);
        fs::remove(path);
        if (token) check_stores(*token);
        return 0;
    }

    const size_t first = rest.find('\0');
    if (first == std::string_view::npos) return 0;
    const size_t second = rest.find('\0', first + 1);
    ApiToken token{
        .access_key = std::string(rest.substr(0, first)),
        .access_secret = std::string(rest.substr(first + 1, second == std::string_view::npos
                                                                ? std::string_view::npos
                                                                : second - first - 1)),
        .metadata = second == std::string_view::npos
                        ? std::nullopt
                        : std::optional<std::string>(rest.substr(second + 1)),
    };
    if (!quorvex::is_valid_utf8(token.access_key) || !quorvex::is_valid_utf8(token.access_secret) ||
        (token.metadata && (!quorvex::is_valid_utf8(*token.metadata) ||
                            token.metadata->find('\0') != std::string::npos))) {
        return 0;
    }
    check_stores(token);
    return 0;
}
