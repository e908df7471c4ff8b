// RNDGen: the sieve's entropy pool, stirred by a timer thread, and the multiply-with-carry
// generator seeded from it.
//
// The pool is an RC4-like state of 256 bytes and five registers. It is filled at start from the
// machine's memory figures and the wall clock, and a background thread keeps folding the low byte
// of the high-resolution clock into it every 20 ms, so that bytes drawn at unpredictable moments
// differ from run to run. It is far too slow for the sieve's own needs; it only seeds the
// multiply-with-carry generators, which are fast, reproducible from their seed, and unlocked.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace qz::siqs {

class TRandomPool;

// The pool's stirring thread: sleeps 20 ms, stirs, until it is stopped. Stopping wakes it at
// once instead of waiting out its period, and joins it.
class TTimeThread {
public:
    static constexpr std::chrono::milliseconds Period{20};

    explicit TTimeThread(TRandomPool& pool) : pool_(pool) {}
    ~TTimeThread() { Stop(); }
    TTimeThread(const TTimeThread&) = delete;
    TTimeThread& operator=(const TTimeThread&) = delete;

    // Starts the thread unless it is running.
    void Start();
    // Tells the thread to end and waits for it; returns at once when it is not running.
    void Stop();
    bool Running() const { return thread_.joinable(); }
    // Stirs made by the thread since the pool was created.
    std::uint64_t Stirs() const { return stirs_.load(std::memory_order_relaxed); }

private:
    void Execute();

    TRandomPool& pool_;
    std::mutex wakeLock_;
    std::condition_variable wake_;
    bool terminated_ = false;
    std::atomic<std::uint64_t> stirs_{0};
    std::thread thread_;
};

// The entropy pool. Every operation takes the pool's re-entrant lock, so the stirring thread and
// callers on any thread may use it at once. The process has one (RandomPool()); tests may make
// their own.
class TRandomPool {
public:
    // Mixes in the memory figures and the clock, stirs 1001 times and starts the stirring thread.
    TRandomPool();
    // Stops and joins the stirring thread.
    ~TRandomPool();
    TRandomPool(const TRandomPool&) = delete;
    TRandomPool& operator=(const TRandomPool&) = delete;

    void MixByte(std::uint8_t x);
    // Mixes in the lowest byte of the monotonic high-resolution clock.
    void Stir();
    // n bytes, each taken after a stir.
    void RandomBytes(void* buffer, std::size_t n);
    // Four bytes of RandomBytes, the first one lowest.
    std::uint32_t Random32();

    TTimeThread& TimeThread() { return timeThread_; }

private:
    std::recursive_mutex lock_;
    std::uint8_t S_[256];
    std::uint8_t i_ = 1, j_ = 3, k_ = 5, z_ = 7, a_ = 11;
    // Last, so that it is destroyed (stopped) before the state it stirs.
    TTimeThread timeThread_;
};

// The process's pool, created with its thread on first use and stopped at program end.
TRandomPool& RandomPool();

// The same operations on the process's pool.
void MixByte(std::uint8_t x);
void Stir();
void RandomBytes(void* buffer, std::size_t n);
std::uint32_t Random32();

// Multiply-with-carry: t = 2131995753*x + c in 64 bits, then x = low half, c = high half.
// A plain value: each sieving thread may own one; it has no lock.
struct TMwcRandom {
    std::uint32_t x = 0;
    std::uint32_t c = 0;

    std::uint32_t next() {
        const std::uint64_t t = 2131995753ull * x + c;
        x = static_cast<std::uint32_t>(t);
        c = static_cast<std::uint32_t>(t >> 32);
        return x;
    }
    // x and then c from Random32 of the pool.
    void seed(TRandomPool& pool);
    void seed() { seed(RandomPool()); }
};

// The process-wide generator, for use from one thread at a time (the sieve's driver and the
// linear-algebra call it hands NextRandom to).
void SeedRandom();
std::uint32_t NextRandom();
// Sets or reads the process-wide generator's state (tests; reproducing a run).
void SetRandomState(std::uint32_t x, std::uint32_t c);
TMwcRandom GetRandomState();

} // namespace qz::siqs
