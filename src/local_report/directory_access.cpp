/*
 * Resolves relative paths under a root descriptor one component at a time, opening directories
 * with O_NOFOLLOW. components_of splits and vets a path. open_parent opens, and optionally
 * creates, every component but the last, and look_at reports whether the last exists or what
 * blocks the way. every_entry and remove_tree list and delete through descriptors, and
 * make_directories creates a path's missing directories by name, undoing them on failure.
 */
#include "local_report/directory_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/utf8.h"

namespace quorvex::local_report {

namespace fs = std::filesystem;

// The loop runs while start <= size, so an empty path or a trailing or doubled slash yields an
// empty component and is rejected. Names starting with '.' (so "." and ".." too) and control
// characters are also refused. Example: "logs/run1" gives {"logs", "run1"}.
std::optional<std::vector<std::string>> components_of(std::string_view relative) {
    std::vector<std::string> components;
    size_t start = 0;
    while (start <= relative.size()) {
        const size_t end = std::min(relative.find('/', start), relative.size());
        const std::string_view component = relative.substr(start, end - start);
        if (component.empty() || component.starts_with('.') ||
            std::any_of(component.begin(), component.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
            return std::nullopt;
        }
        components.emplace_back(component);
        start = end + 1;
    }
    return components;
}

// Joins the first `count` components with '/'. Example: {"a", "b", "c"} with count 2 gives "a/b".
std::string joined(const std::vector<std::string>& components, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) out += '/';
        out += components[i];
    }
    return out;
}

// O_NOFOLLOW makes this fail when `name` is a symbolic link, and O_DIRECTORY makes it fail when
// `name` is any other non-directory.
int open_directory_at(int parent, const char* name) {
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// With `made` null, this only opens. Otherwise each parent is created first, with EEXIST tolerated
// so the open decides whether it is a directory, and each new one is recorded by its relative
// path. Directories made before an error stay listed in `made`. A single component returns the
// root itself.
Result<ParentDirectory> open_parent(int root, const std::vector<std::string>& components,
                                    std::vector<std::string>* made) {
    ParentDirectory current(root);
    for (size_t i = 0; i + 1 < components.size(); ++i) {
        const char* name = components[i].c_str();
        if (made != nullptr) {
            if (::mkdirat(current.get(), name, 0777) == 0) {
                made->push_back(joined(components, i + 1));
            } else if (errno != EEXIST) {
                return errno_error(fmt::format("Couldn't create {}", joined(components, i + 1)),
                                   errno);
            }
        }
        UniqueFd inner(open_directory_at(current.get(), name));
        if (!inner) {
            return errno_error(fmt::format("Couldn't open {}", joined(components, i + 1)), errno);
        }
        current = ParentDirectory(root, std::move(inner));
    }
    return current;
}

// Any ENOENT on the way gives a default Look. An earlier component that is not a directory gives
// Blocked with its path and whether it is a link. Example: {"a", "b"} with "a" a file gives
// Blocked "a".
Result<Look> look_at(int root, const std::vector<std::string>& components) {
    ParentDirectory current(root);
    for (size_t i = 0; i < components.size(); ++i) {
        struct stat status;
        if (::fstatat(current.get(), components[i].c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return Look{};
            return errno_error(fmt::format("Couldn't look at {}", joined(components, i + 1)),
                               errno);
        }
        if (i + 1 == components.size()) return Look{.kind = Look::Taken, .status = status};
        if (!S_ISDIR(status.st_mode)) {
            return Look{.kind = Look::Blocked,
                        .blocking = joined(components, i + 1),
                        .blocking_is_link = S_ISLNK(status.st_mode)};
        }
        UniqueFd inner(open_directory_at(current.get(), components[i].c_str()));
        if (!inner) {
            return errno_error(fmt::format("Couldn't open {}", joined(components, i + 1)), errno);
        }
        current = ParentDirectory(root, std::move(inner));
    }
    return Look{};
}

bool every_entry(int directory,
                 const std::function<bool(std::string_view, const struct stat&)>& visit) {
    // A descriptor of its own: the listing's position is not the caller's.
    const int listing_fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return false;
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
        const int code = errno;
        ::close(listing_fd);
        errno = code;
        return false;
    }
    bool all = true;
    int code = 0;
    // readdir returns null both at the end and on error, and only an error sets errno, so errno is
    // cleared before each call.
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        struct stat status;
        if (::fstatat(directory, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            // Gone since it was listed: nothing to visit.
            if (errno == ENOENT) {
                errno = 0;
                continue;
            }
            code = errno;
            all = false;
            break;
        }
        if (!visit(name, status)) {
            all = false;
            break;
        }
        errno = 0;
    }
    if (all && errno != 0) {
        code = errno;
        all = false;
    }
    ::closedir(listing);
    // closedir may change errno, so the saved code is put back. It is 0 when `visit` stopped the
    // listing.
    errno = code;
    return all;
}

// An empty or absent directory is done at once. Otherwise entries are unlinked as files, and those
// refused with EISDIR are removed recursively after the listing. Inner failures are ignored; the
// result is whether `name` itself went.
bool remove_tree(int parent, const char* name) {
    if (::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    const int fd = open_directory_at(parent, name);
    if (fd < 0) return false;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return false;
    }
    std::vector<std::string> subdirectories;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view entry_name(entry->d_name);
        if (entry_name == "." || entry_name == "..") continue;
        if (::unlinkat(::dirfd(listing), entry->d_name, 0) != 0 && errno == EISDIR) {
            subdirectories.emplace_back(entry_name);
        }
    }
    for (const std::string& inner : subdirectories) remove_tree(::dirfd(listing), inner.c_str());
    ::closedir(listing);
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

Result<std::vector<fs::path>> make_directories(const fs::path& directory) {
    // The missing ones, innermost first.
    std::vector<fs::path> missing;
    // Walks up until an existing ancestor or an error other than ENOENT. Example: "/tmp/a/b" with
    // only /tmp present collects "/tmp/a/b" and then "/tmp/a", which are created outermost first.
    for (fs::path at = directory; at.has_relative_path(); at = at.parent_path()) {
        struct stat status;
        if (::stat(at.c_str(), &status) == 0) break;
        if (errno != ENOENT) break;  // the mkdir below says why
        missing.push_back(at);
    }
    std::vector<fs::path> made;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0777) == 0) {
            made.push_back(*it);
        } else if (errno != EEXIST) {
            const int code = errno;
            remove_made_directories(made);
            return errno_error(fmt::format("Couldn't create the directory {}", shown_path(*it)),
                               code);
        }
    }
    struct stat status;
    // The final check also catches a path that already exists as a file, giving ENOTDIR.
    const int code = ::stat(directory.c_str(), &status) != 0 ? errno
                     : S_ISDIR(status.st_mode)               ? 0
                                                             : ENOTDIR;
    if (code != 0) {
        remove_made_directories(made);
        return errno_error(fmt::format("Couldn't create the directory {}", shown_path(directory)),
                           code);
    }
    return made;
}

// Removes innermost first, since rmdir needs an empty directory. A directory that has gained
// content is left in place.
void remove_made_directories(const std::vector<fs::path>& made) {
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
}

}  // namespace quorvex::local_report
