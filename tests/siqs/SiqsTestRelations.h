// Small, exactly known inputs for the tests of the sieve's back half: a temporary folder, a
// factor base built by brute force for a chosen multiplier, and relations found by trial division
// of Q(x)/A over it, written to real relation files.
#pragma once

#include "SIQSAuxiliaryUnit.h"
#include "cyclesUnit.h"
#include "polyUnit.h"
#include "relationsUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace qz::siqs::testing {

class TTempDir {
public:
    TTempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "siqs-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TTempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path Index() const { return path_ / "siqsidx0.bin"; }
    std::filesystem::path Data() const { return path_ / "siqsdata0.bin"; }

private:
    std::filesystem::path path_;
};

inline bool IsSmallPrime(std::uint64_t n) {
    if (n < 2) return false;
    for (std::uint64_t d = 2; d * d <= n; ++d)
        if (n % d == 0) return false;
    return true;
}

// The factor base of k*n with F entries: the sign, 2, then the odd primes p for which kN is a
// square modulo p (or which divide kN), with a square root found by trying every residue.
inline void MakeContext(TSiqsContext& ctx, const Mpz& n, std::uint32_t k, std::uint32_t f,
                        std::uint32_t s) {
    mpz_set(ctx.N, n);
    ctx.Multiplier = k;
    mpz_mul_ui(ctx.KN, n, k);
    ctx.KNBits = static_cast<std::uint32_t>(mpz_sizeinbase(ctx.KN, 2));
    ctx.FactorBase.assign(f, TFactorBaseEntry{});
    ctx.SqrtKN.assign(f, 0);
    ctx.FactorBase[1].Prime = 2;
    std::uint32_t next = 2;
    for (std::uint32_t p = 3; next < f; p += 2) {
        if (!IsSmallPrime(p)) continue;
        const std::uint32_t m = static_cast<std::uint32_t>(mpz_fdiv_ui(ctx.KN, p));
        std::uint32_t root = 0;
        bool residue = m == 0;
        for (std::uint32_t r = 1; r < p && !residue; ++r)
            if (std::uint64_t(r) * r % p == m) residue = true, root = r;
        if (!residue) continue;
        ctx.FactorBase[next].Prime = p;
        ctx.FactorBase[next].LogP =
            static_cast<std::uint8_t>(std::floor(std::log2(double(p)) + 0.5));
        ctx.SqrtKN[next] = root;
        ++next;
    }
    ctx.FactorBaseSize = f;
    ctx.Primes.resize(f);
    ctx.Logs.resize(f);
    for (std::uint32_t i = 0; i < f; ++i) {
        ctx.Primes[i] = ctx.FactorBase[i].Prime;
        ctx.Logs[i] = ctx.FactorBase[i].LogP;
    }
    ctx.MediumPrimeLimit = f < 4000 ? f : 4000;
    ctx.AFactorCount = s;
}

// One relation as the sieve would store it: the factors of Q(x)/A (A's own left out).
struct TMadeRelation {
    std::uint32_t XWord = 0;
    std::uint32_t BIndex = 0;
    std::vector<std::uint32_t> Factors;
    std::uint32_t LargePrime1 = 1, LargePrime2 = 1;
    std::vector<std::uint32_t> AFactors; // the A it belongs to
};

// Splits a cofactor into at most two primes below `bound`, smaller first.
inline bool SplitCofactor(std::uint64_t c, std::uint32_t bound, std::uint32_t& a,
                          std::uint32_t& b) {
    a = b = 1;
    if (c == 1) return true;
    if (c < bound) {
        if (!IsSmallPrime(c)) return false;
        b = static_cast<std::uint32_t>(c);
        return true;
    }
    if (c >= std::uint64_t(bound) * bound) return false;
    for (std::uint64_t d = 3; d < bound && d * d <= c; d += 2)
        if (c % d == 0) {
            const std::uint64_t e = c / d;
            if (e >= bound || !IsSmallPrime(d) || !IsSmallPrime(e)) return false;
            a = static_cast<std::uint32_t>(d);
            b = static_cast<std::uint32_t>(e);
            return true;
        }
    return false;
}

// The relations of polynomial (A, B) for x in [x0, x1) with up to two large primes below
// `bound`.
inline std::vector<TMadeRelation> FindRelations(const TSiqsContext& ctx, mpz_srcptr a, mpz_srcptr b,
                                                std::uint32_t bIndex, std::int32_t x0,
                                                std::int32_t x1, std::uint32_t bound) {
    std::vector<TMadeRelation> found;
    Mpz v, q;
    for (std::int32_t x = x0; x < x1; ++x) {
        mpz_mul_si(v, a, x);
        mpz_add(v, v, b);
        mpz_mul(q, v, v);
        mpz_sub(q, q, ctx.KN);
        mpz_divexact(q, q, a);
        if (mpz_sgn(q) == 0 || mpz_sizeinbase(q, 2) > 63) continue;
        TMadeRelation r;
        if (mpz_sgn(q) < 0) r.Factors.push_back(0);
        std::uint64_t y = mpz_getlimbn(q, 0);
        for (std::uint32_t i = 1; i < ctx.FactorBaseSize; ++i) {
            const std::uint32_t p = ctx.FactorBase[i].Prime;
            while (y % p == 0) {
                y /= p;
                r.Factors.push_back(i);
            }
        }
        if (!SplitCofactor(y, bound, r.LargePrime1, r.LargePrime2)) continue;
        r.XWord = x < 0 ? (std::uint32_t(-x) | 0x80000000u) : std::uint32_t(x);
        r.BIndex = bIndex;
        found.push_back(std::move(r));
    }
    return found;
}

// Writes A records and their relations to fresh relation files until the graph counts at least
// `target` usable relations; `polyOut` keeps the last A's polynomial state. A's factors are
// consecutive factor-base indices from `firstIndex` on that do not divide kN.
inline std::vector<TMadeRelation> WriteRelationFiles(const TSiqsContext& ctx, TRelationStore& store,
                                                     TLargePrimeGraph& graph, std::uint32_t target,
                                                     std::uint32_t firstIndex,
                                                     std::int32_t halfWidth, std::uint32_t bound) {
    std::vector<TMadeRelation> all;
    TPolyState poly;
    AllocPolyState(ctx, poly);
    const std::uint32_t s = ctx.AFactorCount;
    std::uint32_t start = firstIndex;
    while (graph.RelationCount() < target) {
        std::uint32_t picked = 0;
        for (std::uint32_t i = start; picked < s; ++i) {
            if (i >= ctx.FactorBaseSize) throw std::runtime_error("factor base too small");
            if (ctx.SqrtKN[i] == 0) continue;
            poly.AFactorIndex[picked++] = i;
            start = i + 1;
        }
        mpz_set_ui(poly.PolyA, 1);
        for (std::uint32_t l = 0; l < s; ++l)
            mpz_mul_ui(poly.PolyA, poly.PolyA, ctx.FactorBase[poly.AFactorIndex[l]].Prime);
        BuildPolyB(ctx, poly);
        store.AppendA(poly.AFactorIndex, s);
        for (std::uint32_t bi = 0; bi < poly.PolyCount(); ++bi)
            for (TMadeRelation& r :
                 FindRelations(ctx, poly.PolyA, poly.PolyB[bi], bi, -halfWidth, halfWidth, bound)) {
                store.RelationWrite(graph, r.XWord, r.Factors.data(),
                                    static_cast<std::uint32_t>(r.Factors.size()), r.LargePrime1,
                                    r.LargePrime2, r.BIndex);
                r.AFactors.assign(poly.AFactorIndex, poly.AFactorIndex + s);
                all.push_back(std::move(r));
            }
    }
    return all;
}

// Q(x) = (A*x + B)^2 - kN of a relation read back, against its factors and large primes.
inline void ExpectRelationHolds(const TSiqsContext& ctx, const TCycleSet& set, const TRelation& r) {
    ASSERT_LT(r.PolyIndex, set.Polys.size());
    const TSievePoly& poly = *set.Polys[r.PolyIndex];
    ASSERT_LT(poly.AIndex, set.AValues.size());
    Mpz v, product;
    mpz_mul_si(v, *set.AValues[poly.AIndex],
               std::int64_t(r.Offset & 0x7FFFFFFF) * (r.Offset >> 31 ? -1 : 1));
    mpz_add(v, v, poly.BValue);
    mpz_mul(v, v, v);
    mpz_sub(v, v, ctx.KN);
    mpz_set_si(product, r.FactorCount && r.Factors[0] == 0 ? -1 : 1);
    for (std::uint32_t k = 0; k < r.FactorCount; ++k)
        if (r.Factors[k] != 0) mpz_mul_ui(product, product, ctx.FactorBase[r.Factors[k]].Prime);
    mpz_mul_ui(product, product, r.LargePrime1);
    mpz_mul_ui(product, product, r.LargePrime2);
    EXPECT_EQ(mpz_cmp(v, product), 0);
    EXPECT_TRUE(std::is_sorted(r.Factors, r.Factors + r.FactorCount));
}

} // namespace qz::siqs::testing
