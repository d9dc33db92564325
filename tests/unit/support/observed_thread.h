#pragma once

// A thread of this process, as a test sees it: its kernel id, published once it runs, and whether
// it sleeps.

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace quorvex::testing {

struct ObservedThread {
    std::atomic<pid_t> tid{0};
    // On the thread itself, first thing.
    void publish() { tid.store(::gettid()); }

    // Waits until the thread sleeps (state S in /proc: a receiver blocked in its wait); false
    // when it has not after a minute.
    bool wait_until_asleep() const {
        using namespace std::chrono_literals;
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < give_up) {
            if (const pid_t id = tid.load(); id != 0) {
                std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
                std::string record((std::istreambuf_iterator<char>(stat)),
                                   std::istreambuf_iterator<char>());
                // The state is the field after the command name, which ends with the last ')'.
                const size_t end = record.rfind(')');
                if (end != std::string::npos && end + 2 < record.size() && record[end + 2] == 'S') {
                    return true;
                }
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
};

}  // namespace quorvex::testing
