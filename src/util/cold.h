#pragma once

#include <utility>

namespace quorvex::util {

// Calls `f` from a function of its own that is never inlined and is marked as rarely taken, so
// that the compiler moves the rare path out of the hot code around it (the frame hook's
// registration paths, a function identifier computed on a code object's first sight).
template <class F>
[[gnu::cold, gnu::noinline]] decltype(auto) cold(F&& f) {
    return std::forward<F>(f)();
}

// Calls `f` and returns its result, with no check of its own. It marks code that must never
// panic: the allocation wrappers' calls into the C library go through it, so that a reader sees
// at a glance which calls were judged unable to panic or throw.
template <class F>
[[gnu::always_inline]] inline decltype(auto) assert_panic_free(F&& f) {
    return std::forward<F>(f)();
}

}  // namespace quorvex::util
