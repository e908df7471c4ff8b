// Shared pieces of the continued-fraction tests: a recording Host, a private temporary folder
// (TMPDIR points at it, so every output file lands there), and a slow reference expansion.
#pragma once

#include "CFExpander.h"
#include "Host.h"

#include <gmpxx.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace qz::test {

class RecordingHost : public Host {
public:
    std::vector<std::string> messages;
    std::vector<std::string> statuses;
    int pumps = 0;

    void showMessage(const std::string& text) override { messages.push_back(text); }
    Answer ask(const std::string&, const std::string&, Buttons) override {
        ADD_FAILURE() << "unexpected question";
        return Answer::No;
    }
    void setStatus(const std::string& text, TColor) override { statuses.push_back(text); }
    void pump() override { ++pumps; }
    void progress(const std::string&) override {}
};

// A fresh folder that TMPDIR names for the life of the test, removed afterwards.
class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("TMPDIR");
        if (old) oldTmp_ = old;
        hadTmp_ = old != nullptr;
        std::string pattern = (std::filesystem::temp_directory_path() / "cftestXXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        ::setenv("TMPDIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        if (hadTmp_)
            ::setenv("TMPDIR", oldTmp_.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Files now in the folder, by name.
    std::vector<std::string> filesInFolder() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_))
            names.push_back(e.path().filename().string());
        return names;
    }

    std::filesystem::path dir_;

private:
    std::string oldTmp_;
    bool hadTmp_ = false;
};

inline std::string readWholeFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The continued fraction of (P + sqrt(D)) / Q straight from the definitions: a = floor(x) by
// exact comparison, x := 1 / (x - a); the period starts at the first complete quotient after
// a0 that is reduced (x > 1, conjugate in (-1, 0), which is exactly when it is purely
// periodic) and ends when that complete quotient comes back. Stops after maxTerms terms.
struct ReferenceExpansion {
    std::string text;
    std::size_t terms = 0;
    long period = 0;
    bool truncated = false;
    mpz_class h, k; // last convergent, by the three-term recurrence
};

class Reference {
public:
    Reference(mpz_class P, mpz_class D, mpz_class Q) : P_(P), D_(D), Q_(Q) {
        // Q must divide D - P^2 for the next quotient to be exact; scaling by |Q| keeps x.
        const mpz_class q = abs(Q_);
        D_ *= Q_ * Q_;
        P_ *= q;
        Q_ *= q;
    }

    ReferenceExpansion expand(int base, std::size_t maxTerms) {
        ReferenceExpansion r;
        std::vector<mpz_class> terms;
        long periodStart = -1, periodEnd = -1;
        mpz_class startP, startQ, hPrev = 1, kPrev = 0;
        for (std::size_t i = 0;; ++i) {
            if (i >= 1 && periodStart >= 0 && P_ == startP && Q_ == startQ) {
                periodEnd = static_cast<long>(i);
                break;
            }
            if (i >= 1 && periodStart < 0 && reduced()) {
                periodStart = static_cast<long>(i);
                startP = P_;
                startQ = Q_;
            }
            const mpz_class a = floorOf();
            terms.push_back(a);
            if (i == 0) {
                r.h = a;
                r.k = 1;
            } else {
                mpz_class h = a * r.h + hPrev, k = a * r.k + kPrev;
                hPrev = r.h;
                kPrev = r.k;
                r.h = h;
                r.k = k;
            }
            if (i >= 1 && terms.size() >= maxTerms) {
                r.truncated = true;
                break;
            }
            // x - a = (P - aQ + sqrt(D)) / Q, so 1 / (x - a) = (P' + sqrt(D)) / Q' with:
            P_ = a * Q_ - P_;
            const mpz_class num = D_ - P_ * P_;
            EXPECT_EQ(num % Q_, 0);
            Q_ = num / Q_;
        }
        std::string& t = r.text;
        t = terms[0].get_str(base);
        for (std::size_t i = 1; i < terms.size(); ++i) {
            t += i == 1 ? "+ [" : ", ";
            if (static_cast<long>(i) == periodStart) t += "//";
            t += terms[i].get_str(base);
        }
        t += r.truncated ? ", ...//]" : "//]";
        r.terms = terms.size();
        if (periodStart < 0)
            r.period = -1;
        else
            r.period = (periodEnd >= 0 ? periodEnd : static_cast<long>(terms.size())) - periodStart;
        return r;
    }

private:
    // Is x = (P + sqrt(D)) / Q at least g?
    bool atLeast(const mpz_class& g) const {
        const mpz_class m = g * Q_ - P_; // x >= g  <=>  sqrt(D) >= m (Q > 0) or <= m (Q < 0)
        if (Q_ > 0) return m <= 0 || m * m <= D_;
        return m >= 0 && m * m >= D_;
    }
    mpz_class floorOf() const {
        mpz_class g;
        mpz_class root = sqrt(D_);
        mpz_fdiv_q(g.get_mpz_t(), mpz_class(P_ + root).get_mpz_t(), Q_.get_mpz_t());
        while (!atLeast(g))
            --g;
        while (atLeast(g + 1))
            ++g;
        return g;
    }
    // x > 1 and -1 < (P - sqrt(D)) / Q < 0.
    bool reduced() const {
        if (!atLeast(1) || Q_ < 0) return false; // x > 1 with a negative conjugate needs Q > 0
        const bool conjugateNegative = P_ < 0 || P_ * P_ < D_;                // P < sqrt(D)
        const bool aboveMinusOne = P_ + Q_ > 0 && (P_ + Q_) * (P_ + Q_) > D_; // P + Q > sqrt(D)
        return conjugateNegative && aboveMinusOne;
    }

    mpz_class P_, D_, Q_;
};

// The expansion as the kernel writes it, through a real output file.
struct KernelRun {
    std::string text;
    std::uint64_t terms = 0;
    std::int64_t period = 0;
    bool truncated = false;
};

inline KernelRun expandWithKernel(const mpz_class& P, const mpz_class& D, const mpz_class& Q,
                                  int base, std::uint64_t maxTerms, bool showFinal,
                                  bool machineWords) {
    CFWriter out(base);
    CFLimits limits;
    limits.maxTerms = maxTerms;
    limits.machineWords = machineWords;
    CFExpander expander(out, showFinal, limits);
    if (D == 0)
        expander.expandRational(P.get_mpz_t(), Q.get_mpz_t());
    else
        expander.expandQuadratic(P.get_mpz_t(), D.get_mpz_t(), Q.get_mpz_t());
    if (showFinal) expander.writeLastConvergent();
    CFTempFile store;
    store.adopt(out.finish());
    return {readWholeFile(store.path()), expander.terms(), expander.period(), expander.truncated()};
}

// Both ways of computing (machine words where they fit, GMP throughout) against the reference,
// with the last convergent.
inline void expectMatchesReference(const mpz_class& P, const mpz_class& D, const mpz_class& Q,
                                   int base, std::size_t maxTerms) {
    SCOPED_TRACE("P=" + P.get_str() + " D=" + D.get_str() + " Q=" + Q.get_str() +
                 " base=" + std::to_string(base));
    const ReferenceExpansion ref = Reference(P, D, Q).expand(base, maxTerms);
    const std::string convergent =
        "\r\n\r\nNUMERATOR: " + ref.h.get_str(base) + "\r\nDENOMINATOR: " + ref.k.get_str(base);
    for (const bool words : {true, false}) {
        SCOPED_TRACE(words ? "machine words" : "GMP only");
        const KernelRun run = expandWithKernel(P, D, Q, base, maxTerms, true, words);
        EXPECT_EQ(run.text, ref.text + convergent);
        EXPECT_EQ(run.terms, ref.terms);
        EXPECT_EQ(run.period, ref.period);
        EXPECT_EQ(run.truncated, ref.truncated);
    }
}

inline bool isSquare(const mpz_class& d) {
    return mpz_perfect_square_p(d.get_mpz_t()) != 0;
}

} // namespace qz::test
