// The few-limb integers of the candidate check against GMP on the same values.

#include "GmpTypes.h"
#include "wideUnit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qz::siqs {
namespace {

// Given a null buffer, GMP allocates the text with its current allocator, so it must go back
// through the matching release function, with the size counting the terminating zero.
std::string Str(mpz_srcptr v) {
    char* text = mpz_get_str(nullptr, 10, v);
    std::string out(text);
    void (*release)(void*, std::size_t);
    mp_get_memory_functions(nullptr, nullptr, &release);
    release(text, out.size() + 1);
    return out;
}

std::string Text(const TWide& w) {
    Mpz v;
    w.Get(v);
    return Str(v);
}

// A refused value is recorded as a failure, but the function still returns, so the caller runs on
// with whatever w holds.
TWide Wide(mpz_srcptr v) {
    TWide w;
    EXPECT_TRUE(w.Set(v));
    return w;
}

// Values that stress the carries and borrows: all-ones limbs, a lone top bit, powers of a prime.
std::vector<std::string> Samples(gmp_randstate_t rs) {
    std::vector<std::string> out;
    // Each size gives three values. For 64 bits these are a random one below 2^64, then 2^64 - 1,
    // which fills one limb, then 2^64, whose low limb is zero.
    for (unsigned bits : {1u, 63u, 64u, 65u, 127u, 128u, 129u, 200u, 255u, 256u, 320u}) {
        Mpz v;
        mpz_urandomb(v, rs, bits);
        out.push_back(Str(v));
        mpz_set_ui(v, 1);
        mpz_mul_2exp(v, v, bits);
        mpz_sub_ui(v, v, 1); // all ones
        out.push_back(Str(v));
        mpz_add_ui(v, v, 1); // one bit past them
        out.push_back(Str(v));
    }
    return out;
}

TEST(Wide, ArithmeticMatchesGmp) {
    gmp_randstate_t rs;
    gmp_randinit_default(rs);
    gmp_randseed_ui(rs, 5);
    const std::vector<std::string> values = Samples(rs);
    Mpz expect, a, b;
    for (const std::string& aText : values) {
        mpz_set_str(a, aText.c_str(), 10);
        const TWide wa = Wide(a);
        // GMP reports one digit for zero, whereas Bits must give 0, hence the separate case.
        EXPECT_EQ(wa.Bits(), mpz_sgn(a) ? mpz_sizeinbase(a, 2) : 0) << Str(a);
        for (std::uint64_t m : {0ull, 1ull, 3ull, 0xffffffffull, 0xffffffffffffffffull}) {
            TWide r;
            // The largest product is 2^320 * (2^64 - 1), which is 384 bits long and needs six
            // limbs.
            ASSERT_TRUE(MulSmall(r, wa, m));
            mpz_mul_ui(expect, a, m);
            EXPECT_EQ(Text(r), Str(expect)) << Str(a) << " * " << m;
        }
        // Zero has no set bit to find, and bits - 1 would wrap around for it.
        if (mpz_sgn(a) > 0) {
            const unsigned bits = wa.Bits();
            for (unsigned s : {1u, 63u, 64u, 65u, bits - 1}) {
                // Only shifts that leave at least one bit are tried; s = bits - 1 leaves exactly
                // 1.
                if (s >= bits) continue;
                TWide r = wa;
                ShiftRight(r, s);
                mpz_fdiv_q_2exp(expect, a, s);
                EXPECT_EQ(Text(r), Str(expect)) << Str(a) << " >> " << s;
            }
            EXPECT_EQ(TrailingZeros(wa), mpz_scan1(a, 0));
        }
        // The pairs include each value with itself, which covers equality and a difference of
        // zero.
        for (const std::string& bText : values) {
            mpz_set_str(b, bText.c_str(), 10);
            const TWide wb = Wide(b);
            const int cmp = mpz_cmp(a, b);
            // GMP promises only the sign of its comparison, so it is reduced to -1, 0 or 1 first.
            EXPECT_EQ(Compare(wa, wb), cmp < 0 ? -1 : cmp > 0 ? 1 : 0);
            TWide r;
            ASSERT_TRUE(Add(r, wa, wb));
            mpz_add(expect, a, b);
            EXPECT_EQ(Text(r), Str(expect));
            // In place, as the check uses it.
            r = wa;
            ASSERT_TRUE(Add(r, r, wb));
            EXPECT_EQ(Text(r), Str(expect));
            if (cmp >= 0) {
                Sub(r, wa, wb);
                mpz_sub(expect, a, b);
                EXPECT_EQ(Text(r), Str(expect));
                // Here the result overwrites the subtrahend, so each limb must be read before it
                // is written.
                r = wb;
                Sub(r, wa, r);
                EXPECT_EQ(Text(r), Str(expect));
            }
        }
    }
    gmp_randclear(rs);
}

TEST(Wide, RefusesWhatItCannotHold) {
    Mpz big, negative;
    // This is the smallest value that needs one limb too many; one less fills every limb with
    // ones.
    mpz_ui_pow_ui(big, 2, 64 * TWide::MaxLimbs);
    mpz_set_si(negative, -5);
    TWide w;
    EXPECT_FALSE(w.Set(big));
    EXPECT_FALSE(w.Set(negative));
    mpz_sub_ui(big, big, 1);
    ASSERT_TRUE(w.Set(big));
    TWide r;
    EXPECT_FALSE(MulSmall(r, w, 2));
    TWide one;
    one.L[0] = 1;
    one.N = 1;
    // Adding 1 to all ones carries through every limb and out of the top.
    EXPECT_FALSE(Add(r, w, one));
}

// Division by factor-base sized primes: exact when p divides, untouched when it does not,
// including the values one off a multiple whose borrow reaches the top limb.
TEST(Wide, DividesExactlyByOddPrimes) {
    gmp_randstate_t rs;
    gmp_randinit_default(rs);
    gmp_randseed_ui(rs, 9);
    Mpz q, v, expect;
    for (std::uint64_t p : {3ull, 5ull, 257ull, 65521ull, 1299709ull, 4294967291ull}) {
        const std::uint64_t inv = InverseMod64(p);
        // The product wraps modulo 2^64. For p = 3 the inverse is 0xAAAAAAAAAAAAAAAB, and three
        // times that is 2^65 + 1, which leaves 1.
        ASSERT_EQ(inv * p, 1u) << p;
        for (unsigned bits : {1u, 40u, 64u, 100u, 128u, 190u, 250u, 400u}) {
            mpz_urandomb(q, rs, bits);
            // Keeps q at least 1, so v stays positive even at one below the multiple.
            mpz_add_ui(q, q, 1);
            for (long off : {0L, 1L, -1L}) {
                mpz_mul_ui(v, q, p);
                if (off > 0) mpz_add_ui(v, v, 1);
                if (off < 0) mpz_sub_ui(v, v, 1);
                // A 400-bit q times a 32-bit p can reach 432 bits, or seven limbs.
                if (mpz_size(v) > TWide::MaxLimbs) continue;
                TWide w = Wide(v);
                const bool divides = mpz_divisible_ui_p(v, p);
                EXPECT_EQ(DivideIfDivisible(w, p, inv), divides) << Str(v) << " / " << p;
                if (divides)
                    mpz_divexact_ui(expect, v, p);
                else
                    mpz_set(expect, v);
                // The value is checked after a refusal too, since a failed division must leave w
                // as it was.
                EXPECT_EQ(Text(w), Str(expect)) << Str(v) << " / " << p;
            }
        }
        // A power divides out once per call.
        mpz_ui_pow_ui(v, p, 5);
        TWide w = Wide(v);
        int times = 0;
        // For p = 3 the value runs 243, 81, 27, 9, 3, 1; the sixth call refuses 1 and ends the
        // loop.
        while (DivideIfDivisible(w, p, inv))
            ++times;
        EXPECT_EQ(times, 5);
        EXPECT_EQ(Text(w), "1");
    }
    gmp_randclear(rs);
}

} // namespace
} // namespace qz::siqs
