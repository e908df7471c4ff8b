// A third large prime, for the benchmarks that weigh one: the sieve hands out whole the
// cofactors from the pair bound up to LargePrimeMax^T, and its thresholds let through the
// values with that much more left unsieved.
#pragma once

#include "SIQSAuxiliaryUnit.h"

#include <cmath>
#include <cstdint>

// Sets ctx.TripleLargeHigh to LargePrimeMax^exponent (below 2^96) and loosens both thresholds by
// the bits between it and the largest cofactor the sieve takes now. Call after the large-prime
// bounds are set. False when the exponent is out of range.
inline bool ApplyTripleBound(qz::siqs::TSiqsContext& ctx, double exponent) {
    const double bits = exponent * std::log2(double(ctx.LargePrimeMax));
    if (exponent < 2 || bits >= 95) return false;
    mpz_set_d(ctx.TripleLargeHigh, std::exp2(bits));
    const auto now = static_cast<std::uint32_t>(
        mpz_sgn(ctx.DoubleLargeHigh) ? mpz_sizeinbase(ctx.DoubleLargeHigh, 2)
                                     : std::lround(std::log2(double(ctx.LargePrimeMax))));
    const auto wider = static_cast<std::uint32_t>(mpz_sizeinbase(ctx.TripleLargeHigh, 2));
    if (wider > now) {
        ctx.TrialFudge += wider - now;
        ctx.SieveFudge += wider - now;
    }
    return true;
}
