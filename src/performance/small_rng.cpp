#include "performance/small_rng.h"

#include <sys/random.h>

#include <chrono>
#include <cstring>

namespace quorvex::performance {

SmallRng SmallRng::from_os_random() {
    uint64_t seed[2] = {0, 0};
    auto* bytes = reinterpret_cast<unsigned char*>(seed);
    size_t filled = 0;
    while (filled < sizeof seed) {
        ssize_t n = getrandom(bytes + filled, sizeof seed - filled, 0);
        if (n <= 0) break;
        filled += static_cast<size_t>(n);
    }
    if (filled < sizeof seed) {
        // No usable random source (an old kernel or a seccomp filter): mix the clock and an
        // address. Slot choices only need to differ between runs, not to be secret.
        auto now =
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        seed[0] ^= now * 0x9E3779B97F4A7C15ull;
        seed[1] ^= reinterpret_cast<uintptr_t>(&seed) * 0xD1B54A32D192ED03ull;
    }
    return SmallRng(seed[0], seed[1]);
}

}  // namespace quorvex::performance
