// The solver's thread team: start, run a body on every member, wait.
#include "thread_team.h"

#include <sched.h>

#include <algorithm>
#include <system_error>

namespace gfsolve32 {

namespace {

// About half a millisecond of polling (a pause is some 30 ns on current cores): longer than a
// step's stage takes a thread at 45,000 columns on 15 threads, so a thread that ends its pieces
// first is awake when the next stage starts. With 30 us, the threads of an 80-digit matrix went to
// sleep at every stage, some 33,000 times a second, and their wake-ups took a third of the step.
constexpr unsigned spin_rounds = 1u << 14;
// The polling gives the core up now and then: on a machine whose cores are all taken, the thread
// it waits for may be the one waiting for this core.
constexpr unsigned yield_every = 64;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

} // namespace

void wait_change(const std::atomic<uint32_t>& value, uint32_t old) {
    for (unsigned k = 0; k < spin_rounds; ++k) {
        if (value.load(std::memory_order_acquire) != old) return;
        cpu_relax();
        if ((k + 1) % yield_every == 0) sched_yield();
    }
    while (value.load(std::memory_order_acquire) == old)
        value.wait(old, std::memory_order_acquire);
}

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

} // namespace gfsolve32
