// Continued-fraction expansion of rationals and quadratic irrationals, with period detection.
//
// A quadratic irrational x = (P + sqrt(D)) / Q is carried as its current complete quotient
// (Pc + sqrt(D)) / V with V dividing D - Pc^2, which keeps every step an exact integer
// division. The period begins at the first complete quotient after a0 that is reduced
// (greater than 1, conjugate between -1 and 0); from there the quotients repeat, so the period
// ends when the state recorded at its start comes back.
#include "CFExpander.h"

#include <cassert>
#include <chrono>
#include <utility>

namespace qz {

namespace {

// Terms per leaf of the convergent product: enough that the leaf's numbers span a few limbs,
// so the balanced merges above it do real multiplications instead of call overhead.
constexpr unsigned ChunkTerms = 256;
constexpr std::int64_t TickIntervalNs = 50'000'000;

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// [[p, q], [r, t]] = [[h, h'], [k, k']] of the terms it covers.
struct ConvergentProduct::Matrix {
    Mpz p, q, r, t;
    int level = 0;
    Matrix() {
        mpz_set_ui(p, 1);
        mpz_set_ui(t, 1);
    }
};

ConvergentProduct::ConvergentProduct()
    : chunk_(std::make_unique<Matrix>()), scratch_(std::make_unique<Matrix>()) {}

ConvergentProduct::~ConvergentProduct() = default;

void ConvergentProduct::add(unsigned long a) {
    // [[p, q], [r, t]] * [[a, 1], [1, 0]] = [[a*p + q, p], [a*r + t, r]]
    Matrix& m = *chunk_;
    mpz_addmul_ui(m.q, m.p, a);
    mpz_swap(m.p, m.q);
    mpz_addmul_ui(m.t, m.r, a);
    mpz_swap(m.r, m.t);
    any_ = true;
    if (++chunkTerms_ == ChunkTerms) pushChunk();
}

void ConvergentProduct::add(mpz_srcptr a) {
    Matrix& m = *chunk_;
    mpz_addmul(m.q, m.p, a);
    mpz_swap(m.p, m.q);
    mpz_addmul(m.t, m.r, a);
    mpz_swap(m.r, m.t);
    any_ = true;
    if (++chunkTerms_ == ChunkTerms) pushChunk();
}

void ConvergentProduct::multiply(Matrix& left, const Matrix& right, Matrix& scratch) {
    mpz_mul(scratch.p, left.p, right.p);
    mpz_addmul(scratch.p, left.q, right.r);
    mpz_mul(scratch.q, left.p, right.q);
    mpz_addmul(scratch.q, left.q, right.t);
    mpz_mul(scratch.r, left.r, right.p);
    mpz_addmul(scratch.r, left.t, right.r);
    mpz_mul(scratch.t, left.r, right.q);
    mpz_addmul(scratch.t, left.t, right.t);
    mpz_swap(left.p, scratch.p);
    mpz_swap(left.q, scratch.q);
    mpz_swap(left.r, scratch.r);
    mpz_swap(left.t, scratch.t);
}

void ConvergentProduct::pushChunk() {
    stack_.push_back(std::move(chunk_));
    chunk_ = std::make_unique<Matrix>();
    chunkTerms_ = 0;
    // Merge equal levels, like carries of a binary counter: partial products double in length.
    while (stack_.size() >= 2 && stack_[stack_.size() - 2]->level == stack_.back()->level) {
        Matrix& left = *stack_[stack_.size() - 2];
        multiply(left, *stack_.back(), *scratch_);
        ++left.level;
        stack_.pop_back();
    }
}

void ConvergentProduct::result(mpz_ptr h, mpz_ptr k) {
    if (!any_) {
        mpz_set_ui(h, 0);
        mpz_set_ui(k, 0);
        return;
    }
    if (chunkTerms_ > 0) stack_.push_back(std::move(chunk_));
    for (std::size_t i = stack_.size() - 1; i > 0; --i) {
        multiply(*stack_[i - 1], *stack_[i], *scratch_);
        stack_.pop_back();
    }
    mpz_set(h, stack_[0]->p);
    mpz_set(k, stack_[0]->r);
    stack_.clear();
    chunk_ = std::make_unique<Matrix>();
    chunkTerms_ = 0;
    any_ = false;
}

CFExpander::CFExpander(CFWriter& out, bool showFinal, CFLimits limits)
    : out_(out), showFinal_(showFinal), limits_(std::move(limits)) {}

CFExpander::~CFExpander() = default;

void CFExpander::first(mpz_srcptr a0) {
    out_.putMpz(a0);
    u_ = 1;
    if (showFinal_) convergent_.add(a0);
}

void CFExpander::report() {
    if (!limits_.tick) return;
    const std::int64_t now = nowNs();
    if (now - lastTickNs_ < TickIntervalNs) return;
    lastTickNs_ = now;
    limits_.tick(u_);
}

// After each term of an irrational expansion: Stop, the term limit and the size limit.
bool CFExpander::endOfTerm() {
    if (u_ % 1000 == 0) report();
    if (stopRequested() || u_ >= limits_.maxTerms || out_.written() > limits_.sizeLimit) {
        out_.put(", ...//]");
        truncated_ = true;
        return true;
    }
    return false;
}

void CFExpander::expandRational(mpz_srcptr a, mpz_srcptr b) {
    assert(mpz_sgn(b) != 0);
    Mpz x, y, r, q, g;
    mpz_gcd(g, b, a); // at least 1, as b is not 0
    mpz_divexact(x, a, g);
    mpz_divexact(y, b, g);
    if (mpz_sgn(y) < 0) {
        mpz_neg(x, x);
        mpz_neg(y, y);
    }
    mpz_fdiv_qr(q, r, x, y);
    first(q);
    K_ = 0;

    // Euclid on (y, r). A fraction has no term or size limit, but a huge one can run for a
    // long time, so Stop is honoured here as well.
    bool stopped = false;
    while (!stopped && mpz_sgn(r) > 0) {
        if (limits_.machineWords && mpz_fits_ulong_p(y)) {
            stopped = rationalWords(mpz_get_ui(y), mpz_get_ui(r));
            break;
        }
        mpz_fdiv_qr(q, x, y, r);
        separator();
        out_.putMpz(q);
        ++u_;
        if (showFinal_) convergent_.add(q);
        mpz_swap(y, r);
        mpz_swap(r, x);
        if (u_ % 1000 == 0) report();
        stopped = mpz_sgn(r) > 0 && stopRequested();
    }
    if (stopped) {
        out_.put(", ...]");
        truncated_ = true;
    } else if (u_ > 1) {
        out_.put(']');
    }
}

bool CFExpander::rationalWords(unsigned long b, unsigned long r) {
    while (r > 0) {
        const unsigned long q = b / r;
        const unsigned long next = b % r;
        separator();
        out_.putUnsigned(q);
        ++u_;
        if (showFinal_) convergent_.add(q);
        b = r;
        r = next;
        if (u_ % 1000 == 0) report();
        if (stopRequested() && r > 0) return true;
    }
    return false;
}

void CFExpander::expandQuadratic(mpz_srcptr P0, mpz_srcptr D0, mpz_srcptr Q0) {
    assert(mpz_sgn(Q0) != 0 && mpz_sgn(D0) > 0);
    Mpz P, D, Q, t, s;
    mpz_set(P, P0);
    mpz_set(D, D0);
    mpz_set(Q, Q0);

    // The steps divide D - Pc^2 by the denominator exactly; when Q does not divide D - P^2,
    // scale numerator and denominator by |Q| (x is unchanged).
    mpz_mul(t, P, P);
    mpz_sub(t, D, t);
    if (!mpz_divisible_p(t, Q)) {
        mpz_mul(D, D, Q);
        mpz_mul(D, D, Q);
        mpz_abs(t, Q);
        mpz_mul(P, P, t);
        mpz_mul(Q, Q, t);
    }

    mpz_sqrtrem(s, t, D);
    if (mpz_sgn(t) == 0) {
        mpz_add(t, P, s);
        expandRational(t, Q);
        return;
    }

    // a0 = floor(x): sqrt(D) lies strictly between s and s + 1.
    Mpz a, Pc, V, startV, startPc;
    mpz_add(t, P, s);
    if (mpz_sgn(Q) < 0) mpz_add_ui(t, t, 1);
    mpz_fdiv_q(a, t, Q);
    first(a);
    mpz_mul(Pc, a, Q);
    mpz_sub(Pc, Pc, P);
    mpz_set(V, Q);
    K_ = -1;

    const bool words = limits_.machineWords && mpz_sizeinbase(D, 2) <= 64;
    for (;;) {
        if (K_ >= 0 && words) {
            assert(mpz_sgn(V) > 0 && mpz_sgn(Pc) > 0 && mpz_fits_ulong_p(V));
            periodicWords(mpz_get_ui(D), mpz_get_ui(s), mpz_get_ui(V), mpz_get_ui(Pc),
                          mpz_get_ui(startV), mpz_get_ui(startPc));
            return;
        }
        separator();
        if (K_ == -1 && mpz_sgn(V) > 0 && mpz_sgn(Pc) > 0 && mpz_cmp(Pc, s) <= 0) {
            mpz_add(t, s, Pc);
            if (mpz_cmp(V, t) <= 0) {
                mpz_set(startV, V);
                mpz_set(startPc, Pc);
                K_ = 0;
                out_.put("//");
            }
        }
        mpz_mul(t, Pc, Pc);
        mpz_sub(t, D, t);
        mpz_divexact(V, t, V);
        mpz_add(t, s, Pc);
        if (mpz_sgn(V) < 0) mpz_add_ui(t, t, 1);
        mpz_fdiv_q(a, t, V);
        mpz_mul(t, a, V);
        mpz_sub(Pc, t, Pc);
        if (K_ >= 0) ++K_;

        out_.putMpz(a);
        ++u_;
        if (showFinal_) convergent_.add(a);
        if (endOfTerm()) return;
        if (K_ >= 1 && mpz_cmp(V, startV) == 0 && mpz_cmp(Pc, startPc) == 0) {
            out_.put("//]");
            return;
        }
    }
}

// The periodic part for D < 2^64. Every complete quotient here is reduced, so
// 0 < Pc < sqrt(D) and 0 < V < 2 sqrt(D): D - Pc^2, s + Pc and a * V all fit in 64 bits.
void CFExpander::periodicWords(std::uint64_t D, std::uint64_t s, std::uint64_t V, std::uint64_t Pc,
                               std::uint64_t startV, std::uint64_t startPc) {
    for (;;) {
        separator();
        V = (D - Pc * Pc) / V;
        const std::uint64_t a = (s + Pc) / V;
        Pc = a * V - Pc;
        ++K_;

        out_.putUnsigned(a);
        ++u_;
        if (showFinal_) convergent_.add(static_cast<unsigned long>(a));
        if (endOfTerm()) return;
        if (V == startV && Pc == startPc) {
            out_.put("//]");
            return;
        }
    }
}

void CFExpander::writeLastConvergent() {
    Mpz h, k;
    convergent_.result(h, k);
    out_.put("\r\n\r\nNUMERATOR: ");
    out_.putMpz(h);
    out_.put("\r\nDENOMINATOR: ");
    out_.putMpz(k);
}

} // namespace qz
