#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "util/error.h"

namespace quorvex::vrk_crypt {

// Where report files go. The report writers receive an Archiver& and do not know the
// implementation. `finish` is called at most once and ends the archiver's use: no call may
// follow it. An archiver destroyed without `finish` writes nothing to its target.
class Archiver {
public:
    virtual ~Archiver() = default;

    // Appends one file (a relative path) to the archive.
    virtual Status add_file(std::string_view path, std::span<const uint8_t> contents) = 0;

    Status add_file(std::string_view path, std::string_view contents) {
        return add_file(path, std::span<const uint8_t>(
                                  reinterpret_cast<const uint8_t*>(contents.data()), contents.size()));
    }

    // Completes the archive and writes it to the target.
    virtual Status finish() = 0;
};

}  // namespace quorvex::vrk_crypt
