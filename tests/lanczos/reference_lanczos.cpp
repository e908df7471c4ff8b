// A slow, literal block Lanczos over GF(2), for comparison with the library.
#include "reference_lanczos.h"

#include <algorithm>
#include <array>
#include <utility>

namespace gfsolve32_test {

namespace {

using small = std::array<uint64_t, 64>;
using block = std::vector<uint64_t>;

bool bit(uint64_t word, std::size_t k) {
    return (word >> k) & 1;
}
uint64_t single(std::size_t k) {
    return uint64_t{1} << k;
}

// In a small, word i is row i and bit k is column k, so the identity has just bit i set in word i.
small identity() {
    small m{};
    for (unsigned i = 0; i < 64; ++i)
        m[i] = single(i);
    return m;
}

small plus(const small& a, const small& b) {
    small s;
    for (unsigned i = 0; i < 64; ++i)
        s[i] = a[i] ^ b[i];
    return s;
}

small keep_columns(small m, uint64_t mask) {
    for (uint64_t& row : m)
        row &= mask;
    return m;
}

// Row i of the product is the XOR of the rows of r picked by the bits of q[i]: q[i] = 0b101 gives
// r[0] ^ r[2]. The order of the factors matters.
small times(const small& q, const small& r) {
    small p{};
    for (unsigned i = 0; i < 64; ++i)
        for (unsigned k = 0; k < 64; ++k)
            if (bit(q[i], k)) p[i] ^= r[k];
    return p;
}

// aᵀ·b
small inner(const block& a, const block& b, std::size_t count) {
    small m{};
    for (std::size_t j = 0; j < count; ++j)
        for (unsigned k = 0; k < 64; ++k)
            if (bit(a[j], k)) m[k] ^= b[j];
    return m;
}

// y += a·m
void add_product(const block& a, const small& m, block& y, std::size_t count) {
    for (std::size_t j = 0; j < count; ++j)
        for (unsigned k = 0; k < 64; ++k)
            if (bit(a[j], k)) y[j] ^= m[k];
}

// winv is zero outside the rows and columns listed in s. Only the first dim entries of s count,
// and dim 0 means that the selection failed.
struct selection {
    small winv{};
    std::array<unsigned, 64> s{};
    unsigned dim = 0;
};

// Gauss-Jordan elimination on vav beside the identity, with the same row operations on both
// halves. A column with a pivot in the left half is selected. One without is cleared through the
// right half, which ends up as winv.
selection select(const small& vav, const selection& prev) {
    small left = vav, right = identity();
    std::vector<unsigned> order;
    // Columns that the previous selection left out come first and so have the first claim to a
    // pivot. With prev.s = {0, 1} the order is 2..63, then 1, 0.
    for (unsigned c = 0; c < 64; ++c)
        if (std::find(prev.s.begin(), prev.s.begin() + prev.dim, c) == prev.s.begin() + prev.dim)
            order.push_back(c);
    for (unsigned i = prev.dim; i-- > 0;)
        order.push_back(prev.s[i]);

    selection out;
    for (unsigned i = 0; i < 64; ++i) {
        const unsigned c = order[i];
        bool kept = false;
        for (small* half : {&left, &right}) {
            int found = -1;
            // The search starts at order[i] because the rows of earlier columns are settled and
            // must not be swapped away.
            for (unsigned p = i; p < 64 && found < 0; ++p)
                if (bit((*half)[order[p]], c)) found = static_cast<int>(order[p]);
            if (found < 0) continue;
            // The pivot row moves to row c, so that at the end row c of the right half belongs to
            // column c of winv.
            std::swap(left[static_cast<unsigned>(found)], left[c]);
            std::swap(right[static_cast<unsigned>(found)], right[c]);
            for (unsigned r = 0; r < 64; ++r)
                if (r != c && bit((*half)[r], c)) {
                    left[r] ^= left[c];
                    right[r] ^= right[c];
                }
            if (half == &left) {
                out.s[out.dim++] = c;
            } else {
                // Column c has just been cleared from the other rows of the right half. Zeroing
                // row c as well removes the column from winv entirely, and no later step can
                // refill the row.
                left[c] = 0;
                right[c] = 0;
            }
            kept = true;
            break;
        }
        if (!kept) return {};
    }
    out.winv = right;
    // The recurrence looks back only two blocks, so a column has to be in this selection or the
    // previous one. If one is in neither, the selection fails with dim 0.
    uint64_t covered = 0;
    for (unsigned i = 0; i < out.dim; ++i)
        covered |= single(out.s[i]);
    for (unsigned i = 0; i < prev.dim; ++i)
        covered |= single(prev.s[i]);
    if (covered != ~uint64_t{0}) return {};
    return out;
}

// n is the larger of the row and column counts, so a block can hold a vector indexed by rows or by
// columns. The matrix is held by reference and must outlive this object.
struct matrix_ops {
    const test_matrix& m;
    std::size_t n;

    block times_b(const block& x) const {
        block y(n);
        for (std::size_t j = 0; j < m.ncols(); ++j)
            for (uint32_t r : m.rows_of[j])
                y[r] ^= x[j];
        return y;
    }
    // Multiplies by B and then by its transpose, which makes the operator symmetric, as the
    // Lanczos recurrence needs. A row listed twice in a column cancels in both passes.
    block times_a(const block& x) const {
        const block y = times_b(x);
        block z(n);
        for (std::size_t j = 0; j < m.ncols(); ++j)
            for (uint32_t r : m.rows_of[j])
                z[j] ^= y[r];
        return z;
    }
};

// Rows 0..63 of mrow are the vectors of x and rows 64..127 those of v, with their images under B
// in arow. Both get the same operations, so arow[k] stays the image of mrow[k].
void combine(block& x, const block& v, const block& ax, const block& av, std::size_t ncols) {
    std::vector<std::vector<bool>> mrow(128, std::vector<bool>(ncols));
    std::vector<std::vector<bool>> arow(128, std::vector<bool>(ncols));
    for (std::size_t j = 0; j < ncols; ++j)
        for (unsigned k = 0; k < 64; ++k) {
            mrow[k][j] = bit(x[j], k);
            mrow[64 + k][j] = bit(v[j], k);
            arow[k][j] = bit(ax[j], k);
            arow[64 + k][j] = bit(av[j], k);
        }
    std::size_t r = 0;
    for (std::size_t p = 0; p < ncols && r < 128; ++p) {
        std::size_t j = r;
        while (j < 128 && !arow[j][p])
            ++j;
        if (j == 128) continue;
        std::swap(arow[r], arow[j]);
        std::swap(mrow[r], mrow[j]);
        for (std::size_t later = r + 1; later < 128; ++later)
            if (arow[later][p])
                for (std::size_t i = 0; i < ncols; ++i) {
                    arow[later][i] = arow[later][i] != arow[r][i];
                    mrow[later][i] = mrow[later][i] != mrow[r][i];
                }
        ++r;
    }
    // The images of rows r and up have been eliminated, so only those rows go back into x. With r
    // = 10, bits 10..63 are filled and bits 0..9 are zero; with r of 64 or more, x becomes zero.
    for (std::size_t j = 0; j < ncols; ++j) {
        x[j] = 0;
        for (std::size_t k = r; k < 64; ++k)
            if (mrow[k][j]) x[j] |= single(k);
    }
}

} // namespace

reference_result reference_lancmatrix(const test_matrix& m, uint32_t (*random_source)()) {
    const std::size_t ncols = m.ncols();
    const matrix_ops b{m, std::max<std::size_t>(m.nrows, ncols)};
    block v(b.n), v_prev1(b.n), v_prev2(b.n);
    small winv_prev1{}, winv_prev2{}, vav_prev{}, va2v_prev{};
    selection prev;
    // The first selection has no predecessor, so all 64 columns count as selected before. That
    // satisfies the coverage test and makes the first order 63 down to 0.
    for (unsigned i = 0; i < 64; ++i)
        prev.s[i] = i;
    prev.dim = 64;
    uint64_t mask_prev = ~uint64_t{0};
    unsigned dim = 0;

    reference_result result;
    for (std::size_t j = 0; j < ncols; ++j) {
        // Two draws for a column, high half first. Another order would give another starting block
        // from the same random values.
        const uint64_t hi = random_source();
        const uint64_t lo = random_source();
        v[j] = (hi << 32) | lo;
    }
    block x = v;
    v = b.times_a(v);
    const block vstart = v;

    for (;;) {
        ++result.iterations;
        block vnext = b.times_a(v);
        const small vav = inner(v, vnext, ncols);
        const small va2v = inner(vnext, vnext, ncols);
        // This is the regular end. dim keeps its value from the pass before, so it is zero here
        // only if the first pass already stops.
        if (vav == small{}) break;
        const selection chosen = select(vav, prev);
        dim = chosen.dim;
        if (dim == 0) break;
        uint64_t mask = 0;
        for (unsigned i = 0; i < dim; ++i)
            mask |= single(chosen.s[i]);

        // The coefficients d, e and f make the next block orthogonal to the last three under the
        // operator. In the first pass e and f are zero because the earlier winv matrices are.
        const small d = plus(times(chosen.winv, plus(keep_columns(va2v, mask), vav)), identity());
        const small e = keep_columns(times(winv_prev1, vav), mask);
        const small f1 = times(winv_prev2, plus(times(vav_prev, winv_prev1), identity()));
        const small f2 = keep_columns(plus(keep_columns(va2v_prev, mask_prev), vav_prev), mask);
        const small f = times(f1, f2);
        for (std::size_t j = 0; j < ncols; ++j)
            vnext[j] &= mask;
        add_product(v, d, vnext, ncols);
        add_product(v_prev1, e, vnext, ncols);
        add_product(v_prev2, f, vnext, ncols);
        // Adds this block's share of the solution while v is still the current block; the moves
        // below empty it.
        add_product(v, times(chosen.winv, inner(v, vstart, ncols)), x, ncols);

        v_prev2 = std::move(v_prev1);
        v_prev1 = std::move(v);
        v = std::move(vnext);
        winv_prev2 = winv_prev1;
        winv_prev1 = chosen.winv;
        vav_prev = vav;
        va2v_prev = va2v;
        prev = chosen;
        mask_prev = mask;
    }
    if (dim == 0) return result;

    combine(x, v, b.times_b(x), b.times_b(v), ncols);
    const block check = b.times_b(x);
    const bool zero = std::all_of(check.begin(), check.begin() + static_cast<long>(ncols),
                                  [](uint64_t w) { return w == 0; });
    result.status = zero ? 1 : -1;
    result.dependencies.assign(x.begin(), x.begin() + static_cast<long>(ncols));
    return result;
}

} // namespace gfsolve32_test
