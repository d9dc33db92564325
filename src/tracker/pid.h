#pragma once

#include <unistd.h>

#include <cstdint>

#include "util/safe_lazy.h"

namespace quorvex::tracker {

inline uint32_t read_process_id() { return static_cast<uint32_t>(::getpid()); }

// The calling process's id, read from the system on first use. Every allocation and mapping
// command carries it; a forked child puts it back (reinitialize_PID_static) so that it reads its
// own id.
QUORVEX_SAFE_LAZY_STATIC(uint32_t, PID, read_process_id);

}  // namespace quorvex::tracker
