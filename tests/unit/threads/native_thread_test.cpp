// Native-thread attribution through the interposed pthread_create: which library a thread is
// charged to, whether it tracks, and what the sampler's snapshot says about it.

#include "threads/native_thread.h"

#include <Python.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "allocator/own_heap.h"
#include "exports/interpose_support.h"
#include "python/function_id.h"
#include "support/embedded_python.h"
#include "support/fresh_process.h"
#include "tracker/broken_state.h"
#include "tracker/commands.h"
#include "tracker/state_thread.h"
#include "util/own_thread_libraries.h"

namespace quorvex::testing {
namespace {

using linux::ThreadId;
using memory::CallSiteId;
using memory::Callstack;
using memory::FunctionId;
using memory::LineNumberInfo;
using threads::NativeThreadsIdentifier;
using tracker::RegisterFunctionCommand;

// What a thread saw of itself at the start of its routine.
struct ThreadView {
    ThreadId tid;
    bool tracking = false;
    std::optional<FunctionId> library;
    std::optional<Callstack> callstack;
    // Its blocks come from the own heap, and the size of its stack.
    bool own_heap = false;
    size_t stack_bytes = 0;
};

size_t stack_bytes_of_this_thread() {
    pthread_attr_t attributes;
    size_t bytes = 0;
    if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
        ::pthread_attr_getstacksize(&attributes, &bytes);
        ::pthread_attr_destroy(&attributes);
    }
    return bytes;
}

ThreadView look_at_this_thread() {
    ThreadView view;
    view.tid = linux::gettid();
    view.tracking = allocator::THREAD_STATE.should_track();
    view.library = threads::THIS_THREAD_LIBRARY;
    void* block = HOOK(malloc)(100);
    view.own_heap = allocator::heap().contains(block);
    HOOK(free)(block);
    view.stack_bytes = stack_bytes_of_this_thread();
    {
        auto no_tracking = allocator::prevent_tracking();
        view.callstack = threads::get_current_thread_callstack();
    }
    return view;
}

// A library whose only function starts a thread's work in a callback of the test; built with the
// system's C compiler into a file of the given name.
constexpr const char* PROBE_LIBRARY_SOURCE = R"(
struct probe_call { void (*callback)(void*); void* data; };
void* probe_thread_main(void* arg) {
    struct probe_call* call = (struct probe_call*)arg;
    call->callback(call->data);
    return 0;
}
)";

struct ProbeCall {
    void (*callback)(void*);
    void* data;
};

// Starts a thread whose start routine is `probe_thread_main` of the library at `path`.
std::optional<ThreadView> run_thread_from_library(const std::filesystem::path& path) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return std::nullopt;
    auto start = reinterpret_cast<void* (*)(void*)>(::dlsym(handle, "probe_thread_main"));
    if (start == nullptr) return std::nullopt;
    ThreadView view;
    ProbeCall call{[](void* data) { *static_cast<ThreadView*>(data) = look_at_this_thread(); },
                   &view};
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, start, &call) != 0) return std::nullopt;
    ::pthread_join(thread, nullptr);
    return view;
}

FunctionId library_function_id(const std::string& file_name) {
    return python::function_id_of(file_name, "non-python-thread", 0);
}

Callstack one_frame(FunctionId id) {
    return Callstack::from_vec({CallSiteId(id, LineNumberInfo::LineNumber(0))});
}

class NativeThreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ProfilerHarness::start();
        take_commands();
    }
};

TEST_F(NativeThreadTest, ThreadStartedFromASharedLibraryIsChargedToIt) {
    const auto dir = make_test_directory("library");
    struct LibraryCase {
        const char* file_name;
        bool tracks;
    };
    // An OpenBLAS pool thread is counted like any other but never records.
    const LibraryCase cases[] = {
        {"libnative_probe.so", true},
        {"libopenblas_probe.so", false},
        {"libscipy_openblas_probe.so", false},
    };
    for (const LibraryCase& c : cases) {
        SCOPED_TRACE(c.file_name);
        const auto path = dir / c.file_name;
        if (!build_shared_library(path, PROBE_LIBRARY_SOURCE)) {
            GTEST_SKIP() << "no C compiler to build the probe library";
        }
        const std::optional<ThreadView> view = run_thread_from_library(path);
        ASSERT_TRUE(view.has_value());

        // dladdr reports the path under which the library was loaded.
        const FunctionId expected = library_function_id(path.string());
        EXPECT_EQ(view->library, expected);
        EXPECT_EQ(view->callstack, one_frame(expected));
        EXPECT_EQ(view->tracking, c.tracks);
        EXPECT_FALSE(view->own_heap);
        EXPECT_NE(view->stack_bytes, threads::OWN_THREAD_STACK_BYTES);
        EXPECT_EQ(NativeThreadsIdentifier::create().get_function_id(view->tid), expected);

        const auto registered = commands_of<RegisterFunctionCommand>(take_commands());
        ASSERT_EQ(registered.size(), 1u);
        EXPECT_EQ(registered[0].id, expected);
        EXPECT_EQ(registered[0].filename, path.string());
        EXPECT_EQ(registered[0].function, "non-python-thread");
        EXPECT_EQ(registered[0].linetable, memory::Linetable{});
    }
}

TEST_F(NativeThreadTest, PythonThreadIsChargedToTheInterpreterLibrary) {
    ASSERT_TRUE(run_python(
        "import threading\n"
        "native_ids = []\n"
        "t = threading.Thread(target=lambda: native_ids.append(threading.get_native_id()))\n"
        "t.start(); t.join()\n"));
    PyObject* id = eval_python("native_ids[0]");
    ASSERT_NE(id, nullptr);
    uint64_t tid;
    {
        PythonLock lock;
        tid = PyLong_AsUnsignedLongLong(id);
        Py_DECREF(id);
    }
    // The interpreter's thread bootstrap lives in its shared library, as Py_Initialize does.
    const std::optional<std::string> interpreter =
        threads::get_library_name(reinterpret_cast<const void*>(&Py_Initialize));
    ASSERT_TRUE(interpreter.has_value());
    EXPECT_NE(interpreter->find("libpython3.9"), std::string::npos) << *interpreter;
    EXPECT_EQ(NativeThreadsIdentifier::create().get_function_id(ThreadId{tid}),
              library_function_id(*interpreter));
}

// Runs `body` on a new thread whose start routine lies in this program, which (like the
// profiler's own threads in the library) is the object that holds the shim.
template <class Body>
void run_own_thread(Body body) {
    pthread_t thread;
    ASSERT_EQ(::pthread_create(
                  &thread, nullptr,
                  [](void* arg) -> void* {
                      (*static_cast<Body*>(arg))();
                      return nullptr;
                  },
                  &body),
              0);
    ::pthread_join(thread, nullptr);
}

TEST_F(NativeThreadTest, ThreadsOfThisLibraryAreNotCounted) {
    ThreadView view;
    std::optional<FunctionId> after_fork_reset;
    run_own_thread([&] {
        view = look_at_this_thread();
        threads::reinitialize_THIS_THREAD_LIBRARY();
        after_fork_reset = threads::THIS_THREAD_LIBRARY;
    });
    EXPECT_EQ(view.library, std::nullopt);
    EXPECT_EQ(view.callstack, std::nullopt);
    EXPECT_EQ(NativeThreadsIdentifier::create().get_function_id(view.tid), std::nullopt);
    EXPECT_EQ(after_fork_reset, FunctionId::UNKNOWN);
    EXPECT_TRUE(commands_of<RegisterFunctionCommand>(take_commands()).empty());
    // The profiler's own thread: it does not track although the handle runs, allocates from the
    // own heap, and has the small stack (its creator asked for no particular one).
    EXPECT_FALSE(view.tracking);
    EXPECT_TRUE(view.own_heap);
    EXPECT_EQ(view.stack_bytes, threads::OWN_THREAD_STACK_BYTES);
}

// A thread that an own thread starts is the profiler's only when its start routine lies in a
// library registered as working for the profiler (as the HTTP client's is); from any other (a
// thread that the program's logging handler starts on the state thread) it is the program's.
// A thread of the program stays the program's, whatever library it starts from.
TEST_F(NativeThreadTest, OwnThreadsStartOwnThreadsOnlyFromARegisteredLibrary) {
    const auto dir = make_test_directory("registered");
    const auto other = dir / "libother_probe.so";
    const auto registered = dir / "libregistered_probe.so";
    if (!build_shared_library(other, PROBE_LIBRARY_SOURCE) ||
        !build_shared_library(registered, PROBE_LIBRARY_SOURCE)) {
        GTEST_SKIP() << "no C compiler to build the probe libraries";
    }
    void* handle = ::dlopen(registered.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(register_own_thread_library(::dlsym(handle, "probe_thread_main")));
    struct Case {
        const char* name;
        std::filesystem::path library;
        bool started_by_own;
        bool own;
    };
    const Case cases[] = {
        {"another library, started by an own thread", other, true, false},
        {"the registered library, started by an own thread", registered, true, true},
        {"the registered library, started by the program", registered, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ThreadView> view;
        if (c.started_by_own) {
            run_own_thread([&] { view = run_thread_from_library(c.library); });
        } else {
            view = run_thread_from_library(c.library);
        }
        ASSERT_TRUE(view.has_value());
        EXPECT_EQ(view->own_heap, c.own);
        EXPECT_EQ(view->tracking, !c.own);
        // The profiler's thread is not counted (nor registered as a library of the program's
        // threads); the program's thread is counted under the library it started from.
        const std::optional<FunctionId> counted_as =
            c.own ? std::nullopt : std::optional(library_function_id(c.library.string()));
        EXPECT_EQ(view->library, counted_as);
        EXPECT_EQ(NativeThreadsIdentifier::create().get_function_id(view->tid), counted_as);
        EXPECT_EQ(commands_of<RegisterFunctionCommand>(take_commands()).size(), c.own ? 0u : 1u);
        if (c.own) {
            EXPECT_EQ(view->stack_bytes, threads::OWN_THREAD_STACK_BYTES);
        }
    }
}

TEST_F(NativeThreadTest, AnOwnThreadWhoseCreatorChoseItsStackGetsThatStack) {
    // An own thread whose creator chose its stack gets that stack (or a larger one that glibc
    // kept from an ended thread; none here is as large).
    pthread_attr_t attributes;
    ASSERT_EQ(::pthread_attr_init(&attributes), 0);
    constexpr size_t kChosen = 16 * 1024 * 1024;
    ASSERT_EQ(::pthread_attr_setstacksize(&attributes, kChosen), 0);
    ThreadView chosen;
    pthread_t thread;
    ASSERT_EQ(::pthread_create(
                  &thread, &attributes,
                  [](void* arg) -> void* {
                      *static_cast<ThreadView*>(arg) = look_at_this_thread();
                      return nullptr;
                  },
                  &chosen),
              0);
    ::pthread_join(thread, nullptr);
    ::pthread_attr_destroy(&attributes);
    EXPECT_TRUE(chosen.own_heap);
    EXPECT_GE(chosen.stack_bytes, kChosen);
}

// posix_memalign on an own thread answers as glibc's own does: the same result for every
// alignment (EINVAL for one that is not a power of two times the size of a pointer) and size,
// the same errno, and *memptr untouched when no block comes back.
TEST_F(NativeThreadTest, PosixMemalignOnAnOwnThreadAnswersAsGlibcs) {
    using PosixMemalign = int (*)(void**, size_t, size_t);
    const auto glibcs = reinterpret_cast<PosixMemalign>(::dlsym(RTLD_NEXT, "posix_memalign"));
    ASSERT_NE(glibcs, nullptr);
    struct Case {
        size_t alignment;
        size_t size;
        // What glibc answers, on this (the program's) thread.
        int result = 0;
        int error = 0;
        bool stored = false;
    };
    Case cases[] = {
        {0, 100},
        {1, 100},
        {4, 100},
        {8, 100},
        {12, 100},
        {16, 100},
        {24, 100},
        {48, 100},
        {64, 0},
        {100, 100},
        {4096, 5000},
        {65536, 100},
        {size_t{1} << 63, 100},
        {16, SIZE_MAX - 4096},
        // The own heap's limits: glibc serves these (the thread gets its arena).
        {size_t{1} << 17, 100},
        {16, size_t{2} << 20},
    };
    void* const untouched = reinterpret_cast<void*>(uintptr_t{0x5a5a5a50});
    for (Case& c : cases) {
        void* block = untouched;
        errno = EDOM;
        c.result = glibcs(&block, c.alignment, c.size);
        c.error = errno;
        c.stored = block != untouched;
        if (c.result == 0) ::free(block);
    }
    std::ostringstream problems;
    run_own_thread([&] {
        for (const Case& c : cases) {
            void* block = untouched;
            errno = EDOM;
            const int result = HOOK(posix_memalign)(&block, c.alignment, c.size);
            const int error = errno;
            const bool stored = block != untouched;
            if (result != c.result || error != c.error || stored != c.stored) {
                problems << "alignment " << c.alignment << ", size " << c.size << ": result "
                         << result << " errno " << error << (stored ? " stored" : " untouched")
                         << "; glibc: " << c.result << " errno " << c.error
                         << (c.stored ? " stored" : " untouched") << "\n";
            }
            if (result == 0) {
                if (c.alignment != 0 && reinterpret_cast<uintptr_t>(block) % c.alignment != 0) {
                    problems << "alignment " << c.alignment << ": a block off its alignment\n";
                }
                HOOK(free)(block);
            }
        }
    });
    EXPECT_EQ(problems.str(), "");
}

TEST_F(NativeThreadTest, ThreadsNotStartedThroughTheShimAreUnidentified) {
    // The main thread: one frame of the unidentified function.
    const ThreadView view = look_at_this_thread();
    EXPECT_EQ(view.callstack, one_frame(FunctionId::UNKNOWN));
    // A kernel id the table never saw.
    EXPECT_EQ(NativeThreadsIdentifier::create().get_function_id(ThreadId{UINT64_MAX}),
              FunctionId::UNKNOWN);
}

// A thread's entry stays while it runs and while it exits, and goes once the kernel no longer
// knows it: the table holds the threads that run, not every thread that ever ran.
TEST_F(NativeThreadTest, EndedThreadsAreForgottenOnceGone) {
    threads::ThreadLibraryTable& table = threads::THREAD_LIBRARIES.get();
    auto entries = [&] {
        std::lock_guard lock(table.mutex);
        return table.libraries.size();
    };
    // A joined thread may still be leaving the kernel for a moment: forget until the table
    // holds `expected` entries (or ten seconds have passed).
    auto forget_until = [&](size_t expected) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        threads::forget_ended_threads();
        while (entries() != expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            threads::forget_ended_threads();
        }
        return entries();
    };
    threads::forget_ended_threads();
    const size_t before = entries();

    // One thread that still runs, and many that ran.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<ThreadId> started;
    std::thread running([&] {
        started.set_value(linux::gettid());
        released.wait();
    });
    const ThreadId running_tid = started.get_future().get();
    ThreadView last;
    for (int i = 0; i < 200; ++i) std::thread([&] { last = look_at_this_thread(); }).join();
    EXPECT_GE(entries(), before + 201);
    // Ended, but still in the snapshot taken before they are forgotten.
    const std::optional<FunctionId> library =
        NativeThreadsIdentifier::create().get_function_id(last.tid);
    ASSERT_TRUE(library.has_value());
    EXPECT_NE(*library, FunctionId::UNKNOWN);

    EXPECT_EQ(forget_until(before + 1), before + 1);
    EXPECT_EQ(NativeThreadsIdentifier::create().get_function_id(running_tid), library);
    EXPECT_EQ(NativeThreadsIdentifier::create().get_function_id(last.tid), FunctionId::UNKNOWN);

    // An ended entry whose thread the kernel still knows (its id taken again, or the thread
    // still exiting) stays.
    const ThreadId alive = linux::gettid();
    {
        std::lock_guard lock(table.mutex);
        table.libraries[alive] = threads::ThreadLibraryTable::Entry{FunctionId(7), true, 0};
    }
    threads::forget_ended_threads();
    EXPECT_EQ(NativeThreadsIdentifier::create().get_function_id(alive), FunctionId(7));
    {
        std::lock_guard lock(table.mutex);
        table.libraries.erase(alive);
    }

    release.set_value();
    running.join();
    EXPECT_EQ(forget_until(before), before);
    take_commands();
}

// The kernel lists a new thread before its shim has made its entry. While some thread is
// starting, a thread the snapshot does not know may be that one: it is not counted (its library
// is not known yet) rather than counted under the unidentified function. Every creation, also a
// failed one, stops counting as starting.
TEST_F(NativeThreadTest, AThreadWithoutEntryIsStartingWhileACreationIsUnderWay) {
    threads::ThreadLibraryTable& table = threads::THREAD_LIBRARIES.get();
    ASSERT_EQ(table.starting.load(), 0u);
    const ThreadId unknown{UINT64_MAX};

    table.starting.fetch_add(1);  // as the hook does before the thread exists
    EXPECT_EQ(NativeThreadsIdentifier::create().get_function_id(unknown), std::nullopt);
    table.starting.fetch_sub(1);  // as its shim does once the entry is made
    EXPECT_EQ(NativeThreadsIdentifier::create().get_function_id(unknown), FunctionId::UNKNOWN);

    // Real creations: the program's, the profiler's own, and one that fails.
    // std::thread starts its threads from the C++ runtime's library: a thread of the program.
    ThreadView program;
    std::thread([&] { program = look_at_this_thread(); }).join();
    ThreadView own;
    run_own_thread([&] { own = look_at_this_thread(); });
    pthread_attr_t attributes;
    ASSERT_EQ(::pthread_attr_init(&attributes), 0);
    ASSERT_EQ(::pthread_attr_setstacksize(&attributes, size_t{1} << 62), 0);
    pthread_t thread;
    EXPECT_NE(::pthread_create(
                  &thread, &attributes, [](void*) -> void* { return nullptr; }, nullptr),
              0);
    ::pthread_attr_destroy(&attributes);
    EXPECT_EQ(table.starting.load(), 0u);
    EXPECT_NE(NativeThreadsIdentifier::create().get_function_id(program.tid), std::nullopt);
    EXPECT_EQ(NativeThreadsIdentifier::create().get_function_id(own.tid), std::nullopt);
    take_commands();
}

TEST_F(NativeThreadTest, FailedCreationReturnsTheRealError) {
    pthread_attr_t attributes;
    ASSERT_EQ(::pthread_attr_init(&attributes), 0);
    // A stack no system can map.
    ASSERT_EQ(::pthread_attr_setstacksize(&attributes, size_t{1} << 62), 0);
    pthread_t thread;
    const int through_hook = ::pthread_create(
        &thread, &attributes, [](void*) -> void* { return nullptr; }, nullptr);
    const int direct = threads::REAL_PTHREAD_CREATE()(
        &thread, &attributes, [](void*) -> void* { return nullptr; }, nullptr);
    ::pthread_attr_destroy(&attributes);
    EXPECT_NE(through_hook, 0);
    EXPECT_EQ(through_hook, direct);
}

TEST(LibraryName, NamesTheObjectHoldingAnAddress) {
    const std::optional<std::string> libc =
        threads::get_library_name(reinterpret_cast<const void*>(&std::fputs));
    ASSERT_TRUE(libc.has_value());
    EXPECT_NE(libc->find("libc.so"), std::string::npos) << *libc;
    int on_the_stack = 0;
    EXPECT_EQ(threads::get_library_name(&on_the_stack), std::nullopt);
    EXPECT_EQ(threads::get_library_name(nullptr), std::nullopt);
}

TEST(LibraryName, InvalidBytesInTheFileNameAreReplaced) {
    const auto dir = make_test_directory("names");
    const auto path = dir / "lib\xff\xc3probe.so";
    if (!build_shared_library(path, PROBE_LIBRARY_SOURCE)) {
        GTEST_SKIP() << "no C compiler to build the probe library";
    }
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr);
    const std::optional<std::string> name =
        threads::get_library_name(::dlsym(handle, "probe_thread_main"));
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(*name, (dir / "lib\xEF\xBF\xBD\xEF\xBF\xBDprobe.so").string());
}

// In a fresh process: a thread created before the state thread runs never tracks, not even
// after the state thread has started; one created afterwards does.
std::string early_thread_scenario() {
    std::ostringstream problems;
    std::promise<void> started_up;
    std::atomic<bool> early_tracks_at_start{true}, early_tracks_later{true};
    std::thread early([&, ready = started_up.get_future()]() mutable {
        early_tracks_at_start = allocator::THREAD_STATE.should_track();
        ready.wait();
        early_tracks_later = allocator::THREAD_STATE.should_track();
    });
    ProfilerHarness::start();
    started_up.set_value();
    early.join();
    // Started from another library than the one holding the shim (the C++ runtime's thread
    // entry), as the program's threads are.
    bool late_tracks = false;
    std::thread([&] { late_tracks = allocator::THREAD_STATE.should_track(); }).join();
    if (early_tracks_at_start) problems << "a thread created before start-up tracked\n";
    if (early_tracks_later) problems << "an early thread tracked after start-up\n";
    if (!late_tracks) problems << "a thread created after start-up does not track\n";
    return problems.str();
}

// The number of malloc arenas glibc has made in this process, the main one included.
int arenas() {
    char* text = nullptr;
    size_t size = 0;
    FILE* stream = ::open_memstream(&text, &size);
    if (stream == nullptr) return -1;
    ::malloc_info(0, stream);
    std::fclose(stream);
    int count = 0;
    for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++count;
    std::free(text);
    return count;
}

// In a fresh process: the profiler's own thread allocates, reallocates and frees its blocks,
// frees and reallocates blocks of the program's thread, and frees through glibc a block glibc
// mapped on its own, without glibc making an arena for it; a thread of the program, doing the
// same, gets one. The program's thread then frees what the own thread left it.
std::string arena_scenario() {
    std::ostringstream problems;
    ProfilerHarness::start();
    void* program_block = HOOK(malloc)(200);
    void* program_grown = HOOK(malloc)(300);
    void* program_mapped = HOOK(malloc)(4 << 20);
    std::memset(program_grown, 7, 300);
    const int before = arenas();
    void* left_to_program = nullptr;
    run_own_thread([&] {
        void* blocks[] = {HOOK(malloc)(10), HOOK(calloc)(3, 1000), HOOK(aligned_alloc)(256, 512),
                          HOOK(realloc)(nullptr, 70000)};
        void* aligned = nullptr;
        if (HOOK(posix_memalign)(&aligned, 4096, 100) != 0) problems << "posix_memalign failed\n";
        blocks[1] = HOOK(realloc)(blocks[1], 20000);
        for (void* block : blocks) {
            if (!allocator::heap().contains(block)) problems << "a block is glibc's\n";
            if (HOOK(malloc_usable_size)(block) < 10) problems << "a usable size is wrong\n";
        }
        for (void* block : blocks) HOOK(free)(block);
        HOOK(free)(aligned);
        HOOK(free)(program_block);
        HOOK(free)(program_mapped);
        void* moved = HOOK(realloc)(program_grown, 5000);
        if (!allocator::heap().contains(moved) ||
            static_cast<const unsigned char*>(moved)[299] != 7) {
            problems << "a realloc of the program's block lost it\n";
        }
        left_to_program = moved;
    });
    HOOK(free)(left_to_program);
    const int after_own = arenas();
    std::thread([] { HOOK(free)(HOOK(malloc)(10)); }).join();
    const int after_program = arenas();
    if (after_own != before) problems << "the own thread made an arena\n";
    if (after_program != after_own + 1) problems << "the program's thread made no arena\n";
    return problems.str();
}

// In a fresh process: the glibc blocks that an own thread without an arena frees wait for a
// thread of the program to report; once profiling breaks, none reports any more, so they are
// freed then, and what the own thread lets go of afterwards it frees itself.
std::string deferred_free_scenario() {
    std::ostringstream problems;
    ProfilerHarness::start();
    constexpr size_t kBlocks = 2000;
    constexpr size_t kSize = 4000;
    constexpr size_t kBytes = kBlocks * kSize;
    // The program's blocks, allocated without reporting (a report would drain the list).
    const auto allocate = [] {
        const auto no_tracking = allocator::prevent_tracking();
        std::vector<void*> blocks(kBlocks);
        for (void*& block : blocks) block = HOOK(malloc)(kSize);
        return blocks;
    };
    const auto in_use = [] { return ::mallinfo2().uordblks; };

    const std::vector<void*> first = allocate();
    std::vector<void*> second;
    const size_t with_first = in_use();
    std::promise<void> first_freed;
    std::promise<void> broken;
    allocator::ThreadKind kind_at_end = allocator::ThreadKind::Program;
    std::thread runner([&, broken_seen = broken.get_future()]() mutable {
        run_own_thread([&] {
            for (void* block : first) HOOK(free)(block);
            first_freed.set_value();
            broken_seen.wait();
            for (void* block : second) HOOK(free)(block);
            kind_at_end = allocator::THREAD_KIND;
        });
    });
    first_freed.get_future().wait();
    if (in_use() + kBytes / 2 < with_first) problems << "the own thread's frees were not kept\n";

    tracker::PROFILING_BROKEN.set_broken();
    if (in_use() + kBytes * 9 / 10 > with_first) {
        problems << "the kept blocks were not freed once profiling broke\n";
    }

    second = allocate();
    const size_t with_second = in_use();
    broken.set_value();
    runner.join();
    if (in_use() + kBytes * 9 / 10 > with_second) {
        problems << "blocks an own thread frees after profiling broke were kept\n";
    }
    if (kind_at_end != allocator::ThreadKind::OwnWithArena) {
        problems << "the own thread that freed them is not known to have its arena\n";
    }
    return problems.str();
}

// In a fresh process: once profiling is broken, threads start without the shim.
std::string broken_scenario() {
    std::ostringstream problems;
    ProfilerHarness::start();
    tracker::PROFILING_BROKEN.set_broken();
    ThreadView view;
    run_own_thread([&] { view = look_at_this_thread(); });
    if (view.library != FunctionId::UNKNOWN) problems << "the thread went through the shim\n";
    if (view.tracking) problems << "the thread tracks\n";
    if (NativeThreadsIdentifier::create().get_function_id(view.tid) != FunctionId::UNKNOWN) {
        problems << "the thread has a table entry\n";
    }
    return problems.str();
}

TEST(NativeThreadLifecycle, ThreadsCreatedBeforeStartUpNeverTrack) {
    expect_no_problems_in_a_fresh_process(early_thread_scenario);
}

TEST(NativeThreadLifecycle, TheProfilersThreadsMakeNoMallocArena) {
    expect_no_problems_in_a_fresh_process(arena_scenario);
}

TEST(NativeThreadLifecycle, BlocksAnOwnThreadFreesAreGivenBackOnceProfilingBreaks) {
    expect_no_problems_in_a_fresh_process(deferred_free_scenario);
}

TEST(NativeThreadLifecycle, AfterProfilingBreaksThreadsStartPlain) {
    expect_no_problems_in_a_fresh_process(broken_scenario);
}

}  // namespace
}  // namespace quorvex::testing
