// Pollard rho: the factors one worker finds, its stop reports, and the race of two workers.
#include "PollardRho.h"

#include "EngineError.h"
#include "GmpTypes.h"
#include "RecordingHost.h"
#include "gmpUnit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qz {
namespace {

using Clock = std::chrono::steady_clock;
using test::RecordingHost;

// The CPU time of the whole process; the test's own thread only sleeps meanwhile, so what it
// gains is the workers'.
double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + t.tv_nsec * 1e-9;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string nextPrime(const std::string& from) {
    Mpz p;
    ReadInt(p, from, 10, "bad test value");
    mpz_nextprime(p, p);
    return IntToText(p, 10);
}

std::string product(const std::string& a, const std::string& b) {
    Mpz x, y;
    ReadInt(x, a, 10, "bad test value");
    ReadInt(y, b, 10, "bad test value");
    mpz_mul(x, x, y);
    return IntToText(x, 10);
}

bool isProperDivisor(const std::string& n, const std::string& g, int base = 10) {
    Mpz nz, gz;
    if (mpz_set_str(nz, n.c_str(), base) != 0 || mpz_set_str(gz, g.c_str(), base) != 0)
        return false;
    return mpz_cmp_ui(gz, 1) > 0 && mpz_cmp(gz, nz) < 0 && mpz_divisible_p(nz, gz);
}

// Two 30-digit primes: far beyond what rho finds in the seconds a test may take.
const std::string& hardNumber() {
    static const std::string n = product(nextPrime("100000000000000000000000000000"),
                                         nextPrime("700000000000000000000000000000"));
    return n;
}

const std::string TwoPow64Plus1 = "18446744073709551617";

struct Flags {
    std::atomic<bool> abortRequested{false};
    std::atomic<bool> pollardFinished{false};
    std::string rho(const std::string& text, int seconds, std::uint64_t seed, int base = 10) {
        return pollardRhoBrent(text, seconds, base, abortRequested, pollardFinished, seed);
    }
};

TEST(PollardRhoBrent, FindsTheFactorsOfKnownNumbers) {
    struct Case {
        const char* text;
        int base;
        std::vector<std::string> factors;
    };
    const Case cases[] = {
        {"8051", 10, {"83", "97"}},
        {"1f73", 16, {"53", "61"}},
        {"1111101110011", 2, {"1010011", "1100001"}},
        {"18446744073709551617", 10, {"274177", "67280421310721"}},
        {"1000006000009", 10, {"1000003"}}, // a square: gcd must stop at p, not p^2
        {"1010", 2, {"10"}},                // even: 2, written in the base
        {"200000000000000000000000000000000000000006", 10, {"2"}},
    };
    for (const Case& c : cases) {
        for (std::uint64_t seed : {1u, 2u, 12345u}) {
            Flags f;
            // The limit only keeps a broken walk from hanging the test.
            const std::string g = f.rho(c.text, 5, seed, c.base);
            EXPECT_NE(std::find(c.factors.begin(), c.factors.end(), g), c.factors.end())
                << c.text << " base " << c.base << " seed " << seed << " gave " << g;
        }
    }
}

// Small numbers make the walk meet both factors in one batch or one step all the time: the
// backtrack and the restart with a new start value have to sort those out.
TEST(PollardRhoBrent, SmallCompositesGiveProperDivisorsForManySeeds) {
    for (const char* n :
         {"15", "21", "35", "45", "77", "91", "143", "221", "561", "1001", "8051"}) {
        for (std::uint64_t seed = 0; seed < 60; ++seed) {
            Flags f;
            const std::string g = f.rho(n, 5, seed);
            EXPECT_TRUE(isProperDivisor(n, g)) << n << " seed " << seed << " gave " << g;
        }
    }
}

TEST(PollardRhoBrent, UnusableInputRaisesInternalError40) {
    struct Case {
        const char* text;
        int base;
    };
    const Case cases[] = {{"", 10},  {"80x51", 10}, {"1f73", 10}, {"8051", 1},  {"8051", 37},
                          {"0", 10}, {"1", 10},     {"3", 10},    {"-8051", 10}};
    for (const Case& c : cases) {
        Flags f;
        try {
            f.rho(c.text, 1, 1, c.base);
            ADD_FAILURE() << "no error for \"" << c.text << "\" in base " << c.base;
        } catch (const EngineError& e) {
            EXPECT_STREQ(e.what(), "Internal Error #40") << c.text;
        }
    }
}

TEST(PollardRhoBrent, TimeLimitReportsMinusTwoNotBeforeIt) {
    Flags f;
    const auto start = Clock::now();
    EXPECT_EQ(f.rho(hardNumber(), 1, 7), "-2");
    EXPECT_GT(secondsSince(start), 0.9);
}

TEST(PollardRhoBrent, FlagsSetBeforeTheStartEndItAtOnce) {
    struct Case {
        bool abort;
        bool finished;
        const char* report;
    };
    // Abort is polled before PollardFinished.
    const Case cases[] = {{true, false, "-3"}, {false, true, "-4"}, {true, true, "-3"}};
    for (const Case& c : cases) {
        Flags f;
        f.abortRequested = c.abort;
        f.pollardFinished = c.finished;
        // No time limit on a number rho cannot split: only the flag can end it.
        EXPECT_EQ(f.rho(hardNumber(), 0, 3), c.report);
    }
}

TEST(PollardRhoBrent, FlagsSetWhileItRunsStopIt) {
    for (bool abort : {true, false}) {
        Flags f;
        const double before = processCpuSeconds();
        auto worker = std::async(std::launch::async, [&] { return f.rho(hardNumber(), 0, 5); });
        // The flag comes once the walk is under way: 50 ms of CPU are far past its set-up,
        // however fast the machine (a flag set before the start is the test above).
        while (processCpuSeconds() - before < 0.05)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        (abort ? f.abortRequested : f.pollardFinished) = true;
        EXPECT_EQ(worker.get(), abort ? "-3" : "-4");
    }
}

// ---- the race ----

TEST(LaunchPollardMultiThread, FindsAFactorWellWithinItsTime) {
    struct Case {
        std::string text;
        std::vector<std::string> factors;
    };
    const Case cases[] = {{"8051", {"83", "97"}}, {TwoPow64Plus1, {"274177", "67280421310721"}}};
    for (const Case& c : cases) {
        for (int run = 0; run < 5; ++run) {
            RecordingHost host;
            StopFlags flags;
            const std::string g = launchPollardMultiThread(c.text, 5, 10, flags, host);
            EXPECT_NE(std::find(c.factors.begin(), c.factors.end(), g), c.factors.end())
                << c.text << " gave " << g;
        }
    }
}

TEST(LaunchPollardMultiThread, TimeLimitGivesMinusTwoWhileTheHostIsPumped) {
    RecordingHost host;
    StopFlags flags;
    const auto start = Clock::now();
    EXPECT_EQ(launchPollardMultiThread(hardNumber(), 1, 10, flags, host), "-2");
    EXPECT_GT(secondsSince(start), 0.9);
    EXPECT_GE(host.pumps, 5); // about one per 50 ms of the second
}

// Abort arrives the way the window delivers it: set while the launcher pumps.
class AbortingHost : public RecordingHost {
public:
    AbortingHost(StopFlags& flags, int pumpsBeforeAbort)
        : flags_(flags), pumpsBeforeAbort_(pumpsBeforeAbort) {}
    void pump() override {
        RecordingHost::pump();
        if (pumps == pumpsBeforeAbort_) flags_.AbortRequested = true;
    }

private:
    StopFlags& flags_;
    int pumpsBeforeAbort_;
};

TEST(LaunchPollardMultiThread, AbortDuringTheLaunchGivesMinusThree) {
    StopFlags flags;
    AbortingHost host(flags, 4);
    EXPECT_EQ(launchPollardMultiThread(hardNumber(), 0, 10, flags, host), "-3");
}

// A 12-digit factor takes rho some ten milliseconds: the loser is still walking when the
// winner reports, and must answer "-4", which is never the result.
TEST(RacePollardWorkers, TheLoserReportsMinusFourAndIsNotReturned) {
    const std::string p = "100000000003";
    const std::string n = product(p, nextPrime("1000000000000000000000000"));
    int loserStopped = 0;
    for (std::uint64_t run = 0; run < 6; ++run) {
        RecordingHost host;
        StopFlags flags;
        const PollardRaceReports r =
            racePollardWorkers(n, 0, 10, flags, host, {2 * run + 1, 2 * run + 2});
        EXPECT_EQ(r.first, p);
        // Finishing within the same few microseconds as the winner is possible, just rare.
        EXPECT_TRUE(r.second == "-4" || r.second == p) << r.second;
        loserStopped += r.second == "-4";
    }
    EXPECT_GT(loserStopped, 0);
}

TEST(RacePollardWorkers, FirstReportIsTheResultWhateverItSays) {
    RecordingHost host;
    StopFlags flags;
    flags.AbortRequested = true;
    const PollardRaceReports r = racePollardWorkers(hardNumber(), 0, 10, flags, host, {1, 2});
    EXPECT_EQ(r.first, "-3");
    EXPECT_TRUE(r.second == "-3" || r.second == "-4") << r.second;
}

TEST(LaunchPollardMultiThread, WorkerErrorReachesTheCaller) {
    RecordingHost host;
    StopFlags flags;
    try {
        launchPollardMultiThread("80x51", 0, 10, flags, host);
        ADD_FAILURE() << "no error";
    } catch (const EngineError& e) {
        EXPECT_STREQ(e.what(), "Internal Error #40");
    }
}

// A host that fails while the workers run with no time limit: the launch must still stop and
// join them instead of hanging.
TEST(LaunchPollardMultiThread, HostFailureStopsTheWorkers) {
    struct ThrowingHost : RecordingHost {
        void pump() override { throw std::runtime_error("window gone"); }
    } host;
    StopFlags flags;
    // No time limit: returning at all means the workers were stopped and joined.
    EXPECT_THROW(launchPollardMultiThread(hardNumber(), 0, 10, flags, host), std::runtime_error);
}

} // namespace
} // namespace qz
