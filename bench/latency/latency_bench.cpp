// How soon a stop lands: Abort in the middle of a long ECM curve, the rho workers' flags, the
// random pool's stirring thread. The tests check that each stop lands (by its result); this
// program says how long each took, the median and the worst of several tries. Run:
//   build/<dir>/bench/latency/latency_bench [tries, default 5]
#include "EcmStage.h"
#include "PollardRho.h"
#include "RNDGen.h"
#include "gmpUnit.h"

#include <gmp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::string primeAbove(const char* lead, int zeros) {
    return qz::IntNextPrime(lead + std::string(static_cast<std::size_t>(zeros), '0'), 10);
}

void report(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("%-46s median %8.2f ms   worst %8.2f ms   (%zu tries)\n", what, ms[ms.size() / 2],
                ms.back(), ms.size());
}

// Abort while both ECM workers are inside their first curve at B1 = 3e6 on 100 digits.
double ecmAbort() {
    qz::EcmRequest r;
    r.Number = qz::IntMul(primeAbove("1", 49), primeAbove("7", 49), 10);
    r.Workers = 2;
    r.Start = {5, 0, true};
    r.Goal = qz::EcmGoal(40);
    qz::StopFlags flags;
    int pumps = 0;
    Clock::time_point pressed;
    qz::RunEcm(
        r, flags,
        [&] {
            if (++pumps == 10) { // half a second into the curve
                pressed = Clock::now();
                flags.AbortRequested = true;
            }
        },
        nullptr);
    return msSince(pressed);
}

// A rho walk with no time limit on a number it cannot split, stopped by its abort flag.
double rhoAbort() {
    const std::string n = qz::IntMul(primeAbove("1", 29), primeAbove("7", 29), 10);
    std::atomic<bool> abort{false}, finished{false};
    auto worker = std::async(std::launch::async,
                             [&] { return qz::pollardRhoBrent(n, 0, 10, abort, finished, 5); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto pressed = Clock::now();
    abort = true;
    worker.get();
    return msSince(pressed);
}

double stirringThreadStop() {
    qz::siqs::TRandomPool pool;
    qz::siqs::TTimeThread& thread = pool.TimeThread();
    while (thread.Stirs() < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto pressed = Clock::now();
    thread.Stop();
    return msSince(pressed);
}

} // namespace

int main(int argc, char** argv) {
    const int tries = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::vector<double> ecm, rho, stir;
    for (int i = 0; i < tries; ++i) {
        ecm.push_back(ecmAbort());
        rho.push_back(rhoAbort());
        stir.push_back(stirringThreadStop());
    }
    report("ECM: Abort inside a curve at B1=3e6, 100 digits", ecm);
    report("Pollard rho: the abort flag", rho);
    report("Random pool: stopping the stirring thread", stir);
    return 0;
}
