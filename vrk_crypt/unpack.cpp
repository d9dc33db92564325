/*
 * Checks the archive's magic, decrypts the rest into memory, streams the plaintext through a zstd
 * decoder into a tar reader, and writes each regular-file entry under the destination. Each entry
 * name is split into components, entries that would leave the destination are dropped, and the
 * parent directories are opened one at a time from a descriptor of the destination, refusing
 * symbolic links. The file is then recreated exclusively and its contents are copied from the tar
 * reader until that entry ends, so the next call to next() starts at a header.
 */
#include "vrk_crypt/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "util/fd.h"
#include "vrk_crypt/archiver_v1.h"
#include "vrk_crypt/encryption.h"
#include "vrk_crypt/tar.h"
#include "vrk_crypt/zstd_stream.h"

namespace quorvex::vrk_crypt {

namespace {

// Closes `file` and reports the close's error (a delayed write error shows here).
Status close_file(UniqueFd& file, std::string_view what) {
    // A non-zero result from close() is taken as the errno value of the failure.
    if (const int code = file.close(); code != 0) {
        return errno_error(fmt::format("Failed to close {}", what), code);
    }
    return {};
}

// The path components of an entry name inside the destination, or nothing when the entry must
// be skipped (a ".." component, or no component left).
std::optional<std::vector<std::string_view>> target_components(std::string_view name) {
    std::vector<std::string_view> components;
    size_t start = 0;
    // The `<=` lets the text after the last '/' be handled: find's npos is clamped to the size,
    // and start becomes size + 1 to end the loop. For "a//./b/" the pieces are "a", "", ".", "b",
    // "" and only "a" and "b" are kept. A leading "/" gives an empty first piece, so an absolute
    // name becomes relative.
    while (start <= name.size()) {
        size_t end = std::min(name.find('/', start), name.size());
        std::string_view component = name.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".") continue;
        // A ".." anywhere skips the whole entry rather than being resolved against earlier
        // components.
        if (component == "..") return std::nullopt;
        components.push_back(component);
    }
    if (components.empty()) return std::nullopt;
    return components;
}

// Joins the first `count` components, so errors can name the prefix that failed.
std::string joined(const std::vector<std::string_view>& components, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) out += '/';
        out += components[i];
    }
    return out;
}

// Opens (creating when missing) the directory that holds the entry's file, one component at a
// time, never following a symbolic link.
Result<UniqueFd> open_parent(int root, const std::vector<std::string_view>& components) {
    // The walk uses a duplicate, so the caller's root descriptor is left open. With a single
    // component the loop does nothing and the duplicate of root itself is the parent.
    UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0) return errno_error("Failed to duplicate a descriptor", errno);
    for (size_t i = 0; i + 1 < components.size(); ++i) {
        std::string component(components[i]);
        // EEXIST is accepted. If the existing entry is a file or a link, the openat below rejects
        // it.
        if (::mkdirat(current.get(), component.c_str(), 0777) != 0 && errno != EEXIST) {
            return errno_error(
                fmt::format("Failed to create the directory {}", joined(components, i + 1)), errno);
        }
        // O_NOFOLLOW makes a link fail with ELOOP and O_DIRECTORY makes a non-directory fail with
        // ENOTDIR. These two codes select the refusal message.
        int fd = ::openat(current.get(), component.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            // errno is saved before building the message, which could change it.
            int code = errno;
            std::string what = code == ELOOP || code == ENOTDIR
                                   ? "Refusing to unpack through {}, which is not a directory (or "
                                     "is a symbolic link)"
                                   : "Failed to open the directory {}";
            return errno_error(fmt::format(fmt::runtime(what), joined(components, i + 1)), code);
        }
        // The next component is resolved relative to this directory, never by a path from the
        // destination.
        current = UniqueFd(fd);
    }
    return current;
}

Status write_entry(tar::Reader& tar, const tar::EntryHeader& entry, int root,
                   const std::vector<std::string_view>& components) {
    UniqueFd parent = QUORVEX_TRY(open_parent(root, components));
    std::string file(components.back());
    std::string relative = joined(components, components.size());

    // Replace whatever is there. unlinkat removes a symbolic link itself, never its target; a
    // directory of that name makes it fail, which is an error.
    if (::unlinkat(parent.get(), file.c_str(), 0) != 0 && errno != ENOENT) {
        return errno_error(fmt::format("Failed to replace {}", relative), errno);
    }
    // O_EXCL: if anything appeared in between, fail rather than write through it.
    UniqueFd out(::openat(parent.get(), file.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (out.get() < 0) {
        return errno_error(fmt::format("Failed to create {}", relative), errno);
    }

    FdWriter writer(out.get());
    // Contents are copied until read_contents returns 0, which is the end of this entry.
    std::vector<uint8_t> buffer(64 * 1024);
    while (true) {
        size_t got = QUORVEX_TRY(tar.read_contents(buffer));
        if (got == 0) break;
        QUORVEX_TRY_CONTEXT(writer.write_all(std::span(buffer.data(), got)),
                            fmt::format("Failed to write {}", relative));
    }

    // The access time is left unchanged (UTIME_OMIT). The modification time is clamped, so an
    // mtime of 2^64-1 becomes the largest time_t instead of wrapping to a negative value.
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = entry.mtime > static_cast<uint64_t>(std::numeric_limits<time_t>::max())
                          ? std::numeric_limits<time_t>::max()
                          : static_cast<time_t>(entry.mtime);
    times[1].tv_nsec = 0;
    // This is set after every write, since writing would update the modification time again.
    if (::futimens(out.get(), times) != 0) {
        return errno_error(fmt::format("Failed to set the modification time of {}", relative),
                           errno);
    }
    return close_file(out, relative);
}

}  // namespace

Status unpack(std::string combo_key, SeekableReader& reader,
              const std::filesystem::path& destination) {
    std::array<uint8_t, 4> magic;
    QUORVEX_TRY(read_exact(reader, magic));
    if (std::string_view(reinterpret_cast<const char*>(magic.data()), magic.size()) !=
        ArchiverV1::kMagic) {
        return make_error("Unrecognizable archive; perhaps it was corrupted somehow?");
    }
    return unpack_v1(std::move(combo_key), reader, destination);
}

Status unpack_v1(std::string combo_key, SeekableReader& reader,
                 const std::filesystem::path& destination) {
    // The whole plaintext stays in memory. The decoder only holds a span over it, so plaintext
    // must outlive decoder and tar, which it does because all three live in this scope.
    std::vector<uint8_t> plaintext =
        QUORVEX_TRY(encryption::decrypt_v1(std::move(combo_key), reader));
    ZstdDecoder decoder = QUORVEX_TRY(ZstdDecoder::create(plaintext));
    tar::Reader tar(decoder);

    // Only the components below the destination are checked for links. The destination path itself
    // is opened normally.
    UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) {
        return errno_error("Failed to open the directory to unpack into", errno);
    }
    while (true) {
        // A header error stops unpacking, and the files already written stay in place.
        std::optional<tar::EntryHeader> entry = QUORVEX_TRY(tar.next());
        if (!entry) return {};
        // Contents of a skipped entry are passed over by the next call to next().
        if (!entry->is_regular_file()) continue;
        auto components = target_components(entry->name);
        if (!components) continue;
        QUORVEX_TRY(write_entry(tar, *entry, root.get(), *components));
    }
}

}  // namespace quorvex::vrk_crypt
