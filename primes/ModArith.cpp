// ModArith: modular products for the Baillie-PSW test, folding instead of dividing for n = 2^k - c.
#include "ModArith.h"

#include <cassert>

namespace qz {

namespace {

// A fold removes about k - 32 bits, so a product of two residues needs two or three folds.
constexpr mp_bitcnt_t MaxFoldBits = 32;

} // namespace

ModArith::ModArith(mpz_srcptr n) : n_(n) {
    assert(mpz_odd_p(n) && mpz_sizeinbase(n, 2) > 31);
    k_ = mpz_sizeinbase(n, 2);
    Mpz c;
    mpz_setbit(c, k_);
    mpz_sub(c, c, n); // 2^k - n, between 1 and 2^(k-1)
    if (mpz_sizeinbase(c, 2) <= MaxFoldBits && k_ > 2 * MaxFoldBits) {
        special_ = true;
        c_ = mpz_get_ui(c);
    }
}

void ModArith::reduce(mpz_ptr t) {
    if (!special_) {
        mpz_tdiv_r(t, t, n_);
        return;
    }
    // t = high * 2^k + low = high * c + low (mod n), repeated until t has at most k bits.
    while (mpz_sizeinbase(t, 2) > k_) {
        mpz_tdiv_q_2exp(high_, t, k_);
        mpz_tdiv_r_2exp(t, t, k_);
        if (c_ == 1)
            mpz_add(t, t, high_);
        else
            mpz_addmul_ui(t, high_, c_);
    }
    if (mpz_cmp(t, n_) >= 0) mpz_sub(t, t, n_);
}

void ModArith::mul(mpz_ptr r, mpz_srcptr a, mpz_srcptr b) {
    mpz_mul(r, a, b);
    reduce(r);
}

void ModArith::sqr(mpz_ptr r, mpz_srcptr a) {
    mpz_mul(r, a, a);
    reduce(r);
}

void ModArith::subUi(mpz_ptr r, mpz_srcptr a, unsigned long c) const {
    if (mpz_cmp_ui(a, c) >= 0) {
        mpz_sub_ui(r, a, c);
    } else {
        mpz_add(r, a, n_);
        mpz_sub_ui(r, r, c);
    }
}

void ModArith::add(mpz_ptr r, mpz_srcptr a, mpz_srcptr b) const {
    mpz_add(r, a, b);
    if (mpz_cmp(r, n_) >= 0) mpz_sub(r, r, n_);
}

bool ModArith::setDivisor(unsigned long p) {
    assert(p > 1 && p < (1UL << 31));
    const unsigned long nModP = mpz_fdiv_ui(n_, p);
    Mpz inverse, modulus, value;
    mpz_set_ui(modulus, p);
    mpz_set_ui(value, nModP);
    if (!mpz_invert(inverse, value, modulus)) return false;
    divisor_ = p;
    minusInverseN_ = (p - mpz_get_ui(inverse)) % p;
    return true;
}

void ModArith::divExact(mpz_ptr r, mpz_srcptr a) const {
    assert(divisor_ != 0);
    // j = -a/n mod p makes a + j*n divisible by p; the quotient is below n because j < p.
    const unsigned long j = mpz_fdiv_ui(a, divisor_) * minusInverseN_ % divisor_;
    if (r != a) mpz_set(r, a);
    mpz_addmul_ui(r, n_, j);
    mpz_divexact_ui(r, r, divisor_);
}

void ModArith::powBase2(mpz_ptr r, mpz_srcptr e) {
    if (isMersenne()) {
        // 2^k = 1 mod n, so only e mod k matters, and 2^(e mod k) is already below n.
        mpz_set_ui(r, 0);
        mpz_setbit(r, mpz_fdiv_ui(e, k_));
        return;
    }
    if (!special_) {
        Mpz two;
        mpz_set_ui(two, 2);
        mpz_powm(r, two, e, n_);
        return;
    }
    // Left to right: a squaring per bit and a doubling (a shift) per set bit.
    mpz_set_ui(r, 1);
    for (mp_bitcnt_t i = mpz_sizeinbase(e, 2); i-- > 0;) {
        sqr(r, r);
        if (mpz_tstbit(e, i)) {
            mpz_mul_2exp(r, r, 1);
            if (mpz_cmp(r, n_) >= 0) mpz_sub(r, r, n_);
        }
    }
}

} // namespace qz
