// A fixed team of threads that run one body together and meet at barriers inside it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace gfsolve32 {

// The calling thread is member 0; the others are started by the constructor and wait for run().
// An iteration of the solver takes well under a millisecond on many threads, so a barrier first
// spins (a sleeping wake-up costs tens of microseconds) and only then sleeps, so that a member
// whose core was taken by another process does not cost the others more than its own delay.
class thread_team {
public:
    // Starts up to `wanted` - 1 threads; fewer when the system refuses more.
    explicit thread_team(unsigned wanted);
    ~thread_team();
    thread_team(const thread_team&) = delete;
    thread_team& operator=(const thread_team&) = delete;

    unsigned size() const { return size_; }

    // Runs body(member) on every member and returns when all have returned. The body must not
    // throw, and every member must pass the same barriers.
    void run(const std::function<void(unsigned)>& body);

    // Returns once every member has called it.
    void barrier();

private:
    void serve(unsigned member);

    unsigned size_ = 1;
    std::vector<std::thread> helpers_;
    const std::function<void(unsigned)>* body_ = nullptr;
    // Bumped once per run() (and to end the helpers); a helper starts a body when it changes.
    std::atomic<uint32_t> generation_{0};
    std::atomic<bool> closing_{false};
    alignas(64) std::atomic<uint32_t> arrived_{0};
    alignas(64) std::atomic<uint32_t> phase_{0};
    alignas(64) std::atomic<uint32_t> finished_{0};
};

// Splits [0, count) into `parts` ranges of about equal total weight: part p is
// [bounds[p], bounds[p + 1]).
std::vector<std::size_t> split_by_weight(const std::vector<uint64_t>& prefix_weight,
                                         unsigned parts);

} // namespace gfsolve32
