// The square root: the congruences of the dependencies, the divisors reported from them, and
// the whole back half (files, cycles, matrix, square root) on relations of a known kN.
#include "EngineError.h"
#include "RNDGen.h"
#include "SiqsTestRelations.h"
#include "cyclesUnit.h"
#include "gf2Unit.h"
#include "sqrtUnit.h"

#include <gtest/gtest.h>

#include <atomic>

namespace qz::siqs {
namespace {

using testing::TTempDir;

// The found values may share factors, and the expected lists hold them reduced. From 6 and 10, 6
// stays whole and 10 gives 10 / 2 = 5. From 10, 6 and 35 come 10, 3 and 7, ordered by value, since
// text order would put 10 first.
TEST(Sqrt, ReportedDivisorsAreDistinctCoprimeProperDivisorsOfN) {
    // N = 1000003 * 1000033 * 1000037, sieved as 3N.
    const char* p = "1000003";
    const char* q = "1000033";
    const char* r = "1000037";
    struct Case {
        const char* name;
        const char* n;
        std::vector<const char*> found; // divisors of kN
        std::vector<std::string> reported;
    };
    // In the multiplier case 3000009 is 3 * p and 1000036000099 is p * q, so p and q come out. The
    // entries 1, N and 3N add nothing, and r is not reported as the leftover.
    const Case cases[] = {
        {"overlapping divisors are split", "210", {"6", "10"}, {"5", "6"}},
        {"three overlapping divisors", "210", {"10", "6", "35"}, {"3", "7", "10"}},
        {"a divisor of the multiplier is no divisor of N",
         "1000073001431003663",
         {"3", "3000009", "1000036000099", "1000073001431003663", "3000219004293010989", "1"},
         {p, q}},
        {"duplicates once, ascending", "1000073001431003663", {r, p, r, p}, {p, r}},
        {"a product of two factors and one of them",
         "1000073001431003663",
         {"1000070001221", "1000003"},
         {p, "1000070001221"}},
        {"nothing", "1000073001431003663", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<Mpz>> table;
        for (const char* v : c.found) {
            table.push_back(std::make_unique<Mpz>());
            mpz_set_str(*table.back(), v, 10);
        }
        Mpz n;
        mpz_set_str(n, c.n, 10);
        EXPECT_EQ(ReportDivisors(table, n), c.reported);
    }
}

// The back half on the relations of N = product of `primes`, sieved as kN.
class BackHalf : public ::testing::Test {
protected:
    void SetUp() override { SetRandomState(0xC0FFEE, 0x5EED); }

    // A failed ASSERT leaves only this function, so the calling test still goes on to its own
    // checks.
    void Run(const std::vector<std::uint32_t>& primes, std::uint32_t k,
             std::vector<std::string>& factors) {
        Mpz n;
        mpz_set_ui(n, 1);
        for (std::uint32_t p : primes)
            mpz_mul_ui(n, n, p);
        testing::MakeContext(ctx, n, k, 120, 3);
        TLargePrimeGraph graph;
        graph.Reset();
        {
            // The block ends the store's life before BuildCycles is given the same two paths.
            TRelationStore store;
            store.CreateFresh(dir.Index(), dir.Data());
            // The target is 120 + 40 = 160 relations, with x in [-500, 500) and large primes below
            // 6000.
            testing::WriteRelationFiles(ctx, store, graph, ctx.FactorBaseSize + 40, 25, 500, 6000);
        }
        BuildCycles(ctx, dir.Index(), dir.Data(), graph, set);
        // More cycles than factor-base entries means more exponent vectors than dimensions, so
        // dependencies modulo 2 must exist.
        ASSERT_GT(set.Cycles.size(), ctx.FactorBaseSize);
        std::uint32_t ncols = 0;
        deps = SolveMatrix(ctx, set, ncols, abort, nullptr);
        ASSERT_EQ(deps.size(), ncols);
        // Every dependency is a congruence of squares modulo kN.
        Mpz x, y;
        // Each column has one 64-bit word in deps, and a bit position taken across all the words
        // selects one dependency.
        for (unsigned bit = 0; bit < 64; ++bit) {
            DependencySquares(ctx, set, deps, ncols, bit, x, y);
            mpz_mul(x, x, x);
            mpz_mul(y, y, y);
            mpz_sub(x, x, y);
            EXPECT_TRUE(mpz_divisible_p(x, ctx.KN)) << bit;
        }
        ExtractFactors(ctx, set, deps, ncols, factors);
    }

    // These members stay filled after Run, which lets a test call ExtractFactors again on the same
    // cycles.
    TSiqsContext ctx;
    TTempDir dir;
    TCycleSet set;
    std::vector<std::uint64_t> deps;
    std::atomic<bool> abort{false};
};

// The entry already in the list must survive in front, so new factors are appended.
TEST_F(BackHalf, FindsBothPrimesOfASemiprime) {
    std::vector<std::string> factors = {"earlier"};
    Run({1073741827u, 1610612741u}, 1, factors);
    EXPECT_EQ(factors, (std::vector<std::string>{"earlier", "1073741827", "1610612741"}));
}

TEST_F(BackHalf, WithMultiplierThreeNeverReportsThree) {
    std::vector<std::string> factors;
    Run({1000003u, 1000033u, 1000037u}, 3, factors);
    ASSERT_EQ(ctx.Multiplier, 3u);
    EXPECT_EQ(factors, (std::vector<std::string>{"1000003", "1000033", "1000037"}));
}

// The squares of several dependencies are made side by side and looked at in order: any thread
// count (3 leaves a short last batch) reports what one thread does, with no divisor twice.
TEST_F(BackHalf, ThreadsReportWhatOneThreadDoes) {
    std::vector<std::string> alone;
    Run({1000003u, 1000033u, 1000037u}, 3, alone);
    for (unsigned threads : {2u, 3u, 8u, 64u}) {
        std::vector<std::string> factors;
        ExtractFactors(ctx, set, deps, static_cast<std::uint32_t>(deps.size()), factors, threads);
        EXPECT_EQ(factors, alone) << threads;
    }
}

TEST_F(BackHalf, NoDependencyNoFactor) {
    std::vector<std::string> factors;
    Run({1073741827u, 1610612741u}, 1, factors);
    // An all-zero word for each column selects no cycle at any bit position.
    const std::vector<std::uint64_t> none(deps.size(), 0);
    try {
        ExtractFactors(ctx, set, none, static_cast<std::uint32_t>(none.size()), factors);
        // Reached only if nothing was thrown; without it a silent return would pass.
        ADD_FAILURE() << "no error";
    } catch (const EngineError& e) {
        EXPECT_STREQ(e.what(), "SIQS error: No factors found");
    }
}

} // namespace
} // namespace qz::siqs
