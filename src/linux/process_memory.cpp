#include "linux/process_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace quorvex::linux {

Result<MemoryReader> MemoryReader::open() {
    int fd;
    do {
        fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno_error("Failed to open /proc/self/mem", errno);
    return MemoryReader(fd);
}

Result<int32_t> MemoryReader::read_i32(uint64_t address) const {
    // The file offset is the address; offsets are signed, so the upper half of the address space
    // cannot be named (and holds nothing of ours).
    if (address > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
        return make_error(ErrorKind::Other, "address out of range");
    }
    unsigned char bytes[sizeof(int32_t)];
    ssize_t count;
    do {
        count = ::pread(fd_.get(), bytes, sizeof bytes, static_cast<off_t>(address));
    } while (count < 0 && errno == EINTR);
    if (count < 0) return errno_error("Failed to read /proc/self/mem", errno);
    if (count != static_cast<ssize_t>(sizeof bytes)) {
        return make_error(ErrorKind::UnexpectedEof, "short read from /proc/self/mem");
    }
    int32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

}  // namespace quorvex::linux
