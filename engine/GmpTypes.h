// Owning wrappers for GMP integers and floats, so every path (exceptions included) clears them.
#pragma once

#include <gmp.h>

namespace qz {

class Mpz {
public:
    Mpz() { mpz_init(v_); }
    ~Mpz() { mpz_clear(v_); }
    Mpz(const Mpz&) = delete;
    Mpz& operator=(const Mpz&) = delete;

    mpz_ptr get() { return v_; }
    mpz_srcptr get() const { return v_; }
    operator mpz_ptr() { return v_; }
    operator mpz_srcptr() const { return v_; }
    // Lets GMP's macros (mpz_sgn and the like) take the wrapper.
    mpz_ptr operator->() { return v_; }
    mpz_srcptr operator->() const { return v_; }

private:
    mpz_t v_;
};

class Mpf {
public:
    explicit Mpf(mp_bitcnt_t precision) { mpf_init2(v_, precision); }
    ~Mpf() { mpf_clear(v_); }
    Mpf(const Mpf&) = delete;
    Mpf& operator=(const Mpf&) = delete;

    mpf_ptr get() { return v_; }
    mpf_srcptr get() const { return v_; }
    operator mpf_ptr() { return v_; }
    operator mpf_srcptr() const { return v_; }
    mpf_ptr operator->() { return v_; }
    mpf_srcptr operator->() const { return v_; }

private:
    mpf_t v_;
};

} // namespace qz
