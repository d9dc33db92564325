/* A program that is not Python: posix_memalign, aligned_alloc, memalign, valloc and pvalloc, as
 * the process has them (the profiler's when it is preloaded), against the C library's own
 * definitions, for a table of requests, on the main thread and on a second one. Prints one line
 * per difference and exits 1 when there is any, 0 otherwise. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

/* These are the signatures shared by the process's functions and glibc's. The second is the shape
   of aligned_alloc, which memalign shares, and the third is the one-size page allocators'. */
typedef int (*posix_memalign_function)(void**, size_t, size_t);
typedef void* (*aligned_alloc_function)(size_t, size_t);
typedef void* (*page_alloc_function)(size_t);

/* Through pointers the compiler cannot see through: no call is folded as a built-in. */
static posix_memalign_function volatile process_posix_memalign = posix_memalign;
static aligned_alloc_function volatile process_aligned_alloc = aligned_alloc;
static aligned_alloc_function volatile process_memalign = memalign;
static page_alloc_function volatile process_valloc = valloc;
static page_alloc_function volatile process_pvalloc = pvalloc;
/* These are filled in main from libc.so.6's own symbols before either table run. */
static posix_memalign_function glibc_posix_memalign;
static aligned_alloc_function glibc_aligned_alloc;
static aligned_alloc_function glibc_memalign;
static page_alloc_function glibc_valloc;
static page_alloc_function glibc_pvalloc;

/* The requests include zero, alignments that are not powers of two or not multiples of a pointer's
   size, and values near SIZE_MAX, so that failures are compared as well as successes. */
static const size_t ALIGNMENTS[] = {0, 1, 3, 4, 8, 12, 16, 24, 48, 64, 4096, (size_t)1 << 17,
                                    (size_t)1 << 63, ((size_t)1 << 63) + 8, SIZE_MAX};
static const size_t SIZES[] = {0, 1, 100, (size_t)3 << 20, SIZE_MAX / 2, SIZE_MAX};
#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

/* This value is written into the out-pointer before posix_memalign runs, so any store, even on
   failure, shows as stored. */
static void* const UNTOUCHED = (void*)(uintptr_t)0x5a5a5a50;

/* `result` is posix_memalign's return value, or 1 when a block came back. `stored` tells whether a
   pointer was written. `block` is kept to be checked and freed. */
struct answer {
    int result, error, stored;
    void* block;
};

static struct answer call_memalign(posix_memalign_function f, size_t alignment, size_t size) {
    struct answer a;
    void* block = UNTOUCHED;
    /* EDOM is set first, so errno left alone by a call reads as EDOM on both sides, and any errno
       a call does set is compared. */
    errno = EDOM;
    a.result = f(&block, alignment, size);
    a.error = errno;
    a.stored = block != UNTOUCHED;
    /* Only a successful call's block is freed later, never what a failed call stored. */
    a.block = a.result == 0 ? block : NULL;
    return a;
}

static struct answer call_aligned(aligned_alloc_function f, size_t alignment, size_t size) {
    struct answer a;
    errno = EDOM;
    a.block = f(alignment, size);
    a.error = errno;
    /* For the pointer-returning functions, success and storing are the same thing. */
    a.result = a.block != NULL;
    a.stored = a.result;
    return a;
}

static struct answer call_page(page_alloc_function f, size_t size) {
    struct answer a;
    errno = EDOM;
    a.block = f(size);
    a.error = errno;
    a.result = a.block != NULL;
    a.stored = a.result;
    return a;
}

/* The number of differences; each is printed. */
static int compare(const char* where, const char* name, struct answer process,
                   struct answer glibc, size_t alignment, size_t size) {
    int bad = process.result != glibc.result || process.error != glibc.error ||
              process.stored != glibc.stored;
    /* Alignment is checked only for a nonzero power of two: 64 & 63 is 0, so it is checked, while
       24 & 23 is 16, so it is not. */
    if (process.block != NULL && alignment != 0 && (alignment & (alignment - 1)) == 0 &&
        (uintptr_t)process.block % alignment != 0) {
        bad = 1;
    }
    /* The process's block must have room for the whole request. */
    if (process.block != NULL && malloc_usable_size(process.block) < size) bad = 1;
    if (bad) {
        printf("%s: %s (alignment %zu, size %zu): result %d errno %d%s; glibc: result %d errno %d%s\n",
               where, name, alignment, size, process.result, process.error,
               process.stored ? " stored" : "", glibc.result, glibc.error,
               glibc.stored ? " stored" : "");
    }
    /* Both blocks are freed here, so no request leaves anything behind; free(NULL) does nothing. */
    free(process.block);
    free(glibc.block);
    return bad;
}

/* Puts every alignment and size through the three aligned functions, and every size through valloc
   and pvalloc, calling glibc first each time. The count of differences is returned as the thread
   result. */
static void* run_table(void* where) {
    intptr_t problems = 0;
    for (size_t i = 0; i < COUNT(ALIGNMENTS); ++i) {
        for (size_t j = 0; j < COUNT(SIZES); ++j) {
            const size_t alignment = ALIGNMENTS[i], size = SIZES[j];
            struct answer glibc = call_memalign(glibc_posix_memalign, alignment, size);
            struct answer process = call_memalign(process_posix_memalign, alignment, size);
            problems += compare(where, "posix_memalign", process, glibc, alignment, size);
            glibc = call_aligned(glibc_aligned_alloc, alignment, size);
            process = call_aligned(process_aligned_alloc, alignment, size);
            problems += compare(where, "aligned_alloc", process, glibc, alignment, size);
            glibc = call_aligned(glibc_memalign, alignment, size);
            process = call_aligned(process_memalign, alignment, size);
            problems += compare(where, "memalign", process, glibc, alignment, size);
        }
    }
    for (size_t j = 0; j < COUNT(SIZES); ++j) {
        const size_t size = SIZES[j];
        struct answer glibc = call_page(glibc_valloc, size);
        struct answer process = call_page(process_valloc, size);
        /* Page alignment is checked as 4096 bytes. */
        problems += compare(where, "valloc", process, glibc, 4096, size);
        glibc = call_page(glibc_pvalloc, size);
        process = call_page(process_pvalloc, size);
        problems += compare(where, "pvalloc", process, glibc, 4096, size);
    }
    return (void*)problems;
}

int main(void) {
    /* RTLD_NOLOAD only returns the C library already loaded. Looking symbols up in its handle
       gives its own definitions rather than the process's, which a preload would supply. */
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (libc == NULL) {
        printf("no libc.so.6\n");
        /* Exit status 2 marks a setup failure, apart from 1 for differences. */
        return 2;
    }
    glibc_posix_memalign = (posix_memalign_function)dlsym(libc, "posix_memalign");
    glibc_aligned_alloc = (aligned_alloc_function)dlsym(libc, "aligned_alloc");
    glibc_memalign = (aligned_alloc_function)dlsym(libc, "memalign");
    glibc_valloc = (page_alloc_function)dlsym(libc, "valloc");
    glibc_pvalloc = (page_alloc_function)dlsym(libc, "pvalloc");
    if (glibc_posix_memalign == NULL || glibc_aligned_alloc == NULL || glibc_memalign == NULL ||
        glibc_valloc == NULL || glibc_pvalloc == NULL) {
        printf("glibc's functions not found\n");
        return 2;
    }
    intptr_t problems = (intptr_t)run_table("main thread");
    pthread_t thread;
    void* thread_problems = NULL;
    /* The same table runs on a second thread after the main thread's run has finished, and its
       count comes back through pthread_join. */
    if (pthread_create(&thread, NULL, run_table, "second thread") != 0 ||
        pthread_join(thread, &thread_problems) != 0) {
        printf("no second thread\n");
        return 2;
    }
    problems += (intptr_t)thread_problems;
    printf("%ld differences\n", (long)problems);
    return problems == 0 ? 0 : 1;
}
