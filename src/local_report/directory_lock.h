#pragma once

// Runs into one directory take turns: each holds a lock on the directory itself while it looks at
// the earlier report and moves its own in.
//
// The lock is flock(2) on a descriptor of the directory, not a lock file: it adds nothing to the
// user's directory, and the kernel lets it go with the holder's last descriptor, so a run killed
// at any instant leaves nothing that would stop the next one (a lock file made with O_EXCL would).

#include <sys/file.h>

#include <chrono>

#include "util/error.h"

namespace quorvex::local_report {

// How long a run waits for another to finish moving its report in.
inline constexpr std::chrono::seconds kLockPatience{120};

// Takes the lock `operation` (LOCK_SH to look, LOCK_EX to change) on the directory open at `fd`,
// waiting at most `patience`; it is released when the descriptor is closed. A file system that
// has no such locks (some network file systems) is used without one.
Status lock_directory(int fd, int operation, std::chrono::milliseconds patience = kLockPatience);

}  // namespace quorvex::local_report
