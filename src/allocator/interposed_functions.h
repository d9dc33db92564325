#pragma once

// The C library's functions that the library replaces when it is preloaded: the one list of
// them. Each line is X(name, return type, (parameter types)), the signature as the C library
// declares it (the definitions are noexcept, as its C++ declarations are). From this list come
// the library's exported names (the linker version script, generated at build time), the checks
// that each definition has this signature, the next definitions that a process with another
// allocator is given (allocator/process_allocator.h), and the preload test's list of names.
//
// No includes and nothing but the macros: the version script is made by running this file
// through the C preprocessor.

// The heap functions: their blocks are one allocator's, so in a process whose allocator is not
// glibc's they all go to the next definitions.
#define QUORVEX_HEAP_FUNCTIONS(X)                    \
    X(malloc, void*, (size_t))                       \
    X(calloc, void*, (size_t, size_t))               \
    X(realloc, void*, (void*, size_t))               \
    X(free, void, (void*))                           \
    X(posix_memalign, int, (void**, size_t, size_t)) \
    X(aligned_alloc, void*, (size_t, size_t))        \
    X(memalign, void*, (size_t, size_t))             \
    X(valloc, void*, (size_t))                       \
    X(pvalloc, void*, (size_t))                      \
    X(malloc_usable_size, size_t, (void*))

// The mapping functions, which always forward to the next definitions (and record on threads
// that track), and thread creation.
#define QUORVEX_OTHER_INTERPOSED_FUNCTIONS(X)                 \
    X(mmap, void*, (void*, size_t, int, int, int, off_t))     \
    X(mmap64, void*, (void*, size_t, int, int, int, off64_t)) \
    X(munmap, int, (void*, size_t))                           \
    X(mremap, void*, (void*, size_t, size_t, int, ...))       \
    X(mprotect, int, (void*, size_t, int))                    \
    X(pthread_create, int, (pthread_t*, const pthread_attr_t*, void* (*)(void*), void*))

#define QUORVEX_INTERPOSED_FUNCTIONS(X) \
    QUORVEX_HEAP_FUNCTIONS(X)           \
    QUORVEX_OTHER_INTERPOSED_FUNCTIONS(X)
