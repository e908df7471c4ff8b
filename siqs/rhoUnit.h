// rhoUnit: splitting the sieve's two-large-prime cofactors on machine words: a base-2 Fermat test
// and Brent's variant of Pollard's rho, both in Montgomery arithmetic.
#pragma once

#include <cstdint>

namespace qz::siqs {

// Whether 2^(n-1) = 1 (mod n), for odd n from 3 to 2^63 - 1: true for every prime and for the
// few base-2 pseudoprimes; false for even n, n < 3 and n >= 2^63.
bool Base2Fermat(std::uint64_t n);

// A proper factor of n (1 < f < n, f divides n), or 0 when the walks used up `budget` steps or
// n is below 4 or from 2^63 up. Several walks are tried one after another (x -> x^2 + c for
// c = 1, 2, ...) when a walk ends on n itself. Meant for odd composites whose smaller factor is a
// million or more (the sieve's cofactors of 44 to 52 bits: about half SQUFOF's time); an even n
// above 2 gives 2, a prime gives 0 once its walks end or the budget is spent. Allocates nothing
// and keeps no state.
std::uint64_t PollardRho(std::uint64_t n, std::uint64_t budget);

// PollardRho on each of n[0..count) with the same budget each, out[i] for n[i]. The walks of
// several numbers run side by side, which hides most of a Montgomery product's latency: about
// 2.5 times the throughput of one walk at a time. A factor found may differ from PollardRho's.
void PollardRhoMany(const std::uint64_t* n, std::size_t count, std::uint64_t budget,
                    std::uint64_t* out);

} // namespace qz::siqs
