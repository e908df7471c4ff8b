// The sieve's predicted time: how it follows the measured speed and the thread count, the kept
// measure's file (read back only when every value in it is one a run can give), a measurement
// taken when nothing valid is kept, and the run that takes one before its pretest.
#include "SieveSpeed.h"

#include "../core/TempFolder.h"
#include "EcmStage.h"
#include "FactorizeNumber.h"
#include "RecordingHost.h"
#include "gmpUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

namespace qz {
namespace {

namespace fs = std::filesystem;

unsigned cores() {
    return std::max(1u, std::thread::hardware_concurrency());
}

void writeText(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A kept file as the program writes it, with this machine's core count.
std::string fileText(const std::string& threadLines, unsigned coreCount = cores()) {
    return "quanzop sieve speed 2\ndigits 60\ncores " + std::to_string(coreCount) + "\n" +
           threadLines;
}

TEST(SieveSpeed, PredictionFollowsTheMeasuredSpeedAndTheThreads) {
    // A machine of 8 cores: one thread 1 s, four threads 0.3 times one thread's time (on the
    // larger number they sieve).
    const double w = PredictedSieveSeconds(SieveCalibrationDigitsFor(4), 1, {1.0, {}, 8});
    EXPECT_GT(w, 1);
    const SieveSpeed speed{1.0, {{4, 0.3 * w}}, 8};
    const SieveSpeed twiceAsSlow{2.0, {{4, 0.6 * w}}, 8};
    for (std::size_t digits : {40u, 60u, 75u, 90u, 100u, 130u}) {
        SCOPED_TRACE(digits);
        const double one = PredictedSieveSeconds(digits, 1, speed);
        EXPECT_GT(one, 0);
        EXPECT_NEAR(PredictedSieveSeconds(digits, 4, speed), one * 0.3, one * 1e-9);
        EXPECT_NEAR(PredictedSieveSeconds(digits, 1, twiceAsSlow), 2 * one, one * 1e-9);
        EXPECT_NEAR(PredictedSieveSeconds(digits, 4, twiceAsSlow), 0.6 * one, one * 1e-9);
        // Unmeasured counts follow the measured one's serial share: between its neighbours.
        const double two = PredictedSieveSeconds(digits, 2, speed);
        const double eight = PredictedSieveSeconds(digits, 8, speed);
        EXPECT_LT(two, one);
        EXPECT_GT(two, one * 0.3);
        EXPECT_LT(eight, one * 0.3);
        EXPECT_GT(eight, one / 8);
        // Threads beyond the cores do not count.
        EXPECT_EQ(PredictedSieveSeconds(digits, 64, speed), eight);
    }
    EXPECT_EQ(PredictedSieveSeconds(39, 1, speed), 0);
    // Each calibration number's own size is its measured time.
    EXPECT_NEAR(PredictedSieveSeconds(SieveCalibrationDigits, 1, speed), 1.0, 1e-12);
    EXPECT_NEAR(PredictedSieveSeconds(SieveCalibrationDigitsFor(4), 4, speed), 0.3 * w, 1e-12);
    // The time grows with the size, steeply.
    for (std::size_t d = 41; d <= 130; ++d)
        EXPECT_GT(PredictedSieveSeconds(d, 4, speed), PredictedSieveSeconds(d - 1, 4, speed)) << d;
    EXPECT_GT(PredictedSieveSeconds(100, 1, speed) / PredictedSieveSeconds(80, 1, speed), 20);
    EXPECT_EQ(SieveThreadSpeedUp(speed, 1), 1);
    EXPECT_NEAR(SieveThreadSpeedUp(speed, 4), 1 / 0.3, 1e-12);
}

TEST(SieveSpeed, PretestIsAShareOfThePredictedTime) {
    const SieveSpeed fast{0.25, {{4, 0.25}}, 4};
    const SieveSpeed slow{1.0, {{4, 1.0}}, 4};
    for (std::size_t digits : {60u, 70u, 80u, 90u}) {
        SCOPED_TRACE(digits);
        const PretestPlan f = PlanPretest(fast, digits, 4, true, true);
        const PretestPlan s = PlanPretest(slow, digits, 4, true, true);
        EXPECT_NEAR(f.RhoSeconds + f.EcmSeconds,
                    std::max(0.02, PretestShare * PredictedSieveSeconds(digits, 4, fast)), 1e-9);
        // Four times the machine's speed: a quarter of the pretest, until the floor of rho.
        EXPECT_NEAR(s.EcmSeconds + s.RhoSeconds, 4 * (f.EcmSeconds + f.RhoSeconds),
                    digits < 70 ? 0.1 : 1e-6);
        // One thread: the sieve takes longer, so the pretest may too.
        EXPECT_GT(PlanPretest(fast, digits, 1, true, true).EcmSeconds, f.EcmSeconds);
    }
}

TEST(SieveSpeed, KeptFileIsReadOnlyWhenEveryValueIsPlausible) {
    test::TempFolder dir;
    const fs::path file = dir.path() / "sievespeed.txt";
    EXPECT_FALSE(ReadSieveSpeed(file)); // missing

    const SieveSpeed speed{0.5512, {{2, 0.29}, {cores() + 3, 0.5}}, cores()};
    ASSERT_TRUE(WriteSieveSpeed(file, speed));
    EXPECT_EQ(ReadSieveSpeed(file), speed);
    writeText(file, fileText("threads 1 0.5\n"));
    EXPECT_EQ(ReadSieveSpeed(file), (SieveSpeed{0.5, {}, cores()}));

    const std::string big(5000, '1');
    const struct {
        const char* why;
        std::string text;
    } bad[] = {
        {"empty", ""},
        {"garbage", "\x7f"
                    "ELF\x02\x01\x01"},
        {"another format", "quanzop sieve speed 1\ndigits 60\ncores 1\nthreads 1 0.5\n"},
        {"another calibration size", "quanzop sieve speed 2\ndigits 55\ncores " +
                                         std::to_string(cores()) + "\nthreads 1 0.5\n"},
        {"another machine", fileText("threads 1 0.5\n", cores() + 1)},
        {"no one-thread time", fileText("")},
        {"threaded line first", fileText("threads 2 0.3\n")},
        {"zero", fileText("threads 1 0\n")},
        {"negative", fileText("threads 1 -0.5\n")},
        {"not a number", fileText("threads 1 nan\n")},
        {"infinite", fileText("threads 1 inf\n")},
        {"a day", fileText("threads 1 86400\n")},
        {"text after the time", fileText("threads 1 0.5s\n")},
        {"a line cut short", fileText("threads 1 0.5\nthreads 2\n")},
        {"repeated count", fileText("threads 1 0.5\nthreads 2 0.3\nthreads 2 0.3\n")},
        {"falling counts", fileText("threads 1 0.5\nthreads 4 0.2\nthreads 2 0.3\n")},
        {"two threads 100 times faster", fileText("threads 1 0.5\nthreads 2 0.005\n")},
        {"two threads 100 times slower", fileText("threads 1 0.5\nthreads 2 50\n")},
        {"an unknown line", fileText("threads 1 0.5\nspeed 3\n")},
        {"too long", fileText("threads 1 0.5\n" + big)},
    };
    for (const auto& b : bad) {
        writeText(file, b.text);
        EXPECT_FALSE(ReadSieveSpeed(file)) << b.why;
    }
}

TEST(SieveSpeed, MeasuredWhenNothingValidIsKept) {
    test::TempFolder dir;
    const fs::path file = SieveSpeedPath(dir.path());
    StopFlags flags;
    int pumps = 0;
    const auto pump = [&] { ++pumps; };

    // A valid kept measure with the thread count is used as it is: nothing runs.
    const SieveSpeed kept{7.0, {{2, 3.5}}, cores()};
    ASSERT_TRUE(WriteSieveSpeed(file, kept));
    EXPECT_EQ(MachineSieveSpeed(dir.path(), 2, flags, pump), kept);
    EXPECT_EQ(pumps, 0);

    // Absurd values, or no file and no measuring, give the reference; nothing is written.
    writeText(file, fileText("threads 1 1e300\n"));
    EXPECT_EQ(MachineSieveSpeed(dir.path(), 2, flags, pump, false), ReferenceSieveSpeed());
    EXPECT_EQ(readText(file), fileText("threads 1 1e300\n"));
    // A stopped measurement keeps nothing either.
    flags.AbortRequested = true;
    EXPECT_EQ(MachineSieveSpeed(dir.path(), 2, flags, pump), ReferenceSieveSpeed());
    EXPECT_EQ(readText(file), fileText("threads 1 1e300\n"));
    flags.AbortRequested = false;

    // Garbage is measured over, and the new measure kept.
    writeText(file, "threads 1 0.5\x01\x02");
    const SieveSpeed measured = MachineSieveSpeed(dir.path(), 2, flags, pump);
    EXPECT_GT(pumps, 0);
    ASSERT_EQ(measured.Threaded.size(), 1u);
    EXPECT_EQ(measured.Threaded[0].first, 2u);
    EXPECT_EQ(ReadSieveSpeed(file), measured);
    EXPECT_GT(measured.OneThread, 0);

    // Another thread count adds its own run to what is kept. (A busy machine may have held up
    // the one-thread run so much that the threads' speed-up is out of reach: then the one
    // thread is timed again, and only ever gets faster.)
    const SieveSpeed more = MachineSieveSpeed(dir.path(), 3, flags, pump);
    EXPECT_LE(more.OneThread, measured.OneThread);
    ASSERT_FALSE(more.Threaded.empty());
    EXPECT_EQ(more.Threaded.back().first, 3u);
    if (more.OneThread == measured.OneThread) {
        ASSERT_EQ(more.Threaded.size(), 2u);
        EXPECT_EQ(more.Threaded[0], measured.Threaded[0]);
    }
    EXPECT_EQ(ReadSieveSpeed(file), more);
}

TEST(SieveSpeed, WholeRunsMoveTheKeptMeasure) {
    test::TempFolder dir;
    const fs::path file = SieveSpeedPath(dir.path());
    EXPECT_FALSE(RecordSieveRun(dir.path(), 80, 2, 10)); // nothing kept: nothing made up
    EXPECT_FALSE(fs::exists(file));

    const double w = PredictedSieveSeconds(SieveCalibrationDigitsFor(2), 1, {1.0, {}, cores()});
    const SieveSpeed kept{1.0, {{2, 0.5 * w}}, cores()};
    ASSERT_TRUE(WriteSieveSpeed(file, kept));
    const double two = PredictedSieveSeconds(80, 2, kept);
    const double one = PredictedSieveSeconds(80, 1, kept);
    // Too short, too small, unkept thread counts, nonsense: nothing changes.
    EXPECT_FALSE(RecordSieveRun(dir.path(), 80, 2, 0.5));
    EXPECT_FALSE(RecordSieveRun(dir.path(), 50, 2, 4 * two));
    EXPECT_FALSE(RecordSieveRun(dir.path(), 131, 2, 4 * two));
    EXPECT_FALSE(RecordSieveRun(dir.path(), 80, 3, 4 * two));
    EXPECT_FALSE(RecordSieveRun(dir.path(), 80, 2, std::nan("")));
    EXPECT_EQ(ReadSieveSpeed(file), kept);

    // 1.5 times the predicted time: the prediction follows, for every size on those threads.
    ASSERT_TRUE(RecordSieveRun(dir.path(), 80, 2, 1.5 * two));
    std::optional<SieveSpeed> now = ReadSieveSpeed(file);
    ASSERT_TRUE(now);
    EXPECT_NEAR(PredictedSieveSeconds(80, 2, *now), 1.5 * two, 1e-9 * two);
    EXPECT_NEAR(PredictedSieveSeconds(90, 2, *now) / PredictedSieveSeconds(90, 2, kept), 1.5, 1e-9);
    // A run a million times off moves it by a factor of 2 at most.
    ASSERT_TRUE(RecordSieveRun(dir.path(), 80, 2, 1e6 * two));
    now = ReadSieveSpeed(file);
    ASSERT_TRUE(now);
    EXPECT_NEAR(PredictedSieveSeconds(80, 2, *now), 3 * two, 1e-9 * two);
    // One thread has its own figure.
    ASSERT_TRUE(RecordSieveRun(dir.path(), 80, 1, one / 4));
    now = ReadSieveSpeed(file);
    ASSERT_TRUE(now);
    EXPECT_NEAR(PredictedSieveSeconds(80, 1, *now), one / 2, 1e-9 * one);
    EXPECT_NEAR(PredictedSieveSeconds(80, 2, *now), 3 * two, 1e-9 * two);
}

TEST(SieveSpeed, TheRunMeasuresBeforeItsPretestOnce) {
    // A 12-digit factor of a 75-digit number: the pretest is sized, then rho finds the factor.
    test::TempFolder dir;
    test::RecordingHost host;
    StopFlags flags;
    FactorInputs in;
    Mpz p, q;
    mpz_ui_pow_ui(p, 10, 11);
    mpz_nextprime(p, p);
    mpz_ui_pow_ui(q, 10, 63);
    mpz_nextprime(q, q);
    const std::string n = IntMul(IntToText(p, 10), IntToText(q, 10), 10);
    ASSERT_EQ(n.size(), 75u);
    in.number = n;
    in.threads = 2;
    in.dataFolder = dir.path();
    CalcSettings s;
    const auto measuring = [&] {
        return std::count(host.progressLines.begin(), host.progressLines.end(),
                          "Measuring the sieve's speed on this machine");
    };
    FactorResult r = FactorizeNumber(in, s, host, flags);
    EXPECT_TRUE(r.completed) << r.report;
    EXPECT_EQ(measuring(), 1);
    const std::optional<SieveSpeed> kept = ReadSieveSpeed(SieveSpeedPath(dir.path()));
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->Threaded.size(), 1u);
    EXPECT_EQ(kept->Threaded[0].first, 2u);

    host.progressLines.clear();
    r = FactorizeNumber(in, s, host, flags);
    EXPECT_TRUE(r.completed) << r.report;
    EXPECT_EQ(measuring(), 0);
    EXPECT_EQ(ReadSieveSpeed(SieveSpeedPath(dir.path())), kept);
}

} // namespace
} // namespace qz
