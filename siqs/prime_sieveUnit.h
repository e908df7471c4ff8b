// The small primes in increasing order, from a segmented sieve of odd numbers that never holds
// more than one 8 KB segment, so the list for the largest factor bases needs no full-size table.
#pragma once

#include "SIQSAuxiliaryUnit.h"

namespace qz::siqs {

// Fills `list` with the first wantCount primes not above maxValue (fewer when there are not so
// many).
void BuildPrimeList(TPrimeList& list, std::uint32_t wantCount, std::uint32_t maxValue);

} // namespace qz::siqs
