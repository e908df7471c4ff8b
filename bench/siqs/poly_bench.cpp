// The per-run and per-polynomial costs of the sieve's set-up: prime list, factor base, plan and
// the first A of a 100-digit number, and one self-initialising step over the whole factor base
// (vector kernels where the processor has them, and the portable code).
#include "RNDGen.h"
#include "polyUnit.h"
#include "prime_sieveUnit.h"
#include "semiprime.h"
#include "sieveKernels.h"

#include <chrono>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;
double Since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

} // namespace

int main() {
    using namespace qz::siqs;
    const std::string text = MakeSemiprime(100, 1);
    qz::Mpz n;
    mpz_set_str(n, text.c_str(), 10);
    double best = 1e9;
    TSiqsContext* kept = nullptr;
    for (int rep = 0; rep < 5; ++rep) {
        auto* ctx = new TSiqsContext;
        TPolyState poly;
        TMwcRandom random{1, 2};
        const auto t0 = Clock::now();
        ctx->Params = LookupSieveParams(static_cast<std::uint32_t>(mpz_sizeinbase(n, 2)));
        TPrimeList primes;
        BuildPrimeList(primes, 2 * ctx->Params.FactorBaseSize + 100, 16777215);
        const double tPrimes = Since(t0);
        BuildFactorBase(*ctx, n, primes, ctx->Params.FactorBaseSize);
        const double tBase = Since(t0);
        DeriveLimits(*ctx);
        PlanPolyA(*ctx);
        AllocPolyState(*ctx, poly);
        NewPolyA(*ctx, poly, random);
        const double t = Since(t0);
        if (rep == 4)
            std::printf("  prime list %.1f ms, factor base %.1f ms, plan and first A %.1f ms\n",
                        tPrimes * 1e3, (tBase - tPrimes) * 1e3, (t - tBase) * 1e3);
        if (t < best) best = t;
        delete kept;
        kept = ctx;
    }
    std::printf(
        "100 digits: factor base of %u primes and the first A (s = %u): %.1f ms (best of 5)\n",
        kept->FactorBaseSize, kept->AFactorCount, best * 1e3);

    // One step over a 60,000-prime factor base (the one of about 300 bits).
    const std::string text2 = MakeSemiprime(91, 1);
    mpz_set_str(n, text2.c_str(), 10);
    TSiqsContext ctx;
    PrepareSieveContext(ctx, n);
    TPolyState poly;
    AllocPolyState(ctx, poly);
    TMwcRandom random{3, 4};
    NewPolyA(ctx, poly, random);
    for (TKernelSet set : {BestKernelSet(), TKernelSet::Portable}) {
        ActiveKernelSet() = set;
        // A new A: its roots and steps for every prime.
        const auto tA = Clock::now();
        for (int rep = 0; rep < 20; ++rep)
            NewPolyA(ctx, poly, random);
        std::printf("a new A, %u primes, %s: %.2f ms\n", ctx.FactorBaseSize,
                    set == TKernelSet::Portable ? "portable" : "vector kernels",
                    Since(tA) / 20.0 * 1e3);
        const std::uint32_t steps = poly.PolyCount() - 1;
        const auto t0 = Clock::now();
        for (int rep = 0; rep < 20; ++rep)
            for (std::uint32_t i = 1; i <= steps; ++i)
                NextPolyRoots(ctx, poly, i, 2, ctx.FactorBaseSize);
        const double per = Since(t0) / (20.0 * steps);
        std::printf("one self-initialising step, %u primes, %s: %.1f us\n", ctx.FactorBaseSize,
                    set == TKernelSet::Portable ? "portable" : "vector kernels", per * 1e6);
    }
}
