// Balanced semiprimes of a given number of decimal digits, the same for every run of a seed.
#pragma once

#include <gmp.h>

#include <string>

// Draws two primes from a generator seeded only by the arguments and redraws both until their
// product passes the length test; p and q, when given, receive the factors in decimal. digits must
// be at least 2, or half - 1 wraps.
inline std::string MakeSemiprime(unsigned digits, unsigned long seed, std::string* p = nullptr,
                                 std::string* q = nullptr) {
    gmp_randstate_t rs;
    gmp_randinit_mt(rs);
    // Seed 1 with 100 digits gives 1100, so sizes below 1000 never share a state between seeds.
    gmp_randseed_ui(rs, seed * 1000 + digits);
    mpz_t a, b, n, lo;
    mpz_inits(a, b, n, lo, nullptr);
    for (;;) {
        const unsigned half = digits / 2;
        mpz_ui_pow_ui(lo, 10, half - 1);
        mpz_urandomm(a, rs, lo);
        // Puts a between 3 and 4 times 10^(half-1) before the step to the next prime. With b drawn
        // likewise, the product is about 9 to 16 times 10^(digits-2), so the low end falls a digit
        // short.
        mpz_addmul_ui(a, lo, 3);
        mpz_nextprime(a, a);
        mpz_ui_pow_ui(lo, 10, digits - half - 1);
        mpz_urandomm(b, rs, lo);
        mpz_addmul_ui(b, lo, 3);
        mpz_nextprime(b, b);
        mpz_mul(n, a, b);
        // In base 10 mpz_sizeinbase may report one digit too many, so digits + 1 is settled by
        // comparing with 10^digits.
        if (mpz_sizeinbase(n, 10) == digits || (mpz_sizeinbase(n, 10) == digits + 1 && [&] {
                mpz_ui_pow_ui(lo, 10, digits);
                return mpz_cmp(n, lo) < 0;
            }()))
            break;
    }
    char* text = mpz_get_str(nullptr, 10, n);
    std::string result = text;
    // With a null buffer GMP allocates the string through its own allocator, malloc by default,
    // hence free.
    free(text);
    if (p) {
        text = mpz_get_str(nullptr, 10, a);
        *p = text;
        free(text);
    }
    if (q) {
        text = mpz_get_str(nullptr, 10, b);
        *q = text;
        free(text);
    }
    mpz_clears(a, b, n, lo, nullptr);
    gmp_randclear(rs);
    return result;
}
