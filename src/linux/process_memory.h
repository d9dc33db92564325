#pragma once

// Reads the process's own memory through "/proc/self/mem": an address that is not mapped (any
// more) gives an error instead of a fault. The sampler and the call-stack capture use it to read
// another thread's live bytecode index, which may belong to a frame that has just been freed.

#include <cstdint>

#include "util/error.h"
#include "util/fd.h"

namespace quorvex::linux {

class MemoryReader {
  public:
    // Opens "/proc/self/mem" read-only; the error is the one of opening the file.
    static Result<MemoryReader> open();

    MemoryReader(MemoryReader&& other) noexcept = default;
    MemoryReader& operator=(MemoryReader&& other) noexcept = default;

    // The native-endian signed 32-bit value at `address`. A failed or short read is the error.
    // Safe to call from several threads at once (one positioned read, no shared file offset).
    Result<int32_t> read_i32(uint64_t address) const;

  private:
    explicit MemoryReader(int fd) noexcept : fd_(fd) {}

    UniqueFd fd_;
};

}  // namespace quorvex::linux
