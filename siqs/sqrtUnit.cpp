// The square root: X and Y of every dependency, modulo kN, from exponent counts rather than
// from the product of the Q(x) values, and the factors of N that their gcds reveal.
#include "sqrtUnit.h"

#include "gmpUnit.h"

#include "EngineError.h"

#include <algorithm>

namespace qz::siqs {

namespace {

[[noreturn]] void Corrupted() {
    throw EngineError("SIQS error: Matrix is corrupted");
}

using TDivisorTable = std::vector<std::unique_ptr<Mpz>>;

bool Contains(const TDivisorTable& table, mpz_srcptr v) {
    return std::any_of(table.begin(), table.end(),
                       [v](const std::unique_ptr<Mpz>& d) { return mpz_cmp(*d, v) == 0; });
}

// Divides entries by their common factors until any two are coprime or equal. Every step
// divides an entry by a proper divisor of it, so the product falls and the loop ends.
void SplitDivisors(TDivisorTable& table) {
    Mpz g;
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t i = 0; i < table.size(); ++i)
            for (std::size_t j = 0; j < table.size(); ++j) {
                if (i == j) continue;
                Mpz& fi = *table[i];
                Mpz& fj = *table[j];
                mpz_gcd(g, fi, fj);
                if (mpz_cmp_ui(g, 1) == 0) continue;
                if (mpz_cmp(fj, g) != 0) {
                    mpz_divexact(fj, fj, g);
                    changed = true;
                } else if (mpz_cmp(fi, g) != 0) {
                    mpz_divexact(fi, fi, g);
                    changed = true;
                }
            }
    }
}

// Distinct entries, ascending.
void SortUnique(TDivisorTable& table) {
    std::sort(table.begin(), table.end(),
              [](const std::unique_ptr<Mpz>& a, const std::unique_ptr<Mpz>& b) {
                  return mpz_cmp(*a, *b) < 0;
              });
    table.erase(std::unique(table.begin(), table.end(),
                            [](const std::unique_ptr<Mpz>& a, const std::unique_ptr<Mpz>& b) {
                                return mpz_cmp(*a, *b) == 0;
                            }),
                table.end());
}

// True when the divisors, split, are primes whose product is n: later dependencies could only
// add products of the same primes, which splitting takes apart again.
bool SplitsCompletely(const TDivisorTable& table, mpz_srcptr n) {
    TDivisorTable copy;
    for (const auto& d : table) {
        copy.push_back(std::make_unique<Mpz>());
        mpz_set(*copy.back(), *d);
    }
    SplitDivisors(copy);
    SortUnique(copy);
    Mpz product;
    mpz_set_ui(product, 1);
    for (const auto& d : copy) {
        if (mpz_probab_prime_p(*d, 25) == 0) return false;
        mpz_mul(product, product, *d);
    }
    return mpz_cmp(product, n) == 0;
}

} // namespace

void DependencySquares(const TSiqsContext& ctx, const TCycleSet& set,
                       const std::vector<std::uint64_t>& deps, std::uint32_t ncols, unsigned bit,
                       mpz_ptr x, mpz_ptr y) {
    const std::uint32_t f = ctx.FactorBaseSize;
    const std::uint64_t mask = std::uint64_t(1) << bit;
    std::vector<std::uint32_t> exponents(f, 0);
    std::vector<std::uint32_t> largePrimes;
    Mpz v, t;
    mpz_set_ui(x, 1);
    mpz_set_ui(y, 1);
    const std::size_t columns = std::min<std::size_t>({ncols, deps.size(), set.Cycles.size()});
    for (std::size_t j = 0; j < columns; ++j) {
        if ((deps[j] & mask) == 0) continue;
        const TCycle& c = set.Cycles[j];
        largePrimes.clear();
        for (std::uint32_t k = 0; k < c.RelationCount; ++k) {
            if (c.Relations[k] >= set.Relations.size()) Corrupted();
            const TRelation& r = set.Relations[c.Relations[k]];
            if (r.PolyIndex >= set.Polys.size()) Corrupted();
            const TSievePoly& poly = *set.Polys[r.PolyIndex];
            if (poly.AIndex >= set.AValues.size()) Corrupted();
            // v = A*|x| + B, or A*|x| - B for negative x: v^2 = Q(x) + kN.
            mpz_mul_ui(v, *set.AValues[poly.AIndex], r.Offset & 0x7FFFFFFFu);
            if (r.Offset & 0x80000000u)
                mpz_sub(v, v, poly.BValue);
            else
                mpz_add(v, v, poly.BValue);
            mpz_mul(x, x, v);
            mpz_mod(x, x, ctx.KN);
            for (std::uint32_t e = 0; e < r.FactorCount; ++e) {
                if (r.Factors[e] >= f) Corrupted();
                ++exponents[r.Factors[e]];
            }
            if (r.LargePrime1 != 1) largePrimes.push_back(r.LargePrime1);
            if (r.LargePrime2 != 1) largePrimes.push_back(r.LargePrime2);
        }
        // Within a cycle every large prime occurs an even number of times.
        std::sort(largePrimes.begin(), largePrimes.end());
        for (std::size_t k = 0; k < largePrimes.size();) {
            std::size_t run = k;
            while (run < largePrimes.size() && largePrimes[run] == largePrimes[k])
                ++run;
            mpz_set_ui(t, largePrimes[k]);
            mpz_powm_ui(t, t, (run - k) / 2, ctx.KN);
            mpz_mul(y, y, t);
            mpz_mod(y, y, ctx.KN);
            k = run;
        }
    }
    // Index 0 is the sign: an even count of negative values leaves it out.
    for (std::uint32_t i = 1; i < f; ++i) {
        const std::uint32_t half = exponents[i] / 2;
        if (half == 0) continue;
        mpz_set_ui(t, ctx.FactorBase[i].Prime);
        mpz_powm_ui(t, t, half, ctx.KN);
        mpz_mul(y, y, t);
        mpz_mod(y, y, ctx.KN);
    }
}

namespace {

// The squares of dependencies first .. first + count - 1 into xs and ys, one thread each (the
// calling thread takes those it could not start a thread for).
void MakeSquares(const TSiqsContext& ctx, const TCycleSet& set,
                 const std::vector<std::uint64_t>& deps, std::uint32_t ncols, unsigned first,
                 unsigned count, std::vector<Mpz>& xs, std::vector<Mpz>& ys) {
    RunParts(count, [&](unsigned k) {
        DependencySquares(ctx, set, deps, ncols, first + k, xs[k], ys[k]);
    });
}

} // namespace

std::vector<std::string> ReportDivisors(const TDivisorTable& divisors, mpz_srcptr n) {
    TDivisorTable table;
    Mpz g;
    for (const auto& d : divisors) {
        mpz_gcd(g, *d, n);
        if (mpz_cmp_ui(g, 1) == 0 || mpz_cmp(g, n) == 0 || Contains(table, g)) continue;
        table.push_back(std::make_unique<Mpz>());
        mpz_set(*table.back(), g);
    }
    SplitDivisors(table);
    SortUnique(table);
    std::vector<std::string> texts;
    for (const auto& d : table)
        texts.push_back(IntToText(*d, 10));
    return texts;
}

void ExtractFactors(const TSiqsContext& ctx, const TCycleSet& set,
                    const std::vector<std::uint64_t>& deps, std::uint32_t ncols,
                    std::vector<std::string>& pendingFactors, unsigned threads) {
    TDivisorTable table;
    Mpz z, g;
    // The squares of the next few dependencies are made side by side, one thread each, and
    // then looked at in order, so the result is that of one thread; usually the first one or
    // two split the number, so more would only be thrown away.
    const unsigned batch = std::clamp(threads, 1u, 4u);
    std::vector<Mpz> xs(batch), ys(batch);
    for (unsigned bit = 0; bit < 64; ++bit) {
        const unsigned slot = bit % batch;
        if (slot == 0) {
            const unsigned count = std::min(batch, 64 - bit);
            MakeSquares(ctx, set, deps, ncols, bit, count, xs, ys);
        }
        mpz_srcptr x = xs[slot], y = ys[slot];
        bool added = false;
        for (int side = 0; side < 2; ++side) {
            if (side == 0)
                mpz_add(z, x, y);
            else
                mpz_sub(z, x, y);
            mpz_abs(z, z);
            // A divisor of kN divides N only in part: the multiplier's primes are not N's.
            mpz_gcd(g, ctx.KN, z);
            mpz_gcd(g, g, ctx.N);
            if (mpz_cmp_ui(g, 1) == 0 || mpz_cmp(g, ctx.N) == 0 || Contains(table, g)) continue;
            table.push_back(std::make_unique<Mpz>());
            mpz_set(*table.back(), g);
            added = true;
        }
        if (added && SplitsCompletely(table, ctx.N)) break;
    }
    std::vector<std::string> texts = ReportDivisors(table, ctx.N);
    if (texts.empty()) throw EngineError("SIQS error: No factors found");
    pendingFactors.insert(pendingFactors.end(), texts.begin(), texts.end());
}

} // namespace qz::siqs
