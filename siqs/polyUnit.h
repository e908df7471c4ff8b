// Polynomials of the sieve: Q(x) = (A*x + B)^2 - kN with A a product of s factor-base primes and
// the 2^(s-1) values of B that go with it, their sieve roots, and the self-initialising step that
// moves every root from one B to the next with one modular addition.
#pragma once

#include "SIQSAuxiliaryUnit.h"

namespace qz::siqs {

// Everything a sieve run of n needs before its first A: the parameters (at least 100
// factor-base entries), the prime list, the factor base, the derived limits and the plan of A.
void PrepareSieveContext(TSiqsContext& ctx, mpz_srcptr n);
// Plans the size and makeup of A once per run: TargetA, TargetABits, LogClassStart,
// AFactorCount and AFactorBits. Throws "Can't handle numbers of this size" or
// "SIQS error: Assigning bits to poly factors". A `shift` makes TargetA 2^shift times the size
// that suits the interval.
void PlanPolyA(TSiqsContext& ctx, int shift = 0);
// Plans A with s factors where the interval's size plans another count: relation files hold
// their A values as lists of s factors, so files sieved by a release whose plan differed can
// still be read and extended. Takes A up to three bits smaller (fewer factors) or larger (more),
// the nearest that gives s; false, with the usual plan, when none does.
bool PlanPolyAWithFactors(TSiqsContext& ctx, std::uint32_t s);
// Sizes a worker's per-A arrays for the plan.
void AllocPolyState(const TSiqsContext& ctx, TPolyState& poly);
// Sizes only the arrays BuildPolyB fills (the B values), as reading relations back needs.
void AllocPolyB(const TSiqsContext& ctx, TPolyState& poly);
// Chooses a new random A (drawing again when no last factor can be placed), computes its B
// values, the roots of polynomial 0 for every factor-base prime and the BDelta tables. With
// `helper`, a large factor base is shared with a second thread (for a sole sieving worker; with
// several, each keeps to its own core).
void NewPolyA(const TSiqsContext& ctx, TPolyState& poly, TMwcRandom& random, bool helper = true);
// BTerm, PolyB, PolyBShift and PolyGray for the A in poly.PolyA / poly.AFactorIndex.
void BuildPolyB(const TSiqsContext& ctx, TPolyState& poly);
// Moves the roots of the primes in [from, to) from polynomial i-1 to polynomial i (1 <= i <
// 2^(s-1)). Below MediumPrimeLimit the pair is kept sorted and NotSieved entries are skipped.
void NextPolyRoots(const TSiqsContext& ctx, TPolyState& poly, std::uint32_t i, std::uint32_t from,
                   std::uint32_t to);
// The same, portable code only (for the tests that compare the vector path with it).
void NextPolyRootsPortable(const TSiqsContext& ctx, TPolyState& poly, std::uint32_t i,
                           std::uint32_t from, std::uint32_t to);

} // namespace qz::siqs
