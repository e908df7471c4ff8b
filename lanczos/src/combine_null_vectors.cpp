// Turns the blocks left by the Lanczos iteration into vectors that B maps to zero.
//
// The iteration only promises Bᵀ·B·x = 0. Elimination on the 128 images B·x and B·v, mirrored on
// x and v themselves, finds the combinations whose image vanishes outright.
#include "combine_null_vectors.h"

#include "block_ops.h"

#include <algorithm>
#include <bit>
#include <vector>

namespace gfsolve32 {

void transpose_block(const uint64_t* block, std::size_t ncols, uint64_t* rows) {
    const std::size_t words = (ncols + 63) / 64;
    for (std::size_t j = 0; j < ncols; ++j)
        for (uint64_t bits = block[j]; bits != 0; bits &= bits - 1)
            rows[std::countr_zero(bits) * words + j / 64] |= bit_mask(j % 64);
}

void combine_null_vectors(uint64_t* x, const uint64_t* v, const uint64_t* ax, const uint64_t* av,
                          std::size_t ncols) {
    const std::size_t words = (ncols + 63) / 64;
    std::vector<uint64_t> mrows(128 * words);
    std::vector<uint64_t> arows(128 * words);
    transpose_block(x, ncols, mrows.data());
    transpose_block(v, ncols, mrows.data() + 64 * words);
    transpose_block(ax, ncols, arows.data());
    transpose_block(av, ncols, arows.data() + 64 * words);
    const auto mrow = [&](std::size_t k) { return mrows.data() + k * words; };
    const auto arow = [&](std::size_t k) { return arows.data() + k * words; };

    // Rows from r on are zero in every image bit before p, so image rows are only touched from
    // word p/64 on.
    std::size_t r = 0;
    for (std::size_t p = 0; p < ncols && r < 128; ++p) {
        const std::size_t w = p / 64;
        const uint64_t bit = bit_mask(p % 64);
        std::size_t pivot = r;
        while (pivot < 128 && (arow(pivot)[w] & bit) == 0)
            ++pivot;
        if (pivot == 128) continue;
        if (pivot != r) {
            std::swap_ranges(arow(r) + w, arow(r) + words, arow(pivot) + w);
            std::swap_ranges(mrow(r), mrow(r) + words, mrow(pivot));
        }
        for (std::size_t later = r + 1; later < 128; ++later) {
            if ((arow(later)[w] & bit) == 0) continue;
            for (std::size_t i = w; i < words; ++i)
                arow(later)[i] ^= arow(r)[i];
            for (std::size_t i = 0; i < words; ++i)
                mrow(later)[i] ^= mrow(r)[i];
        }
        ++r;
    }

    // Rows r..127 now have zero images; rows r..63 become dependency bits r..63.
    std::fill(x, x + ncols, 0);
    for (std::size_t k = r; k < 64; ++k)
        for (std::size_t i = 0; i < words; ++i)
            for (uint64_t bits = mrow(k)[i]; bits != 0; bits &= bits - 1)
                x[i * 64 + std::countr_zero(bits)] |= bit_mask(static_cast<unsigned>(k));
}

} // namespace gfsolve32
