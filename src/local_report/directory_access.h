#pragma once

// Reaching a report's files inside a directory through descriptors, one component at a time and
// never through a symbolic link, so that nothing outside the directory is touched whatever is put
// there meanwhile.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/fd.h"

namespace quorvex::local_report {

// Whether two statuses are of one file.
inline bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The components of a relative path as reports name their files: none empty, hidden (so neither
// "." nor "..") or holding a control character. Nothing for any other path.
std::optional<std::vector<std::string>> components_of(std::string_view relative);

// The first `count` components, joined by "/".
std::string joined(const std::vector<std::string>& components, size_t count);

// Opens the directory `name` in `parent` without following a link: the descriptor, or -1 (errno
// says why).
int open_directory_at(int parent, const char* name);

// The directory that holds a path's last component: the root itself for a top-level name, which
// costs no descriptor.
class ParentDirectory {
  public:
    explicit ParentDirectory(int root) : root_(root) {}
    ParentDirectory(int root, UniqueFd inner) : root_(root), inner_(std::move(inner)) {}
    int get() const { return inner_ ? inner_.get() : root_; }

  private:
    int root_;
    UniqueFd inner_;
};

// Opens the directory that holds the last of `components` inside `root`. With `made`, missing
// directories are created (mode 0777 less the umask) and the paths of those made here are added
// to it, the outer ones first.
Result<ParentDirectory> open_parent(int root, const std::vector<std::string>& components,
                                    std::vector<std::string>* made = nullptr);

// What is at a relative path inside a directory.
struct Look {
    enum Kind { Free, Taken, Blocked } kind = Free;
    // Taken: the entry's own status (a link is not followed).
    struct stat status {};
    // Blocked: the leading components that are not a directory, and whether they are a link.
    std::string blocking{};
    bool blocking_is_link = false;
};
Result<Look> look_at(int root, const std::vector<std::string>& components);

// Calls `visit` with the name and the entry's own status of each entry of the directory open at
// `directory` but "." and ".."; false as soon as `visit` says false or the directory cannot be
// listed (errno then says why). Holds one descriptor while it lists.
bool every_entry(int directory,
                 const std::function<bool(std::string_view, const struct stat&)>& visit);

// Removes the directory `name` of `parent` and everything in it, never following a link; one
// descriptor per level. False when something stayed.
bool remove_tree(int parent, const char* name);

// Makes `directory` and its missing parents. Returns the ones made here, outermost first; one that
// appears meanwhile (another run made it) is not an error and is not counted as made here. On an
// error, removes again those made here.
Result<std::vector<std::filesystem::path>> make_directories(const std::filesystem::path& directory);

// Removes the directories made by make_directories, innermost first, as far as they are empty: a
// directory that another run has put something into stays.
void remove_made_directories(const std::vector<std::filesystem::path>& made);

}  // namespace quorvex::local_report
