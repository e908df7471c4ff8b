// FactorizeNumber on a number typed as an expression: the heading names it beside the number,
// the result keeps it for scripts, and a sieve state saved for the number is found again
// whichever way the number is typed.
#include "FactorizeNumber.h"

#include "../core/TempFolder.h"
#include "Background.h"
#include "Expression.h"
#include "FactorTestSupport.h"

#include <gtest/gtest.h>

namespace qz {
namespace {

class FactorExpressionTest : public ::testing::Test {
protected:
    FactorResult factor(const std::string& number) {
        in.number = number;
        in.dataFolder = data.path();
        reports.clear();
        FactorCallbacks cb;
        cb.showReport = [this](const std::string& text) { reports.push_back(text); };
        cb.enableSuspend = [this](bool on) { suspendEnabled = on; };
        flags.AbortRequested = false;
        flags.SuspendRequested = false;
        return FactorizeNumber(in, CalcSettings{}, host, flags, cb);
    }
    bool anyReportHas(const std::string& text) const {
        for (const std::string& r : reports)
            if (r.find(text) != std::string::npos) return true;
        return false;
    }

    test::TempFolder data;
    FactorInputs in;
    StopFlags flags;
    test::PumpingHost host;
    std::vector<std::string> reports;
    bool suspendEnabled = false;
};

TEST_F(FactorExpressionTest, TheHeadingAndTheResultNameTheExpression) {
    FactorResult r = factor(" 2^64+1 ");
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(r.report.substr(0, r.report.find("\r\n")),
              "Factorization of: 2^64+1 = 18446744073709551617 (20 digits, 65 bits, base: 10)");
    EXPECT_EQ(r.number, "18446744073709551617");
    EXPECT_EQ(r.input, "2^64+1");
    EXPECT_EQ(r.factorLine, "274177 x 67280421310721");

    r = factor("18446744073709551617");
    EXPECT_EQ(r.input, "");
    EXPECT_EQ(r.report.substr(0, r.report.find("\r\n")),
              "Factorization of: 18446744073709551617 (20 digits, 65 bits, base: 10)");

    // Refused: its message, nothing done, nothing kept.
    host.messages.clear();
    r = factor("2^64/3");
    EXPECT_TRUE(r.refused);
    EXPECT_EQ(r.report, "");
    EXPECT_EQ(host.messages.size(), 1u);
    r = factor("3-4");
    EXPECT_TRUE(r.refused);
    EXPECT_EQ(r.input, "");
    EXPECT_EQ(host.messages.back(), "Invalid value");
}

TEST_F(FactorExpressionTest, ASavedSieveStateIsFoundAgainFromTheExpression) {
    in.skipRho = true;
    in.useEcm = false; // Suspend is offered only for the sieve then
    // A 67-digit part on one thread: seconds of sieving, the first report within a tenth of
    // one, so Suspend on that report lands while it sieves.
    in.threads = 1;
    const std::string expression = "9*nextprime(10^32)*nextprime(4*10^33)";
    const std::string digits = EvaluateExpressionText(expression, 10);
    host.onPump = [this] {
        if (suspendEnabled && !host.progressLines.empty() &&
            test::SieveIsCollecting(host.progressLines.back())) {
            flags.SuspendRequested = true;
            flags.AbortRequested = true;
        }
    };
    FactorResult r = factor(digits);
    ASSERT_TRUE(r.suspended) << r.report;

    host.onPump = nullptr;
    r = factor(expression);
    EXPECT_TRUE(r.completed) << r.report;
    EXPECT_TRUE(anyReportHas("***Using SIQS Method (Resuming)***"));
    EXPECT_FALSE(anyReportHas("Looking for Small Factors"));
    EXPECT_EQ(r.report.substr(0, r.report.find(" (")),
              "Factorization of: " + expression + " = " + digits);
    EXPECT_EQ(r.factorLine, "3^2 x " + EvaluateExpressionText("nextprime(10^32)", 10) + " x " +
                                EvaluateExpressionText("nextprime(4*10^33)", 10));
}

} // namespace
} // namespace qz
