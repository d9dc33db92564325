/* The least any preloaded allocator wrapper does: malloc and free that only go on to glibc's,
 * one jump each. bench/run preloads it as a reference beside the profiler library, so that the
 * cost of interposition itself can be told apart from the cost of the profiler's own checks. */
#include <stddef.h>

extern void* __libc_malloc(size_t size);
extern void __libc_free(void* pointer);

__attribute__((visibility("default"))) void* malloc(size_t size) { return __libc_malloc(size); }
__attribute__((visibility("default"))) void free(void* pointer) { __libc_free(pointer); }
