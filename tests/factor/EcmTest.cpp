// The ECM stage: its level table and saved progress, the pretest plan, factors found by real
// curves of GMP-ECM's library, stops that land at once, and stages run side by side.
#include "EcmStage.h"

#include "ChildProcesses.h"
#include "EngineError.h"
#include "FactorizeNumber.h"
#include "GmpTypes.h"
#include "gmpUnit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace qz {
namespace {

using Clock = std::chrono::steady_clock;

// The smallest prime of `digits` digits at or above 10^(digits-1) + offset.
std::string primeOf(int digits, unsigned long offset) {
    Mpz z;
    mpz_ui_pow_ui(z, 10, static_cast<unsigned long>(digits - 1));
    mpz_add_ui(z, z, offset);
    mpz_nextprime(z, z);
    return IntToText(z, 10);
}

EcmOutcome runQuietly(const EcmRequest& r, const StopFlags& flags) {
    return RunEcm(r, flags, nullptr, nullptr);
}

// Two workers on p x q from `start` to the t-level `target`.
EcmRequest requestFor(const std::string& p, const std::string& q, EcmProgress start,
                      double target) {
    EcmRequest r;
    r.Number = IntMul(p, q, 10);
    r.Workers = 2;
    r.Start = start;
    r.Goal = EcmGoal(target);
    return r;
}

// The smallest safe prime 2q + 1 above 10^(digits-1): P-1 cannot find it, the curves can.
std::string safePrimeOf(int digits) {
    Mpz q, p;
    mpz_ui_pow_ui(q, 10, static_cast<unsigned long>(digits - 1));
    mpz_fdiv_q_2exp(q, q, 1);
    for (;;) {
        mpz_nextprime(q, q);
        mpz_mul_2exp(p, q, 1);
        mpz_add_ui(p, p, 1);
        if (mpz_probab_prime_p(p, 25)) return IntToText(p, 10);
    }
}

// What the process writes on its descriptor 2 while `body` runs (its workers inherit it).
template <class F> std::string errorOutputOf(F&& body) {
    char path[] = "/tmp/ecm_stderr_XXXXXX";
    const int file = mkstemp(path);
    const int saved = dup(2);
    fflush(stderr);
    dup2(file, 2);
    body();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(file);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path);
    return text.str();
}

TEST(EcmPlan, LevelsGoalsAndSavedProgress) {
    struct Case {
        double target;
        std::size_t level;
        std::uint32_t curves;
    };
    // 18.5 digits: all of B1=2000, 70% of the 74 curves at 11000.
    const Case goals[] = {{10, 0, 0},     {12.5, 0, 13}, {18.5, 1, 52}, {20, 2, 0},
                          {30.8, 4, 145}, {65, 11, 0},   {80, 11, 0}};
    for (const Case& c : goals) {
        SCOPED_TRACE(c.target);
        const EcmProgress g = EcmGoal(c.target);
        EXPECT_EQ(g.Level, c.level);
        EXPECT_EQ(g.Curves, c.curves);
        if (c.target > 10 && c.target <= 65) {
            EXPECT_GE(EcmTLevel(g), c.target);
            // Short of a whole level by at most one curve's share.
            const std::size_t l = std::min(g.Level, EcmLevels().size() - 1);
            EXPECT_LE(EcmTLevel(g), c.target + 5.0 / EcmLevels()[l].Curves);
        }
    }
    EXPECT_EQ(EcmTLevel({}), 0);
    EXPECT_EQ(EcmTargetFor(130), 40);

    for (const EcmProgress& p : {EcmProgress{0, 0, false}, EcmProgress{2, 37, true},
                                 EcmProgress{10, 69407, false}, EcmProgress{11, 0, true}}) {
        const std::string text = EcmProgressText(p);
        SCOPED_TRACE(text);
        EXPECT_EQ(ParseEcmProgress(text), p);
    }
    EXPECT_EQ(EcmProgressText({2, 37, true}), "25:37:P");
    // A whole level reads as the start of the next.
    EXPECT_EQ(ParseEcmProgress("25:214"), (EcmProgress{3, 0, false}));
    for (const char* bad : {"", "25", "26:1", "25:215", "25:-1", "25:3:X", "70:1", "x:1", "25:3 "})
        EXPECT_FALSE(ParseEcmProgress(bad)) << bad;
}

TEST(EcmPlan, PretestIsSizedToTheSieve) {
    for (std::size_t digits = 45; digits <= 130; digits += 5) {
        SCOPED_TRACE(digits);
        const PretestPlan p = PlanPretest(ReferenceSieveSpeed(), digits, 2, true, true);
        const double sieve = PredictedSieveSeconds(digits, 2, ReferenceSieveSpeed());
        EXPECT_LE(p.RhoSeconds + p.EcmSeconds,
                  std::max(0.02, std::min(PretestShare * sieve, double(RhoSecondsFor(digits)))) +
                      1e-9);
        EXPECT_TRUE(p.EcmCapped);
        EXPECT_NEAR(p.EcmTarget, digits * 4.0 / 13, 1e-9);
        if (digits >= 115) {
            EXPECT_EQ(p.EcmSeconds + p.RhoSeconds, RhoSecondsFor(digits));
        }
    }

    // Unchecked "Extensive Pollard-Rho testing" never means more rho than checked, with or
    // without ECM, and never more than a few seconds.
    for (std::size_t digits : {25, 45, 70, 100, 111, 130})
        for (bool ecm : {true, false}) {
            SCOPED_TRACE(digits);
            const PretestPlan quick = PlanPretest(ReferenceSieveSpeed(), digits, 2, false, ecm);
            const PretestPlan extensive = PlanPretest(ReferenceSieveSpeed(), digits, 2, true, ecm);
            EXPECT_LE(quick.RhoSeconds, extensive.RhoSeconds);
            EXPECT_LE(quick.RhoSeconds, QuickRhoSeconds);
            EXPECT_GT(quick.RhoSeconds, 0);
            if (!ecm && digits >= 70) EXPECT_LT(quick.RhoSeconds, extensive.RhoSeconds);
        }
    const PretestPlan noEcm = PlanPretest(ReferenceSieveSpeed(), 70, 2, true, false);
    EXPECT_EQ(noEcm.EcmTarget, 0);
    EXPECT_EQ(noEcm.EcmSeconds, 0);
    const PretestPlan asked = PlanPretest(ReferenceSieveSpeed(), 70, 2, true, true, 35);
    EXPECT_EQ(asked.EcmTarget, 35);
    EXPECT_FALSE(asked.EcmCapped);
}

TEST(Ecm, FindsFactorsOf15To25Digits) {
    struct Case {
        int factorDigits, cofactorDigits;
        std::uint64_t seed;
    };
    const Case cases[] = {{15, 60, 1}, {20, 50, 2}, {20, 90, 3}, {25, 45, 4}};
    for (const Case& c : cases) {
        const std::string p = primeOf(c.factorDigits, 12345);
        const std::string q = primeOf(c.cofactorDigits, 777);
        SCOPED_TRACE(p + " x " + q);
        EcmRequest r;
        r.Number = IntMul(p, q, 10);
        r.Workers = 2;
        r.Goal = EcmGoal(c.factorDigits + 5);
        r.Seed = c.seed;
        r.RunPMinus1 = false; // a find by the curves themselves
        StopFlags flags;
        std::vector<EcmProgress> seen;
        const EcmOutcome out =
            RunEcm(r, flags, nullptr, [&](const EcmProgress& now) { seen.push_back(now); });
        ASSERT_EQ(out.End, EcmEnd::Factor);
        EXPECT_EQ(out.Factor, p);
        EXPECT_FALSE(out.FromPMinus1);
        // The progress reported only ever grows.
        for (std::size_t i = 1; i < seen.size(); ++i)
            EXPECT_GE(EcmTLevel(seen[i]), EcmTLevel(seen[i - 1]));
    }
}

TEST(Ecm, GoalDeadlineAndResume) {
    // Two 40-digit primes: nothing to find at these levels.
    StopFlags flags;
    EcmRequest r = requestFor(primeOf(40, 1), primeOf(40, 99), {}, 14);
    EcmOutcome out = runQuietly(r, flags);
    EXPECT_EQ(out.End, EcmEnd::GoalReached);
    EXPECT_EQ(out.Progress.Level, r.Goal.Level);
    EXPECT_EQ(out.Progress.Curves, r.Goal.Curves);
    EXPECT_TRUE(out.Progress.PMinus1Done);

    // Going on from there runs only what is missing.
    r.Start = out.Progress;
    r.Goal = EcmGoal(16);
    out = runQuietly(r, flags);
    EXPECT_EQ(out.End, EcmEnd::GoalReached);
    EXPECT_EQ(out.Progress, (EcmProgress{1, r.Goal.Curves, true}));

    // A deadline ends the stage with what was finished before it.
    r.Start = {};
    r.Goal = EcmGoal(40);
    r.Deadline = Clock::now() + std::chrono::milliseconds(300);
    out = runQuietly(r, flags);
    EXPECT_EQ(out.End, EcmEnd::TimeUp);
    EXPECT_LT(EcmTLevel(out.Progress), 40);
}

TEST(Ecm, AbortLandsInTheMiddleOfALongCurve) {
    // One curve at B1 = 3e6 on 100 digits takes seconds; stage 1 of the library's default
    // parametrisation never looks at a stop callback, so only killing the worker stops it.
    // Abort comes with the second pump, when the workers are well inside their first curve
    // (how soon the stop lands is measured in bench/latency).
    StopFlags flags;
    // Straight to B1 = 3e6.
    const EcmRequest r = requestFor(primeOf(50, 3), primeOf(50, 7), {5, 0, true}, 40);
    int pumps = 0;
    const EcmOutcome out = RunEcm(
        r, flags, [&] { flags.AbortRequested = ++pumps >= 2; }, nullptr);
    EXPECT_EQ(out.End, EcmEnd::Stopped);
    EXPECT_EQ(out.Progress, r.Start); // no curve finished
}

TEST(Ecm, StagesSideBySideEachFindTheirOwnFactor) {
    // Several stages at once, each with workers of its own, on numbers large enough for the
    // library's stage 2 to do real polynomial work: every stage must come back with exactly the
    // factor of its own number.
    constexpr int Stages = 4;
    std::vector<std::future<EcmOutcome>> runs;
    std::vector<std::string> factors;
    for (int i = 0; i < Stages; ++i) {
        const std::string p = primeOf(17, 1000u * (i + 1));
        factors.push_back(p);
        runs.push_back(std::async(std::launch::async, [p, i] {
            EcmRequest r;
            r.Number = IntMul(p, primeOf(80 + 40 * i, 11), 10);
            r.Workers = 2;
            r.Goal = EcmGoal(25);
            r.Seed = 100 + i;
            StopFlags flags;
            return RunEcm(r, flags, nullptr, nullptr);
        }));
    }
    for (int i = 0; i < Stages; ++i) {
        const EcmOutcome out = runs[i].get();
        EXPECT_EQ(out.End, EcmEnd::Factor) << i;
        EXPECT_EQ(out.Factor, factors[i]) << i;
    }
}

// Workers killed as the out-of-memory killer kills them (SIGKILL while they work): each is
// started again in its place, and when that has happened often enough the stage ends with what
// it finished instead of an error. With one worker, P-1 runs first for a good while (a safe
// prime gives it nothing to find), so every kill lands in that job and the curves start only
// once the killing stops.
TEST(Ecm, WorkersThatDieAreStartedAgainThenDoneWithout) {
    const std::string p = safePrimeOf(20);
    struct Case {
        bool killEveryWorker; // else only the first one
        EcmEnd end;
        std::size_t workersSeen;
    };
    const Case cases[] = {{false, EcmEnd::Factor, 2}, {true, EcmEnd::WorkersLost, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.killEveryWorker ? "every worker killed" : "the first worker killed");
        EcmRequest r = requestFor(p, primeOf(80, 11), {}, 30);
        r.Workers = 1;
        r.PMinus1B1 = 1e6;
        r.Seed = 5;
        std::set<pid_t> seen, killed;
        const auto killer = [&] {
            for (const pid_t w : test::childProcesses(getpid())) {
                seen.insert(w);
                if (c.killEveryWorker || killed.empty() || killed.count(w)) {
                    kill(w, SIGKILL);
                    killed.insert(w);
                }
            }
        };
        StopFlags flags;
        EcmOutcome out;
        ASSERT_NO_THROW(out = RunEcm(r, flags, killer, nullptr));
        EXPECT_EQ(out.End, c.end);
        EXPECT_EQ(seen.size(), c.workersSeen);
        if (c.end == EcmEnd::Factor) {
            EXPECT_EQ(out.Factor, p);
            EXPECT_TRUE(out.Progress.PMinus1Done);
        } else {
            EXPECT_EQ(out.Progress, r.Start); // nothing finished, nothing counted
        }
        EXPECT_TRUE(test::childProcesses(getpid()).empty());
    }
}

// On a number of 10,000 digits the library cannot plan P-1's stage 2 at a large B1 and refuses
// at once: that P-1 is not done, and what the library prints stays off the terminal.
TEST(Ecm, RefusedWorkCountsForNothingAndPrintsNothing) {
    EcmRequest r;
    r.Number = IntAdd(IntPower("10", 9999, 10), "7", 10);
    r.Workers = 1;
    r.Goal = EcmGoal(10); // P-1 alone
    r.PMinus1B1 = 85e8;
    StopFlags flags;
    EcmOutcome out;
    const std::string printed = errorOutputOf([&] { out = runQuietly(r, flags); });
    EXPECT_NE(out.End, EcmEnd::Factor);
    EXPECT_FALSE(out.Progress.PMinus1Done);
    EXPECT_EQ(printed, "");
}

TEST(Ecm, RefusesWhatIsNoNumber) {
    StopFlags flags;
    EcmRequest r;
    r.Goal = EcmGoal(15);
    for (const char* bad : {"", "12x", "3", "-35"}) {
        r.Number = bad;
        EXPECT_THROW(runQuietly(r, flags), EngineError) << bad;
    }
}

} // namespace
} // namespace qz
