// Products of blocks with each other and with 64x64 matrices over GF(2).
#include "block_ops.h"

#include <bit>
#include <cstring>

namespace gfsolve32 {

small_matrix identity_matrix() {
    small_matrix m{};
    for (unsigned i = 0; i < 64; ++i)
        m[i] = bit_mask(i);
    return m;
}

bool is_zero(const small_matrix& m) {
    uint64_t any = 0;
    for (uint64_t row : m)
        any |= row;
    return any == 0;
}

// Addition over GF(2) is XOR, so this is also subtraction: a matrix added to itself gives zero.
small_matrix add(const small_matrix& a, const small_matrix& b) {
    small_matrix sum;
    for (unsigned i = 0; i < 64; ++i)
        sum[i] = a[i] ^ b[i];
    return sum;
}

small_matrix mask_columns(const small_matrix& m, uint64_t mask) {
    small_matrix out;
    for (unsigned i = 0; i < 64; ++i)
        out[i] = m[i] & mask;
    return out;
}

// Row i of the product is the XOR of those rows of r whose numbers are the set bits of q[i]: q[i]
// = 0b101 gives r[0] ^ r[2], and a zero row stays zero.
small_matrix small_times_small(const small_matrix& q, const small_matrix& r) {
    small_matrix p;
    for (unsigned i = 0; i < 64; ++i) {
        uint64_t row = 0;
        for (uint64_t bits = q[i]; bits != 0; bits &= bits - 1)
            row ^= r[std::countr_zero(bits)];
        p[i] = row;
    }
    return p;
}

// Visits only the set bits and ORs them in, so t has to start out zero.
small_matrix transpose(const small_matrix& m) {
    small_matrix t{};
    for (unsigned r = 0; r < 64; ++r)
        for (uint64_t bits = m[r]; bits != 0; bits &= bits - 1)
            t[std::countr_zero(bits)] |= bit_mask(r);
    return t;
}

// Must run before a round of accumulate, which XORs into whatever the entries hold; load
// overwrites every entry and needs no clear.
void byte_tables::clear() {
    std::memset(entry, 0, sizeof entry);
}

small_matrix byte_tables::collapse() const {
    // Row 8k+t sums the entries of table k whose index has bit t set.
    small_matrix m{};
    // Index 0 is skipped because it has no set bit and so feeds no row. An entry at index 5 goes
    // into rows 8k and 8k+2.
    for (unsigned k = 0; k < 8; ++k)
        for (unsigned index = 1; index < 256; ++index) {
            const uint64_t value = entry[k][index];
            for (unsigned bits = index; bits != 0; bits &= bits - 1)
                m[8 * k + std::countr_zero(bits)] ^= value;
        }
    return m;
}

void byte_tables::load(const small_matrix& m) {
    // Each entry is one row more than the entry without its lowest bit.
    for (unsigned k = 0; k < 8; ++k) {
        // Resets what an earlier accumulate may have left here; every other entry of table k
        // builds on this one.
        entry[k][0] = 0;
        // Ascending order matters: index 6 reads entry 4, already filled, and adds row 8k+1.
        for (unsigned index = 1; index < 256; ++index)
            entry[k][index] = entry[k][index & (index - 1)] ^ m[8 * k + std::countr_zero(index)];
    }
}

void pair_tables::clear() {
    std::memset(entry, 0, sizeof entry);
}

// The outputs are zeroed here, so they may arrive uninitialised, but they must be two distinct
// matrices.
void pair_tables::collapse(small_matrix& first, small_matrix& second) const {
    first = {};
    second = {};
    for (unsigned k = 0; k < 8; ++k)
        for (unsigned index = 1; index < 256; ++index) {
            const word_pair value = entry[k][index];
            for (unsigned bits = index; bits != 0; bits &= bits - 1) {
                const unsigned row = 8 * k + std::countr_zero(bits);
                first[row] ^= value[0];
                second[row] ^= value[1];
            }
        }
}

// Lane 0 carries m and lane 1 carries n, the order in which times returns its two products.
void pair_tables::load(const small_matrix& m, const small_matrix& n) {
    for (unsigned k = 0; k < 8; ++k) {
        entry[k][0] = word_pair{0, 0};
        for (unsigned index = 1; index < 256; ++index) {
            const unsigned row = 8 * k + std::countr_zero(index);
            entry[k][index] = entry[k][index & (index - 1)] ^ word_pair { m[row], n[row] };
        }
    }
}

} // namespace gfsolve32
