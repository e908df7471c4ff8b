// The ECM stage: its level table and saved progress, the pretest plan, factors found by real
// curves of GMP-ECM's library, stops that land at once, and stages run side by side.
#include "EcmStage.h"

#include "EngineError.h"
#include "FactorizeNumber.h"
#include "GmpTypes.h"
#include "gmpUnit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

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

    const PretestPlan quick = PlanPretest(ReferenceSieveSpeed(), 70, 2, false, true);
    EXPECT_EQ(quick.RhoSeconds, 3);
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
    const auto start = Clock::now();
    out = runQuietly(r, flags);
    EXPECT_EQ(out.End, EcmEnd::TimeUp);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(800));
    EXPECT_LT(EcmTLevel(out.Progress), 40);
}

TEST(Ecm, AbortLandsWithinHalfASecondEvenInALongCurve) {
    // One curve at B1 = 3e6 on 100 digits takes seconds; stage 1 of the library's default
    // parametrisation never looks at a stop callback, so only killing the worker stops it.
    StopFlags flags;
    // Straight to B1 = 3e6.
    const EcmRequest r = requestFor(primeOf(50, 3), primeOf(50, 7), {5, 0, true}, 40);
    Clock::time_point pressed;
    std::thread presser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        pressed = Clock::now();
        flags.AbortRequested = true;
    });
    const EcmOutcome out = runQuietly(r, flags);
    const auto ended = Clock::now();
    presser.join();
    EXPECT_EQ(out.End, EcmEnd::Stopped);
    EXPECT_LT(ended - pressed, std::chrono::milliseconds(500));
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
