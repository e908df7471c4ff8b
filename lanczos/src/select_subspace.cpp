// Gauss-Jordan elimination on [VAV | I] that picks the columns of the next step and inverts VAV
// on them at the same time.
#include "select_subspace.h"

#include <utility>

namespace gfsolve32 {

uint64_t subspace::mask() const {
    uint64_t bits = 0;
    for (unsigned i = 0; i < dim; ++i)
        bits |= bit_mask(s[i]);
    return bits;
}

subspace initial_subspace() {
    subspace all;
    for (unsigned i = 0; i < 64; ++i)
        all.s[i] = static_cast<uint8_t>(i);
    all.dim = 64;
    return all;
}

subspace select_subspace(const small_matrix& vav, const subspace& previous) {
    // Row r of the 64x128 system is left[r] | right[r].
    small_matrix left = vav;
    small_matrix right = identity_matrix();

    const uint64_t previous_mask = previous.mask();
    std::array<unsigned, 64> order;
    unsigned count = 0;
    for (unsigned c = 0; c < 64; ++c)
        if ((previous_mask & bit_mask(c)) == 0) order[count++] = c;
    for (unsigned i = previous.dim; i-- > 0;)
        order[count++] = previous.s[i];

    // Position p of the search stands for row order[p].
    const auto find_row = [&](const small_matrix& half, unsigned from, uint64_t bit) {
        for (unsigned p = from; p < 64; ++p)
            if (half[order[p]] & bit) return static_cast<int>(order[p]);
        return -1;
    };
    const auto swap_rows = [&](unsigned a, unsigned b) {
        std::swap(left[a], left[b]);
        std::swap(right[a], right[b]);
    };

    subspace chosen;
    for (unsigned i = 0; i < 64; ++i) {
        const unsigned c = order[i];
        const uint64_t bit = bit_mask(c);
        if (const int row = find_row(left, i, bit); row >= 0) {
            swap_rows(static_cast<unsigned>(row), c);
            for (unsigned r = 0; r < 64; ++r)
                if (r != c && (left[r] & bit)) {
                    left[r] ^= left[c];
                    right[r] ^= right[c];
                }
            chosen.s[chosen.dim++] = static_cast<uint8_t>(c);
            continue;
        }
        // Column c cannot be kept: drop it, which needs a pivot in the right half instead.
        const int row = find_row(right, i, bit);
        if (row < 0) return subspace{};
        swap_rows(static_cast<unsigned>(row), c);
        for (unsigned r = 0; r < 64; ++r)
            if (r != c && (right[r] & bit)) {
                left[r] ^= left[c];
                right[r] ^= right[c];
            }
        left[c] = 0;
        right[c] = 0;
    }

    if ((chosen.mask() | previous_mask) != ~uint64_t{0}) return subspace{};
    chosen.winv = right;
    return chosen;
}

} // namespace gfsolve32
