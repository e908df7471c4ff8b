// lancmatrix on degenerate input: a start block of zeros, no columns, and arguments it refuses.
#include "test_matrix.h"

#include <gfsolve32.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace gfsolve32_test {
namespace {

// A zero start block makes the first VAV zero: a breakdown, reported after one iteration.
TEST(LancmatrixEdge, ZeroStartBlockBreaksDownAfterOneIteration) {
    const test_matrix m = make_matrix({200, 260, 200, 20, 4, 0}, 4);
    std::vector<uint64_t> deps(260);
    // A marker value, which shows that the count is really written and not just left alone.
    uint32_t iterations = 0xdeadbeef;
    reset_source(1);
    EXPECT_EQ(
        lancmatrix(&iterations, m.nrows, m.ncols(), m.columns.data(), deps.data(), zero_source),
        GFSOLVE32_BREAKDOWN);
    EXPECT_EQ(iterations, 1u);
    // The source yields 32 bits and a start word has 64, so 260 columns take 2 * 260 = 520 draws,
    // all made before the breakdown is reported.
    EXPECT_EQ(source_state.calls, 2u * 260);
}

TEST(LancmatrixEdge, NoColumnsBreaksDownAfterOneIteration) {
    // With no columns a null column pointer is accepted and the answer is a breakdown, not an
    // invalid argument. The result array still needs max(nrows, ncols) words, so null is passed
    // for it only when nrows is 0 too.
    for (uint32_t nrows : {0u, 5u}) {
        std::vector<uint64_t> deps(nrows);
        uint32_t iterations = 0xdeadbeef;
        reset_source(1);
        EXPECT_EQ(
            lancmatrix(&iterations, nrows, 0, nullptr, nrows ? deps.data() : nullptr, mwc_source),
            GFSOLVE32_BREAKDOWN)
            << "nrows " << nrows;
        EXPECT_EQ(iterations, 1u);
        EXPECT_EQ(source_state.calls, 0u);
    }
}

// One way to spoil a call that is otherwise valid. spoil gets references, so it can damage the
// matrix or replace the result pointer or the random source, and a refusal can be traced to that
// one change.
struct bad_call {
    std::string what;
    std::function<void(test_matrix&, uint64_t*&, uint32_t (*&)())> spoil;
};

// Rejected before anything is drawn or written: retrying cannot help, so the caller must see it.
TEST(LancmatrixEdge, RefusesArgumentsItCannotUse) {
    const bad_call cases[] = {
        {"row equal to max(nrows, ncols)",
         [](test_matrix& m, uint64_t*&, uint32_t (*&)()) {
             // max(100, 120) is 120 and rows count from 0, so 120 is the first number out of
             // range.
             m.rows_of[7].push_back(std::max(m.nrows, m.ncols()));
             m.seal();
         }},
        {"row far out of range",
         [](test_matrix& m, uint64_t*&, uint32_t (*&)()) {
             // The largest 32-bit value, which would wrap to 0 in a check that first adds one.
             m.rows_of[0].push_back(0xffffffffu);
             m.seal();
         }},
        {"row list missing",
         [](test_matrix& m, uint64_t*&, uint32_t (*&)()) { m.columns[3].row_indices = nullptr; }},
        {"columns missing", [](test_matrix& m, uint64_t*&, uint32_t (*&)()) { m.columns.clear(); }},
        {"result array missing",
         [](test_matrix&, uint64_t*& deps, uint32_t (*&)()) { deps = nullptr; }},
        {"random source missing",
         [](test_matrix&, uint64_t*&, uint32_t (*&source)()) { source = nullptr; }},
    };
    for (const bad_call& c : cases) {
        test_matrix m = make_matrix({100, 120, 100, 10, 0, 0}, 5);
        // The filler shows that a refused call leaves the result array untouched.
        std::vector<uint64_t> storage(120, 0x1234);
        uint64_t* deps = storage.data();
        uint32_t (*source)() = mwc_source;
        c.spoil(m, deps, source);
        uint32_t iterations = 0xdeadbeef;
        reset_source(1);
        // The count is the literal 120 so that it stays nonzero after the columns are cleared; a
        // null pointer with a count of 0 would be accepted.
        EXPECT_EQ(lancmatrix(&iterations, m.nrows, 120,
                             m.columns.empty() ? nullptr : m.columns.data(), deps, source),
                  GFSOLVE32_INVALID_ARGUMENT)
            << c.what;
        // A refusal reports 0 iterations, whereas a breakdown in the tests above reports 1.
        EXPECT_EQ(iterations, 0u) << c.what;
        EXPECT_EQ(source_state.calls, 0u) << c.what;
        EXPECT_EQ(storage, std::vector<uint64_t>(120, 0x1234)) << c.what;
    }
    const test_matrix m = make_matrix({100, 120, 100, 10, 0, 0}, 5);
    std::vector<uint64_t> deps(120);
    // Tested apart from the table because the loop reads the iteration count after each call.
    EXPECT_EQ(lancmatrix(nullptr, m.nrows, 120, m.columns.data(), deps.data(), mwc_source),
              GFSOLVE32_INVALID_ARGUMENT);
}

} // namespace
} // namespace gfsolve32_test
