/*
 * Tests where API credentials are loaded from, where their file lives, how they are stored, and
 * the `store_api_token` function exposed to Python. The fixture saves and clears every variable
 * the code under test reads, then points XDG_CONFIG_HOME at a scratch directory that does not
 * exist yet; TearDown restores the environment and removes the scratch tree. Loading tests combine
 * the three QUORVEX_ACCESS variables with a file's text or no file. Storing tests check file and
 * directory modes, that values read back unchanged, and that a failed store leaves only what was
 * already there.
 */
#include "jobs/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "python/objects.h"
#include "support/embedded_python.h"

namespace quorvex::jobs {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Every variable the fixture saves, unsets and restores; HOME and XDG_CONFIG_HOME are included
// because the path test changes them.
const char* const kVariables[] = {
    "QUORVEX_ACCESS_KEY",
    "QUORVEX_ACCESS_SECRET",
    "QUORVEX_ACCESS_METADATA",
    "XDG_CONFIG_HOME",
    "HOME",
};

// Reads the whole file; a file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent directories first, since SetUp leaves the configuration directory missing.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Keeps only the permission, setuid, setgid and sticky bits, so a result compares directly with
// 0600; a failed stat is reported and the result is 0.
unsigned mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Names only, as a set so order does not matter; used to show that storing leaves no temporary
// file beside the token file.
std::set<std::string> entries(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// The smallest file that loads: the api_token table with key and secret and no metadata.
const std::string kValidFile =
    "[api_token]\naccess_key = \"file-key\"\naccess_secret = \"file-secret\"\n";

// Every test starts with none of the credentials' variables, XDG_CONFIG_HOME naming a directory
// of its own that does not exist yet, and gets the environment back afterwards.
class CredentialsTest : public ::testing::Test {
  protected:
    // Each variable's value is recorded before it is unset; nullopt marks one that was absent, so
    // TearDown can tell an unset variable from an empty one.
    void SetUp() override {
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
        char pattern[] = "/tmp/quorvex-credentials-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        scratch_ = pattern;
        // Not created here: storing must create it, which is why its mode can be checked as 0700
        // later.
        config_home_ = scratch_ / "config";
        ::setenv("XDG_CONFIG_HOME", config_home_.c_str(), 1);
    }
    // Restores each saved variable, unsetting those that were absent before the test.
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        // The error_code overload keeps a failed removal from throwing during teardown.
        std::error_code ignored;
        fs::remove_all(scratch_, ignored);
    }

    // The path get_api_token_filepath is expected to give for an absolute XDG_CONFIG_HOME.
    fs::path token_file() const { return config_home_ / "quorvex" / "access_token.toml"; }

    fs::path scratch_;
    fs::path config_home_;

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// ---------------------------------------------------------------------------------------------
// Where the credentials come from.

struct LoadCase {
    const char* name;
    // nullopt leaves the variable unset.
    std::optional<std::string> key;
    std::optional<std::string> secret;
    std::optional<std::string> metadata;
    // The credentials file's text, or no file.
    std::optional<std::string> file;
    // The expected credentials, or the expected error text.
    std::optional<ApiToken> token;
    // A substring expected in the outermost error text; empty when `token` is set.
    std::string error;
};

TEST_F(CredentialsTest, LoadsFromTheEnvironmentOnlyWhenKeyAndSecretAreBothSet) {
    // For example, with only QUORVEX_ACCESS_SECRET and QUORVEX_ACCESS_METADATA set, the file's key
    // and secret are used and the environment's metadata is not: the result has no metadata.
    const std::vector<LoadCase> cases = {
        {"both variables win over a broken file", "env-key", "env-secret", std::nullopt,
         "this is = = not toml", ApiToken{"env-key", "env-secret", std::nullopt}, ""},
        {"both variables, no file, with metadata", "env-key", "env-secret", "env-meta",
         std::nullopt, ApiToken{"env-key", "env-secret", "env-meta"}, ""},
        {"only the key: the file gives key and secret", "env-key", std::nullopt, std::nullopt,
         kValidFile, ApiToken{"file-key", "file-secret", std::nullopt}, ""},
        {"only the secret: the file gives key and secret", std::nullopt, "env-secret", "env-meta",
         kValidFile, ApiToken{"file-key", "file-secret", std::nullopt}, ""},
        {"neither and no file: the platform's text", std::nullopt, std::nullopt, std::nullopt,
         std::nullopt, std::nullopt, "No such file or directory (os error 2)"},
        {"metadata in the file", std::nullopt, std::nullopt, std::nullopt,
         kValidFile + "metadata = \"file-meta\"\n",
         ApiToken{"file-key", "file-secret", "file-meta"}, ""},
        {"extra keys are ignored", std::nullopt, std::nullopt, std::nullopt,
         "top = 1\n[api_token]\naccess_key = \"k\"\naccess_secret = \"s\"\nextra = [1, 2]\n"
         "[other]\nx = true\n",
         ApiToken{"k", "s", std::nullopt}, ""},
        {"no secret in the file", std::nullopt, std::nullopt, std::nullopt,
         "[api_token]\naccess_key = \"k\"\n", std::nullopt,
         "missing field `access_secret` in `api_token`"},
        {"no table", std::nullopt, std::nullopt, std::nullopt, "access_key = \"k\"\n", std::nullopt,
         "missing field `api_token`"},
        {"a key of the wrong type", std::nullopt, std::nullopt, std::nullopt,
         "[api_token]\naccess_key = 7\naccess_secret = \"s\"\n", std::nullopt,
         "invalid type for `api_token.access_key`: expected a string, found integer"},
        {"a key given twice", std::nullopt, std::nullopt, std::nullopt,
         "[api_token]\naccess_key = \"a\"\naccess_key = \"b\"\naccess_secret = \"s\"\n",
         std::nullopt, "TOML parse error at line 3"},
        {"not UTF-8", std::nullopt, std::nullopt, std::nullopt,
         "[api_token]\naccess_key = \"\xff\"\naccess_secret = \"s\"\n", std::nullopt,
         "stream did not contain valid UTF-8"},
    };
    // Every case sets or unsets all three variables and rewrites the file, so no state carries
    // over from the case before.
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto set = [](const char* name, const std::optional<std::string>& value) {
            if (value) {
                ::setenv(name, value->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        };
        set("QUORVEX_ACCESS_KEY", c.key);
        set("QUORVEX_ACCESS_SECRET", c.secret);
        set("QUORVEX_ACCESS_METADATA", c.metadata);
        std::error_code ignored;
        // Removing a file that is not there is not an error here.
        fs::remove(token_file(), ignored);
        if (c.file) write_file(token_file(), *c.file);

        Result<ApiToken> loaded = load_api_token();
        if (c.token) {
            ASSERT_TRUE(loaded.has_value()) << loaded.error().chain();
            EXPECT_EQ(loaded->access_key, c.token->access_key);
            EXPECT_EQ(loaded->access_secret, c.token->access_secret);
            EXPECT_EQ(loaded->metadata, c.token->metadata);
        } else {
            ASSERT_FALSE(loaded.has_value());
            // Only the outermost message is matched; the chain is checked below for any mention of
            // the variables.
            EXPECT_THAT(loaded.error().outermost(), HasSubstr(c.error));
            // The failed attempt with the environment is never what the caller sees.
            EXPECT_THAT(loaded.error().chain(), ::testing::Not(HasSubstr("QUORVEX_ACCESS")));
        }
    }
}

TEST_F(CredentialsTest, AReaderErrorQuotesNothingOfTheFile) {
    for (const std::string secret : {"s3cr\\qet", "s3cr\"et", "s3cr\net"}) {
        SCOPED_TRACE(secret);
        write_file(token_file(),
                   "[api_token]\naccess_key = \"k\"\naccess_secret = \"" + secret + "\"\n");
        Result<ApiToken> loaded = load_api_token();
        ASSERT_FALSE(loaded.has_value());
        EXPECT_THAT(loaded.error().chain(), HasSubstr("TOML parse error at line 3"));
        // The checks for 'q' and 'e' cover the offending characters themselves, not just the
        // secret's prefix.
        EXPECT_THAT(loaded.error().chain(), ::testing::Not(HasSubstr("s3cr")));
        EXPECT_THAT(loaded.error().chain(), ::testing::Not(HasSubstr("'q'")));
        EXPECT_THAT(loaded.error().chain(), ::testing::Not(HasSubstr("'e'")));
    }
}

// Characters that the TOML reader tests for whitespace: after a line-ending backslash inside a
// multi-line string (where they are text) and where a key's "=" belongs (an error). One from each
// of the two ranges for which the library's whitespace test once reached an unreachable branch.
TEST_F(CredentialsTest, NonAsciiCharactersWhereTheReaderSkipsWhitespace) {
    // A line-ending backslash in a multi-line basic string trims the whitespace that follows it,
    // so the metadata should read "line " followed by the character.
    for (const std::string text : {"\u043a", "\u2e80"}) {
        SCOPED_TRACE(text);
        write_file(token_file(),
                   "[api_token]\naccess_key = \"k\"\naccess_secret = \"s\"\n"
                   "metadata = \"\"\"line \\\n   " +
                       text + "\"\"\"\n");
        Result<ApiToken> loaded = load_api_token_from_file(token_file());
        ASSERT_TRUE(loaded.has_value()) << loaded.error().chain();
        EXPECT_EQ(loaded->metadata, "line " + text);

        // The same character between a key and its "=" is not whitespace the reader may skip, so
        // the file fails on its second line.
        write_file(token_file(), "[api_token]\naccess_key " + text + " = \"k\"\n");
        loaded = load_api_token_from_file(token_file());
        ASSERT_FALSE(loaded.has_value());
        EXPECT_THAT(loaded.error().chain(), HasSubstr("TOML parse error at line 2"));
    }
}

TEST_F(CredentialsTest, TheFileLivesInTheConfigurationDirectory) {
    // An absolute XDG_CONFIG_HOME.
    EXPECT_EQ(get_api_token_filepath(), token_file());

    // A relative one does not count: the home directory's ".config".
    ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
    ::setenv("HOME", (scratch_ / "home").c_str(), 1);
    // A relative XDG_CONFIG_HOME is ignored in favour of HOME's ".config".
    EXPECT_EQ(get_api_token_filepath(),
              scratch_ / "home" / ".config" / "quorvex" / "access_token.toml");

    // Without HOME, the password database's home directory.
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("HOME");
    // Only the shape is checked, since the password database's home directory differs between
    // machines.
    Result<fs::path> fallback = get_api_token_filepath();
    ASSERT_TRUE(fallback.has_value());
    EXPECT_TRUE(fallback->is_absolute()) << *fallback;
    EXPECT_TRUE(fallback->native().ends_with("/.config/quorvex/access_token.toml")) << *fallback;
}

// ---------------------------------------------------------------------------------------------
// Storing.

TEST_F(CredentialsTest, StoringWritesAPrivateFileThatReplacesTheOldOneWhole) {
    // Without metadata no metadata line is written; values are written as single-quoted literal
    // strings.
    ASSERT_TRUE(store_api_token_in_file(token_file(), "the-key", "the-secret", std::nullopt));
    EXPECT_EQ(read_file(token_file()),
              "[api_token]\naccess_key = 'the-key'\naccess_secret = 'the-secret'\n");
    EXPECT_EQ(mode_of(token_file()), 0600u);
    // Every directory created on the way is private; nothing but the file is left behind.
    EXPECT_EQ(mode_of(config_home_), 0700u);
    EXPECT_EQ(mode_of(token_file().parent_path()), 0700u);
    EXPECT_EQ(entries(token_file().parent_path()), std::set<std::string>{"access_token.toml"});

    // A file that someone made readable by all is replaced by a private one.
    ::chmod(token_file().c_str(), 0644);
    // A double quote in the key, and a single quote and newline in the secret, cannot be written
    // as literal strings; the values must still read back equal.
    ASSERT_TRUE(
        store_api_token_in_file(token_file(), "key\"2", "secret'2\nline", std::string("meta")));
    // The mode returns to 0600 even though the old file was 0644, which shows the file was
    // replaced rather than rewritten in place.
    EXPECT_EQ(mode_of(token_file()), 0600u);
    Result<ApiToken> loaded = load_api_token_from_file(token_file());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().chain();
    EXPECT_EQ(*loaded, (ApiToken{"key\"2", "secret'2\nline", "meta"}));
    EXPECT_EQ(entries(token_file().parent_path()), std::set<std::string>{"access_token.toml"});
}

// Values that the TOML writer could once put in a form that does not read back (a multi-line
// literal string holding ''', a literal string holding DEL) are stored and read back unchanged.
TEST_F(CredentialsTest, StoredValuesReadBackWhateverTheyHold) {
    // Includes triple single quotes, DEL, control characters and non-ASCII text with a newline;
    // each value is stored over the previous one and read back.
    for (const std::string metadata :
         {"x'''\ny", "'''", "q\x7f", "tab\tand\\ \"quotes\"", "\x01\x1f\b\f\r", "\u043a\n\u2e80"}) {
        SCOPED_TRACE(metadata);
        ASSERT_TRUE(store_api_token_in_file(token_file(), "key", "secret", metadata));
        Result<ApiToken> loaded = load_api_token_from_file(token_file());
        ASSERT_TRUE(loaded.has_value()) << loaded.error().chain();
        EXPECT_EQ(*loaded, (ApiToken{"key", "secret", metadata}));
    }
}

TEST_F(CredentialsTest, AFailedStoreLeavesNoPartOfAFile) {
    // The file's place is taken by a directory: the new file cannot be renamed over it.
    fs::create_directories(token_file());
    // The directory at the file's path makes the final rename fail with the platform's text.
    Status stored = store_api_token_in_file(token_file(), "k", "s", std::nullopt);
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().outermost(), "Is a directory (os error 21)");
    // Only that directory remains: the temporary file written before the rename is gone.
    EXPECT_EQ(entries(token_file().parent_path()), std::set<std::string>{"access_token.toml"});

    // A file where a directory should be.
    write_file(scratch_ / "plain", "x");
    // A plain file where the "quorvex" directory's parent should be makes the store fail with "Not
    // a directory".
    stored = store_api_token_in_file(scratch_ / "plain" / "quorvex" / "access_token.toml", "k", "s",
                                     std::nullopt);
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().outermost(), "Not a directory (os error 20)");
}

// The setup module's `store_api_token`, called from Python.
class StoreApiTokenFunctionTest : public CredentialsTest {
  protected:
    void SetUp() override {
        // The base SetUp runs first so the environment and XDG_CONFIG_HOME are in place before
        // Python is touched.
        CredentialsTest::SetUp();
        testing::ensure_python();
        testing::PythonLock lock;
        // Exposes the method as a global of __main__; PyModule_AddObject takes the reference on
        // success.
        PyObject* function = PyCFunction_NewEx(&STORE_API_TOKEN_METHOD, nullptr, nullptr);
        ASSERT_NE(function, nullptr);
        PyObject* main = PyImport_AddModule("__main__");
        ASSERT_EQ(PyModule_AddObject(main, "store_api_token", function), 0);
        PyObject* globals = PyModule_GetDict(main);
        // Defines a helper that runs a callable and returns its exception as "TypeName: text", or
        // 'no exception'.
        python::Ref defined(
            PyRun_String("def __quorvex_raised(f):\n"
                         "    try:\n"
                         "        f()\n"
                         "    except Exception as e:\n"
                         "        return type(e).__name__ + ': ' + str(e)\n"
                         "    return 'no exception'\n",
                         Py_file_input, globals, globals));
        ASSERT_TRUE(defined);
    }

    // The value of a Python expression, as its str(), or the exception's type and text.
    std::string evaluate(const std::string& expression) {
        // str() makes every result text, so a path object compares with the native path string.
        return as_text(testing::eval_python("str(" + expression + ")"));
    }

    // Takes ownership of `value`; a null value means evaluation raised. The UTF-8 text is copied
    // into the returned string before the reference is released.
    static std::string as_text(PyObject* value) {
        testing::PythonLock lock;
        python::Ref owned(value);
        if (value == nullptr) return "<raised>";
        const char* text = PyUnicode_AsUTF8(value);
        return text ? text : "<not text>";
    }

    // Runs the call and returns "TypeName: text" of what it raised, or "no exception".
    std::string raised_by(const std::string& call) {
        // The lambda delays the call so that the helper, not the evaluation, catches what it
        // raises.
        return as_text(testing::eval_python("__quorvex_raised(lambda: " + call + ")"));
    }
};

TEST_F(StoreApiTokenFunctionTest, StoresAndReturnsThePath) {
    // The secret may be passed by keyword, and the returned path is the token file's.
    EXPECT_EQ(evaluate("store_api_token('k1', access_secret='s1')"), token_file().native());
    EXPECT_EQ(read_file(token_file()), "[api_token]\naccess_key = 'k1'\naccess_secret = 's1'\n");
    EXPECT_EQ(evaluate("store_api_token('k2', 's2', metadata='m2')"), token_file().native());
    Result<ApiToken> loaded = load_api_token();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, (ApiToken{"k2", "s2", "m2"}));
    // An explicit None for metadata stores no metadata.
    EXPECT_EQ(evaluate("store_api_token('k3', 's3', None)"), token_file().native());
    EXPECT_EQ(load_api_token_from_file(token_file())->metadata, std::nullopt);

    // A non-text key, a metadata that is neither text nor None, and a missing secret all raise
    // TypeError.
    EXPECT_THAT(raised_by("store_api_token(1, 's')"), HasSubstr("TypeError"));
    EXPECT_THAT(raised_by("store_api_token('k', 's', 3)"), HasSubstr("TypeError"));
    EXPECT_THAT(raised_by("store_api_token('k')"), HasSubstr("TypeError"));

    // A file that cannot be written: one RuntimeError line with the file and the platform's text.
    fs::remove(token_file());
    // A directory in the file's place makes the store fail, giving the RuntimeError checked below.
    fs::create_directories(token_file());
    EXPECT_EQ(raised_by("store_api_token('k', 's')"),
              "RuntimeError: Couldn't store the credentials in " + token_file().native() +
                  ": Is a directory (os error 21)");
}

}  // namespace
}  // namespace quorvex::jobs
