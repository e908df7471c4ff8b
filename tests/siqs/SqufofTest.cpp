// SQUFOF: splitting random semiprimes up to 62 bits, never answering with anything but a proper
// divisor, and the edge cases of size, squares and primes.
#include "squfofUnit.h"

#include "GmpTypes.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace qz::siqs {
namespace {

std::uint64_t ToU64(mpz_srcptr v) {
    std::uint64_t out = 0;
    mpz_export(&out, nullptr, -1, sizeof out, 0, 0, v);
    return out;
}

class SqufofTest : public testing::Test {
protected:
    SqufofTest() {
        gmp_randinit_default(state_);
        gmp_randseed_ui(state_, 20240611);
    }
    ~SqufofTest() override { gmp_randclear(state_); }

    // The next prime above a random number of exactly `bits` bits.
    std::uint64_t RandomPrime(unsigned bits) {
        Mpz p;
        mpz_urandomb(p, state_, bits - 1);
        mpz_setbit(p, bits - 1);
        mpz_nextprime(p, p);
        return ToU64(p);
    }

    gmp_randstate_t state_;
};

// A nonzero answer must be a proper divisor; returns whether y was split.
::testing::AssertionResult SplitsProperly(std::uint64_t y, std::uint64_t f) {
    if (f == 0) return ::testing::AssertionFailure() << y << " not split";
    if (f <= 1 || f >= y || y % f != 0)
        return ::testing::AssertionFailure()
               << "answer " << f << " is not a proper divisor of " << y;
    return ::testing::AssertionSuccess();
}

TEST_F(SqufofTest, SplitsRandomSemiprimesFrom20To62Bits) {
    int tried = 0, split = 0;
    for (unsigned bits = 20; bits <= 62; ++bits) {
        int bitsSplit = 0;
        constexpr int PerSize = 40;
        for (int n = 0; n < PerSize; ++n) {
            // Both factors have at least 8 bits; the product may come out one bit short.
            const unsigned low = 8 + n % (bits / 2 - 7);
            const std::uint64_t p = RandomPrime(low);
            const std::uint64_t q = RandomPrime(bits - low);
            const std::uint64_t y = p * q;
            ASSERT_LT(y, std::uint64_t{1} << 62);
            const std::uint64_t f = Squfof(y);
            if (f != 0) {
                ASSERT_TRUE(SplitsProperly(y, f));
                ASSERT_TRUE(f == p || f == q) << y << " = " << p << " * " << q << " gave " << f;
                ++bitsSplit;
            }
        }
        // Every size is served, not just the easy ones.
        EXPECT_GE(bitsSplit, PerSize * 3 / 4) << bits << " bits";
        tried += PerSize;
        split += bitsSplit;
    }
    EXPECT_GE(split * 100, tried * 95) << split << " of " << tried << " split";
}

// Numbers the sieve never hands over (small factors, three or more factors, shared factors with
// the multipliers) still get a proper divisor or 0, never a wrong answer.
TEST_F(SqufofTest, AnswersAreProperDivisorsForAnyComposite) {
    const std::uint64_t smallPrimes[] = {3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47};
    int split = 0, tried = 0;
    for (const std::uint64_t small : smallPrimes) {
        for (unsigned bits = 12; bits <= 56; bits += 4) {
            const std::uint64_t candidates[] = {
                small * RandomPrime(bits),
                small * small * RandomPrime(bits),
                small * RandomPrime(bits / 2) * RandomPrime(bits / 2),
                RandomPrime(bits / 3 + 2) * RandomPrime(bits / 3 + 2) * RandomPrime(bits / 3 + 2),
            };
            for (const std::uint64_t y : candidates) {
                if (y >> 62) continue;
                const std::uint64_t f = Squfof(y);
                ++tried;
                if (f == 0) continue;
                ++split;
                ASSERT_TRUE(SplitsProperly(y, f));
            }
        }
    }
    EXPECT_GT(split, tried / 2);
}

TEST_F(SqufofTest, EdgeCases) {
    const std::uint64_t p31 = 2147483647; // 2^31 - 1, prime
    struct Case {
        std::uint64_t y;
        std::uint64_t expected;
        const char* what;
    } const cases[] = {
        {0, 0, "zero"},
        {1, 0, "one"},
        {3, 0, "small prime"},
        {9, 3, "square of 3"},
        {1000003ull * 1000003ull, 1000003, "square of a 20-bit prime"},
        {p31 * p31, p31, "square just below 2^62"},
        {2305843009213693951ull, 0, "prime 2^61 - 1"},
        {1000003, 0, "prime"},
        {std::uint64_t{1} << 62, 0, "63 bits"},
        {(std::uint64_t{1} << 62) + 1, 0, "63 bits, odd"},
        {UINT64_MAX, 0, "64 bits"},
        {4, 2, "even"},
        {15, 3, "15 = 3 * 5, whose multiplier 15 makes a square"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Squfof(c.y), c.expected) << c.what << ": " << c.y;

    // The largest argument taken: 2^62 - 1 = 3 * 715827883 * 2147483647.
    const std::uint64_t top = (std::uint64_t{1} << 62) - 1;
    const std::uint64_t f = Squfof(top);
    if (f != 0) {
        EXPECT_TRUE(SplitsProperly(top, f));
    }
}

TEST_F(SqufofTest, GmpArgumentAgreesAndRejectsWhatDoesNotFit) {
    Mpz y;
    for (int n = 0; n < 200; ++n) {
        const std::uint64_t v = RandomPrime(20 + n % 12) * RandomPrime(20 + n % 10);
        mpz_import(y, 1, -1, sizeof v, 0, 0, &v);
        EXPECT_EQ(Squfof(y), Squfof(v)) << v;
    }
    mpz_set_ui(y, 1);
    mpz_mul_2exp(y, y, 62);
    mpz_add_ui(y, y, 1);
    EXPECT_EQ(Squfof(y), 0u) << "63 bits";
    mpz_mul_2exp(y, y, 100);
    mpz_add_ui(y, y, 1);
    EXPECT_EQ(Squfof(y), 0u) << "163 bits";
    mpz_set_si(y, -15);
    EXPECT_EQ(Squfof(y), 0u) << "negative";
    mpz_set_ui(y, 0);
    EXPECT_EQ(Squfof(y), 0u) << "zero";
}

} // namespace
} // namespace qz::siqs
