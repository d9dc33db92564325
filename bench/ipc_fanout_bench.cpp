// One sampling fan-out of the parent to 8 connected children that answer at once: the time the
// sampler's tick spends on its children (the reply window is 5 ms).

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "ipc/framing.h"
#include "ipc/message_channel.h"
#include "ipc/parent.h"

namespace {

using namespace quorvex;
using namespace quorvex::ipc;
using namespace std::chrono_literals;

constexpr int CHILDREN = 8;

// A child played by a thread: answers every request at once with a small sample.
class Child {
  public:
    // Connects a Unix stream socket to the parent's memory socket in the given directory, aborting
    // if that fails, then wraps it as a channel and starts a thread that answers each request with
    // the same one-thread sample.
    explicit Child(const std::filesystem::path& directory) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (directory / MEMORY_SOCKET).native();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            std::abort();
        }
        channel_.emplace(open_channel<MessageFromChild, RunCommandInChild>(std::move(fd)).value());
        thread_ = std::thread([this] {
            performance::ProcessPerformanceSample sample;
            sample.pid = performance::ProcessUid{static_cast<uint64_t>(::getpid())};
            sample.python_thread_callstacks.push_back(
                {linux::ThreadId{1}, {}, linux::ThreadStatus::Running});
            while (!stop_.load(std::memory_order_relaxed)) {
                // The 50 ms timeout lets the loop re-check stop_, so the destructor's join
                // returns; a timeout only loops again, while any other receive error ends the
                // thread.
                auto request = channel_->receiver.receive_until(Clock::now() + 50ms);
                if (!request) {
                    if (request.error().kind() == ErrorKind::TimedOut) continue;
                    return;
                }
                (void)channel_->sender.send_until(
                    MessageFromChild::response(request->command_id, sample), std::nullopt);
            }
        });
    }
    ~Child() {
        // The thread sees the flag within one 50 ms receive timeout, so join waits at most about
        // that long.
        stop_ = true;
        thread_.join();
    }

  private:
    // Held in an optional so it can be emplaced once the socket has connected in the constructor
    // body.
    std::optional<ChildChannel> channel_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_FanOutToEightChildren(benchmark::State& state) {
    char name[] = "/tmp/quorvex-ipc-bench-XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    // Tracking commands the parent forwards land in this unbounded channel; its receiver is kept
    // alive but never read.
    auto [sender, receiver] = channel::unbounded<tracker::TrackingCommandEnum>();
    auto manager = ChildProcessManager::run_ipc_parent(name, std::move(sender));
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < CHILDREN; ++i) children.push_back(std::make_unique<Child>(name));
    while (manager->connected_children() != CHILDREN) std::this_thread::sleep_for(1ms);

    // Replies summed over all ticks; the counter divides by iterations, so 8 means every child
    // answered within each reply window.
    size_t answered = 0;
    for (auto _ : state) {
        answered += manager->run_command_in_children_blocking().size();
    }
    state.counters["answered"] =
        benchmark::Counter(static_cast<double>(answered) / static_cast<double>(state.iterations()));
    // Destroying the children joins their threads before the directory holding the socket is
    // removed.
    children.clear();
    std::filesystem::remove_all(name);
}
BENCHMARK(BM_FanOutToEightChildren)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
