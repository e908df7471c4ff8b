// Baillie-PSW against a sieve on dense ranges, tables of pseudoprimes, and its text interface.
#include "bpsw.h"
#include "EngineError.h"
#include "GmpTypes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qz {
namespace {

// Primality of every n in [lo, hi) by a segmented sieve with the primes up to sqrt(hi).
std::vector<bool> sieveRange(std::uint64_t lo, std::uint64_t hi) {
    std::vector<bool> prime(hi - lo, true);
    for (std::uint64_t n = lo; n < hi && n < 2; ++n)
        prime[n - lo] = false;
    for (std::uint64_t d = 2; d * d < hi; ++d) {
        std::uint64_t first = std::max(d * d, (lo + d - 1) / d * d);
        for (std::uint64_t m = first; m < hi; m += d)
            prime[m - lo] = false;
    }
    return prime;
}

bool bpswOf(std::uint64_t value) {
    Mpz n;
    mpz_set_ui(n, value);
    return bpswIsPrime(n);
}

// Ranges across the table bound 65536, the base-set switch at 9,080,191 and the top of the
// exact path at 2^31; every n in them must get the exact answer.
TEST(Bpsw, DenseRangesBelowTwoTo31MatchASieve) {
    struct Range {
        std::uint64_t lo, hi;
    };
    const Range ranges[] = {
        {0, 140000}, {9080191 - 60000, 9080191 + 60000}, {(1ULL << 31) - 120000, 1ULL << 31}};
    for (const Range& r : ranges) {
        const std::vector<bool> expected = sieveRange(r.lo, r.hi);
        int mismatches = 0;
        for (std::uint64_t n = r.lo; n < r.hi; ++n) {
            if (bpswOf(n) != expected[n - r.lo] && ++mismatches <= 5)
                ADD_FAILURE() << "n = " << n << " sieve says " << expected[n - r.lo];
        }
        EXPECT_EQ(mismatches, 0) << "range from " << r.lo;
    }
}

TEST(Bpsw, TextEdgeCases) {
    struct Case {
        const char* text;
        int base;
        bool prime;
    };
    const Case cases[] = {
        {"0", 10, false},
        {"1", 10, false},
        {"-7", 10, false},
        {"2", 10, true},
        {"3", 10, true},
        {"65521", 10, true},
        {"65535", 10, false},
        {"65537", 10, true},
        {"9080191", 10, false}, // 2131 * 4261, strong pseudoprime to 31 and 73
        {"4759123141", 10, false},
        {"2147483647", 10, true},
        {"2147483648", 10, false},
        {"2147483649", 10, false},
        {"2305843009213693951", 10, true},         // 2^61 - 1
        {"618970019642690137449562111", 10, true}, // 2^89 - 1
        {"100000000000000000039", 10, true},
        {"100000000000000000037", 10, false},
        {"+97", 10, true},
        {" \t 97", 10, true},
        {"-97", 10, false},
        {"7FFFFFFF", 16, true},
        {"7fffffff", 16, true},
        {"1111111111111111111111111111111111111111111111111111111111111", 2, true},
        {"zz", 36, false}, // 1295 = 5 * 7 * 37
    };
    for (const Case& c : cases)
        EXPECT_EQ(bpswIsPrime(c.text, c.base), c.prime) << c.text << " base " << c.base;
}

TEST(Bpsw, MalformedTextIsAnErrorThatNamesTheFault) {
    struct Case {
        const char* text;
        int base;
        const char* fault;
    };
    const Case cases[] = {{"12a", 10, "bad character"}, {"", 10, "bad syntax"},
                          {"-", 10, "bad syntax"},      {"1 000", 10, "bad character"},
                          {"102", 2, "bad character"},  {"11", 37, "radix"}};
    for (const Case& c : cases) {
        try {
            bpswIsPrime(c.text, c.base);
            ADD_FAILURE() << "no error for '" << c.text << "'";
        } catch (const EngineError& e) {
            EXPECT_NE(std::string(e.what()).find(c.fault), std::string::npos) << e.what();
        }
    }
}

void setPower(Mpz& n, unsigned k, long offset) {
    mpz_set_ui(n, 0);
    mpz_setbit(n, k);
    if (offset < 0)
        mpz_sub_ui(n, n, static_cast<unsigned long>(-offset));
    else
        mpz_add_ui(n, n, static_cast<unsigned long>(offset));
}

TEST(Bpsw, SmallFactorsAreRejectedWithoutExponentiation) {
    Mpz n, p;
    setPower(n, 31, 0);
    BpswVerdict v = bpswExplain(n);
    EXPECT_FALSE(v.prime);
    EXPECT_EQ(v.stage, BpswStage::TrialDivision);
    EXPECT_EQ(v.exponentiations, 0);

    // Each odd prime up to 16383 times a large prime, including both ends and the group edges.
    setPower(p, 89, -1);
    for (unsigned long q : {3UL, 23UL, 29UL, 31UL, 8191UL, 16381UL}) {
        mpz_mul_ui(n, p, q);
        v = bpswExplain(n);
        EXPECT_EQ(v.stage, BpswStage::TrialDivision) << q;
        EXPECT_EQ(v.exponentiations, 0) << q;
    }
    // The first prime past the bound is not trial-divided: the power test rejects it instead.
    mpz_mul_ui(n, p, 16411);
    v = bpswExplain(n);
    EXPECT_FALSE(v.prime);
    EXPECT_EQ(v.stage, BpswStage::StrongBase2);
}

// n - 1 = d 2^s; the plain strong test, written directly on mpz_powm.
bool strongBase2Reference(mpz_srcptr n) {
    Mpz d, x, nm1, two;
    mpz_sub_ui(nm1, n, 1);
    const mp_bitcnt_t s = mpz_scan1(nm1, 0);
    mpz_tdiv_q_2exp(d, nm1, s);
    mpz_set_ui(two, 2);
    mpz_powm(x, two, d, n);
    if (mpz_cmp_ui(x, 1) == 0 || mpz_cmp(x, nm1) == 0) return true;
    for (mp_bitcnt_t i = 1; i < s; ++i) {
        mpz_powm_ui(x, x, 2, n);
        if (mpz_cmp(x, nm1) == 0) return true;
    }
    return false;
}

// Strong pseudoprimes to base 2 of the form p * (k(p-1) + 1) with both factors above the
// trial-division bound: only the Lucas test stands between them and a false "prime".
TEST(Bpsw, StrongBase2PseudoprimesFallToTheLucasTest) {
    struct Case {
        std::uint64_t p, q;
    };
    const Case cases[] = {{50021, 150061}, {50023, 450199}, {50227, 401809}, {50287, 251431},
                          {50461, 151381}, {50497, 353473}, {50503, 404017}, {50539, 454843},
                          {50581, 101161}, {50683, 202729}};
    for (const Case& c : cases) {
        Mpz n;
        mpz_set_ui(n, c.p);
        mpz_mul_ui(n, n, c.q);
        ASSERT_TRUE(strongBase2Reference(n)) << c.p << " * " << c.q;
        const BpswVerdict v = bpswExplain(n);
        EXPECT_FALSE(v.prime) << c.p << " * " << c.q;
        EXPECT_EQ(v.stage, BpswStage::Lucas) << c.p << " * " << c.q;
    }
}

// Chernick's Carmichael numbers (6m+1)(12m+1)(18m+1) with every factor above 16383: Fermat
// pseudoprimes to every base prime to them.
TEST(Bpsw, CarmichaelNumbersAreComposite) {
    int seen = 0;
    for (unsigned long m = 2731; seen < 12; ++m) {
        Mpz a, b, c, n;
        mpz_set_ui(a, 6 * m + 1);
        mpz_set_ui(b, 12 * m + 1);
        mpz_set_ui(c, 18 * m + 1);
        if (!mpz_probab_prime_p(a, 30) || !mpz_probab_prime_p(b, 30) || !mpz_probab_prime_p(c, 30))
            continue;
        ++seen;
        mpz_mul(n, a, b);
        mpz_mul(n, n, c);
        const BpswVerdict v = bpswExplain(n);
        EXPECT_FALSE(v.prime) << "m = " << m;
        EXPECT_GT(v.exponentiations, 0) << "m = " << m;
    }
}

// 2^k - c is reduced by folding rather than division; primes and composites there must agree
// with GMP, Mersenne numbers (c = 1) included.
TEST(Bpsw, NumbersJustBelowAPowerOfTwoAgreeWithGmp) {
    int primes = 0;
    for (unsigned k : {65u, 127u, 521u, 607u, 1279u, 2203u}) {
        for (long c = 1; c < 400; c += 2) {
            Mpz n;
            setPower(n, k, -c);
            const bool expected = mpz_probab_prime_p(n, 30) != 0;
            EXPECT_EQ(bpswIsPrime(n), expected) << "2^" << k << " - " << c;
            primes += expected;
        }
    }
    EXPECT_GT(primes, 10); // the loop saw primes, not only composites
    // Mersenne numbers with a composite exponent, and 2^k - c with c near the fold limit.
    Mpz n;
    setPower(n, 1277, -1);
    EXPECT_FALSE(bpswIsPrime(n));
    setPower(n, 4423, -1);
    EXPECT_TRUE(bpswIsPrime(n));
    for (long c = (1L << 32) - 301; c < (1L << 32) + 301; c += 2) {
        setPower(n, 300, -c);
        EXPECT_EQ(bpswIsPrime(n), mpz_probab_prime_p(n, 30) != 0) << "2^300 - " << c;
    }
}

TEST(Bpsw, RandomPrimesAndSemiprimesOfModerateSizeAgreeWithGmp) {
    gmp_randstate_t state;
    gmp_randinit_mt(state);
    gmp_randseed_ui(state, 20240611);
    for (unsigned bits = 33; bits <= 400; bits += 7) {
        Mpz p, q, n;
        mpz_urandomb(p, state, bits);
        mpz_setbit(p, bits - 1);
        mpz_nextprime(p, p);
        EXPECT_TRUE(bpswIsPrime(p)) << bits;
        mpz_urandomb(q, state, bits / 2 + 17);
        mpz_nextprime(q, q);
        mpz_mul(n, p, q);
        EXPECT_FALSE(bpswIsPrime(n)) << bits;
        mpz_add_ui(n, p, 2);
        EXPECT_EQ(bpswIsPrime(n), mpz_probab_prime_p(n, 40) != 0) << bits;
    }
    gmp_randclear(state);
}

} // namespace
} // namespace qz
