// A preloaded fault for the report directory's tests: it acts on the moves (renameat,
// renameat2) of one chosen file, named by the last component of either path.
//
//   QUORVEX_TEST_RENAME_NAME   the file, e.g. "performance.svg" (empty: every move)
//   QUORVEX_TEST_RENAME_FAULT  "kill": the process dies by SIGKILL at the file's first move;
//                              "eio": its first move fails with EIO and moves nothing;
//                              "slow": each of its moves takes 5 ms longer.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char* last_component(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash != NULL ? slash + 1 : path;
}

// Whether the fault acts on this move; 0 lets it through unchanged.
static int fault_for(const char* from, const char* to) {
    static atomic_int struck;
    const char* name = getenv("QUORVEX_TEST_RENAME_NAME");
    const char* fault = getenv("QUORVEX_TEST_RENAME_FAULT");
    if (name == NULL || fault == NULL) return 0;
    if (*name != '\0' && strcmp(last_component(from), name) != 0 &&
        strcmp(last_component(to), name) != 0) {
        return 0;
    }
    if (strcmp(fault, "slow") == 0) {
        const struct timespec pause = {0, 5 * 1000 * 1000};
        nanosleep(&pause, NULL);
        return 0;
    }
    if (atomic_exchange(&struck, 1) != 0) return 0;
    if (strcmp(fault, "kill") == 0) raise(SIGKILL);
    if (strcmp(fault, "eio") == 0) {
        errno = EIO;
        return -1;
    }
    return 0;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    if (fault_for(from, to) != 0) return -1;
    static int (*next)(int, const char*, int, const char*);
    if (next == NULL)
        next = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
    return next(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    if (fault_for(from, to) != 0) return -1;
    static int (*next)(int, const char*, int, const char*, unsigned int);
    if (next == NULL) {
        next = (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT,
                                                                                "renameat2");
    }
    return next(from_dir, from, to_dir, to, flags);
}
