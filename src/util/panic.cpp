#include "util/panic.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "util/fd.h"

namespace quorvex {
namespace {

// The installed hook. Process-wide objects are never destroyed: a panic may happen after static
// destructors ran, so the hook lives in a leaked allocation.
struct HookSlot {
    std::mutex mutex;
    PanicHook hook = default_panic_hook;
};

HookSlot& slot() {
    static HookSlot* s = new HookSlot();
    return *s;
}

}  // namespace

void default_panic_hook(const PanicInfo& info) {
    std::string text =
        fmt::format("thread '{}' panicked at '{}'\n", info.thread_name, info.message);
    write_all(STDERR_FILENO, text);  // an error is ignored
}

PanicHook take_panic_hook() {
    std::lock_guard lock(slot().mutex);
    return slot().hook;
}

void set_panic_hook(PanicHook hook) {
    std::lock_guard lock(slot().mutex);
    slot().hook = std::move(hook);
}

void panic(std::string message) {
    char name[32] = "<unnamed>";
    pthread_getname_np(pthread_self(), name, sizeof name);
    PanicHook hook = take_panic_hook();
    if (hook) {
        hook(PanicInfo{message, name});
    }
    throw Panic(std::move(message));
}

}  // namespace quorvex
