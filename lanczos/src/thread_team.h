// A fixed team of threads that run one body together, and the waits they use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace gfsolve32 {

// The calling thread is member 0; the others are started by the constructor and wait for run().
class thread_team {
public:
    // Starts up to `wanted` - 1 threads; fewer when the system refuses more.
    explicit thread_team(unsigned wanted);
    ~thread_team();
    thread_team(const thread_team&) = delete;
    thread_team& operator=(const thread_team&) = delete;

    unsigned size() const { return size_; }

    // Runs body(member) on every member and returns when all have returned. The body must not
    // throw.
    void run(const std::function<void(unsigned)>& body);

private:
    void serve(unsigned member);

    unsigned size_ = 1;
    std::vector<std::thread> helpers_;
    const std::function<void(unsigned)>* body_ = nullptr;
    // Bumped once per run() (and to end the helpers); a helper starts a body when it changes.
    std::atomic<uint32_t> generation_{0};
    std::atomic<bool> closing_{false};
    alignas(64) std::atomic<uint32_t> finished_{0};
};

// Returns once `value` no longer holds `old`: about half a millisecond of polling that yields
// the core every few microseconds (on a machine whose cores are all taken, the thread waited for
// may need this one), then sleep.
void wait_change(const std::atomic<uint32_t>& value, uint32_t old);

} // namespace gfsolve32
