// The solver's wide-vector kernels against its portable ones. This program builds the library's
// sources into itself, so it can choose the kernel set that the shared library picks from the
// CPU: both sets must follow the literal solver, and each wide kernel must give the portable
// table products bit for bit, including the few words after the last whole group of eight.
#include "block_ops.h"
#include "reference_lanczos.h"
#include "test_matrix.h"
#include "vector_kernels.h"

#include <gfsolve32.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace gfsolve32_test {
namespace {

using gfsolve32::kernel_set;
using gfsolve32::small_matrix;

// Selects a kernel set for the life of the object and puts the previous one back in the
// destructor. The tests rely on this because a failed ASSERT returns from the middle of a loop,
// and the choice is shared state that would otherwise leak into the next test.
class kernel_choice {
public:
    // The initializer reads the old set before the body overwrites it; saving it after the
    // assignment would make the destructor restore the wrong one.
    explicit kernel_choice(kernel_set set) : saved_(gfsolve32::active_kernel_set()) {
        gfsolve32::active_kernel_set() = set;
    }
    ~kernel_choice() { gfsolve32::active_kernel_set() = saved_; }
    // A copy would restore the saved set a second time, possibly over a choice made later.
    kernel_choice(const kernel_choice&) = delete;
    kernel_choice& operator=(const kernel_choice&) = delete;

private:
    kernel_set saved_;
};

// The portable set is in the list on every CPU, so the tests that loop over it run everywhere. The
// second entry is added only when it differs, which avoids testing the portable set twice.
std::vector<kernel_set> available_sets() {
    std::vector<kernel_set> sets{kernel_set::portable};
    if (gfsolve32::best_kernel_set() != kernel_set::portable)
        sets.push_back(gfsolve32::best_kernel_set());
    return sets;
}

std::string set_name(kernel_set set) {
    return set == kernel_set::portable ? "portable" : "avx512_gfni";
}

// Column counts off a multiple of eight, and one, two and no groups of dense rows.
const matrix_shape solver_shapes[] = {
    {403, 469, 403, 30, 0, 0},
    {1000, 1101, 1000, 20, 140, 0},
    {650, 707, 650, 25, 70, 0, true},
};

TEST(LancmatrixKernelSets, EachSetFollowsTheLiteralSolver) {
    for (kernel_set set : available_sets()) {
        const kernel_choice choice(set);
        for (const matrix_shape& shape : solver_shapes) {
            const test_matrix m = make_matrix(shape, 4);
            // Both solvers must start from the same random sequence, so the source is reset to the
            // same seed before each call. Without the second reset the literal solver would begin
            // where the first one stopped, and the results could not be compared.
            reset_source(21);
            // The result buffer has room for the larger dimension, but only the first ncols words
            // are dependencies; it is cut to that length before the comparison below.
            std::vector<uint64_t> deps(std::max(m.nrows, m.ncols()));
            uint32_t iterations = 0;
            const int32_t status = lancmatrix(&iterations, m.nrows, m.ncols(), m.columns.data(),
                                              deps.data(), mwc_source);
            reset_source(21);
            const reference_result expected = reference_lancmatrix(m, mwc_source);

            const std::string where = set_name(set) + ", " + std::to_string(m.ncols()) + " columns";
            ASSERT_EQ(status, expected.status) << where;
            // Equal statuses alone would also pass if both solvers broke down, so success is
            // demanded separately.
            ASSERT_EQ(status, GFSOLVE32_SUCCESS) << where;
            EXPECT_EQ(iterations, expected.iterations) << where;
            if (status == GFSOLVE32_SUCCESS) {
                deps.resize(m.ncols());
                EXPECT_EQ(deps, expected.dependencies) << where;
            }
        }
    }
}

class LancmatrixWideKernels : public testing::Test {
protected:
    // Skipping in SetUp keeps the test body from running, where the wide instructions would be
    // illegal on such a CPU.
    void SetUp() override {
        if (gfsolve32::best_kernel_set() != kernel_set::avx512_gfni)
            GTEST_SKIP() << "this CPU lacks AVX-512 with GFNI";
    }

    std::vector<uint64_t> words(std::size_t count) {
        std::vector<uint64_t> w(count);
        for (uint64_t& word : w)
            word = rng_.next();
        return w;
    }
    small_matrix matrix() {
        small_matrix m;
        for (uint64_t& row : m)
            row = rng_.next();
        return m;
    }

    // The seed is fixed and googletest builds a new fixture for each test, so a failure repeats
    // with the same data. Successive calls of words() and matrix() continue one sequence and
    // therefore give different operands.
    xorshift rng_{0x9e3779b97f4a7c15};
    std::unique_ptr<gfsolve32::byte_tables> tables_ = std::make_unique<gfsolve32::byte_tables>();
};

// With groups of eight words: 0 is empty, 1 and 7 are remainder only, 8 is exactly one group, 13
// is one group and 5 words, 64 is eight groups with no remainder, and 203 is 25 groups and 3
// words.
const std::size_t counts[] = {0, 1, 7, 8, 13, 64, 203};

TEST_F(LancmatrixWideKernels, InnerProductsMatchTables) {
    for (std::size_t count : counts) {
        const auto a = words(count), b = words(count), c = words(count);
        // Builds the expected product, transpose of key times value, from one pair of words at a
        // time. The order of the arguments matters: swapping them gives the transposed matrix.
        auto portable = [&](const std::vector<uint64_t>& key, const std::vector<uint64_t>& value) {
            // The tables are shared by all calls in the test, so sums left from the previous
            // product must go first.
            tables_->clear();
            for (std::size_t j = 0; j < count; ++j)
                tables_->accumulate(key[j], value[j]);
            return tables_->collapse();
        };
        EXPECT_EQ(gfsolve32::transpose_times_avx512_gfni(a.data(), b.data(), count), portable(a, b))
            << count << " words";

        small_matrix bb, ba, ac;
        gfsolve32::inner_products_avx512_gfni(a.data(), b.data(), c.data(), count, bb, ba, ac);
        EXPECT_EQ(bb, portable(b, b)) << count << " words";
        // Here b is the key and a the value, the reverse of the order in which the kernel takes
        // its operands. Expecting portable(a, b) would compare against the transpose.
        EXPECT_EQ(ba, portable(b, a)) << count << " words";
        EXPECT_EQ(ac, portable(a, c)) << count << " words";
    }
}

TEST_F(LancmatrixWideKernels, BlockTimesMatrixMatchesTables) {
    for (std::size_t count : counts) {
        const small_matrix d = matrix(), e = matrix(), f = matrix(), g = matrix();
        const auto v = words(count), v1 = words(count), v2 = words(count), start = words(count);
        const uint64_t mask = rng_.next();
        // Multiplies one word by a matrix. The tables serve one matrix at a time, so they are
        // loaded again on each call; that is slow, but the terms of the sums below can then be
        // evaluated in any order.
        auto times = [&](const small_matrix& m, uint64_t word) {
            tables_->load(m);
            return tables_->times(word);
        };

        // The kernel adds into its target, so it works on a copy and start stays unchanged for the
        // expected value. Addition is XOR here.
        std::vector<uint64_t> z = start;
        gfsolve32::add_times_avx512_gfni(z.data(), v.data(), count, gfsolve32::to_affine_blocks(d));
        for (std::size_t j = 0; j < count; ++j)
            EXPECT_EQ(z[j], start[j] ^ times(d, v[j])) << "word " << j << " of " << count;

        // One call updates two blocks. The old words of next keep only the bits set in mask before
        // three products are added; x begins as a copy of v2 and gains v times g.
        std::vector<uint64_t> next = start, x = v2;
        gfsolve32::next_block_avx512_gfni(
            next.data(), mask, v.data(), v1.data(), v2.data(), x.data(), count,
            gfsolve32::to_affine_blocks(d), gfsolve32::to_affine_blocks(e),
            gfsolve32::to_affine_blocks(f), gfsolve32::to_affine_blocks(g));
        for (std::size_t j = 0; j < count; ++j) {
            EXPECT_EQ(next[j],
                      (start[j] & mask) ^ times(d, v[j]) ^ times(e, v1[j]) ^ times(f, v2[j]))
                << "word " << j << " of " << count;
            EXPECT_EQ(x[j], v2[j] ^ times(g, v[j])) << "word " << j << " of " << count;
        }
    }
}

// On a team the solver splits the columns into lanes of at least a few hundred: these shapes
// give four lanes of uneven length (none a multiple of eight), with no, one and two groups of
// dense rows, repeated rows and empty columns. Every thread count must give the one-thread
// result word for word, and so a valid one.
const matrix_shape team_shapes[] = {
    {2100, 2213, 2100, 20, 0, 0},
    {1800, 1901, 1800, 20, 70, 0},
    {1500, 1587, 1500, 25, 140, 0, true},
};

// Solves once through lancmatrix, proves that answer valid, then repeats the solve from the same
// seed for each thread count and demands identical words. Only the first answer needs the costly
// check against the matrix.
TEST(LancmatrixThreads, EveryThreadCountGivesTheOneThreadResult) {
    for (kernel_set set : available_sets()) {
        const kernel_choice choice(set);
        for (const matrix_shape& shape : team_shapes) {
            const test_matrix m = make_matrix(shape, 9);
            const uint32_t words = std::max(m.nrows, m.ncols());
            reset_source(33);
            std::vector<uint64_t> alone(words);
            uint32_t alone_iterations = 0;
            ASSERT_EQ(lancmatrix(&alone_iterations, m.nrows, m.ncols(), m.columns.data(),
                                 alone.data(), mwc_source),
                      GFSOLVE32_SUCCESS);
            alone.resize(m.ncols());
            bool found = false;
            // Bit k of word j says whether column j belongs to dependency k, so the 64 positions
            // are checked as separate dependencies. An all-zero one balances trivially, which is
            // why found must also see at least one set bit.
            for (unsigned k = 0; k < 64; ++k) {
                found = found || std::any_of(alone.begin(), alone.end(),
                                             [k](uint64_t w) { return (w >> k) & 1; });
                ASSERT_TRUE(unbalanced_rows(m, alone, k, m.ncols()).empty()) << k;
            }
            ASSERT_TRUE(found);
            // 64 asks for more lanes than the matrix has columns for; 0 for one per core.
            for (uint32_t threads : {1u, 2u, 3u, 4u, 64u, 0u}) {
                const std::string where = set_name(set) + ", " + std::to_string(m.ncols()) +
                                          " columns, " + std::to_string(threads) + " threads";
                reset_source(33);
                std::vector<uint64_t> deps(words);
                uint32_t iterations = 0;
                // The two null pointers mean that no stop question is asked, so the solve runs to
                // its end.
                ASSERT_EQ(lancmatrix_threads(&iterations, m.nrows, m.ncols(), m.columns.data(),
                                             deps.data(), mwc_source, threads, nullptr, nullptr),
                          GFSOLVE32_SUCCESS)
                    << where;
                // The solver draws two random values per column, 4426 for 2213 columns, however
                // many threads share the work. A different count would mean a different start
                // block.
                EXPECT_EQ(source_state.calls, 2u * m.ncols()) << where;
                EXPECT_EQ(iterations, alone_iterations) << where;
                deps.resize(m.ncols());
                EXPECT_EQ(deps, alone) << where;
            }
        }
    }
}

TEST(LancmatrixThreads, RejectsWhatLancmatrixRejects) {
    test_matrix m = make_matrix({300, 320, 300, 10, 0, 0}, 2);
    // Valid row numbers are 0 to 319 here, so 320 is the first one out of range.
    m.rows_of[5].push_back(320); // past max(nrows, ncols)
    // push_back changes the length of the list and may move its storage, so the matrix is sealed
    // again before its columns are passed on.
    m.seal();
    std::vector<uint64_t> deps(320);
    // Starts at a value other than 0 so that the check below shows the call itself wrote the zero.
    uint32_t iterations = 7;
    reset_source(1);
    EXPECT_EQ(lancmatrix_threads(&iterations, m.nrows, m.ncols(), m.columns.data(), deps.data(),
                                 mwc_source, 4, nullptr, nullptr),
              GFSOLVE32_INVALID_ARGUMENT);
    EXPECT_EQ(iterations, 0u);
    // The arguments must be rejected before any random value is drawn, leaving the caller's source
    // where it was.
    EXPECT_EQ(source_state.calls, 0u);
}

} // namespace
} // namespace gfsolve32_test
