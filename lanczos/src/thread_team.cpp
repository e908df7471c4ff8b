// The solver's thread team: start, run a body on every member, barriers.
#include "thread_team.h"

#include <algorithm>
#include <system_error>

namespace gfsolve32 {

namespace {

// A few microseconds of polling before a member sleeps: on a machine whose cores are all
// taken, a longer spin takes the core from the member being waited for.
constexpr unsigned spin_rounds = 1u << 10;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Returns once `value` no longer holds `old`.
void wait_change(const std::atomic<uint32_t>& value, uint32_t old) {
    for (unsigned k = 0; k < spin_rounds; ++k) {
        if (value.load(std::memory_order_acquire) != old) return;
        cpu_relax();
    }
    while (value.load(std::memory_order_acquire) == old)
        value.wait(old, std::memory_order_acquire);
}

} // namespace

thread_team::thread_team(unsigned wanted) {
    wanted = std::max(1u, wanted);
    helpers_.reserve(wanted - 1);
    for (unsigned m = 1; m < wanted; ++m) {
        try {
            helpers_.emplace_back([this, m] { serve(m); });
        } catch (const std::system_error&) {
            break; // a process or memory limit: the team is smaller, the result the same
        }
    }
    size_ = static_cast<unsigned>(helpers_.size()) + 1;
}

thread_team::~thread_team() {
    closing_.store(true, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    for (std::thread& t : helpers_)
        t.join();
}

void thread_team::serve(unsigned member) {
    uint32_t seen = 0;
    for (;;) {
        wait_change(generation_, seen);
        seen = generation_.load(std::memory_order_acquire);
        if (closing_.load(std::memory_order_relaxed)) return;
        (*body_)(member);
        finished_.fetch_add(1, std::memory_order_acq_rel);
        finished_.notify_all();
    }
}

void thread_team::run(const std::function<void(unsigned)>& body) {
    if (size_ == 1) {
        body(0);
        return;
    }
    body_ = &body;
    finished_.store(0, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    body(0);
    for (uint32_t done; (done = finished_.load(std::memory_order_acquire)) != size_ - 1;)
        wait_change(finished_, done);
}

void thread_team::barrier() {
    if (size_ == 1) return;
    const uint32_t phase = phase_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == size_) {
        arrived_.store(0, std::memory_order_relaxed);
        phase_.store(phase + 1, std::memory_order_release);
        phase_.notify_all();
        return;
    }
    wait_change(phase_, phase);
}

std::vector<std::size_t> split_by_weight(const std::vector<uint64_t>& prefix_weight,
                                         unsigned parts) {
    const std::size_t count = prefix_weight.size() - 1;
    const uint64_t total = prefix_weight.back();
    std::vector<std::size_t> bounds(parts + 1, count);
    bounds[0] = 0;
    for (unsigned p = 1; p < parts; ++p) {
        const uint64_t goal = total / parts * p + total % parts * p / parts;
        std::size_t at = static_cast<std::size_t>(
            std::lower_bound(prefix_weight.begin(), prefix_weight.end(), goal) -
            prefix_weight.begin());
        // Whole groups of eight words suit the wide kernels, which take the rest in a copy.
        at = std::min(count, (at + 4) / 8 * 8);
        bounds[p] = std::max(bounds[p - 1], at);
    }
    return bounds;
}

} // namespace gfsolve32
