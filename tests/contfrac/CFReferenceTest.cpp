// The expansion kernel against the slow reference on random operands: square roots, general
// quadratic irrationals with pre-periods, the edge where the periodic part stops fitting in
// machine words, and radicands far beyond them. Every comparison runs in some base of 2..36
// and checks the last convergent too.
#include "CFTestSupport.h"

#include <gtest/gtest.h>

#include <random>

namespace qz::test {
namespace {

constexpr int Bases[] = {10, 2, 16, 36, 7};

class CFReference : public TempFolderTest {
protected:
    std::mt19937_64 rng{20240611};
    gmp_randclass big{gmp_randinit_default};

    mpz_class between(std::int64_t lo, std::int64_t hi) { // inclusive
        return mpz_class(std::to_string(std::uniform_int_distribution<std::int64_t>(lo, hi)(rng)));
    }
    mpz_class nonSquareBelowBits(unsigned bits) {
        mpz_class d;
        do
            d = big.get_z_bits(bits);
        while (d < 2 || isSquare(d));
        return d;
    }
    int base(int i) const { return Bases[i % std::size(Bases)]; }
};

TEST_F(CFReference, RandomSquareRoots) {
    for (int i = 0; i < 60; ++i)
        expectMatchesReference(0, nonSquareBelowBits(24), 1, base(i), 3000);
}

TEST_F(CFReference, RandomQuadraticsWithPrePeriods) {
    for (int i = 0; i < 80; ++i) {
        const mpz_class P = between(-1000000, 1000000);
        mpz_class D = between(2, 1000000), Q = 0;
        while (isSquare(D))
            ++D;
        while (Q == 0)
            Q = between(-1000, 1000);
        expectMatchesReference(P, D, Q, base(i), 3000);
    }
}

TEST_F(CFReference, WhereMachineWordsRunOut) {
    // Short periods right at 2^64: 2s, the largest term, is 2^33 - 2 or close.
    mpz_class two64;
    mpz_ui_pow_ui(two64.get_mpz_t(), 2, 64);
    int i = 0;
    for (const mpz_class& n : {mpz_class(4294967295u), mpz_class(4294967296u)}) {
        for (const mpz_class& D :
             std::vector<mpz_class>{n * n - 1, n * n + 1, n * n + 2, n * n + n, n * n - n})
            expectMatchesReference(0, D, 1, base(i++), 3000);
    }
    expectMatchesReference(0, two64 - 1, 1, 10, 3000);
    expectMatchesReference(0, two64 + 1, 1, 10, 3000);
    // Long periods just below and just above 2^64, cut after 2000 terms.
    for (int k = 0; k < 6; ++k) {
        mpz_class below = two64 - 1 - big.get_z_bits(40), above = two64 + big.get_z_bits(40);
        if (!isSquare(below)) expectMatchesReference(0, below, 1, base(k), 2000);
        if (!isSquare(above)) expectMatchesReference(0, above, 1, base(k), 2000);
    }
    // Scaling by Q^2 takes an innocent D across the edge, or keeps it just below.
    const mpz_class two62 = two64 / 4;
    expectMatchesReference(1, two62 + 1, 3, 10, 2000); // 9 D > 2^64
    expectMatchesReference(1, two62 + 1, -3, 16, 2000);
    expectMatchesReference(4, two62 - 1, 2, 10, 2000); // 4 D = 2^64 - 4
}

TEST_F(CFReference, RadicandsFarBeyondMachineWords) {
    for (int i = 0; i < 8; ++i) {
        mpz_class D = nonSquareBelowBits(333); // about 100 decimal digits
        mpz_class P = big.get_z_bits(100) - big.get_z_bits(100), Q = 0;
        while (Q == 0)
            Q = big.get_z_bits(100) - big.get_z_bits(100);
        expectMatchesReference(0, D, 1, base(i), 2000);
        expectMatchesReference(P, D, Q, base(i + 1), 2000);
    }
}

TEST_F(CFReference, FractionsEndInTheirLowestTerms) {
    // The last convergent of a fraction is the fraction itself, in lowest terms with the sign
    // above; both ways through Euclid (GMP, then machine words once the numbers fit) agree.
    for (int i = 0; i < 20; ++i) {
        const mpz_class g = big.get_z_bits(50) + 1;
        mpz_class a = (big.get_z_bits(200) - big.get_z_bits(200)) * g;
        mpz_class b = 0;
        while (b == 0)
            b = (big.get_z_bits(200) - big.get_z_bits(200)) * g;
        const int radix = base(i);
        const KernelRun words = expandWithKernel(a, 0, b, radix, 1, true, true);
        const KernelRun gmp = expandWithKernel(a, 0, b, radix, 1, true, false);
        EXPECT_EQ(words.text, gmp.text);
        EXPECT_GT(words.terms, 50u); // no term limit for fractions
        mpz_class h = a, k = b, d = gcd(a, b);
        h /= d;
        k /= d;
        if (k < 0) {
            h = -h;
            k = -k;
        }
        const std::string tail =
            "]\r\n\r\nNUMERATOR: " + h.get_str(radix) + "\r\nDENOMINATOR: " + k.get_str(radix);
        EXPECT_TRUE(words.text.ends_with(tail)) << words.text;
    }
}

} // namespace
} // namespace qz::test
