/*
 * Reads and writes the list of a report's files. The list is text with a header line and then one
 * line per file identity; on reading, the older JSON format is also accepted. read_report_list
 * looks at the name without following links, reads the file whole up to a size bound, and classes
 * it as missing, ours or the user's. write_report_list formats the identities, writes them into
 * the stage directory and renames the result over the list in the root. identity_of, same_file and
 * content_of supply what an identity holds: inode, size, modification time in nanoseconds, and an
 * optional seeded XXH3 hash of the content.
 */
#include "local_report/report_list.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <charconv>
#include <nlohmann/json.hpp>
#include <vector>

#include "util/fd.h"
#include "util/small_file.h"

namespace quorvex::local_report {

namespace {

// One line per file after the header: "<content> <size> <inode> <mtime_ns> <path>", the content
// in hexadecimal or "-" when unknown.
constexpr std::string_view kHeader = "quorvex report files 2\n";
// The largest list the reader takes and the writer writes: some 800,000 files, far beyond any
// report, and still a file that is read whole.
constexpr size_t kLargestList = 64 << 20;
// Lists of older reports: JSON, {"quorvex_report_files": [{"path", "inode", "size", "mtime_ns"}]}.
constexpr const char* kJsonListKey = "quorvex_report_files";
// The list as it is written, in the stage, before it is moved into place.
constexpr const char* kNewList = ".list";
// Every content hash is taken with this one fixed seed, so a hash stored in a list can be compared
// with a hash that content_of computes now.
constexpr uint64_t kContentSeed = 0x71766c6973740002;

// Takes one number that ends at a space from the front of line and drops it together with its
// space. It returns false and leaves line unchanged when no space follows, or when the text before
// the space is empty, has trailing characters or overflows. For example, "12 34 x" gives 12 and
// leaves "34 x".
template <class T>
bool parse_number(std::string_view& line, T& value, int base = 10) {
    const size_t end = line.find(' ');
    if (end == std::string_view::npos) return false;
    const auto [at, error] = std::from_chars(line.data(), line.data() + end, value, base);
    if (error != std::errc() || at != line.data() + end) return false;
    line.remove_prefix(end + 1);
    return true;
}

// The lines after the header; nothing when one is not a list's line.
std::optional<FileList> parse_lines(std::string_view text) {
    FileList files;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        // A last line without its newline rejects the whole list, so a cut-off list never yields
        // part of its files.
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        FileIdentity identity;
        // A leading "- " marks an unknown content hash; otherwise the first field is the hash in
        // hexadecimal.
        if (line.starts_with("- ")) {
            line.remove_prefix(2);
        } else {
            uint64_t content = 0;
            if (!parse_number(line, content, 16)) return std::nullopt;
            identity.content = content;
        }
        // The path is whatever follows the third number, so it may contain spaces; an empty path
        // rejects the list.
        if (!parse_number(line, identity.size) || !parse_number(line, identity.inode) ||
            !parse_number(line, identity.mtime_ns) || line.empty()) {
            return std::nullopt;
        }
        // Lines that share a path add up in file order, as the two identities of a path do while a
        // report is moved in.
        files[std::string(line)].push_back(identity);
    }
    return files;
}

std::optional<FileList> parse_json_list(const std::string& text) {
    // Without exceptions, malformed text gives a discarded value, which is not an object, so a
    // broken file is simply not a list.
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object() || !json.contains(kJsonListKey) || !json[kJsonListKey].is_array()) {
        return std::nullopt;
    }
    FileList files;
    for (const nlohmann::json& entry : json[kJsonListKey]) {
        // One malformed entry rejects the whole list. mtime_ns may be signed; inode and size must
        // be unsigned. These entries carry no content hash.
        if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string() ||
            !entry.contains("inode") || !entry["inode"].is_number_unsigned() ||
            !entry.contains("size") || !entry["size"].is_number_unsigned() ||
            !entry.contains("mtime_ns") || !entry["mtime_ns"].is_number_integer()) {
            return std::nullopt;
        }
        files[entry["path"].get<std::string>()].push_back(FileIdentity{
            .inode = entry["inode"].get<uint64_t>(),
            .size = entry["size"].get<uint64_t>(),
            .mtime_ns = entry["mtime_ns"].get<int64_t>(),
        });
    }
    return files;
}

}  // namespace

// The time in nanoseconds is seconds times 10^9 plus the nanosecond part: for example, 2 s and 5
// ns give 2,000,000,005.
FileIdentity identity_of(const struct stat& status, std::optional<uint64_t> content) {
    return FileIdentity{
        .inode = static_cast<uint64_t>(status.st_ino),
        .size = static_cast<uint64_t>(status.st_size),
        .mtime_ns =
            static_cast<int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec,
        .content = content,
    };
}

// Content is not compared. The file counts as the same only while it is still a regular file with
// the recorded inode, size and modification time.
bool same_file(const FileIdentity& identity, const struct stat& status) {
    const FileIdentity now = identity_of(status);
    return S_ISREG(status.st_mode) && now.inode == identity.inode && now.size == identity.size &&
           now.mtime_ns == identity.mtime_ns;
}

// Reads with pread from offset 0 in 64 KiB blocks, so the descriptor's own position is neither
// used nor moved. It retries on EINTR and stops at end of file or at any other error; that error's
// errno is reported after the hash state is freed.
Result<uint64_t> content_of(int fd) {
    XXH3_state_t* state = XXH3_createState();
    if (state == nullptr) return make_error("Couldn't hash a report's file: out of memory");
    XXH3_64bits_reset_withSeed(state, kContentSeed);
    std::vector<char> buffer(1 << 16);
    off_t offset = 0;
    int code = 0;
    while (true) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) code = errno;
        if (got <= 0) break;
        XXH3_64bits_update(state, buffer.data(), static_cast<size_t>(got));
        offset += got;
    }
    const uint64_t hash = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    if (code != 0) return errno_error("Couldn't read a report's file", code);
    return hash;
}

Result<ReportList> read_report_list(int root) {
    const std::string name(kReportListName);
    struct stat status;
    // AT_SYMLINK_NOFOLLOW looks at a link of that name itself. A missing list is no error but the
    // Missing kind.
    if (::fstatat(root, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return ReportList{};
        return errno_error(fmt::format("Couldn't look at {}", name), errno);
    }
    // A link, a directory, a device, a file larger than any list: none is a list a report wrote.
    SmallFile file = read_small_file(root, name.c_str(), kLargestList, false);
    // An ELOOP failure is not reported as an error; like every other outcome that is not a full
    // read, it makes the name the user's file.
    if (file.outcome == SmallFile::Outcome::Unreadable && file.error != ELOOP) {
        return errno_error(fmt::format("Couldn't read {}", name), file.error);
    }
    if (file.outcome != SmallFile::Outcome::Read) return ReportList{.kind = ReportList::Foreign};
    if (std::string_view(file.text).starts_with(kHeader)) {
        // A list of ours whose lines cannot be read names nothing: the report's files are then
        // known by their content alone.
        std::optional<FileList> files =
            parse_lines(std::string_view(file.text).substr(kHeader.size()));
        return ReportList{.kind = ReportList::Ours,
                          .files = files ? std::move(*files) : FileList{}};
    }
    // Without our header, only the older JSON format can still make the list ours; anything else,
    // an empty file included, is Foreign.
    if (std::optional<FileList> files = parse_json_list(file.text)) {
        return ReportList{.kind = ReportList::Ours, .files = std::move(*files)};
    }
    return ReportList{.kind = ReportList::Foreign};
}

Status write_report_list(int root, int stage, const FileList& files) {
    // Lines follow the map's path order and, within a path, the order of its identities, which
    // parse_lines rebuilds in the same order.
    std::string text(kHeader);
    for (const auto& [path, identities] : files) {
        for (const FileIdentity& identity : identities) {
            if (identity.content) {
                text += fmt::format("{:x} ", *identity.content);
            } else {
                text += "- ";
            }
            text += fmt::format("{} {} {} {}\n", identity.size, identity.inode, identity.mtime_ns,
                                path);
        }
    }
    // The check uses the same bound as the reader, so any list written here can be read back. The
    // count in the message is of paths, not lines.
    if (text.size() > kLargestList) {
        return make_error("The report has too many files to list them ({} files)", files.size());
    }
    {
        // O_TRUNC empties a .list left over in the stage, and O_NOFOLLOW refuses to write through
        // a link of that name.
        UniqueFd out(
            ::openat(stage, kNewList, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!out) return errno_error("Couldn't write the list of the report's files", errno);
        if (const int code = write_all(out.get(), text); code != 0) {
            // WROTE_NOTHING carries no errno, so it is reported as EIO.
            return errno_error("Couldn't write the list of the report's files",
                               code == WROTE_NOTHING ? EIO : code);
        }
        // The result of close is checked as well, and the descriptor is closed before the rename.
        if (const int code = out.close(); code != 0) {
            return errno_error("Couldn't write the list of the report's files", code);
        }
    }
    const std::string name(kReportListName);
    // The rename replaces the earlier list in one step, so a reader sees the whole old list or the
    // whole new one. It needs stage and root on the same file system.
    if (::renameat(stage, kNewList, root, name.c_str()) != 0) {
        return errno_error(fmt::format("Couldn't move {} into place", name), errno);
    }
    return {};
}

}  // namespace quorvex::local_report
