// Pollard rho, Brent's variant with y^2 - 1: one worker, and the race of two workers that the
// factoring driver runs for a time limit before it turns to the sieve.
#pragma once

#include "CalcState.h"
#include "Host.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace qz {

// Worker reports that are not a factor.
inline constexpr const char* RhoTimeLimit = "-2";     // the time limit was reached
inline constexpr const char* RhoAborted = "-3";       // AbortRequested was set
inline constexpr const char* RhoOtherFinished = "-4"; // the other worker reported first

// Products multiplied up before each gcd. A gcd costs as much as several products at the sizes
// rho is used for, so a long batch is most of the speed; the price is a backtrack of at most
// this many steps when a batch overshoots to gcd = n. Also the number of steps between two
// polls of the stop flags and the clock.
inline constexpr std::uint64_t RhoBatchLength = 128;

// One rho worker on integer text in `base`; callable on any thread. Its start value comes from
// a GMP random state seeded with `seed`, so the same seed gives the same walk. Returns a factor G
// (1 < G < n) in `base`, or one of the reports above; `seconds` <= 0 means no time limit. An even
// number gives "2" at once. Text that does not read, a base outside 2..36, and values below 4
// (which have no factor to find) raise "Internal Error #40".
std::string pollardRhoBrent(const std::string& text, double seconds, int base,
                            const std::atomic<bool>& abortRequested,
                            const std::atomic<bool>& pollardFinished, std::uint64_t seed);

// The same worker, also adding to `steps` how many times it computed y := y^2 - 1; the
// benchmark's measure of speed.
std::string pollardRhoBrentCounting(const std::string& text, double seconds, int base,
                                    const std::atomic<bool>& abortRequested,
                                    const std::atomic<bool>& pollardFinished, std::uint64_t seed,
                                    std::uint64_t& steps);

// The two reports of one race in the order they arrived. `first` is the race's result.
struct PollardRaceReports {
    std::string first;
    std::string second;
};

// Races two workers, started from `seeds`, on threads of their own: the first report is the
// result whatever it says, and the launch's PollardFinished tells the other worker to stop. The
// caller waits, calling host.pump() every 50 ms so that Abort (AbortRequested in `flags`) can
// reach the workers; both threads have ended when it returns. An engine error of the first
// report is rethrown.
PollardRaceReports racePollardWorkers(const std::string& text, double seconds, int base,
                                      StopFlags& flags, Host& host,
                                      const std::array<std::uint64_t, 2>& seeds);

// The driver's rho stage: a race with two fresh, distinct random seeds. Returns a factor, "-2"
// or "-3"; never "-4".
std::string launchPollardMultiThread(const std::string& text, double seconds, int base,
                                     StopFlags& flags, Host& host);

} // namespace qz
