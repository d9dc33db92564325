#include "util/safe_lazy.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tracker/pid.h"

namespace quorvex::lazy_test {

std::atomic<int> counter_builds{0};
std::atomic<int> counter_destroyed{0};

// A value whose construction and destruction are counted.
struct Counted {
    int generation;
    explicit Counted(int g) : generation(g) {}
    ~Counted() { ++counter_destroyed; }
};

Counted build_counted() { return Counted(++counter_builds); }

// Split form: declared as a header would, defined as a source file would.
QUORVEX_DECLARE_SAFE_LAZY_STATIC(Counted, COUNTED);
QUORVEX_DEFINE_SAFE_LAZY_STATIC(Counted, COUNTED, build_counted);

std::atomic<int> slow_builds{0};
std::latch* slow_gate = nullptr;
int build_slow() {
    // Every racing thread has arrived at the static before the first build may finish.
    slow_gate->wait();
    return ++slow_builds;
}
QUORVEX_SAFE_LAZY_STATIC(int, RACED, build_slow);

std::atomic<int> flaky_attempts{0};
int build_flaky() {
    if (++flaky_attempts == 1) throw std::runtime_error("first build fails");
    return 99;
}
QUORVEX_SAFE_LAZY_STATIC(int, FLAKY, build_flaky);

int build_recursive();
QUORVEX_SAFE_LAZY_STATIC(int, RECURSIVE, build_recursive);
int build_recursive() { return RECURSIVE.get() + 1; }

// A value with its own lock, as most of the fork-safe statics have.
struct Guarded {
    std::mutex mutex;
    int value = 0;
};
Guarded build_guarded() { return Guarded{}; }
QUORVEX_SAFE_LAZY_STATIC(Guarded, GUARDED, build_guarded);

namespace {

// Each test starts from a never-used cell (the statics outlive a single test when tests repeat).
TEST(SafeLazyTest, BuildsOnFirstUseOnlyAndReturnsTheSameValue) {
    reinitialize_COUNTED_static();
    const int before = counter_builds;
    EXPECT_FALSE(COUNTED.deref().is_initialized());
    Counted& first = COUNTED.get();
    EXPECT_TRUE(COUNTED.deref().is_initialized());
    EXPECT_EQ(counter_builds, before + 1);
    EXPECT_EQ(&*COUNTED, &first);
    EXPECT_EQ(COUNTED->generation, first.generation);
    EXPECT_EQ(counter_builds, before + 1);
}

TEST(SafeLazyTest, ReinitializeLeavesTheCellNeverUsedAndTheOldValueUndestroyed) {
    Counted& old_value = COUNTED.get();
    const int old_generation = old_value.generation;
    const int destroyed = counter_destroyed;
    const int builds = counter_builds;

    reinitialize_COUNTED_static();
    EXPECT_FALSE(COUNTED.deref().is_initialized());
    EXPECT_EQ(counter_destroyed, destroyed);
    EXPECT_EQ(counter_builds, builds) << "putting a cell back must not run the initialiser";

    // Twice in a row is the same as once.
    reinitialize_COUNTED_static();
    EXPECT_FALSE(COUNTED.deref().is_initialized());
    EXPECT_EQ(counter_destroyed, destroyed);

    EXPECT_EQ(COUNTED->generation, builds + 1);
    EXPECT_NE(COUNTED->generation, old_generation);
    EXPECT_EQ(counter_builds, builds + 1);
    EXPECT_EQ(counter_destroyed, destroyed);
    // The handle still refers to the same storage, now holding the new value.
    EXPECT_EQ(&COUNTED.deref(), &_real_COUNTED);
}

TEST(SafeLazyTest, FreshCellsRunNothing) {
    const int builds = counter_builds;
    LazyCell<Counted> cell = _initialize_COUNTED();
    EXPECT_FALSE(cell.is_initialized());
    EXPECT_EQ(counter_builds, builds);
    EXPECT_EQ(cell.get().generation, builds + 1);
}

TEST(SafeLazyTest, ConcurrentFirstAccessesBuildOnceAndSeeOneValue) {
    constexpr int kThreads = 8;
    reinitialize_RACED_static();
    slow_builds = 0;
    std::latch gate(kThreads);
    slow_gate = &gate;
    std::vector<int*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            gate.count_down();
            seen[i] = &RACED.get();
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(slow_builds, 1);
    for (int* value : seen) EXPECT_EQ(value, seen[0]);
    EXPECT_EQ(*seen[0], 1);
}

TEST(SafeLazyTest, AFailedBuildLeavesTheCellNeverUsed) {
    reinitialize_FLAKY_static();
    flaky_attempts = 0;
    EXPECT_THROW(FLAKY.get(), std::runtime_error);
    EXPECT_FALSE(FLAKY.deref().is_initialized());
    EXPECT_EQ(FLAKY.get(), 99);
    EXPECT_EQ(flaky_attempts, 2);
}

TEST(SafeLazyTest, AnInitialiserReachingItsOwnStaticPanicsInsteadOfDeadlocking) {
    auto hook = take_panic_hook();
    set_panic_hook([](const PanicInfo&) {});
    EXPECT_THROW(RECURSIVE.get(), Panic);
    set_panic_hook(std::move(hook));
    EXPECT_FALSE(RECURSIVE.deref().is_initialized());
}

// Runs `child` in a forked process and returns its exit status (the child's checks report
// through it).
template <class F>
int in_child(F child) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(child());
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(SafeLazyTest, PidIsTheChildsOwnAfterThePutBack) {
    const uint32_t parent = tracker::PID.get();
    EXPECT_EQ(parent, static_cast<uint32_t>(getpid()));
    const int status = in_child([parent] {
        if (tracker::PID.get() != parent) return 1;  // inherited, not yet put back
        tracker::reinitialize_PID_static();
        if (tracker::PID.get() != static_cast<uint32_t>(getpid())) return 2;
        if (tracker::PID.get() == parent) return 3;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(tracker::PID.get(), parent);
}

TEST(SafeLazyTest, ALockHeldByAnotherParentThreadAtTheForkIsNotWaitedForInTheChild) {
    reinitialize_GUARDED_static();
    GUARDED->value = 5;
    std::latch locked(1);
    std::latch release(1);
    std::thread holder([&] {
        std::lock_guard lock(GUARDED->mutex);
        locked.count_down();
        release.wait();
    });
    locked.wait();
    const int status = in_child([] {
        // The inherited value's lock is held by a thread that does not exist in the child.
        if (GUARDED->mutex.try_lock()) return 1;
        reinitialize_GUARDED_static();
        if (!GUARDED->mutex.try_lock()) return 2;
        if (GUARDED->value != 0) return 3;
        return 0;
    });
    release.count_down();
    holder.join();
    EXPECT_EQ(status, 0);
    // The parent's value is untouched.
    EXPECT_EQ(GUARDED->value, 5);
}

}  // namespace
}  // namespace quorvex::lazy_test
