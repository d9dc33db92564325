#pragma once

#include <filesystem>
#include <string>

#include "util/error.h"
#include "vrk_crypt/io.h"

// Reading a report archive back into a directory.
//
// Entry names are taken relative to the destination: a leading "/", empty and "." components are
// ignored; an entry with a ".." component, or whose name leaves nothing, is skipped. Only regular
// file entries are written; other entry types are skipped. Files are created with O_EXCL and
// O_NOFOLLOW after removing whatever entry of that name was there, and every parent directory is
// entered with O_NOFOLLOW relative to the one before it, so a symbolic link inside the destination
// is never followed (one met on the way is an error) and nothing is written outside it. The
// destination directory must exist. Files keep the mode of a newly created file; their
// modification time is the entry's. Errors name an entry by its name inside the destination, which
// the caller names.
namespace quorvex::vrk_crypt {

// Unpacks the archive that starts at the reader's position into `destination`. Errors: a source
// shorter than the magic (UnexpectedEof); "Unrecognizable archive; perhaps it was corrupted
// somehow?"; and those of unpack_v1.
Status unpack(std::string combo_key, SeekableReader& reader,
              const std::filesystem::path& destination);

// The same, for a reader positioned just after the magic "KOV1". Files written before an error
// stay in place.
Status unpack_v1(std::string combo_key, SeekableReader& reader,
                 const std::filesystem::path& destination);

}  // namespace quorvex::vrk_crypt
