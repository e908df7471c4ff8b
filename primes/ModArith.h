// ModArith: products modulo one odd n, with a cheap reduction when n is close to a power of two.
//
// The Lucas ladder and the base-2 power of the Baillie-PSW test spend nearly all their time here.
// For n = 2^k - c with a small c (Mersenne numbers have c = 1) the reduction is a fold of the
// high half onto the low half, so a step costs little more than the product itself; other n
// reduce by division. Residues are plain integers in 0 .. n-1.
#pragma once

#include "GmpTypes.h"

namespace qz {

class ModArith {
public:
    // n must be odd and at least 2^31; the object keeps a pointer to it.
    explicit ModArith(mpz_srcptr n);
    ModArith(const ModArith&) = delete;
    ModArith& operator=(const ModArith&) = delete;

    // r = a * b mod n and r = a^2 mod n; r may be a or b.
    void mul(mpz_ptr r, mpz_srcptr a, mpz_srcptr b);
    void sqr(mpz_ptr r, mpz_srcptr a);
    // r = a - c mod n for a residue a and a small c < n.
    void subUi(mpz_ptr r, mpz_srcptr a, unsigned long c) const;
    // r = a + b mod n for residues a and b.
    void add(mpz_ptr r, mpz_srcptr a, mpz_srcptr b) const;
    // Prepares divExact for divisor p; false when p and n have a common factor.
    bool setDivisor(unsigned long p);
    // r = a / p mod n for the divisor of setDivisor: (a + j*n) / p with the j < p that makes
    // the division exact, so it costs a few linear passes instead of a product.
    void divExact(mpz_ptr r, mpz_srcptr a) const;
    // r = 2^e mod n.
    void powBase2(mpz_ptr r, mpz_srcptr e);

    bool isMersenne() const { return special_ && c_ == 1; }

private:
    void reduce(mpz_ptr t);

    mpz_srcptr n_;
    mp_bitcnt_t k_ = 0; // n = 2^k - c when special_
    unsigned long c_ = 0;
    bool special_ = false;
    unsigned long divisor_ = 0;
    unsigned long minusInverseN_ = 0; // -1/n mod divisor_
    Mpz high_;
};

} // namespace qz
