// Unsigned integers of a few 64-bit limbs for the candidate check: Q(x)/A and its cofactors
// there are a few hundred bits at most, and one exact division by a factor-base prime is two
// multiplications a limb (Hensel's division by the inverse of p modulo 2^64), with no call and
// no allocation.
#pragma once

#include <gmp.h>

#include <cstdint>

namespace qz::siqs {

__extension__ typedef unsigned __int128 TWideProduct;

struct TWide {
    // Room for the values of the largest table rows with margin: Q(x)/A stays below
    // 2^(bits(kN)/2 + 30).
    static constexpr unsigned MaxLimbs = 8;
    std::uint64_t L[MaxLimbs] = {}; // least significant first
    unsigned N = 0;                 // limbs in use; L[N - 1] != 0 unless N == 0

    bool IsZero() const { return N == 0; }
    void Trim() {
        while (N > 0 && L[N - 1] == 0)
            --N;
    }
    unsigned Bits() const {
        return N == 0 ? 0 : 64 * (N - 1) + 64 - static_cast<unsigned>(__builtin_clzll(L[N - 1]));
    }
    // False when `v` is negative or has more than MaxLimbs limbs (nothing is written then).
    bool Set(mpz_srcptr v) {
        if (mpz_sgn(v) < 0 || mpz_size(v) > MaxLimbs) return false;
        static_assert(sizeof(mp_limb_t) == sizeof(std::uint64_t));
        N = static_cast<unsigned>(mpz_size(v));
        const mp_limb_t* limbs = mpz_limbs_read(v);
        for (unsigned i = 0; i < N; ++i)
            L[i] = limbs[i];
        return true;
    }
    void Get(mpz_ptr out) const {
        mp_limb_t* limbs = mpz_limbs_write(out, N ? N : 1);
        for (unsigned i = 0; i < N; ++i)
            limbs[i] = L[i];
        mpz_limbs_finish(out, static_cast<mp_size_t>(N));
    }
};

// -1, 0 or 1 as a < b, a == b, a > b.
inline int Compare(const TWide& a, const TWide& b) {
    if (a.N != b.N) return a.N < b.N ? -1 : 1;
    for (unsigned i = a.N; i-- > 0;)
        if (a.L[i] != b.L[i]) return a.L[i] < b.L[i] ? -1 : 1;
    return 0;
}

// r = a * m; false (r undefined) when the product needs more than MaxLimbs limbs.
inline bool MulSmall(TWide& r, const TWide& a, std::uint64_t m) {
    TWideProduct carry = 0;
    for (unsigned i = 0; i < a.N; ++i) {
        carry += static_cast<TWideProduct>(a.L[i]) * m;
        r.L[i] = static_cast<std::uint64_t>(carry);
        carry >>= 64;
    }
    r.N = a.N;
    if (carry) {
        if (r.N == TWide::MaxLimbs) return false;
        r.L[r.N++] = static_cast<std::uint64_t>(carry);
    }
    r.Trim();
    return true;
}

// r = a + b; false when the sum needs more than MaxLimbs limbs.
inline bool Add(TWide& r, const TWide& a, const TWide& b) {
    const TWide& big = a.N >= b.N ? a : b;
    const TWide& small = a.N >= b.N ? b : a;
    std::uint64_t carry = 0;
    unsigned i = 0;
    for (; i < small.N; ++i) {
        const TWideProduct s = static_cast<TWideProduct>(big.L[i]) + small.L[i] + carry;
        r.L[i] = static_cast<std::uint64_t>(s);
        carry = static_cast<std::uint64_t>(s >> 64);
    }
    for (; i < big.N; ++i) {
        r.L[i] = big.L[i] + carry;
        carry = carry && r.L[i] == 0;
    }
    r.N = big.N;
    if (carry) {
        if (r.N == TWide::MaxLimbs) return false;
        r.L[r.N++] = 1;
    }
    return true;
}

// r = a - b for a >= b.
inline void Sub(TWide& r, const TWide& a, const TWide& b) {
    std::uint64_t borrow = 0;
    for (unsigned i = 0; i < a.N; ++i) {
        const std::uint64_t bi = i < b.N ? b.L[i] : 0;
        const std::uint64_t d = a.L[i] - bi - borrow;
        borrow = (a.L[i] < bi) || (a.L[i] - bi < borrow);
        r.L[i] = d;
    }
    r.N = a.N;
    r.Trim();
}

// Trailing zero bits of a nonzero a.
inline unsigned TrailingZeros(const TWide& a) {
    unsigned i = 0;
    while (a.L[i] == 0)
        ++i;
    return 64 * i + static_cast<unsigned>(__builtin_ctzll(a.L[i]));
}

// a >>= s for s below a's bit length. (GCC cannot tell that only the N limbs in use are read.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
inline void ShiftRight(TWide& a, unsigned s) {
    const unsigned limbs = s / 64, bits = s % 64;
    const unsigned n = a.N - limbs;
    for (unsigned i = 0; i + 1 < n; ++i) {
        const std::uint64_t lo = a.L[i + limbs], hi = a.L[i + limbs + 1];
        a.L[i] = bits ? (lo >> bits) | (hi << (64 - bits)) : lo;
    }
    a.L[n - 1] = a.L[a.N - 1] >> bits;
    a.N = n;
    a.Trim();
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// p^-1 modulo 2^64 for odd p: Newton's iteration doubles the correct low bits from 5.
inline std::uint64_t InverseMod64(std::uint64_t p) {
    std::uint64_t x = (3 * p) ^ 2;
    for (int i = 0; i < 4; ++i)
        x *= 2 - p * x;
    return x;
}

// When the odd p divides a, divides it and returns true; else leaves a as it is. The quotient
// is built limb by limb from the inverse: q_i = (a_i - borrow) * inv, and the borrow into the
// next limb is the high half of q_i * p. p divides a exactly when no borrow is left at the top.
inline bool DivideIfDivisible(TWide& a, std::uint64_t p, std::uint64_t inv) {
    std::uint64_t q[TWide::MaxLimbs];
    std::uint64_t borrow = 0;
    for (unsigned i = 0; i < a.N; ++i) {
        const std::uint64_t s = a.L[i] - borrow;
        const std::uint64_t under = a.L[i] < borrow;
        q[i] = s * inv;
        borrow = static_cast<std::uint64_t>((static_cast<TWideProduct>(q[i]) * p) >> 64) + under;
    }
    if (borrow) return false;
    for (unsigned i = 0; i < a.N; ++i)
        a.L[i] = q[i];
    a.Trim();
    return true;
}

} // namespace qz::siqs
