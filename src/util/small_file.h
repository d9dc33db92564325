#pragma once

// Reading a small file that is opened because of its name (a settings file, a list a report left
// in a directory): it is opened without blocking (a FIFO would wait for a writer for ever) and
// taken only when it is a regular file of bounded size (a device such as /dev/zero never ends).

#include <sys/stat.h>

#include <cstddef>
#include <string>

namespace quorvex {

struct SmallFile {
    enum class Outcome { Read, Unreadable, NotRegular, TooLarge };
    Outcome outcome = Outcome::Unreadable;
    // The errno of the failed call when Unreadable.
    int error = 0;
    // What fstat said of the opened file; all zero when it was not opened or not looked at.
    struct stat status {};
    // The whole file when Read.
    std::string text;
};

// Reads the whole file `path`, relative to the directory open at `directory` (or AT_FDCWD), when
// it is a regular file of at most `largest` bytes; one that grows past that while it is read is
// TooLarge all the same. A symbolic link is followed only when `follow_links` is set (otherwise
// it is Unreadable, with ELOOP).
SmallFile read_small_file(int directory, const char* path, size_t largest, bool follow_links);

}  // namespace quorvex
