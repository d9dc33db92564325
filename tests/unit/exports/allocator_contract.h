#pragma once

// The allocator contract: glibc's own posix_memalign, aligned_alloc, memalign, valloc and pvalloc,
// and a table of requests whose answers another function must give exactly as they do (result,
// errno, whether *memptr was written, alignment and size of the block).

#include <dlfcn.h>
#include <errno.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace quorvex::testing {

using PosixMemalign = int (*)(void**, size_t, size_t);
using AlignedAlloc = void* (*)(size_t, size_t);
// valloc and pvalloc: page-aligned blocks of a size.
using PageAlloc = void* (*)(size_t);

// The C library's own definition of `name`, whatever is interposed in front of it.
inline void* glibc_function(const char* name) {
    void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    return libc == nullptr ? nullptr : ::dlsym(libc, name);
}

// Every request of the table: alignments valid and not (0, not a multiple of a pointer, not a
// power of two, beyond what either heap serves, beyond 2^63), sizes from 0 to impossible.
struct Request {
    size_t alignment;
    size_t size;
};
inline std::vector<Request> contract_requests() {
    const size_t alignments[] = {0,
                                 1,
                                 2,
                                 3,
                                 4,
                                 8,
                                 12,
                                 16,
                                 24,
                                 32,
                                 48,
                                 64,
                                 100,
                                 4096,
                                 size_t{1} << 16,
                                 size_t{1} << 17,
                                 size_t{1} << 21,
                                 size_t{1} << 62,
                                 size_t{1} << 63,
                                 (size_t{1} << 63) + 8,
                                 SIZE_MAX - 7,
                                 SIZE_MAX};
    const size_t sizes[] = {0,       1, 100, 16384, size_t{3} << 20, SIZE_MAX / 2, SIZE_MAX - 4096,
                            SIZE_MAX};
    std::vector<Request> requests;
    for (size_t alignment : alignments) {
        for (size_t size : sizes) requests.push_back({alignment, size});
    }
    return requests;
}

// The requests of valloc and pvalloc: sizes from 0 to impossible, each block aligned to a page.
inline std::vector<Request> page_requests() {
    std::vector<Request> requests;
    for (size_t size :
         {size_t{0}, size_t{1}, size_t{100}, size_t{4096}, size_t{4097}, size_t{16384},
          size_t{3} << 20, SIZE_MAX / 2, SIZE_MAX - 4096, SIZE_MAX - 4095, SIZE_MAX}) {
        requests.push_back({4096, size});
    }
    return requests;
}

// One answer: the result (posix_memalign's return value, or 0 / 1 for aligned_alloc's null / a
// block), errno after the call (set to EDOM before it), whether *memptr was written.
struct Answer {
    int result = 0;
    int error = 0;
    bool stored = false;

    friend bool operator==(const Answer&, const Answer&) = default;
};

inline std::string describe(const Answer& a) {
    std::ostringstream text;
    text << "result " << a.result << ", errno " << a.error << (a.stored ? ", stored" : "");
    return text.str();
}

inline void* const UNTOUCHED = reinterpret_cast<void*>(uintptr_t{0x5a5a5a50});

// The smallest power of two at least `alignment` (1 for 0), or 0 above 2^63.
inline size_t expected_alignment(size_t alignment) {
    size_t power = 1;
    while (power < alignment) {
        if (power > SIZE_MAX / 2) return 0;
        power <<= 1;
    }
    return power;
}

// A problem with a block the function gave: off its alignment, or shorter than asked.
inline std::string check_block(const void* block, const Request& r) {
    std::ostringstream problems;
    const size_t alignment = expected_alignment(r.alignment);
    if (alignment != 0 && reinterpret_cast<uintptr_t>(block) % alignment != 0) {
        problems << "a block off its alignment; ";
    }
    if (::malloc_usable_size(const_cast<void*>(block)) < r.size) problems << "a short block; ";
    return problems.str();
}

inline Answer call_posix_memalign(PosixMemalign function, const Request& r, void** block) {
    *block = UNTOUCHED;
    errno = EDOM;
    Answer answer;
    answer.result = function(block, r.alignment, r.size);
    answer.error = errno;
    answer.stored = *block != UNTOUCHED;
    return answer;
}

// The answer of a function that returns its block (or null), called with errno set to EDOM.
inline Answer returned_block(void* returned, void** block) {
    Answer answer;
    answer.error = errno;
    *block = returned;
    answer.result = returned != nullptr ? 1 : 0;
    answer.stored = returned != nullptr;
    return answer;
}

inline Answer call_aligned_alloc(AlignedAlloc function, const Request& r, void** block) {
    errno = EDOM;
    return returned_block(function(r.alignment, r.size), block);
}

inline Answer call_page_alloc(PageAlloc function, const Request& r, void** block) {
    errno = EDOM;
    return returned_block(function(r.size), block);
}

// glibc's answers to every request of the table (the blocks freed again). Taken on the calling
// thread, which must be one of the program's.
template <class Call, class Function>
std::vector<Answer> glibc_answers(Call call, Function glibcs,
                                  const std::vector<Request>& requests = contract_requests()) {
    std::vector<Answer> answers;
    for (const Request& r : requests) {
        void* block = nullptr;
        answers.push_back(call(glibcs, r, &block));
        if (answers.back().stored) std::free(block);
    }
    return answers;
}

// The requests that `tested` answers otherwise than glibc did (`expected`, in table order), one
// line each; empty when every answer is glibc's. `before_each` runs before every call (it sets
// the calling thread's tracking state, say). Blocks are freed with the process's free.
template <class Call, class Function, class BeforeEach>
std::string differences(Call call, Function tested, const std::vector<Answer>& expected,
                        BeforeEach before_each,
                        const std::vector<Request>& requests = contract_requests()) {
    std::ostringstream problems;
    for (size_t i = 0; i < requests.size(); ++i) {
        const Request& r = requests[i];
        before_each();
        void* block = nullptr;
        const Answer answer = call(tested, r, &block);
        std::string block_problems;
        if (answer.stored && block != nullptr && block != UNTOUCHED) {
            block_problems = check_block(block, r);
            std::free(block);
        }
        if (!(answer == expected[i]) || !block_problems.empty()) {
            problems << "alignment " << r.alignment << ", size " << r.size << ": "
                     << describe(answer) << "; glibc: " << describe(expected[i]) << "; "
                     << block_problems << "\n";
        }
    }
    return problems.str();
}

}  // namespace quorvex::testing
