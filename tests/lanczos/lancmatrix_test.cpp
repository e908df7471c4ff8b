// lancmatrix: the dependencies it returns, agreement with a literal bit-at-a-time solver, its
// edge cases and its argument checks.
#include "reference_lanczos.h"
#include "test_matrix.h"

#include <gfsolve32.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <ostream>
#include <string>

namespace gfsolve32_test {
namespace {

struct shape_case {
    std::string name;
    matrix_shape shape;
};

// Every shape leaves at least 64 more columns than the rank can reach.
const shape_case shapes[] = {
    {"wide", {500, 640, 500, 30, 8, 0}},
    {"square_with_unused_rows", {800, 800, 700, 60, 0, 0}},
    {"tall_with_planted_columns", {1200, 900, 1200, 40, 4, 100}},
    {"dense_rows_in_two_groups", {1000, 1100, 1000, 20, 140, 0}},
    {"repeated_rows_and_empty_columns", {600, 700, 600, 25, 10, 0, true}},
    {"rows_between_nrows_and_ncols", {300, 500, 420, 30, 0, 0}},
    {"larger_sieve_like", {2500, 2600, 2500, 50, 24, 0}},
};

void PrintTo(const shape_case& c, std::ostream* out) {
    *out << c.name;
}

std::string shape_name(const testing::TestParamInfo<shape_case>& info) {
    return info.param.name;
}

struct call_result {
    int32_t status = 0;
    uint32_t iterations = 0;
    std::vector<uint64_t> dependencies;
    uint64_t random_calls = 0;
};

call_result call_lancmatrix(const test_matrix& m, uint32_t (*source)()) {
    call_result out;
    out.dependencies.assign(std::max(m.nrows, m.ncols()), 0);
    out.iterations = 0xdeadbeef;
    const uint64_t calls_before = source_state.calls;
    out.status = lancmatrix(&out.iterations, m.nrows, m.ncols(), m.columns.data(),
                            out.dependencies.data(), source);
    out.random_calls = source_state.calls - calls_before;
    return out;
}

// Retries after a breakdown, as the sieve does.
call_result solve(const test_matrix& m) {
    call_result out;
    for (int attempt = 0; attempt < 5; ++attempt) {
        out = call_lancmatrix(m, mwc_source);
        if (out.status != GFSOLVE32_BREAKDOWN) break;
    }
    return out;
}

uint64_t used_bits(const call_result& r, uint32_t ncols) {
    uint64_t used = 0;
    for (uint32_t j = 0; j < ncols; ++j)
        used |= r.dependencies[j];
    return used;
}

class LancmatrixShapes : public testing::TestWithParam<shape_case> {};

TEST_P(LancmatrixShapes, EveryDependencySumsToZeroBelowNcols) {
    test_matrix m = make_matrix(GetParam().shape, 1);
    for (auto& column : m.columns) {
        column.caller_count = 0x5a5a5a5a;
        column.caller_data = &m;
    }
    const auto before = m.rows_of;
    reset_source(7);

    const call_result r = solve(m);
    ASSERT_EQ(r.status, GFSOLVE32_SUCCESS);
    EXPECT_EQ(r.random_calls, 2ull * m.ncols());
    EXPECT_GT(r.iterations, 0u);

    const uint64_t used = used_bits(r, m.ncols());
    // With 64 or more surplus columns most of the 64 vectors survive the final combination.
    EXPECT_GE(std::popcount(used), 32);
    for (unsigned k = 0; k < 64; ++k) {
        if ((used >> k) & 1) {
            EXPECT_TRUE(unbalanced_rows(m, r.dependencies, k, m.ncols()).empty())
                << "dependency " << k;
        }
    }

    EXPECT_EQ(m.rows_of, before);
    for (const auto& column : m.columns) {
        EXPECT_EQ(column.caller_count, 0x5a5a5a5au);
        EXPECT_EQ(column.caller_data, &m);
    }
}

// The packed, reordered and table-driven solver must follow the literal one step for step: the
// same random values give the same status, iteration count and dependency words.
TEST_P(LancmatrixShapes, MatchesLiteralSolver) {
    const test_matrix m = make_matrix(GetParam().shape, 2);
    for (uint64_t seed : {11, 12}) {
        reset_source(seed);
        const call_result r = call_lancmatrix(m, mwc_source);
        reset_source(seed);
        const reference_result expected = reference_lancmatrix(m, mwc_source);

        EXPECT_EQ(r.status, expected.status) << "seed " << seed;
        EXPECT_EQ(r.iterations, expected.iterations) << "seed " << seed;
        if (r.status == GFSOLVE32_SUCCESS && expected.status == GFSOLVE32_SUCCESS) {
            const std::vector<uint64_t> got(r.dependencies.begin(),
                                            r.dependencies.begin() + m.ncols());
            EXPECT_EQ(got, expected.dependencies) << "seed " << seed;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, LancmatrixShapes, testing::ValuesIn(shapes), shape_name);

// More used rows (and columns) than a 16-bit number can tell apart: every row must still be
// found by both products, also on a team, whose copy of the entries by row blocks splits each
// block's columns into bands of 65536 (the shapes above are too small for the literal solver
// to check this, so the dependencies themselves are checked).
TEST(LancmatrixLarge, RowsBeyondSixteenBitNumbers) {
    const test_matrix m = make_matrix({69900, 70000, 69900, 12, 8, 0, false, 4}, 9);
    reset_source(13);
    const call_result r = solve(m);
    ASSERT_EQ(r.status, GFSOLVE32_SUCCESS);
    const uint64_t calls = source_state.calls;
    std::vector<uint64_t> team(r.dependencies.size());
    uint32_t team_iterations = 0;
    // The same start block as the last call of solve().
    reset_source(13);
    for (uint64_t c = 0; c + 2 * m.ncols() < calls; ++c)
        mwc_source();
    ASSERT_EQ(lancmatrix_threads(&team_iterations, m.nrows, m.ncols(), m.columns.data(),
                                 team.data(), mwc_source, 4, nullptr, nullptr),
              GFSOLVE32_SUCCESS);
    EXPECT_EQ(team_iterations, r.iterations);
    EXPECT_TRUE(std::equal(team.begin(), team.begin() + m.ncols(), r.dependencies.begin()));
    const uint64_t used = used_bits(r, m.ncols());
    EXPECT_GE(std::popcount(used), 32);
    for (unsigned k = 0; k < 64; ++k) {
        if ((used >> k) & 1) {
            EXPECT_TRUE(unbalanced_rows(m, r.dependencies, k, m.ncols()).empty())
                << "dependency " << k;
        }
    }
}

// A base of independent columns plus planted sums of them: the planted relations span the
// whole null space, so each dependency must be exactly the sum of the relations of the planted
// columns it contains, and the solver must find many independent ones.
TEST(LancmatrixPlanted, FindsThePlantedRelations) {
    const test_matrix m = make_matrix({700, 700, 700, 40, 6, 72, false, 8}, 3);
    std::vector<int> relation_of(m.ncols(), -1);
    for (std::size_t i = 0; i < m.planted_columns.size(); ++i)
        relation_of[m.planted_columns[i]] = static_cast<int>(i);
    std::vector<uint32_t> base;
    for (uint32_t j = 0; j < m.ncols(); ++j)
        if (relation_of[j] < 0) base.push_back(j);
    ASSERT_EQ(column_rank(m, base), base.size()) << "the fixture needs independent base columns";

    reset_source(5);
    const call_result r = solve(m);
    ASSERT_EQ(r.status, GFSOLVE32_SUCCESS);
    const uint64_t used = used_bits(r, m.ncols());
    for (unsigned k = 0; k < 64; ++k) {
        if (((used >> k) & 1) == 0) continue;
        std::vector<uint8_t> expected(m.ncols());
        for (uint32_t j = 0; j < m.ncols(); ++j)
            if (relation_of[j] >= 0 && ((r.dependencies[j] >> k) & 1))
                for (uint32_t member : m.planted_sets[static_cast<std::size_t>(relation_of[j])])
                    expected[member] ^= 1;
        for (uint32_t j = 0; j < m.ncols(); ++j)
            EXPECT_EQ((r.dependencies[j] >> k) & 1, expected[j])
                << "dependency " << k << ", column " << j;
    }
    EXPECT_GE(dependency_rank(r.dependencies, m.ncols()), 32u);
}

// A caller's stop question ends the solve within the step it is asked in, alone and on a team;
// a question that never says stop changes nothing.
int32_t stop_after(void* context) {
    auto* left = static_cast<int*>(context);
    return --*left < 0;
}

TEST(LancmatrixStop, AStopRequestedEndsTheSolveWithinAStep) {
    const test_matrix m = make_matrix({3000, 3000, 3000, 12, 8, 0, false, 4}, 5);
    for (const uint32_t threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        std::vector<uint64_t> deps(m.nrows);
        uint32_t iterations = 0;
        int left = 5;
        reset_source(3);
        EXPECT_EQ(lancmatrix_threads(&iterations, m.nrows, m.ncols(), m.columns.data(),
                                     deps.data(), mwc_source, threads, stop_after, &left),
                  GFSOLVE32_STOPPED);
        EXPECT_LE(iterations, 6u); // asked once a step: the sixth question stopped it
        EXPECT_EQ(left, -1);

        left = 1 << 30;
        reset_source(3);
        std::vector<uint64_t> plain(m.nrows);
        uint32_t plainIterations = 0;
        ASSERT_EQ(lancmatrix_threads(&iterations, m.nrows, m.ncols(), m.columns.data(),
                                     deps.data(), mwc_source, threads, stop_after, &left),
                  GFSOLVE32_SUCCESS);
        reset_source(3);
        ASSERT_EQ(lancmatrix_threads(&plainIterations, m.nrows, m.ncols(), m.columns.data(),
                                     plain.data(), mwc_source, threads, nullptr, nullptr),
                  GFSOLVE32_SUCCESS);
        EXPECT_EQ(iterations, plainIterations);
        EXPECT_EQ(deps, plain);
    }
}

} // namespace
} // namespace gfsolve32_test
