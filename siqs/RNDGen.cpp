// RNDGen: the entropy pool, its stirring thread and the process-wide multiply-with-carry generator.
#include "RNDGen.h"

#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <fstream>

namespace qz::siqs {

namespace {

std::uint64_t MonotonicNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The seconds are widened to 64 bits before the multiplication. Stir keeps only the low byte,
    // which comes round again every 256 ns.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

// Free address space of the process: its limit (or the usual 47-bit user space) less what it
// has mapped so far.
std::uint64_t AvailableVirtual() {
    std::uint64_t limit = std::uint64_t{1} << 47;
    rlimit rl{};
    if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) limit = rl.rlim_cur;
    // If statm cannot be read, this stays 0 and the whole limit counts as free.
    std::uint64_t pages = 0;
    std::ifstream statm("/proc/self/statm");
    statm >> pages;
    const long pageSize = sysconf(_SC_PAGESIZE);
    const std::uint64_t used = pages * static_cast<std::uint64_t>(pageSize > 0 ? pageSize : 4096);
    // The comparison keeps the unsigned subtraction from wrapping when more is mapped than the
    // limit.
    return used < limit ? limit - used : 0;
}

// Date-time as whole days since 30 December 1899 and the fraction of the local day gone.
struct TDayTime {
    std::int64_t Day = 0;
    double Fraction = 0;
};

TDayTime LocalDayTime() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    const std::int64_t seconds = static_cast<std::int64_t>(now.tv_sec) + local.tm_gmtoff;
    std::int64_t day = seconds / 86400;
    std::int64_t secondOfDay = seconds % 86400;
    // Division truncates toward zero, so a local time before 1970 needs a correction: -1 second
    // gives day 0 and second -1, which become day -1 and second 86399.
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --day;
    }
    constexpr std::int64_t UnixEpochDay = 25569; // 1 January 1970 counted from 30 December 1899
    return {day + UnixEpochDay,
            (static_cast<double>(secondOfDay) + static_cast<double>(now.tv_nsec) * 1e-9) / 86400.0};
}

// It starts with x and c both 0, a state from which next() returns 0 for ever, so SeedRandom or
// SetRandomState has to come before NextRandom.
TMwcRandom globalRandom;

} // namespace

// --- TTimeThread ---

void TTimeThread::Start() {
    if (thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(wakeLock_);
        // Clearing the flag lets a stopped thread be started again; left set, it would end Execute
        // at once.
        terminated_ = false;
    }
    thread_ = std::thread(&TTimeThread::Execute, this);
}

void TTimeThread::Stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(wakeLock_);
        // The flag changes under wakeLock_, so Execute cannot miss it between testing the
        // predicate and going to sleep. The lock is released before the join, because Execute must
        // take it again to wake up.
        terminated_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void TTimeThread::Execute() {
    std::unique_lock<std::mutex> lock(wakeLock_);
    // wait_for returns the predicate's value: false after a full period, which leads to a stir,
    // and true once stopped.
    while (!wake_.wait_for(lock, Period, [this] { return terminated_; })) {
        // The pool's lock is taken inside Stir, so wakeLock_ is let go first and the two are never
        // held together.
        lock.unlock();
        pool_.Stir();
        stirs_.fetch_add(1, std::memory_order_relaxed);
        lock.lock();
    }
}

// --- TRandomPool ---

TRandomPool::TRandomPool() : timeThread_(*this) {
    // S_ starts as a permutation of 0..255, with S_[0] = 255, and MixByte only moves its entries
    // around.
    for (int n = 0; n < 256; ++n)
        S_[n] = static_cast<std::uint8_t>(255 - n);

    // The lowest byte goes in first: 0x12345678 is mixed as 78, 56, 34, 12.
    auto mix32 = [this](std::uint32_t v) {
        for (int b = 0; b < 4; ++b)
            MixByte(static_cast<std::uint8_t>(v >> (8 * b)));
    };
    struct sysinfo info {};
    if (sysinfo(&info) == 0) {
        mix32(static_cast<std::uint32_t>(std::uint64_t{info.freeram} * info.mem_unit));
        mix32(static_cast<std::uint32_t>(std::uint64_t{info.freeswap} * info.mem_unit));
    } else {
        mix32(0);
        mix32(0);
    }
    mix32(static_cast<std::uint32_t>(AvailableVirtual()));
    const TDayTime now = LocalDayTime();
    mix32(static_cast<std::uint32_t>(now.Day));
    mix32(static_cast<std::uint32_t>(std::llround(now.Fraction * 2147483647.0)));
    for (int n = 0; n < 1001; ++n)
        Stir();

    // The thread starts last, because the fill of S_ above takes no lock.
    timeThread_.Start();
}

TRandomPool::~TRandomPool() {
    timeThread_.Stop();
}

void TRandomPool::MixByte(std::uint8_t x) {
    // The lock is re-entrant because RandomBytes already holds it when it gets here through Stir.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Register arithmetic wraps at 256: the registers and S are bytes.
    j_ = static_cast<std::uint8_t>(j_ + S_[i_]);
    ++i_;
    // Four entries rotate: a_ takes from j_, j_ from z_, z_ from i_, and i_ gets the saved t. On a
    // fresh pool's first call j_ is 3 + 254, wrapped to 1, i_ is 2 and t is S_[11] = 244.
    const std::uint8_t t = S_[a_];
    S_[a_] = S_[j_];
    S_[j_] = S_[z_];
    S_[z_] = S_[i_];
    S_[i_] = t;
    k_ = static_cast<std::uint8_t>(k_ + S_[t]);
    // The sum can exceed 255, so the cast brings it back into the range of S_.
    const std::uint8_t inner = static_cast<std::uint8_t>(S_[z_] + S_[a_] + S_[k_]);
    a_ = static_cast<std::uint8_t>(S_[static_cast<std::uint8_t>(S_[j_] + S_[i_])] ^ x ^
                                   S_[S_[inner]]);
    z_ = x;
}

void TRandomPool::Stir() {
    MixByte(static_cast<std::uint8_t>(MonotonicNanoseconds()));
}

void TRandomPool::RandomBytes(void* buffer, std::size_t n) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    // Holding the lock over the whole loop keeps the stirring thread from mixing between the bytes
    // of one request.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (std::size_t b = 0; b < n; ++b) {
        Stir();
        out[b] = a_;
    }
}

std::uint32_t TRandomPool::Random32() {
    std::uint8_t b[4];
    RandomBytes(b, 4);
    // Widening each byte first keeps the shift by 24 out of signed int. Bytes 01 02 03 04 give
    // 0x04030201.
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
           std::uint32_t{b[3]} << 24;
}

TRandomPool& RandomPool() {
    // The language makes this initialisation thread-safe: simultaneous first callers wait for one
    // construction.
    static TRandomPool pool;
    return pool;
}

void MixByte(std::uint8_t x) {
    RandomPool().MixByte(x);
}
void Stir() {
    RandomPool().Stir();
}
void RandomBytes(void* buffer, std::size_t n) {
    RandomPool().RandomBytes(buffer, n);
}
std::uint32_t Random32() {
    return RandomPool().Random32();
}

// --- the generators ---

void TMwcRandom::seed(TRandomPool& pool) {
    x = pool.Random32();
    c = pool.Random32();
}

void SeedRandom() {
    globalRandom.seed();
}
std::uint32_t NextRandom() {
    return globalRandom.next();
}

// After x = 1 and c = 5, the next number is 2131995753 + 5 = 2131995758.
void SetRandomState(std::uint32_t x, std::uint32_t c) {
    globalRandom.x = x;
    globalRandom.c = c;
}

// The caller gets a copy, so advancing it leaves the process-wide generator where it was.
TMwcRandom GetRandomState() {
    return globalRandom;
}

} // namespace qz::siqs
