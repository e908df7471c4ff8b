// Sparse GF(2) matrices and random sources for the lancmatrix tests.
#include "test_matrix.h"

#include <algorithm>
#include <bit>

namespace gfsolve32_test {

random_source_state source_state;

// Setting the low bit keeps the state from being zero, a value the generator would not leave. As a
// result seeds 6 and 7 give the same stream. The call count starts again too.
void reset_source(uint64_t seed) {
    source_state = {seed | 1, 0};
}

// The low half of the state is the last value and the high half the carry. The product plus the
// carry fits in 64 bits. After reset_source(0) the first value is 2131995753, with carry 0.
uint32_t mwc_source() {
    ++source_state.calls;
    const uint64_t t = 2131995753ULL * (source_state.mwc & 0xffffffffU) + (source_state.mwc >> 32);
    source_state.mwc = t;
    return static_cast<uint32_t>(t);
}

// With this source reference_lancmatrix starts from a zero block and stops in its first pass with
// status 0.
uint32_t zero_source() {
    ++source_state.calls;
    return 0;
}

// Rebuilds the records from nothing, so it may be called again. A copied test_matrix still has
// records that point into the original's lists until it is sealed itself.
void test_matrix::seal() {
    columns.clear();
    for (auto& rows : rows_of)
        columns.push_back({rows.data(), static_cast<uint32_t>(rows.size()), 0, nullptr});
}

namespace {

// Rows that occur an odd number of times in a and b together.
std::vector<uint32_t> odd_sum(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end());
    std::vector<uint32_t> out;
    for (std::size_t i = 0; i < a.size();) {
        std::size_t j = i;
        while (j < a.size() && a[j] == a[i])
            ++j;
        // With a = {1, 1, 4} and b = {4, 7} only 7 is left, so a row repeated within one column
        // cancels too. The result is sorted and free of duplicates.
        if ((j - i) % 2 == 1) out.push_back(a[i]);
        i = j;
    }
    return out;
}

} // namespace

// The order of the draws is part of the result: the same shape and seed give the same matrix, and
// an added draw changes everything after it. The shape needs at least one unplanted column and
// used_rows above dense_rows, since both differences serve as bounds for below().
test_matrix make_matrix(const matrix_shape& shape, uint64_t seed) {
    xorshift rng{seed * 0x9e3779b97f4a7c15ULL + 1};
    test_matrix m;
    m.nrows = shape.nrows;
    const uint32_t random_columns = shape.ncols - shape.planted;
    for (uint32_t j = 0; j < random_columns; ++j) {
        std::vector<uint32_t> rows;
        for (uint32_t r = 0; r < shape.dense_rows; ++r)
            if (rng.next() & 1) rows.push_back(r);
        const uint32_t weight =
            shape.min_weight + rng.below(shape.max_weight - shape.min_weight + 1);
        // The target is the total length, dense entries included. With 10 dense rows and weight 3
        // it is 8, so a column with 6 dense entries gets 2 sparse ones. As the sparse rows are
        // distinct, there must be enough of them or the loop does not end.
        while (rows.size() < weight + shape.dense_rows / 2) {
            const uint32_t r = shape.dense_rows + rng.below(shape.used_rows - shape.dense_rows);
            if (std::find(rows.begin(), rows.end(), r) == rows.end()) rows.push_back(r);
        }
        if (shape.repeats && j % 17 == 3) rows.push_back(rows.front()); // cancels the first entry
        if (shape.repeats && j % 29 == 5) rows.clear();
        m.rows_of.push_back(std::move(rows));
    }
    for (uint32_t p = 0; p < shape.planted; ++p) {
        std::vector<uint32_t> sum, set{random_columns + p};
        const uint32_t parts = 2 + rng.below(3);
        for (uint32_t k = 0; k < parts; ++k) {
            const uint32_t part = rng.below(random_columns);
            sum = odd_sum(std::move(sum), m.rows_of[part]);
            // A part drawn twice cancels in the set just as it does in the sum. Parts 5, 5, 9 give
            // column 9 and the set {9, itself}.
            set = odd_sum(std::move(set), {part});
        }
        m.rows_of.push_back(std::move(sum));
        m.planted_sets.push_back(std::move(set));
    }
    // Planted columns go to random places, so they are not all heaviest or last.
    std::vector<uint32_t> place(shape.ncols);
    for (uint32_t j = 0; j < shape.ncols; ++j)
        place[j] = j;
    for (uint32_t j = shape.ncols; j-- > 1;)
        std::swap(place[j], place[rng.below(j + 1)]);
    // The columns move into a second vector, since moving them within rows_of would overwrite some
    // that had not been moved yet.
    std::vector<std::vector<uint32_t>> placed(shape.ncols);
    for (uint32_t j = 0; j < shape.ncols; ++j)
        placed[place[j]] = std::move(m.rows_of[j]);
    m.rows_of = std::move(placed);
    for (uint32_t p = 0; p < shape.planted; ++p)
        m.planted_columns.push_back(place[random_columns + p]);
    for (auto& set : m.planted_sets) {
        for (uint32_t& j : set)
            j = place[j];
        std::sort(set.begin(), set.end());
    }
    m.seal();
    return m;
}

// An empty result means that the columns marked by this bit sum to zero in the rows checked.
// row_limit must not exceed the larger of nrows and ncols, the size of parity.
std::vector<uint32_t> unbalanced_rows(const test_matrix& m, const std::vector<uint64_t>& deps,
                                      unsigned bit, uint32_t row_limit) {
    std::vector<uint8_t> parity(std::max(m.nrows, m.ncols()));
    for (uint32_t j = 0; j < m.ncols(); ++j)
        if ((deps[j] >> bit) & 1)
            for (uint32_t r : m.rows_of[j])
                parity[r] ^= 1;
    std::vector<uint32_t> rows;
    for (uint32_t r = 0; r < row_limit; ++r)
        if (parity[r]) rows.push_back(r);
    return rows;
}

// Only rows_of is filled and seal() is not called, because column_rank does not read the records.
// Zero or repeated dependencies add nothing to the rank.
std::size_t dependency_rank(const std::vector<uint64_t>& deps, uint32_t ncols) {
    test_matrix as_columns; // dependency k becomes column k, its member columns the rows
    as_columns.nrows = ncols;
    as_columns.rows_of.resize(64);
    for (uint32_t j = 0; j < ncols; ++j)
        for (unsigned k = 0; k < 64; ++k)
            if ((deps[j] >> k) & 1) as_columns.rows_of[k].push_back(j);
    std::vector<uint32_t> all(64);
    for (uint32_t k = 0; k < 64; ++k)
        all[k] = k;
    return column_rank(as_columns, all);
}

std::size_t column_rank(const test_matrix& m, const std::vector<uint32_t>& which) {
    const std::size_t words = (std::max(m.nrows, m.ncols()) + 63) / 64;
    std::vector<std::vector<uint64_t>> basis; // kept with distinct leading bits
    std::vector<std::size_t> lead;
    for (uint32_t j : which) {
        std::vector<uint64_t> v(words);
        for (uint32_t r : m.rows_of[j])
            v[r / 64] ^= uint64_t{1} << (r % 64);
        // One pass in insertion order is enough: a basis vector is zero at the leading bits of
        // those before it, so adding it cannot bring back a bit already cleared.
        for (std::size_t b = 0; b < basis.size(); ++b)
            if ((v[lead[b] / 64] >> (lead[b] % 64)) & 1)
                for (std::size_t w = 0; w < words; ++w)
                    v[w] ^= basis[b][w];
        for (std::size_t w = 0; w < words; ++w)
            if (v[w] != 0) {
                // The leading bit is the lowest one set: row 70 is bit 6 of word 1, and 1 * 64 + 6
                // gives 70 again.
                lead.push_back(w * 64 + static_cast<std::size_t>(std::countr_zero(v[w])));
                basis.push_back(std::move(v));
                break;
            }
    }
    return basis.size();
}

} // namespace gfsolve32_test
