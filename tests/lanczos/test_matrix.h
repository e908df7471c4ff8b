// Sparse GF(2) matrices and random sources for the lancmatrix tests.
#pragma once

#include <gfsolve32.h>

#include <cstdint>
#include <vector>

namespace gfsolve32_test {

struct xorshift {
    uint64_t state;
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    uint32_t below(uint32_t bound) { return static_cast<uint32_t>(next() % bound); }
};

// Owns the row lists that its matrix_column records point into.
struct test_matrix {
    uint32_t nrows = 0;
    std::vector<std::vector<uint32_t>> rows_of;
    std::vector<matrix_column> columns;
    // The planted columns, and for each the columns (itself included) that sum to zero.
    std::vector<uint32_t> planted_columns;
    std::vector<std::vector<uint32_t>> planted_sets;

    uint32_t ncols() const { return static_cast<uint32_t>(rows_of.size()); }
    void seal(); // points the records at the row lists; call after the last change to rows_of
};

struct matrix_shape {
    uint32_t nrows;
    uint32_t ncols;
    uint32_t used_rows;   // entries fall in rows below this (rows above stay empty)
    uint32_t max_weight;  // column weights are uniform in min_weight..max_weight
    uint32_t dense_rows;  // rows 0..dense_rows-1 appear in about half of the columns
    uint32_t planted;     // trailing columns that are sums of 2 to 4 earlier ones
    bool repeats = false; // some columns list a row twice, some are empty
    uint32_t min_weight = 1;
};

test_matrix make_matrix(const matrix_shape& shape, uint64_t seed);

// Rank over GF(2) of the 64 vectors that the dependency bits describe.
std::size_t dependency_rank(const std::vector<uint64_t>& deps, uint32_t ncols);

// The rows (below `row_limit`) in which the columns with `bit` set in their word do not cancel.
std::vector<uint32_t> unbalanced_rows(const test_matrix& m, const std::vector<uint64_t>& deps,
                                      unsigned bit, uint32_t row_limit);

// Rank over GF(2) of the given columns, by dense elimination.
std::size_t column_rank(const test_matrix& m, const std::vector<uint32_t>& which);

// lancmatrix takes a plain function pointer, so the tests' random sources keep their state here.
struct random_source_state {
    uint64_t mwc = 0;
    uint64_t calls = 0;
};
extern random_source_state source_state;
void reset_source(uint64_t seed);
uint32_t mwc_source();  // multiply-with-carry, like the sieve's generator
uint32_t zero_source(); // counts its calls and returns 0

} // namespace gfsolve32_test
