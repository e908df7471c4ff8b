// Expands (P + sqrt(D)) / Q or a / b into its simple continued fraction, writing the text
// "a0+ [a1, //a2, ...//]" into a CFWriter, with the period marked and the last convergent kept.
//
// The arithmetic is exact. A quadratic irrational starts on GMP integers; once its period has
// begun every later state lies below 2*sqrt(D), so for D < 2^64 the rest runs on machine words.
// The text is the same either way; only the speed differs.
#pragma once

#include "CFOutput.h"
#include "GmpTypes.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace qz {

// The last convergent h/k of the terms added so far, as the product of the matrices
// [[a, 1], [1, 0]]. The product is kept balanced (a stack of partial products of doubling
// length), so the final h and k cost a few multiplications of their own size instead of one
// pass over them per term, which matters for millions of terms.
class ConvergentProduct {
public:
    ConvergentProduct();
    ~ConvergentProduct();
    ConvergentProduct(const ConvergentProduct&) = delete;
    ConvergentProduct& operator=(const ConvergentProduct&) = delete;

    void add(unsigned long a);
    void add(mpz_srcptr a); // any sign: a0 may be negative
    // h and k of all terms added (0 and 0 when none was); starts the product afresh.
    void result(mpz_ptr h, mpz_ptr k);

private:
    struct Matrix;
    void pushChunk();
    static void multiply(Matrix& left, const Matrix& right, Matrix& scratch);

    std::unique_ptr<Matrix> chunk_; // product of the latest terms
    unsigned chunkTerms_ = 0;
    std::vector<std::unique_ptr<Matrix>> stack_; // earlier terms, oldest first
    std::unique_ptr<Matrix> scratch_;
    bool any_ = false;
};

struct CFLimits {
    std::uint64_t maxTerms = 1000000; // stop once this many partial quotients are written
    std::uint64_t sizeLimit = ~std::uint64_t{0}; // stop once the text is longer than this
    const std::atomic<bool>* stop = nullptr;     // StopRequested
    // Called with the term count at multiples of 1000 terms, at most every few hundredths of a
    // second, so the window can show it and pump its messages. Stop is read after every term.
    std::function<void(std::uint64_t)> tick;
    // Off: the whole expansion stays on GMP integers (for comparing the two ways).
    bool machineWords = true;
};

class CFExpander {
public:
    CFExpander(CFWriter& out, bool showFinal, CFLimits limits);
    ~CFExpander();

    // The finite expansion of a / b, b != 0.
    void expandRational(mpz_srcptr a, mpz_srcptr b);
    // The expansion of (P + sqrt(D)) / Q for D > 0, Q != 0 (rational when D is a square).
    void expandQuadratic(mpz_srcptr P, mpz_srcptr D, mpz_srcptr Q);
    // "\r\n\r\nNUMERATOR: h\r\nDENOMINATOR: k" of the last convergent (0 and 0 when no term
    // was written).
    void writeLastConvergent();

    std::uint64_t terms() const { return u_; } // partial quotients written, a0 included
    std::int64_t period() const { return K_; } // as CFResult::period
    bool truncated() const { return truncated_; }

private:
    void first(mpz_srcptr a0);
    void separator() { out_.put(u_ == 1 ? std::string_view("+ [") : std::string_view(", ")); }
    bool endOfTerm();
    bool stopRequested() const {
        return limits_.stop && limits_.stop->load(std::memory_order_relaxed);
    }
    bool rationalWords(unsigned long b, unsigned long r); // true when stopped
    void periodicWords(std::uint64_t D, std::uint64_t s, std::uint64_t V, std::uint64_t Pc,
                       std::uint64_t startV, std::uint64_t startPc);
    void report();

    CFWriter& out_;
    bool showFinal_;
    CFLimits limits_;
    ConvergentProduct convergent_;
    std::uint64_t u_ = 0;
    std::int64_t K_ = 0;
    bool truncated_ = false;
    std::int64_t lastTickNs_ = 0;
};

} // namespace qz
