// The word-sized cofactor split: the Fermat test against GMP over the whole range of sizes (it
// exercises the Montgomery product up to 2^63 - 1), and rho's answers on semiprimes, squares,
// numbers of several factors, primes and the edges of its range.
#include "rhoUnit.h"

#include "GmpTypes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace qz::siqs {
namespace {

constexpr std::uint64_t Top = std::uint64_t(1) << 63;

class RhoTest : public testing::Test {
protected:
    RhoTest() {
        gmp_randinit_default(state_);
        gmp_randseed_ui(state_, 20261213);
    }
    ~RhoTest() override { gmp_randclear(state_); }

    std::uint64_t Random(unsigned bits) {
        Mpz v;
        mpz_urandomb(v, state_, bits);
        mpz_setbit(v, bits - 1);
        std::uint64_t out = 0;
        mpz_export(&out, nullptr, -1, sizeof out, 0, 0, v);
        return out;
    }
    // The next prime above a random number of exactly `bits` bits.
    std::uint64_t RandomPrime(unsigned bits) {
        std::uint64_t p = Random(bits) | 1;
        while (!IsPrime(p))
            p += 2;
        return p;
    }
    static bool IsPrime(std::uint64_t n) {
        Mpz v;
        mpz_import(v, 1, -1, sizeof n, 0, 0, &n);
        return mpz_probab_prime_p(v, 30) != 0;
    }
    static bool GmpFermat(std::uint64_t n) {
        Mpz v, e, r, two;
        mpz_import(v, 1, -1, sizeof n, 0, 0, &n);
        mpz_sub_ui(e, v, 1);
        mpz_set_ui(two, 2);
        mpz_powm(r, two, e, v);
        return mpz_cmp_ui(r, 1) == 0;
    }

    gmp_randstate_t state_;
};

TEST_F(RhoTest, FermatAgreesWithGmpAtEverySize) {
    for (unsigned bits = 2; bits <= 63; ++bits)
        for (int i = 0; i < 200; ++i) {
            const std::uint64_t n = Random(bits) | 1;
            if (n < 3) continue;
            ASSERT_EQ(Base2Fermat(n), GmpFermat(n)) << n;
        }
    // Primes and composites at the top of the range, the base-2 pseudoprimes, and the values
    // outside the test's domain.
    const struct {
        std::uint64_t N;
        bool Expected;
    } cases[] = {
        {3, true},
        {9, false},
        {341, true},  // 11 * 31, a base-2 pseudoprime
        {561, true},  // 3 * 11 * 17, a Carmichael number
        {2047, true}, // 23 * 89
        {(std::uint64_t(1) << 61) - 1, true},
        {Top - 25, true}, // the largest prime below 2^63
        {Top - 1, false},
        {Top - 3, false},
        {0, false},
        {1, false},
        {2, false},
        {1000000, false},
        {Top, false},
        {Top + 1, false},
        {~std::uint64_t(0), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Base2Fermat(c.N), c.Expected) << c.N;
}

TEST_F(RhoTest, SplitsSemiprimesSquaresAndProductsOfSeveralPrimes) {
    constexpr std::uint64_t Budget = std::uint64_t(1) << 22;
    for (unsigned bits = 24; bits <= 62; ++bits)
        for (int i = 0; i < 12; ++i) {
            // The smaller factor from 8 bits up to half the size, the cofactors of the sieve
            // among them.
            const unsigned low = 8 + i * (bits / 2 - 8) / 11;
            const std::uint64_t p = RandomPrime(low);
            const std::uint64_t q = RandomPrime(bits - low);
            const std::uint64_t n = p * q;
            if (n >= Top) continue;
            const std::uint64_t f = PollardRho(n, Budget);
            ASSERT_TRUE(f == p || f == q) << n << " = " << p << " * " << q << " gave " << f;
        }
    for (unsigned bits = 10; bits <= 31; ++bits) {
        const std::uint64_t p = RandomPrime(bits);
        EXPECT_EQ(PollardRho(p * p, Budget), p) << p << " squared";
    }
    for (int i = 0; i < 50; ++i) {
        const std::uint64_t n = RandomPrime(12) * RandomPrime(15) * RandomPrime(20);
        const std::uint64_t f = PollardRho(n, Budget);
        ASSERT_TRUE(f > 1 && f < n && n % f == 0) << n << " gave " << f;
    }
}

TEST_F(RhoTest, PrimesAndOutOfRangeValuesGiveNoFactor) {
    const std::uint64_t cases[] = {0, 1, 2, 3, Top, Top + 9, ~std::uint64_t(0)};
    for (const std::uint64_t n : cases)
        EXPECT_EQ(PollardRho(n, 1000), 0u) << n;
    EXPECT_EQ(PollardRho(4, 1000), 2u);
    EXPECT_EQ(PollardRho(Top - 2, 1000), 2u);
    // A prime ends every walk on itself or on the budget, whichever comes first.
    EXPECT_EQ(PollardRho(RandomPrime(20), std::uint64_t(1) << 20), 0u);
    EXPECT_EQ(PollardRho(Top - 25, 5000), 0u);
    // A semiprime whose factors need far more steps than allowed.
    EXPECT_EQ(PollardRho(RandomPrime(30) * RandomPrime(31), 64), 0u);
}

TEST_F(RhoTest, ManyWalksSideBySideSplitWhatOneWalkSplits) {
    // Semiprimes like the sieve's cofactors, squares, products of three primes, primes, even
    // and out-of-range values in one list, so that walks end at different times and the lanes
    // are refilled, down to the last walk alone.
    constexpr std::uint64_t Budget = std::uint64_t(1) << 22;
    std::vector<std::uint64_t> n;
    for (unsigned bits = 40; bits <= 62; ++bits)
        for (int i = 0; i < 6; ++i) {
            const unsigned low = bits / 2 - 2 * i;
            n.push_back(RandomPrime(low) * RandomPrime(bits - low));
        }
    for (unsigned bits = 10; bits <= 31; bits += 3)
        n.push_back(RandomPrime(bits) * RandomPrime(bits));
    for (int i = 0; i < 10; ++i)
        n.push_back(RandomPrime(12) * RandomPrime(15) * RandomPrime(20));
    const std::uint64_t prime = RandomPrime(21);
    for (const std::uint64_t v : {prime, std::uint64_t(0), std::uint64_t(3), std::uint64_t(4),
                                  Top - 2, Top, ~std::uint64_t(0)})
        n.insert(n.begin() + static_cast<std::ptrdiff_t>(n.size() / 2), v);
    std::vector<std::uint64_t> f(n.size(), 12345);
    PollardRhoMany(n.data(), n.size(), Budget, f.data());
    for (std::size_t i = 0; i < n.size(); ++i) {
        if (n[i] == prime || n[i] < 4 || n[i] >= Top)
            EXPECT_EQ(f[i], 0u) << n[i];
        else if (n[i] % 2 == 0)
            EXPECT_EQ(f[i], 2u) << n[i];
        else
            EXPECT_TRUE(f[i] > 1 && f[i] < n[i] && n[i] % f[i] == 0) << n[i] << " gave " << f[i];
    }
    // A budget too small for any of them gives 0 for each, and an empty list nothing at all.
    const std::uint64_t hard[] = {RandomPrime(30) * RandomPrime(31),
                                  RandomPrime(29) * RandomPrime(31)};
    std::uint64_t none[2] = {7, 7};
    PollardRhoMany(hard, 2, 256, none);
    EXPECT_EQ(none[0], 0u);
    EXPECT_EQ(none[1], 0u);
    PollardRhoMany(nullptr, 0, Budget, nullptr);
}

} // namespace
} // namespace qz::siqs
