// squfofUnit: Shanks' square forms factorization of sieve cofactors up to 62 bits, raced over
// sixteen multipliers.
#pragma once

#include <gmp.h>

#include <cstdint>

namespace qz::siqs {

// The first proper factor f of y (1 < f < y, f divides y) that any multiplier's race yields, or
// 0 when none does within the shared step budget, when y has more than 62 bits, or when y is
// below 4. A race that ends on a trivial factor (one of its multiplier) drops out and the others
// go on. A perfect square gives its root. Meant for odd composites; an even y above 2 gives 2.
// Allocates nothing and keeps no state, so any number of threads may call it.
std::uint64_t Squfof(std::uint64_t y);
// The same for a non-negative GMP integer; negative or larger than 62 bits gives 0.
std::uint64_t Squfof(mpz_srcptr y);

} // namespace qz::siqs
