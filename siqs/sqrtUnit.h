// The square root: the relations of each dependency multiply to a congruence X^2 = Y^2 (mod kN),
// and greatest common divisors of X + Y and X - Y with the number give its factors.
#pragma once

#include "SIQSAuxiliaryUnit.h"
#include "cyclesUnit.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qz::siqs {

// For each of the 64 dependency bits builds X and Y, collects the proper divisors of ctx.N they
// reveal, splits them against each other and appends the distinct ones, ascending, as decimal
// texts to `pendingFactors`. Throws EngineError "SIQS error: No factors found" when none comes
// out. Up to `threads` threads (at most 4) make the dependencies' squares; the result does not
// depend on how many.
void ExtractFactors(const TSiqsContext& ctx, const TCycleSet& set,
                    const std::vector<std::uint64_t>& deps, std::uint32_t ncols,
                    std::vector<std::string>& pendingFactors, unsigned threads = 1);

// X = product of A*x + B over the relations of the columns with `bit` set, Y = the square root
// of the product of their Q(x) values, both modulo kN: X^2 = Y^2 (mod kN).
void DependencySquares(const TSiqsContext& ctx, const TCycleSet& set,
                       const std::vector<std::uint64_t>& deps, std::uint32_t ncols, unsigned bit,
                       mpz_ptr x, mpz_ptr y);

// The factors to report from divisors of kN: each is reduced to its gcd with n (a divisor of kN
// need not divide n), 1 and n are dropped, and the rest are split against each other until any
// two are coprime or equal. Returns them distinct, ascending, as decimal texts.
std::vector<std::string> ReportDivisors(const std::vector<std::unique_ptr<Mpz>>& divisors,
                                        mpz_srcptr n);

} // namespace qz::siqs
