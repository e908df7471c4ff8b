// bpsw: Baillie-PSW probable-prime test: exact below 2^31, trial division, strong base 2, Lucas V.
#include "bpsw.h"

#include "EngineError.h"
#include "GmpTypes.h"
#include "ModArith.h"

#include <array>
#include <cassert>
#include <cstdint>

namespace qz {

namespace {

constexpr std::uint32_t ExactLimit = 0x80000000u; // 2^31
constexpr std::uint32_t TableLimit = 65536;
constexpr std::uint32_t BaseSetSwitch = 9080191;
constexpr unsigned TrialLimit = 16383;
constexpr unsigned long PerfectSquareP = 127;
constexpr unsigned long LucasPLimit = 32767;

// ---- the table of small primes ----

// One bit per odd number below 65536: bit (i mod 16) / 2 of byte i / 16.
using PrimeBits = std::array<std::uint8_t, TableLimit / 16>;

constexpr PrimeBits sievePrimeBits() {
    std::array<bool, TableLimit> composite{};
    for (std::uint32_t p = 3; p * p < TableLimit; p += 2) {
        if (composite[p]) continue;
        for (std::uint32_t m = p * p; m < TableLimit; m += 2 * p)
            composite[m] = true;
    }
    PrimeBits bits{};
    for (std::uint32_t i = 3; i < TableLimit; i += 2) {
        if (!composite[i]) bits[i / 16] |= static_cast<std::uint8_t>(1u << ((i % 16) / 2));
    }
    return bits;
}

constexpr PrimeBits SmallPrimeBits = sievePrimeBits();

constexpr bool tableIsPrime(std::uint32_t n) {
    if (n == 2) return true;
    if (n % 2 == 0) return false;
    return (SmallPrimeBits[n / 16] >> ((n % 16) / 2)) & 1;
}

// ---- trial division tables ----

// The odd primes 3..23 share one remainder by their product; the primes from 29 on are packed
// into groups whose product fits a word, so each group costs one single-word remainder of n.
constexpr unsigned long Product3To23 = 111546435; // 3*5*7*11*13*17*19*23
constexpr std::array<unsigned, 8> Primes3To23 = {3, 5, 7, 11, 13, 17, 19, 23};

constexpr unsigned countOddPrimes(unsigned from, unsigned to) {
    unsigned count = 0;
    for (unsigned p = from; p <= to; p += 2)
        count += tableIsPrime(p) ? 1 : 0;
    return count;
}

constexpr unsigned TrialPrimeCount = countOddPrimes(29, TrialLimit);

constexpr std::array<std::uint16_t, TrialPrimeCount> listTrialPrimes() {
    std::array<std::uint16_t, TrialPrimeCount> primes{};
    unsigned i = 0;
    for (unsigned p = 29; p <= TrialLimit; p += 2) {
        if (tableIsPrime(p)) primes[i++] = static_cast<std::uint16_t>(p);
    }
    return primes;
}

constexpr auto TrialPrimes = listTrialPrimes();

struct PrimeGroup {
    unsigned long product;
    std::uint16_t first; // index into TrialPrimes
    std::uint16_t count;
};

constexpr unsigned countGroups() {
    unsigned groups = 0;
    for (unsigned i = 0; i < TrialPrimeCount;) {
        unsigned long product = 1;
        while (i < TrialPrimeCount && product <= ~0UL / TrialPrimes[i])
            product *= TrialPrimes[i++];
        ++groups;
    }
    return groups;
}

constexpr std::array<PrimeGroup, countGroups()> groupTrialPrimes() {
    std::array<PrimeGroup, countGroups()> groups{};
    unsigned g = 0;
    for (unsigned i = 0; i < TrialPrimeCount;) {
        PrimeGroup group{1, static_cast<std::uint16_t>(i), 0};
        while (i < TrialPrimeCount && group.product <= ~0UL / TrialPrimes[i]) {
            group.product *= TrialPrimes[i++];
            ++group.count;
        }
        groups[g++] = group;
    }
    return groups;
}

constexpr auto TrialGroups = groupTrialPrimes();

static_assert(TrialPrimeCount + 8 + 1 == 1900, "the primes up to 16383, 2 included");

// True when n (odd, above every trial prime) has a prime factor up to 16383.
bool hasSmallFactor(mpz_srcptr n) {
    const unsigned long r = mpz_fdiv_ui(n, Product3To23);
    for (unsigned p : Primes3To23) {
        if (r % p == 0) return true;
    }
    for (const PrimeGroup& g : TrialGroups) {
        const unsigned long rg = mpz_fdiv_ui(n, g.product);
        for (unsigned i = g.first; i < g.first + g.count; ++i) {
            if (rg % TrialPrimes[i] == 0) return true;
        }
    }
    return false;
}

// ---- the exact path below 2^31 ----

std::uint64_t powMod32(std::uint64_t a, std::uint64_t e, std::uint64_t n) {
    std::uint64_t r = 1;
    a %= n;
    for (; e; e >>= 1) {
        if (e & 1) r = r * a % n;
        a = a * a % n;
    }
    return r;
}

// Strong probable-prime test to base a for odd n > a, n < 2^31 (products fit 64 bits).
bool strongProbablePrime32(std::uint32_t n, std::uint32_t a) {
    std::uint32_t d = n - 1;
    int s = 0;
    while (d % 2 == 0) {
        d /= 2;
        ++s;
    }
    std::uint64_t x = powMod32(a, d, n);
    if (x == 1 || x == n - 1) return true;
    for (int i = 1; i < s; ++i) {
        x = x * x % n;
        if (x == n - 1) return true;
    }
    return false;
}

bool exactIsPrime(std::uint32_t n) {
    if (n < TableLimit) return tableIsPrime(n);
    if (n % 2 == 0) return false;
    if (n < BaseSetSwitch) return strongProbablePrime32(n, 31) && strongProbablePrime32(n, 73);
    return strongProbablePrime32(n, 2) && strongProbablePrime32(n, 7) &&
           strongProbablePrime32(n, 61);
}

// ---- the probabilistic path ----

bool strongProbablePrimeBase2(mpz_srcptr n, ModArith& arith) {
    Mpz d, x, nMinus1;
    mpz_sub_ui(nMinus1, n, 1);
    const mp_bitcnt_t s = mpz_scan1(nMinus1, 0);
    mpz_tdiv_q_2exp(d, nMinus1, s);
    arith.powBase2(x, d);
    if (mpz_cmp_ui(x, 1) == 0 || mpz_cmp(x, nMinus1) == 0) return true;
    for (mp_bitcnt_t i = 1; i < s; ++i) {
        arith.sqr(x, x);
        if (mpz_cmp(x, nMinus1) == 0) return true;
        // Once x is 1 it stays 1 and can never reach n - 1.
        if (mpz_cmp_ui(x, 1) == 0) return false;
    }
    return false;
}

// The first odd P >= 3 with (P^2 - 4 / n) = -1, or 0 when there is none below 32767 or n is a
// square (a square has no such P, so the search checks that once, at P = 127).
unsigned long findLucasP(mpz_srcptr n, BpswStage& failure) {
    unsigned long d = 5;
    for (unsigned long p = 3; p < LucasPLimit; p += 2) {
        if (mpz_ui_kronecker(d, n) == -1) return p;
        if (p == PerfectSquareP && mpz_perfect_square_p(n)) {
            failure = BpswStage::PerfectSquare;
            return 0;
        }
        d += 4 * p + 4; // (p + 2)^2 - 4
    }
    failure = BpswStage::NoLucasP;
    return 0;
}

// V_k(P, 1) mod n for odd k, by a ladder on the pair (V_m, V_m+1) from the top bit of k down:
// a set bit moves to (V_2m+1, V_2m+2), a clear one to (V_2m, V_2m+1). V_2m = V_m^2 - 2 and
// V_2m+2 = V_m+1^2 - 2; the middle term would be V_m * V_m+1 - P, but with Q = 1
// V_2m + V_2m+2 = P * V_2m+1, so it is the sum of the two squares less 4, divided by P. That
// exact division is linear, and two squarings cost less than a squaring and a product.
// arith.setDivisor(P) must have succeeded; v holds P on entry.
void lucasV(mpz_ptr v, mpz_srcptr k, ModArith& arith) {
    Mpz next, low, high;
    arith.sqr(next, v);
    arith.subUi(next, next, 2);
    for (mp_bitcnt_t i = mpz_sizeinbase(k, 2) - 1; i-- > 0;) {
        arith.sqr(low, v);
        arith.subUi(low, low, 2); // V_2m
        arith.sqr(high, next);
        arith.subUi(high, high, 2); // V_2m+2
        if (mpz_tstbit(k, i)) {
            arith.add(v, low, high);
            arith.divExact(v, v); // V_2m+1
            mpz_swap(next, high);
        } else {
            arith.add(next, low, high);
            arith.divExact(next, next);
            mpz_swap(v, low);
        }
    }
}

bool lucasProbablePrime(mpz_srcptr n, unsigned long p, ModArith& arith) {
    // P < 32767 <= 2^31 <= n, so P needs no reduction. A P with a factor in common with n
    // (a prime between 16383 and P divides n) proves n composite.
    if (!arith.setDivisor(p)) return false;
    Mpz k, v, nMinus2;
    mpz_add_ui(k, n, 1);
    const mp_bitcnt_t s = mpz_scan1(k, 0);
    mpz_tdiv_q_2exp(k, k, s);
    mpz_sub_ui(nMinus2, n, 2);

    mpz_set_ui(v, p);
    if (mpz_cmp_ui(k, 1) != 0) lucasV(v, k, arith); // k = 1 for n = 2^s - 1: V_1 = P
    if (mpz_cmp_ui(v, 2) == 0 || mpz_cmp(v, nMinus2) == 0) return true;
    for (mp_bitcnt_t i = 1; i < s; ++i) {
        arith.sqr(v, v);
        arith.subUi(v, v, 2);
        if (mpz_cmp_ui(v, 2) == 0) return false;
        if (mpz_cmp(v, nMinus2) == 0) return true;
    }
    return false;
}

BpswVerdict probabilisticVerdict(mpz_srcptr n) {
    BpswVerdict r;
    if (mpz_even_p(n) || hasSmallFactor(n)) {
        r.stage = BpswStage::TrialDivision;
        return r;
    }
    ModArith arith(n);
    ++r.exponentiations;
    if (!strongProbablePrimeBase2(n, arith)) {
        r.stage = BpswStage::StrongBase2;
        return r;
    }
    BpswStage failure = BpswStage::Lucas;
    const unsigned long p = findLucasP(n, failure);
    if (p == 0) {
        r.stage = failure;
        return r;
    }
    ++r.exponentiations;
    r.stage = BpswStage::Lucas;
    r.prime = lucasProbablePrime(n, p, arith);
    return r;
}

// ---- text ----

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

void parseInteger(mpz_ptr n, const std::string& text, int base) {
    if (base < 2 || base > 36)
        throw EngineError("Baillie-PSW: radix " + std::to_string(base) + " out of range");
    std::size_t i = text.find_first_not_of(" \t");
    if (i == std::string::npos) throw EngineError("Baillie-PSW: bad syntax (no digits)");
    const bool negative = text[i] == '-';
    if (text[i] == '+' || text[i] == '-') ++i;
    if (i == text.size()) throw EngineError("Baillie-PSW: bad syntax (no digits)");
    for (std::size_t j = i; j < text.size(); ++j) {
        if (digitValue(text[j]) >= base)
            throw EngineError("Baillie-PSW: bad character '" + std::string(1, text[j]) +
                              "' for base " + std::to_string(base));
    }
    if (mpz_set_str(n, text.c_str() + i, base) != 0) throw EngineError("Baillie-PSW: bad syntax");
    if (negative) mpz_neg(n, n);
}

} // namespace

BpswVerdict bpswExplain(mpz_srcptr n) {
    if (mpz_sgn(n) <= 0) return {false, BpswStage::NotPositive, 0};
    if (mpz_cmp_ui(n, ExactLimit) < 0) {
        const auto small = static_cast<std::uint32_t>(mpz_get_ui(n));
        return {exactIsPrime(small),
                small < TableLimit ? BpswStage::SmallTable : BpswStage::ExactPath, 0};
    }
    return probabilisticVerdict(n);
}

bool bpswIsPrime(mpz_srcptr n) {
    return bpswExplain(n).prime;
}

bool bpswIsPrime(const std::string& text, int base) {
    Mpz n;
    parseInteger(n, text, base);
    return bpswIsPrime(n);
}

} // namespace qz
