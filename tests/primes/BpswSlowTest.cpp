// Baillie-PSW on random primes and products of two random primes of 64 to 2000 bits, against
// GMP's test at many rounds.
#include "GmpTypes.h"
#include "bpsw.h"

#include <gtest/gtest.h>

namespace qz {
namespace {

class RandomOperands : public ::testing::Test {
protected:
    void SetUp() override {
        gmp_randinit_mt(state_);
        gmp_randseed_ui(state_, 7919);
    }
    void TearDown() override { gmp_randclear(state_); }

    void randomPrime(Mpz& p, unsigned bits) {
        mpz_urandomb(p, state_, bits);
        mpz_setbit(p, bits - 1);
        mpz_nextprime(p, p);
    }
    void randomOdd(Mpz& n, unsigned bits) {
        mpz_urandomb(n, state_, bits);
        mpz_setbit(n, bits - 1);
        mpz_setbit(n, 0);
    }

    gmp_randstate_t state_;
};

TEST_F(RandomOperands, PrimesAndSemiprimesFrom64To2000BitsAgreeWithGmp) {
    for (unsigned bits = 64; bits <= 2000; bits += 37) {
        Mpz p, q, n;
        randomPrime(p, bits);
        EXPECT_TRUE(bpswIsPrime(p)) << bits;
        EXPECT_GT(mpz_probab_prime_p(p, 50), 0) << bits;
        // Two factors of about half the size each: nothing for trial division to find.
        randomPrime(p, bits / 2 + 1);
        randomPrime(q, bits - bits / 2);
        mpz_mul(n, p, q);
        EXPECT_FALSE(bpswIsPrime(n)) << bits;
    }
}

TEST_F(RandomOperands, RandomOddNumbersAgreeWithGmp) {
    int primes = 0;
    for (int i = 0; i < 3000; ++i) {
        Mpz n;
        randomOdd(n, 64 + static_cast<unsigned>(i % 700));
        const bool expected = mpz_probab_prime_p(n, 50) != 0;
        EXPECT_EQ(bpswIsPrime(n), expected) << i;
        primes += expected;
    }
    EXPECT_GT(primes, 10);
}

} // namespace
} // namespace qz
