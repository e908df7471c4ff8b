// The matrix step: odd-exponent merging, column filtering, and the dependencies handed on, which
// must cancel in every row of the original numbering.
#include "EngineError.h"
#include "RNDGen.h"
#include "gf2Unit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

namespace qz::siqs {
namespace {

using TLists = std::vector<std::vector<std::uint32_t>>;

// A cycle set whose cycle c holds the relations lists[c] (each a sorted list of rows).
void Fill(TCycleSet& set, const std::vector<TLists>& cycles) {
    for (const TLists& relations : cycles) {
        TCycle c;
        c.RelationCount = static_cast<std::uint32_t>(relations.size());
        c.Relations = new std::uint32_t[relations.size()];
        for (std::size_t k = 0; k < relations.size(); ++k) {
            TRelation r;
            r.FactorCount = static_cast<std::uint32_t>(relations[k].size());
            r.Factors = new std::uint32_t[relations[k].size() + 1];
            std::copy(relations[k].begin(), relations[k].end(), r.Factors);
            c.Relations[k] = static_cast<std::uint32_t>(set.Relations.size());
            set.Relations.push_back(r);
        }
        set.Cycles.push_back(c);
    }
}

// The rows (original numbering, all of them) in which dependency `bit` does not cancel.
std::uint32_t UnbalancedRows(const TCycleSet& set, const std::vector<std::uint64_t>& deps,
                             unsigned bit, std::uint32_t nrows) {
    std::vector<std::uint8_t> parity(nrows, 0);
    for (std::size_t j = 0; j < deps.size(); ++j) {
        if (!(deps[j] >> bit & 1)) continue;
        const TCycle& c = set.Cycles[j];
        for (std::uint32_t k = 0; k < c.RelationCount; ++k) {
            const TRelation& r = set.Relations[c.Relations[k]];
            for (std::uint32_t e = 0; e < r.FactorCount; ++e)
                parity[r.Factors[e]] ^= 1;
        }
    }
    std::uint32_t bad = 0;
    for (auto p : parity)
        bad += p;
    return bad;
}

// Only the factor-base size (the row count) matters to the matrix step.
struct TRows {
    explicit TRows(std::uint32_t nrows) { ctx.FactorBaseSize = nrows; }
    TSiqsContext ctx;
};

TEST(Matrix, MergeOddIndicesKeepsValuesOfOddTotalCount) {
    struct Case {
        std::vector<std::uint32_t> a, b, odd;
    };
    const Case cases[] = {
        {{}, {}, {}},
        {{1, 2, 3}, {}, {1, 2, 3}},
        {{}, {2, 2, 5}, {5}},
        {{1, 1, 1}, {1}, {}},
        {{3, 5}, {3, 5}, {}},
        {{0, 2, 2, 2, 7}, {2, 7, 9}, {0, 9}},
        {{1, 4, 4, 6}, {2, 4, 6, 6, 6}, {1, 2, 4}},
        {{7, 7, 7, 8}, {1, 1, 1}, {1, 7, 8}},
    };
    for (const Case& c : cases) {
        std::vector<std::uint32_t> out(c.a.size() + c.b.size() + 1, 0xFFFFFFFF);
        const std::uint32_t n = MergeOddIndices(c.a.data(), std::uint32_t(c.a.size()), c.b.data(),
                                                std::uint32_t(c.b.size()), out.data());
        out.resize(n);
        EXPECT_EQ(out, c.odd);
    }
}

TEST(Matrix, ColumnsHoldTheOddExponentsOfTheirCycleWithoutALimit) {
    TCycleSet set;
    std::vector<std::uint32_t> wide(1500), wider(1600);
    for (std::uint32_t k = 0; k < 1500; ++k)
        wide[k] = 2 * k;
    for (std::uint32_t k = 0; k < 1600; ++k)
        wider[k] = 3 * k;
    Fill(set, {{{0, 2, 2, 5}, {2, 5, 7}}, {{3, 3}}, {{1, 4, 4, 4}}, {wide, wider}, {{9}, {9}}});
    BuildColumns(4, set.Cycles, set.Relations);
    ASSERT_EQ(set.Cycles.size(), 4u); // the fifth cycle is not a column
    // Sorted by weight: {} from (3,3), {1,4}, {0,2,7}, the wide one.
    std::vector<std::vector<std::uint32_t>> rows;
    for (const TCycle& c : set.Cycles)
        rows.emplace_back(c.Rows, c.Rows + c.Weight);
    EXPECT_EQ(rows[0], (std::vector<std::uint32_t>{}));
    EXPECT_EQ(rows[1], (std::vector<std::uint32_t>{1, 4}));
    EXPECT_EQ(rows[2], (std::vector<std::uint32_t>{0, 2, 7}));
    // Multiples of 2 or of 3 below their ends, but not of 6 below 2998.
    std::vector<std::uint32_t> expected;
    for (std::uint32_t v = 0; v < 4800; ++v) {
        const bool a = v % 2 == 0 && v < 3000, b = v % 3 == 0 && v < 4800;
        if (a != b) expected.push_back(v);
    }
    EXPECT_EQ(rows[3], expected);
}

TEST(Matrix, FilteringLeavesNoLonelyRowAndAtMost64SurplusColumns) {
    // All pairs of 20 rows, in order: the first 84 pass whole (U + 64), one more is cut.
    std::vector<TLists> pairs;
    for (std::uint32_t i = 0; i < 20; ++i)
        for (std::uint32_t j = i + 1; j < 20; ++j)
            pairs.push_back({{i, j}});
    for (std::size_t count : {std::size_t(84), std::size_t(85)}) {
        TCycleSet set;
        Fill(set, std::vector<TLists>(pairs.begin(), pairs.begin() + count));
        BuildColumns(std::uint32_t(count), set.Cycles, set.Relations);
        const std::vector<TCycle> before(set.Cycles.begin(), set.Cycles.begin() + 84);
        EXPECT_EQ(FilterColumns(40, set.Cycles), 20u);
        ASSERT_EQ(set.Cycles.size(), 84u);
        for (std::size_t j = 0; j < 84; ++j)
            EXPECT_EQ(set.Cycles[j].Rows, before[j].Rows);
    }
    // Random sparse columns with lonely rows and a large surplus.
    std::mt19937 rng(5);
    for (int round = 0; round < 20; ++round) {
        const std::uint32_t nrows = 300;
        std::vector<TLists> cycles;
        for (int c = 0; c < 500; ++c) {
            std::vector<std::uint32_t> rows;
            for (std::uint32_t k = 0, w = 1 + rng() % 6; k < w; ++k)
                rows.push_back(rng() % (round < 10 ? 120 : nrows));
            std::sort(rows.begin(), rows.end());
            cycles.push_back({rows});
        }
        TCycleSet set;
        Fill(set, cycles);
        BuildColumns(500, set.Cycles, set.Relations);
        const std::uint32_t used = FilterColumns(nrows, set.Cycles);
        std::vector<std::uint32_t> count(nrows, 0);
        for (const TCycle& c : set.Cycles) {
            for (std::uint32_t k = 0; k < c.Weight; ++k)
                ++count[c.Rows[k]];
            EXPECT_NE(c.Relations, nullptr);
        }
        std::uint32_t inUse = 0;
        for (std::uint32_t n : count) {
            EXPECT_NE(n, 1u);
            inUse += n != 0;
        }
        EXPECT_EQ(used, inUse);
        EXPECT_LE(set.Cycles.size(), std::size_t(used) + 64);
        for (std::size_t j = 1; j < set.Cycles.size(); ++j)
            EXPECT_LE(set.Cycles[j - 1].Weight, set.Cycles[j].Weight);
    }
}

class MatrixSolve : public ::testing::Test {
protected:
    void SetUp() override { SetRandomState(0x12345678, 0x9abcdef); }
    std::atomic<bool> abort{false};
    std::vector<std::string> statusLines;
    std::function<void(const std::string&)> status = [this](const std::string& s) {
        statusLines.push_back(s);
    };
};

// Rows in use scattered over a large factor base, most of them far above the column count, so
// that a solver that sees only the rows below ncols would hand on false dependencies.
TEST_F(MatrixSolve, EveryDependencyCancelsInEveryRow) {
    std::mt19937 rng(11);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::uint32_t nrows = 2000;
        std::vector<std::uint32_t> inUse;
        for (std::uint32_t r = 0; r < nrows; r += 1 + rng() % 20)
            inUse.push_back(r);
        std::vector<TLists> cycles;
        for (int c = 0; c < 300; ++c) {
            TLists relations;
            for (std::uint32_t k = 0, n = 1 + rng() % 3; k < n; ++k) {
                std::vector<std::uint32_t> rows;
                for (std::uint32_t e = 0, w = 2 + rng() % 8; e < w; ++e)
                    rows.push_back(inUse[rng() % inUse.size()]);
                if (rng() % 3 == 0) rows.push_back(0); // a sign
                std::sort(rows.begin(), rows.end());
                relations.push_back(rows);
            }
            cycles.push_back(relations);
        }
        TCycleSet set;
        Fill(set, cycles);
        const TRows rows(nrows);
        std::uint32_t ncols = 0;
        statusLines.clear();
        const std::vector<std::uint64_t> deps = SolveMatrix(rows.ctx, set, ncols, abort, status);
        ASSERT_EQ(deps.size(), ncols);
        ASSERT_EQ(set.Cycles.size(), ncols);
        for (const TCycle& c : set.Cycles)
            EXPECT_EQ(c.Rows, nullptr);
        std::uint64_t any = 0;
        for (auto d : deps)
            any |= d;
        EXPECT_NE(any, 0u);
        for (unsigned bit = 0; bit < 64; ++bit)
            EXPECT_EQ(UnbalancedRows(set, deps, bit, nrows), 0u) << bit;
        ASSERT_EQ(statusLines.size(), 2u);
        EXPECT_EQ(statusLines[0], "Running Block Lanczos algorithm");
        EXPECT_EQ(statusLines[1].rfind("Block Lanczos halted after ", 0), 0u);
        EXPECT_EQ(statusLines[1].substr(statusLines[1].size() - 11), " iterations");
    }
}

TEST_F(MatrixSolve, RowsAtAndAboveTheColumnCountAreCheckedToo) {
    // 250 random columns over the low rows 0..259 (each in at least two), and 5 pairs of
    // columns equal in the low rows, the first of each pair also holding rows 1000 and 1001,
    // which always occur together. A pair's sum is zero in every row but those two, and B^T B
    // kills it; with 262 rows in use and 260 columns they land at and above ncols after
    // renumbering, where lancmatrix does not look. Only sums of two pairs are dependencies.
    std::mt19937 rng(17);
    std::vector<TLists> cycles;
    for (std::uint32_t c = 0; c < 250; ++c) {
        std::vector<std::uint32_t> rows = {c, (c + 10) % 260};
        for (std::uint32_t k = 0, w = 1 + rng() % 5; k < w; ++k)
            rows.push_back(rng() % 260);
        std::sort(rows.begin(), rows.end());
        rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
        cycles.push_back({rows});
    }
    for (std::uint32_t k = 0; k < 5; ++k) {
        std::vector<std::uint32_t> low = {250 + 2 * k, 251 + 2 * k, std::uint32_t(rng() % 250)};
        std::sort(low.begin(), low.end());
        std::vector<std::uint32_t> high = low;
        high.insert(high.end(), {1000, 1001});
        cycles.push_back({high});
        cycles.push_back({low});
    }
    for (std::uint32_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(seed);
        SetRandomState(seed, 7 * seed);
        TCycleSet set;
        Fill(set, cycles);
        std::uint32_t ncols = 0;
        const auto deps = SolveMatrix(TRows(1100).ctx, set, ncols, abort, status);
        ASSERT_EQ(ncols, 260u);
        std::uint64_t any = 0;
        for (auto d : deps)
            any |= d;
        EXPECT_NE(any, 0u);
        for (unsigned bit = 0; bit < 64; ++bit)
            EXPECT_EQ(UnbalancedRows(set, deps, bit, 1100), 0u);
    }
}

std::uint32_t ZeroSource() {
    return 0;
}

TEST_F(MatrixSolve, FailuresRetryAGivenNumberOfTimesOrUntilAborted) {
    std::vector<TLists> cycles;
    for (std::uint32_t i = 0; i < 30; ++i)
        for (std::uint32_t j = i + 1; j < 30; j += 7)
            cycles.push_back({{i, j}});
    {
        // A source of zeros gives a zero start block: every call breaks down.
        TCycleSet set;
        Fill(set, cycles);
        std::uint32_t ncols = 0;
        EXPECT_THROW(
            {
                try {
                    SolveMatrix(TRows(30).ctx, set, ncols, abort, status, &ZeroSource);
                } catch (const EngineError& e) {
                    EXPECT_STREQ(e.what(), "SIQS error: Block Lanczos failed 32 times");
                    throw;
                }
            },
            EngineError);
    }
    {
        TCycleSet set;
        Fill(set, cycles);
        abort = true;
        std::uint32_t ncols = 0;
        EXPECT_TRUE(SolveMatrix(TRows(30).ctx, set, ncols, abort, status, &ZeroSource).empty());
        for (const TCycle& c : set.Cycles)
            EXPECT_EQ(c.Rows, nullptr);
        abort = false;
    }
    {
        // Nothing left after filtering, or no more columns than rows: more relations are
        // needed, nothing is corrupted.
        for (const std::vector<TLists>& few :
             {std::vector<TLists>{{{1, 2}}, {{2, 3}}},
              std::vector<TLists>{{{1, 2}}, {{2, 3}}, {{1, 3, 4}}, {{4, 5}}, {{5, 1}}}}) {
            TCycleSet set;
            Fill(set, few);
            std::uint32_t ncols = 0;
            try {
                SolveMatrix(TRows(30).ctx, set, ncols, abort, status);
                ADD_FAILURE() << "no error";
            } catch (const TooFewRelations& e) {
                EXPECT_LE(e.Columns, e.Rows);
                EXPECT_NE(std::string(e.what()).find("too few relations"), std::string::npos);
            }
        }
    }
}

} // namespace
} // namespace qz::siqs
