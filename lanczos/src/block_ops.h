// Products of blocks (64 vectors packed one bit each into a word per coordinate) with each other
// and with 64x64 matrices over GF(2).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace gfsolve32 {

// Word r is row r; bit c of it is the entry in column c.
using small_matrix = std::array<uint64_t, 64>;

constexpr uint64_t bit_mask(unsigned i) {
    return uint64_t{1} << i;
}

small_matrix identity_matrix();
bool is_zero(const small_matrix& m);
small_matrix add(const small_matrix& a, const small_matrix& b);
// Clears the columns outside `mask`, i.e. multiplies by the projection onto them.
small_matrix mask_columns(const small_matrix& m, uint64_t mask);
small_matrix small_times_small(const small_matrix& q, const small_matrix& r);
small_matrix transpose(const small_matrix& m);

// Eight tables of 256 words, one per byte of a 64-bit word: block_inner_product (aᵀ·b, by
// accumulate and collapse) and block_times_small (a·M, by load and times) replace up to 64
// single-bit steps per word by eight look-ups. The iteration sweeps its blocks once per step
// and feeds several of these products from the same sweep.
struct byte_tables {
    alignas(64) uint64_t entry[8][256];

    void clear();

    // Inner-product side: accumulate b under the bytes of a; collapse() then gives aᵀ·b.
    void accumulate(uint64_t a, uint64_t b) {
        for (unsigned k = 0; k < 8; ++k)
            entry[k][(a >> (8 * k)) & 0xff] ^= b;
    }
    small_matrix collapse() const;

    // Product side: after load(m), times(a) is the row vector a·m.
    void load(const small_matrix& m);
    uint64_t times(uint64_t a) const {
        uint64_t sum = 0;
        for (unsigned k = 0; k < 8; ++k)
            sum ^= entry[k][(a >> (8 * k)) & 0xff];
        return sum;
    }
};

// Two products keyed by the same operand share one index computation and one cache line per
// look-up: two words side by side, XORed as one 128-bit value.
using word_pair = uint64_t __attribute__((vector_size(16)));

struct pair_tables {
    alignas(64) word_pair entry[8][256];

    void clear();
    // collapse() then gives aᵀ·b and aᵀ·c.
    void accumulate(uint64_t a, uint64_t b, uint64_t c) {
        const word_pair bc = {b, c};
        for (unsigned k = 0; k < 8; ++k)
            entry[k][(a >> (8 * k)) & 0xff] ^= bc;
    }
    void collapse(small_matrix& first, small_matrix& second) const;

    // After load(m, n), times(a) is the pair (a·m, a·n).
    void load(const small_matrix& m, const small_matrix& n);
    word_pair times(uint64_t a) const {
        word_pair sum = {0, 0};
        for (unsigned k = 0; k < 8; ++k)
            sum ^= entry[k][(a >> (8 * k)) & 0xff];
        return sum;
    }
};

} // namespace gfsolve32
