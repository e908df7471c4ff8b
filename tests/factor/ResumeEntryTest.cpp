// The factorization resumed from saved entries as a crash or a suspension leaves them: the
// divisors of a finished sieve (of the whole number or of a piece of it) are recorded and the
// run goes on; curves suspended on a piece go on on that piece; a folder that cannot be
// written is reported as such.
#include "FactorizeNumber.h"

#include "../core/TempFolder.h"
#include "EngineError.h"
#include "FactorTestSupport.h"
#include "GmpTypes.h"
#include "IniFile.h"
#include "RecordingHost.h"
#include "WithoutWriteAccess.h"
#include "gmpUnit.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace qz {
namespace {

using test::primeAbove;
using test::product;
using test::PumpingHost;

class ResumeEntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        in.threads = 1;
        in.skipRho = true;
        in.useEcm = false;
        in.dataFolder = data.path();
    }
    // Slot 0's entry for `n` with `entries` in its section.
    void saveEntry(const std::string& n,
                   const std::vector<std::pair<std::string, std::string>>& entries) {
        IniFile ini;
        ini.setValue("Numbers", "0", IntConvertBase(n, 10, 36));
        for (const auto& [k, v] : entries)
            ini.setValue("Factors_0", k, v);
        ASSERT_TRUE(ini.save(data.path() / "vedavozude.ini"));
    }
    FactorResult factor(const std::string& n) {
        in.number = n;
        host.progressLines.clear();
        reports.clear();
        flags.AbortRequested = false;
        flags.SuspendRequested = false;
        FactorCallbacks cb;
        cb.showReport = [this](const std::string& text) { reports.push_back(text); };
        cb.enableSuspend = [this](bool on) { suspendEnabled = on; };
        return FactorizeNumber(in, CalcSettings{}, host, flags, cb);
    }
    bool anyReportHas(const std::string& text) const {
        for (const std::string& r : reports)
            if (r.find(text) != std::string::npos) return true;
        return false;
    }
    bool sieved() const {
        for (const std::string& line : host.progressLines)
            if (line.find("Relations found") != std::string::npos) return true;
        return false;
    }
    IniFile ini() const { return IniFile::load(data.path() / "vedavozude.ini"); }

    test::TempFolder data;
    FactorInputs in;
    StopFlags flags;
    PumpingHost host;
    std::vector<std::string> reports;
    bool suspendEnabled = false;
};

// The entry a finished sieve leaves until its divisors are recorded (a crash, a kill or an Abort
// in between leaves it behind): the rerun records them, removes the entry and factors the rest,
// sieving nothing again.
TEST_F(ResumeEntryTest, AFinishedSievesDivisorsAreRecordedAndTheRunGoesOn) {
    const std::string p = primeAbove("10000000000000000000"),
                      r = primeAbove("30000000000000000000");
    const std::string pr = product({p, r});
    struct Case {
        const char* what;
        std::string number;
        std::vector<std::pair<std::string, std::string>> entries;
        std::string line; // the factor line
    };
    const Case cases[] = {
        {"both divisors of the whole number",
         pr,
         {{"count", "0"}, {"SIQS", pr}, {"state", "found"}, {"found", p + "," + r}},
         p + " x " + r},
        {"one divisor; the other is the cofactor",
         pr,
         {{"count", "0"}, {"SIQS", pr}, {"state", "found"}, {"found", r}},
         p + " x " + r},
        {"after factors recorded before the sieve",
         product({"3", "3", pr}),
         {{"count", "1"}, {"0", "3::2"}, {"SIQS", pr}, {"state", "found"}, {"found", p}},
         "3^2 x " + p + " x " + r},
        {"a sieve of the root of a square, the rest kept",
         product({pr, pr}),
         {{"count", "0"}, {"SIQS", pr}, {"rest", pr}, {"state", "found"}, {"found", p + "," + r}},
         p + "^2 x " + r + "^2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        saveEntry(c.number, c.entries);
        FactorResult res;
        try {
            res = factor(c.number);
        } catch (const EngineError& e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        EXPECT_TRUE(res.completed) << res.report;
        EXPECT_EQ(res.factorLine, c.line);
        EXPECT_FALSE(sieved()) << res.report; // the sieve's work is not done again
        EXPECT_FALSE(ini().value("Numbers", "0").has_value()) << ini().text();
    }
}

// Curves suspended on a piece of the number (split off by P-1, say) go on on that piece, with
// the rest kept beside it: suspended again at once, the entry still names the piece and the
// rest; left to run, the factorization completes.
TEST_F(ResumeEntryTest, CurvesSuspendedOnAPieceGoOnOnThatPiece) {
    in.useEcm = true;
    in.ecmLevel = 25;
    const std::string p = primeAbove("100000000000000"), q = primeAbove("300000000000000");
    const std::string f = product({p, q}), r = primeAbove("50000000000000000000");
    const std::string n = product({"7", f, r});
    saveEntry(n, {{"count", "1"},
                  {"0", "7::1"},
                  {"SIQS", f},
                  {"rest", r},
                  {"state", "ecm"},
                  {"ECM", "20:0"}});
    host.onPump = [this] {
        if (suspendEnabled) {
            flags.SuspendRequested = true;
            flags.AbortRequested = true;
        }
    };
    FactorResult res = factor(n);
    ASSERT_TRUE(res.suspended) << res.report;
    EXPECT_TRUE(anyReportHas("***Using ECM (Resuming)***"));
    EXPECT_EQ(ini().value("Factors_0", "state").value_or(""), "ecm");
    EXPECT_EQ(ini().value("Factors_0", "SIQS").value_or(""), f);
    EXPECT_EQ(ini().value("Factors_0", "rest").value_or(""), r);
    EXPECT_EQ(ini().value("Factors_0", "0").value_or(""), "7::1");

    host.onPump = nullptr;
    res = factor(n);
    EXPECT_TRUE(res.completed) << res.report;
    EXPECT_EQ(res.factorLine, "7 x " + p + " x " + q + " x " + r);
    EXPECT_FALSE(ini().value("Numbers", "0").has_value()) << ini().text();
}

// In a data folder that cannot be written the run says so (not that every slot is in use), and
// a state saved there is taken up, not worked on afresh past it.
TEST_F(ResumeEntryTest, AnUnwritableFolderIsReportedAndItsStateTakenUp) {
    const std::string n = product({primeAbove("10000000000000000000"), primeAbove("3000000000")});
    saveEntry(n, {{"count", "0"}, {"SIQS", n}, {"state", "suspended"}});
    for (const char* name : {"siqsidx0.bin", "siqsdata0.bin", "vedavozude.lck", "siqslock0.lck"})
        std::ofstream(data.path() / name);
    const std::string failure = test::WithoutWriteAccess(data.path(), [&]() -> std::string {
        std::string said;
        try {
            const FactorResult res = factor(n);
            said = host.messages.empty() ? res.report : host.messages.back();
        } catch (const EngineError& e) {
            said = e.what();
        }
        if (!anyReportHas("***Using SIQS Method (Resuming)***")) return "not resumed: " + said;
        if (said.find("Permission denied") == std::string::npos ||
            said.find("in use") != std::string::npos)
            return "said: " + said;
        return {};
    });
    if (failure.rfind("skip:", 0) == 0) GTEST_SKIP() << failure;
    EXPECT_EQ(failure, "");
}

} // namespace
} // namespace qz
