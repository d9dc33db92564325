#include "util/hashmap.h"

#include <sys/random.h>
#include <time.h>

#include <atomic>
#include <cerrno>

namespace quorvex::util {

uint64_t random_hash_seed() noexcept {
    uint64_t seed = 0;
    unsigned char* out = reinterpret_cast<unsigned char*>(&seed);
    size_t filled = 0;
    while (filled < sizeof seed) {
        ssize_t n = ::getrandom(out + filled, sizeof seed - filled, GRND_NONBLOCK);
        if (n > 0) {
            filled += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    if (filled == sizeof seed) return seed;

    // No random source (very early boot, or a sandbox without the system call). The seeds must
    // still differ between maps and between runs: mix the clock, a counter and an address.
    static std::atomic<uint64_t> counter{0};
    struct {
        timespec now;
        uint64_t count;
        const void* where;
    } material{};
    ::clock_gettime(CLOCK_MONOTONIC, &material.now);
    material.count = counter.fetch_add(1, std::memory_order_relaxed);
    material.where = &material;
    return XXH3_64bits(&material, sizeof material);
}

}  // namespace quorvex::util
