// The proofs of a factorization's factors: which ones the default proves, what the report says
// when a proof finds a composite or is stopped, and the driver marking its factors proven.
#include "FactorProofs.h"
#include "FactorizeNumber.h"
#include "PrimalityProof.h"
#include "RecordingHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace qz {
namespace {

// 10^(n-1), a number of n digits.
std::string digits(std::size_t n) {
    std::string s(n, '0');
    s[0] = '1';
    return s;
}

TEST(FactorProofs, TheDefaultProvesTheSmallestFactorsWithinItsBudget) {
    const std::vector<FactorToProve> factors = {{digits(700), ""},  {digits(25), ""},
                                                {digits(1000), ""}, {digits(120), ""},
                                                {digits(40), ""},   {digits(300), ""}};
    const std::vector<std::size_t> quick = ChooseFactorsToProve(factors, FactorProof::Quick);
    // Smallest first, while the expected times add up to the budget; the next one would not fit.
    std::vector<std::size_t> bySize = {1, 4, 3, 5, 0, 2};
    double total = 0;
    std::size_t fit = 0;
    while (fit < bySize.size() &&
           total + ExpectedProofSeconds(factors[bySize[fit]].decimal.size()) <= QuickProofSeconds) {
        total += ExpectedProofSeconds(factors[bySize[fit]].decimal.size());
        ++fit;
    }
    ASSERT_GE(fit, 3u); // factors of up to 120 digits always fit together
    ASSERT_LT(fit, 5u); // 700 digits never does
    EXPECT_EQ(quick, std::vector<std::size_t>(bySize.begin(), bySize.begin() + long(fit)));
    EXPECT_EQ(ChooseFactorsToProve(factors, FactorProof::All), bySize);
    EXPECT_TRUE(ChooseFactorsToProve(factors, FactorProof::None).empty());
}

TEST(FactorProofs, ACompositeFactorAndAStopAreSaidPlainly) {
    test::RecordingHost host;
    StopFlags flags;
    // A strong pseudoprime to every prime base up to 37 between two primes.
    const std::vector<FactorToProve> factors = {{"1000000000000000000000000000057", "p30"},
                                                {"318665857834031151167461", "spsp"},
                                                {"97", "97"}};
    const FactorProofOutcome out = ProveFactors(factors, FactorProof::All, flags, host);
    EXPECT_EQ(out.proven, (std::vector<bool>{true, false, true}));
    EXPECT_FALSE(out.stopped);
    ASSERT_EQ(out.lines.size(), 2u);
    EXPECT_EQ(out.lines[0], "Primality proven by ECPP for 1 factor");
    EXPECT_EQ(out.lines[1],
              "PROOF FAILED: spsp is COMPOSITE, although it passed the probable-prime test");

    flags.AbortRequested = true;
    const FactorProofOutcome stopped = ProveFactors(factors, FactorProof::All, flags, host);
    EXPECT_TRUE(stopped.stopped);
    EXPECT_EQ(stopped.proven, (std::vector<bool>{false, false, false}));
    EXPECT_EQ(stopped.lines.back(), "Primality proofs aborted");
}

class TempDataFolder {
public:
    TempDataFolder() {
        std::string t = (std::filesystem::temp_directory_path() / "qzfactor-XXXXXX").string();
        path_ = mkdtemp(t.data());
    }
    ~TempDataFolder() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

TEST(FactorProofs, TheDriverMarksTheFactorsItProved) {
    // (10^20 + 39) (10^30 + 57): both above 2^64, so only a proof makes them proven.
    const std::string n = "100000000000000000039000000005700000000000000002223";
    TempDataFolder data;
    for (const FactorProof mode : {FactorProof::Quick, FactorProof::None}) {
        SCOPED_TRACE(int(mode));
        test::RecordingHost host;
        StopFlags flags;
        FactorInputs in;
        in.number = n;
        in.threads = 1;
        in.prove = mode;
        in.dataFolder = data.path();
        const FactorResult r = FactorizeNumber(in, CalcSettings{}, host, flags);
        ASSERT_TRUE(r.completed) << r.report;
        ASSERT_EQ(r.factors.size(), 2u);
        for (const FoundFactor& f : r.factors)
            EXPECT_EQ(f.proven, mode == FactorProof::Quick) << f.text;
        EXPECT_EQ(r.report.find("Primality proven by ECPP for 2 factors") != std::string::npos,
                  mode == FactorProof::Quick)
            << r.report;
    }
}

} // namespace
} // namespace qz
