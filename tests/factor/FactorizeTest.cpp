// FactorizeNumber driven as the window drives it: the report texts, the final factor line in
// the entry base, the "Long number" questions, Abort, Suspend and resume through a real data
// folder, and what the run says when a suspension saves nothing.
#include "FactorizeNumber.h"

#include "../core/TempFolder.h"
#include "Background.h"
#include "ChildProcesses.h"
#include "EcmStage.h"
#include "EngineError.h"
#include "FactorTestSupport.h"
#include "GmpTypes.h"
#include "IniFile.h"
#include "RecordingHost.h"
#include "SieveSpeed.h"
#include "gmpUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>
#include <tuple>

#include <unistd.h>

namespace qz {
namespace {

using test::primeAbove;
using test::product;
using test::PumpingHost;

namespace fs = std::filesystem;

// The digit d followed by `zeros` zeros.
std::string power10(char d, std::size_t zeros) {
    std::string s(zeros + 1, '0');
    s[0] = d;
    return s;
}

// A recording host whose pump can act on the run, as a person pressing a button would, and
// whose questions can take a person's time.
// The seconds of a time label ("0d 0h 2m 5s " is 125).
long labelSeconds(const std::string& label) {
    long d = 0, h = 0, m = 0, sec = 0;
    if (std::sscanf(label.c_str(), "%ldd %ldh %ldm %lds", &d, &h, &m, &sec) != 4) return -1;
    return ((d * 24 + h) * 60 + m) * 60 + sec;
}

// The line after "Factors:", where the stop line and the factor line go.
std::string factorLines(const std::string& report) {
    const auto at = report.find("Factors:\r\n");
    if (at == std::string::npos) return "<no Factors: line>";
    const auto from = at + 10;
    return report.substr(from, report.find("End of Factorization") - from);
}

class FactorizeTest : public ::testing::Test {
protected:
    FactorResult factor(const std::string& number, int base = 10) {
        in.number = number;
        in.dataFolder = data.path();
        // A kept sieve speed for every thread count: the pretest's plan is the same on every
        // machine, and no run measures.
        if (!fs::exists(SieveSpeedPath(data.path()))) {
            SieveSpeed speed = ReferenceSieveSpeed();
            speed.Cores = std::max(1u, std::thread::hardware_concurrency());
            speed.Threaded.clear();
            for (unsigned t = 2; t <= std::max(speed.Cores, 2u); ++t)
                speed.Threaded.emplace_back(
                    t, PredictedSieveSeconds(SieveCalibrationDigitsFor(t), 1, speed) / (0.9 * t));
            WriteSieveSpeed(SieveSpeedPath(data.path()), speed);
        }
        CalcSettings s;
        s.NumberBase = base;
        reports.clear();
        host.progressLines.clear();
        reportTimes.clear();
        times.clear();
        FactorCallbacks cb;
        cb.showReport = [this](const std::string& text) {
            reports.push_back(text);
            reportTimes.push_back(std::chrono::steady_clock::now());
        };
        cb.showTime = [this](const std::string& text) { times.push_back(text); };
        cb.enableSuspend = [this](bool on) {
            suspendEnabled = on;
            suspendSwitches.push_back(on);
        };
        flags.AbortRequested = false;
        flags.SuspendRequested = false;
        return FactorizeNumber(in, s, host, flags, cb);
    }
    bool anyReportHas(const std::string& text) const {
        for (const std::string& r : reports)
            if (r.find(text) != std::string::npos) return true;
        return false;
    }
    // Presses Suspend (Abort with it) the first time the sieve reports relations short of its
    // target. The progress line shows each status at once; the report box may hold one back for
    // 100 ms. The run must be long enough to be still sieving then: one thread, 60-odd digits.
    void suspendOnFirstRelations() {
        in.threads = 1;
        host.onPump = [this] {
            if (suspendEnabled && !host.progressLines.empty() &&
                test::SieveIsCollecting(host.progressLines.back())) {
                flags.SuspendRequested = true;
                flags.AbortRequested = true;
            }
        };
    }

    test::TempFolder data;
    FactorInputs in;
    StopFlags flags;
    PumpingHost host;
    std::vector<std::string> reports;
    std::vector<std::chrono::steady_clock::time_point> reportTimes;
    std::vector<std::string> times; // the live time labels of the last run
    bool suspendEnabled = false;
    std::vector<bool> suspendSwitches;
};

TEST_F(FactorizeTest, ReportsAndFactorLines) {
    const std::string cube = IntPower(primeAbove("1000000"), 3, 10);
    // A prime exponent past 47 on a number far past the sieve's size.
    const std::string p40 = primeAbove(power10('1', 40));
    struct Case {
        std::string number;
        int base;
        bool extensiveRho;
        std::string heading;
        std::string factors; // the lines after "Factors:"; empty: no passes, no time
        std::string method;  // a method line the run showed; empty: none checked
    };
    const Case cases[] = {
        {"4", 10, true, "Factorization of: 4 (1 digits, 3 bits, base: 10)", "2^2\r\n",
         "***Looking for Small Factors and Powers***"},
        {"12", 10, true, "Factorization of: 12 (2 digits, 4 bits, base: 10)", "2^2 x 3\r\n", ""},
        {"8", 10, true, "Factorization of: 8 (1 digits, 4 bits, base: 10)", "2^3\r\n", ""},
        {"18446744073709551617", 10, true,
         "Factorization of: 18446744073709551617 (20 digits, 65 bits, base: 10)",
         "274177 x 67280421310721\r\n", "***Using Pollard-Rho***"}, // too small to sieve
        {"18446744073709551617", 10, false, "", "274177 x 67280421310721\r\n",
         "***Using Pollard-Rho***"},
        {cube, 10, true, "", "1000003^3\r\n", ""},
        // 16^16 + 1 = 2^64 + 1; the exponent is written in the entry base too.
        {"10000000000000001", 16, true,
         "Factorization of: 10000000000000001 (17 digits, 65 bits, base: 16)",
         "42f01 x 3d30f19cd101\r\n", ""},
        {"1,000", 10, true, "Factorization of: 1000 (4 digits, 10 bits, base: 10)", "2^3 x 5^3\r\n",
         ""},
        {"400", 16, true, "", "2^a\r\n", ""},
        {IntPower(p40, 53, 10), 10, true, "", p40 + "^53\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number + " base " + std::to_string(c.base));
        in.extensivePollard = c.extensiveRho;
        const FactorResult r = factor(c.number, c.base);
        EXPECT_TRUE(r.completed);
        EXPECT_FALSE(r.refused);
        if (!c.heading.empty()) {
            EXPECT_EQ(r.report.rfind(c.heading + "\r\n\r\n", 0), 0u);
        }
        EXPECT_EQ(factorLines(r.report), c.factors);
        EXPECT_EQ(r.report.substr(r.report.size() - 24), "End of Factorization\r\n\r\n");
        if (!c.method.empty()) {
            EXPECT_TRUE(anyReportHas(c.method));
        }
        EXPECT_EQ(reports.back(), r.report); // the box ends with the final text
        EXPECT_FALSE(r.timeText.empty());
        EXPECT_TRUE(host.messages.empty()) << host.messages.front();
    }
    // A power is split by its root alone.
    factor(cube);
    EXPECT_FALSE(anyReportHas("Pollard"));
    EXPECT_TRUE(suspendSwitches.empty()); // no sieve, no Suspend
    EXPECT_EQ(host.statuses.back(), "Ready...");
}

TEST_F(FactorizeTest, PrimesAndOneEndWithoutPassesOrTime) {
    FactorResult r = factor("97");
    EXPECT_EQ(r.report, "Factorization of: 97 (2 digits, 7 bits, base: 10)\r\n\r\n97 is prime.\r\n"
                        "End of Factorization\r\n\r\n");
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(r.timeText, "");

    r = factor("1");
    EXPECT_NE(r.report.find("\r\n1 has no prime factors\r\n"), std::string::npos);
    EXPECT_EQ(r.report.find("prime."), std::string::npos);
    EXPECT_EQ(r.report.find("Factors:"), std::string::npos);
    EXPECT_TRUE(r.completed);

    r = factor("+0061", 10); // the operand as checked, not as typed
    EXPECT_EQ(r.report.rfind("Factorization of: 0061 (4 digits, 6 bits, base: 10)", 0), 0u)
        << r.report;
    EXPECT_NE(r.report.find("0061 is prime."), std::string::npos);
}

// What scripts read: each prime factor with its multiplicity, how sure its primality is, and the
// methods that found it; the factor line without the report around it.
TEST_F(FactorizeTest, FactorsWithTheirMethodsForScripts) {
    using M = FactorMethod;
    const std::string p30 = primeAbove(power10('1', 29));
    const std::string p = primeAbove(power10('1', 24)), q = primeAbove(power10('7', 24));
    struct Case {
        std::string number;
        int base;
        bool sieveOnly; // no rho, no ECM
        std::vector<FoundFactor> factors;
        std::string factorLine;
    };
    const Case cases[] = {
        {"12", 10, false, {{"2", 2, true, {M::Small}}, {"3", 1, true, {M::Small}}}, "2^2 x 3"},
        {"97", 10, false, {{"97", 1, true, {M::Prime}}}, "97"},
        {"1", 10, false, {}, ""},
        {"400", 16, false, {{"2", 10, true, {M::Small}}}, "2^a"},
        {IntPower("1000003", 3, 10), 10, false, {{"1000003", 3, true, {M::Power}}}, "1000003^3"},
        // Past 64 bits a prime is proven by the default's ECPP proofs; the cofactor left by 3
        // counts as its finder's.
        {IntMul("3", p30, 10),
         10,
         false,
         {{"3", 1, true, {M::Small}}, {p30, 1, true, {M::Small}}},
         "3 x " + p30},
        {IntMul(p, q, 10),
         10,
         true,
         {{p, 1, true, {M::Siqs}}, {q, 1, true, {M::Siqs}}},
         p + " x " + q},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        in.skipRho = c.sieveOnly;
        in.useEcm = !c.sieveOnly;
        const FactorResult r = factor(c.number, c.base);
        ASSERT_TRUE(r.completed) << r.report;
        ASSERT_EQ(r.factors.size(), c.factors.size());
        for (std::size_t i = 0; i < c.factors.size(); ++i) {
            EXPECT_EQ(r.factors[i].text, c.factors[i].text);
            EXPECT_EQ(r.factors[i].multiplicity, c.factors[i].multiplicity) << c.factors[i].text;
            EXPECT_EQ(r.factors[i].proven, c.factors[i].proven) << c.factors[i].text;
            EXPECT_EQ(r.factors[i].methods, c.factors[i].methods) << c.factors[i].text;
        }
        EXPECT_EQ(r.factorLine, c.factorLine);
        EXPECT_EQ(r.number, c.number);
        EXPECT_EQ(r.unfactored, "");
        EXPECT_EQ(r.stopLine, "");
        EXPECT_GE(r.seconds, 0.0);
    }
}

TEST_F(FactorizeTest, RefusedOperands) {
    struct Case {
        const char* number;
        const char* message; // nullptr: refused silently
    };
    const Case cases[] = {{"12x", "Invalid number"},
                          {"0", "Invalid value"},
                          {"-15", "Invalid value"},
                          {"2.5", "An integer is required"},
                          {"7.0", "An integer is required"},
                          {"1@3", "An integer is required"},
                          {"", "Invalid number"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        host.messages.clear();
        const FactorResult r = factor(c.number);
        EXPECT_TRUE(r.refused);
        EXPECT_FALSE(r.completed);
        EXPECT_EQ(r.report, "");
        if (c.message)
            EXPECT_EQ(host.messages, std::vector<std::string>{c.message});
        else
            EXPECT_TRUE(host.messages.empty());
        EXPECT_EQ(host.statuses.back(), "Ready...");
    }
}

TEST_F(FactorizeTest, TooLongForTheSieveAndTheLongNumberQuestion) {
    in.skipRho = true;
    in.useEcm = false;
    // 131 digits: a message, no question, and the sieve never starts.
    const std::string big = product({primeAbove(power10('1', 65)), primeAbove(power10('3', 65))});
    ASSERT_EQ(big.size(), 131u);
    FactorResult r = factor(big);
    EXPECT_EQ(host.messages, std::vector<std::string>{"Number too long for SIQS (max 130 digits)"});
    EXPECT_TRUE(host.questions.empty());
    EXPECT_EQ(factorLines(r.report), "INTERRUPTED\r\n" + big + " (not factored)\r\n");
    EXPECT_FALSE(r.completed);
    EXPECT_FALSE(r.timeText.empty());
    EXPECT_TRUE(suspendSwitches.empty());
    EXPECT_EQ(r.stopLine, "INTERRUPTED");
    EXPECT_EQ(r.unfactored, big);
    EXPECT_EQ(r.factorLine, big + " (not factored)");
    EXPECT_TRUE(r.factors.empty());

    // 100 digits, answered No after a person's while: asked before the pretest, interrupted
    // before any rho, curve or sieving, and the time the question waited is no time of the run.
    host.messages.clear();
    host.answer = Answer::No;
    bool pretestBeforeQuestion = false;
    host.onAsk = [&] {
        pretestBeforeQuestion = anyReportHas("Pollard") || anyReportHas("ECM");
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    };
    const std::string hundred =
        product({primeAbove(power10('1', 49)), primeAbove(power10('2', 50))});
    ASSERT_EQ(hundred.size(), 100u);
    const auto began = std::chrono::steady_clock::now();
    r = factor(hundred);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // The times are this machine's predicted sieve times (here the kept speed the fixture
    // wrote) at the ends of the band.
    ASSERT_EQ(host.questions.size(), 1u);
    EXPECT_TRUE(std::regex_match(host.questions[0],
                                 std::regex("Long number\\|Numbers with 100 to 110 decimal digits "
                                            "may take \\d+ (\\w+ )?to \\d+ \\w+ to factorize\\. "
                                            "Continue\\?")))
        << host.questions[0];
    EXPECT_FALSE(pretestBeforeQuestion);
    EXPECT_FALSE(anyReportHas("Pollard"));
    EXPECT_TRUE(host.messages.empty());
    EXPECT_EQ(factorLines(r.report), "INTERRUPTED\r\n" + hundred + " (not factored)\r\n");
    EXPECT_TRUE(suspendSwitches.empty());
    // The run's own time is the whole call's less the 1.5 s of the question, however fast the
    // rest of it went.
    EXPECT_LE(r.seconds, wall - 1.5 + 0.01);
    EXPECT_EQ(r.timeText, ElapsedText(r.seconds / 86400));
    ASSERT_FALSE(times.empty());
    EXPECT_EQ(times.front(), "0d 0h 0m 0s "); // shown from the start
    for (const auto& e : fs::directory_iterator(data.path()))
        EXPECT_NE(e.path().extension(), ".bin") << e.path();
}

TEST_F(FactorizeTest, AbortDuringThePretestKeepsTheFactorsFound) {
    // 7 x an 80-digit semiprime: ECM before the sieve; Abort ends the curves wherever they
    // are, and the sieve never starts (how soon it lands is measured in bench/latency).
    const std::string p = primeAbove(power10('1', 39));
    const std::string q = primeAbove(power10('3', 40));
    int pumpsInEcm = 0;
    host.onPump = [&] {
        if (!reports.empty() && reports.back().find("***Using ECM***") != std::string::npos &&
            ++pumpsInEcm == 10)
            flags.AbortRequested = true;
    };
    const FactorResult r = factor(product({"7", p, q}));
    ASSERT_EQ(pumpsInEcm >= 10, true);
    EXPECT_EQ(factorLines(r.report),
              "INTERRUPTED\r\n7 x " + IntMul(p, q, 10) + " (not factored)\r\n");
    EXPECT_FALSE(r.completed);
    EXPECT_FALSE(r.suspended);
    EXPECT_FALSE(anyReportHas("SIQS"));
    EXPECT_TRUE(anyReportHas("ECM B1=2000: curve "));
}

// ECM workers that keep dying (the out-of-memory killer at work) cost the run its curves, not the
// factors it has: it says so and goes on to the sieve, here to its question about 100 digits.
TEST_F(FactorizeTest, EcmWorkersThatKeepDyingLeaveTheRunToTheSieve) {
    const std::string rest = IntMul(primeAbove(power10('1', 19)), primeAbove(power10('5', 80)), 10);
    in.skipRho = true;
    in.threads = 1;
    int kills = 0;
    // "Long number" answered Yes before the pretest; the run is stopped once it reaches the
    // sieve, which is where it must go on to.
    host.answer = Answer::Yes;
    host.onPump = [&] {
        for (const pid_t worker : test::childProcesses(getpid()))
            kills += kill(worker, SIGKILL) == 0;
        if (anyReportHas("***Using SIQS Method***")) flags.AbortRequested = true;
    };
    FactorResult r;
    ASSERT_NO_THROW(r = factor(product({"32", "3", "7", rest})));
    EXPECT_GT(kills, 0);
    EXPECT_TRUE(anyReportHas("ECM: the worker processes ended unexpectedly; going on without ECM"));
    EXPECT_TRUE(anyReportHas("***Using SIQS Method***"));
    EXPECT_EQ(factorLines(r.report),
              "INTERRUPTED\r\n2^5 x 3 x 7 x " + rest + " (not factored)\r\n");
    ASSERT_EQ(host.questions.size(), 1u);
    EXPECT_NE(host.questions[0].find("100 to 110"), std::string::npos);
    EXPECT_TRUE(test::childProcesses(getpid()).empty());
}

TEST_F(FactorizeTest, DecisionsByTheNumberAboutToBeSieved) {
    // Neither rho nor ECM: what is left is sieved, or split by SQUFOF when too small to sieve.
    in.skipRho = true;
    in.useEcm = false;
    const std::string p = primeAbove(power10('1', 24));
    const std::string q = primeAbove(power10('7', 24));
    const std::string a = primeAbove("1000000"), b = primeAbove("100000000");
    struct Case {
        std::string number, factors;
    };
    const Case cases[] = {
        // The square of a composite: its root is sieved.
        {IntPower(IntMul(p, q, 10), 2, 10), p + "^2 x " + q + "^2"},
        // 13 and 15 digits: below the sieve's range.
        {IntMul(a, primeAbove("1000000"), 10), a + "^2"},
        {IntMul(a, "1000033", 10), a + " x 1000033"},
        {IntMul(a, b, 10), a + " x " + b},
        // 186 digits, of which the sieve needs the 50 of p x q.
        {product({IntPower("2", 450, 10), p, q}), "2^450 x " + p + " x " + q},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        const FactorResult r = factor(c.number);
        EXPECT_TRUE(r.completed) << r.report;
        EXPECT_EQ(factorLines(r.report), c.factors + "\r\n");
        EXPECT_FALSE(anyReportHas("Pollard"));
        EXPECT_TRUE(host.messages.empty()) << host.messages.front();
        EXPECT_TRUE(host.questions.empty());
    }
}

TEST_F(FactorizeTest, PastTheSievesLimitEcmFindsTheSmallFactor) {
    in.skipRho = true;
    const std::string p = primeAbove(power10('3', 19));
    const std::string q = primeAbove(power10('2', 114));
    const FactorResult r = factor(IntMul(p, q, 10));
    EXPECT_TRUE(r.completed) << r.report;
    EXPECT_EQ(factorLines(r.report), p + " x " + q + "\r\n");
    EXPECT_TRUE(anyReportHas("***Using ECM***"));
    EXPECT_TRUE(host.messages.empty());
}

TEST_F(FactorizeTest, SuspendedCurvesGoOnFromTheirLevel) {
    // ECM to 25 digits on 7 x a 61-digit semiprime, suspended in its second level.
    in.skipRho = true;
    in.ecmLevel = 25;
    const std::string p = primeAbove(power10('1', 29));
    const std::string q = primeAbove(power10('5', 30));
    const std::string n = product({"7", p, q});
    // The progress line follows every curve; the report box is shown at most every 100 ms,
    // and a fast machine finishes the whole second level between two of them.
    host.onPump = [this] {
        if (suspendEnabled && !host.progressLines.empty() &&
            host.progressLines.back().find("ECM B1=11000: curve ") != std::string::npos) {
            flags.SuspendRequested = true;
            flags.AbortRequested = true;
        }
    };
    FactorResult r = factor(n);
    ASSERT_TRUE(r.suspended) << r.report;
    EXPECT_EQ(factorLines(r.report),
              "SUSPENDED\r\n7 x " + IntMul(p, q, 10) + " (not factored)\r\n");
    IniFile ini = IniFile::load(data.path() / "vedavozude.ini");
    ASSERT_EQ(ini.keys("Numbers").size(), 1u);
    const std::string section = "Factors_" + ini.keys("Numbers")[0];
    EXPECT_EQ(ini.value(section, "state"), "ecm");
    EXPECT_EQ(ini.value(section, "0"), "7::1");
    EXPECT_EQ(ini.value(section, "SIQS"), IntMul(p, q, 10));
    const auto saved = ParseEcmProgress(ini.value(section, "ECM").value_or(""));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->Level, 1u); // B1 = 11000

    // The rerun goes on with the curves (no rho, no first level again).
    host.onPump = nullptr;
    r = factor(n);
    EXPECT_TRUE(r.completed) << r.report;
    EXPECT_EQ(factorLines(r.report), "7 x " + p + " x " + q + "\r\n");
    EXPECT_TRUE(anyReportHas("***Using ECM (Resuming)***"));
    EXPECT_FALSE(anyReportHas("ECM B1=2000"));
    // Whether the curves or the sieve find the 30-digit factor is the luck of the curves.
    EXPECT_FALSE(IniFile::load(data.path() / "vedavozude.ini").hasSection(section));
}

TEST_F(FactorizeTest, SuspendedSieveResumesWithItsFactorsAndTime) {
    in.skipRho = true;
    in.useEcm = false; // Suspend is offered only for the sieve then
    // A 67-digit part to sieve: seconds on one thread, the first report within a tenth of one.
    const std::string p = primeAbove(power10('1', 32));
    const std::string q = primeAbove(power10('4', 33));
    const std::string n = product({"3", "3", p, q});
    suspendOnFirstRelations();
    FactorResult r = factor(n);
    ASSERT_TRUE(r.suspended) << r.report;
    EXPECT_EQ(factorLines(r.report),
              "SUSPENDED\r\n3^2 x " + IntMul(p, q, 10) + " (not factored)\r\n");
    EXPECT_FALSE(r.completed);
    // Offered while the sieve ran, taken back after it.
    EXPECT_EQ(suspendSwitches, (std::vector<bool>{true, false}));
    const IniFile ini = IniFile::load(data.path() / "vedavozude.ini");
    const std::vector<std::string> keys = ini.keys("Numbers");
    ASSERT_EQ(keys.size(), 1u);
    const std::string section = "Factors_" + keys[0];
    EXPECT_EQ(ini.value(section, "0"), "3::2");
    EXPECT_EQ(ini.value(section, "SIQS"), IntMul(p, q, 10));
    EXPECT_EQ(IntConvertBase(*ini.value("Numbers", keys[0]), 36, 10), n);
    EXPECT_EQ(r.stopLine, "SUSPENDED");
    EXPECT_EQ(r.unfactored, IntMul(p, q, 10));
    const double savedSeconds = std::stod(ini.value(section, "time").value_or("-1")) * 86400;
    EXPECT_GE(savedSeconds, 0.0);

    // The same number in another base finds the state: straight to the sieve.
    host.onPump = nullptr;
    const std::string hex = IntConvertBase(n, 10, 16);
    r = factor(hex, 16);
    EXPECT_TRUE(r.completed) << r.report;
    EXPECT_TRUE(anyReportHas("***Using SIQS Method (Resuming)***"));
    EXPECT_FALSE(anyReportHas("Looking for Small Factors"));
    EXPECT_FALSE(anyReportHas("Resuming an interrupted sieve run")); // it was suspended cleanly
    EXPECT_EQ(factorLines(r.report),
              "3^2 x " + IntConvertBase(p, 10, 16) + " x " + IntConvertBase(q, 10, 16) + "\r\n");
    EXPECT_FALSE(IniFile::load(data.path() / "vedavozude.ini").value("Numbers", keys[0]));
    // The clock goes on from the saved time, live from the first label on.
    ASSERT_FALSE(times.empty());
    EXPECT_GE(labelSeconds(times.front()), static_cast<long>(savedSeconds));
    EXPECT_GE(r.seconds, savedSeconds);
    ASSERT_EQ(r.factors.size(), 3u);
    EXPECT_EQ(r.factors[0].methods, std::vector<FactorMethod>{FactorMethod::Resumed});
    EXPECT_EQ(r.factors[0].multiplicity, 2);
    EXPECT_TRUE(r.factors[0].proven);
    EXPECT_EQ(r.factors[1].methods, std::vector<FactorMethod>{FactorMethod::Siqs});

    // The sieve's reports reach the box at most about ten times a second.
    for (std::size_t i = 1; i + 1 < reportTimes.size(); ++i) {
        if (reports[i].find("Relations found") == std::string::npos) continue;
        if (reports[i - 1].find("Relations found") == std::string::npos) continue;
        EXPECT_GE(reportTimes[i] - reportTimes[i - 1], std::chrono::milliseconds(90));
    }
}

TEST_F(FactorizeTest, SuspendThatSavesNothingIsNeverCalledSuspended) {
    const std::string p = primeAbove(power10('1', 29));
    const std::string q = primeAbove(power10('3', 30));
    const std::string n = IntMul(p, q, 10);

    // Suspend and Abort set while rho runs (no sieve state to save at that moment).
    host.onPump = [this] {
        if (!reports.empty() && reports.back().find("Pollard-Rho") != std::string::npos) {
            flags.SuspendRequested = true;
            flags.AbortRequested = true;
        }
    };
    FactorResult r = factor(n);
    EXPECT_FALSE(r.suspended);
    EXPECT_EQ(r.report.find("SUSPENDED"), std::string::npos) << r.report;
    EXPECT_NE(factorLines(r.report).find("INTERRUPTED: nothing was saved"), std::string::npos);

    // The ini cannot be read (a folder stands in its place): the saved states cannot be told,
    // so the sieve does not start over them; it says why, and nothing is called suspended.
    fs::create_directory(data.path() / "vedavozude.ini");
    in.skipRho = true;
    suspendOnFirstRelations();
    r = factor(IntMul(primeAbove(power10('1', 32)), primeAbove(power10('4', 33)), 10));
    EXPECT_FALSE(r.suspended);
    EXPECT_EQ(r.report.find("SUSPENDED"), std::string::npos) << r.report;
    EXPECT_NE(factorLines(r.report).find("INTERRUPTED"), std::string::npos) << r.report;
    ASSERT_FALSE(host.messages.empty());
    EXPECT_NE(host.messages.back().find("vedavozude.ini: not a regular file"), std::string::npos)
        << host.messages.back();
    // Numbers that need no sieve are factored all the same.
    r = factor("12");
    EXPECT_TRUE(r.completed);
}

TEST_F(FactorizeTest, WithoutADataFolderOnlyTheSieveIsMissing) {
    CalcSettings s;
    in.number = "18446744073709551617";
    FactorResult r = FactorizeNumber(in, s, host, flags);
    EXPECT_TRUE(r.completed);

    in.skipRho = true;
    in.number = IntMul(primeAbove(power10('1', 19)), primeAbove(power10('3', 20)), 10);
    r = FactorizeNumber(in, s, host, flags);
    EXPECT_FALSE(r.completed);
    EXPECT_EQ(host.messages,
              std::vector<std::string>{"Can not retrieve the Application Data folder"});
    EXPECT_EQ(factorLines(r.report), "INTERRUPTED\r\n" + in.number + " (not factored)\r\n");
}

TEST(FactorPieces, SmallFactorsPowersAndDivisors) {
    EXPECT_EQ(findSmallFactor("91"), "7");
    EXPECT_EQ(findSmallFactor("25"), "5");
    EXPECT_EQ(findSmallFactor(IntMul("131071", "131101", 10)), "131071");
    EXPECT_EQ(findSmallFactor(IntMul("131101", "131101", 10)), "");
    EXPECT_EQ(findSmallFactor("49"), "7");

    EXPECT_EQ(perfectPowerRoot("1024"), "32"); // the square root first
    EXPECT_EQ(perfectPowerRoot(IntPower("3", 47, 10)), "3");
    EXPECT_EQ(perfectPowerRoot(IntPower("10", 15, 10)), "100000"); // cube before fifth power
    EXPECT_EQ(perfectPowerRoot(IntPower("2", 106, 10)), IntPower("2", 53, 10));
    EXPECT_EQ(perfectPowerRoot("1000001"), "");
    // Prime exponents past 47, up to the largest a number of that size can have.
    const std::string p40 = primeAbove(power10('1', 40));
    const std::string n = IntMul(p40, IntPower("2", 4000, 10), 10);
    const struct {
        std::string power, root;
    } powers[] = {{IntPower("2", 53, 10), "2"},
                  {IntPower(p40, 53, 10), p40},
                  {IntPower("3", 4001, 10), "3"},
                  {IntPower(IntPower(p40, 59, 10), 2, 10), IntPower(p40, 59, 10)},
                  {IntPower("2", 4003, 10), "2"},
                  {IntAdd(IntPower("3", 4001, 10), "2", 10), ""},
                  {IntMul(n, n, 10), n},
                  {IntMul(IntPower(p40, 53, 10), "2", 10), ""}};
    for (const auto& c : powers)
        EXPECT_EQ(perfectPowerRoot(c.power), c.root) << c.power.size() << " digits";

    EXPECT_TRUE(notProperDivisor("12", "12"));
    EXPECT_TRUE(notProperDivisor("12", "5"));
    EXPECT_FALSE(notProperDivisor("12", "4"));
}

TEST(FactorPieces, TimeRangesOfTheLongNumberQuestion) {
    const std::tuple<double, double, const char*> table[] = {
        {30, 50, "30 to 50 seconds"},
        {0.2, 0.4, "1 to 2 seconds"},
        {150, 700, "2 to 12 minutes"},
        {70, 7200, "70 seconds to 2 hours"},
        {100, 7200, "1 minute to 2 hours"},
        {5 * 3600.0, 30 * 3600.0, "5 to 30 hours"},
        {2 * 86400.0, 90 * 86400.0, "2 days to 3 months"},
        {200 * 86400.0, 1000 * 86400.0, "6 months to 3 years"},
        {500, 100, "8 to 9 minutes"}, // the upper end is never below the lower
    };
    for (const auto& [low, high, text] : table)
        EXPECT_EQ(TimeRangeText(low, high), text) << low << " " << high;
}

TEST(FactorPieces, TimeLabelAndRhoTime) {
    EXPECT_EQ(ElapsedText(0), "0d 0h 0m 0s ");
    EXPECT_EQ(ElapsedText(125.0 / 86400), "0d 0h 2m 5s ");
    EXPECT_EQ(ElapsedText(1.5 + 61.0 / 86400), "1d 12h 1m 1s ");
    EXPECT_EQ(ElapsedText(0.9999999), "0d 23h 59m 59s ");

    const std::pair<std::size_t, int> table[] = {
        {20, 5},     {49, 5},     {50, 8},     {59, 8},    {60, 12},  {64, 12},
        {65, 20},    {69, 20},    {70, 60},    {74, 60},   {75, 120}, {79, 120},
        {80, 180},   {84, 180},   {85, 300},   {89, 300},  {90, 600}, {99, 600},
        {100, 1200}, {110, 1200}, {111, 1795}, {500, 1795}};
    for (const auto& [digits, seconds] : table)
        EXPECT_EQ(RhoSecondsFor(digits), seconds) << digits;
}

} // namespace
} // namespace qz
