// The sieve's inner loops that gain from wide vectors: the candidate scan of a sieve block, the
// self-initialising root moves and the root match of trial division. Each has a portable form
// and an AVX-512 form; the one used is chosen from the CPU at run time, and the tests run both.
#pragma once

#include "SIQSAuxiliaryUnit.h"

#include <cstdint>

namespace qz::siqs {

enum class TKernelSet {
    Portable,
    Avx512, // AVX-512 F, BW and VL
};

// The widest set this CPU runs.
TKernelSet BestKernelSet();
// The set the sieve uses; starts as BestKernelSet(). The tests set it to compare the forms.
TKernelSet& ActiveKernelSet();

// Writes the offsets o < len (ascending) whose byte is above `cutoff` and has its top bit set,
// at most `max` of them; returns how many were written.
std::uint32_t ScanCandidates(const std::uint8_t* blk, std::uint32_t len, std::uint32_t cutoff,
                             std::uint32_t* out, std::uint32_t max);

// Moves the roots of [from, to) by their delta (added when `up`, else subtracted, modulo p),
// skipping entries whose first root is NotSieved and storing each pair smaller first.
void MoveRootsSorted(std::uint32_t* r1, std::uint32_t* r2, const std::uint32_t* primes,
                     const std::uint32_t* delta, std::uint32_t from, std::uint32_t to, bool up);
// The same without the skip and the ordering, with the delta of index k at
// delta[(k - from) * stride].
void MoveRootsStrided(std::uint32_t* r1, std::uint32_t* r2, const std::uint32_t* primes,
                      const std::uint32_t* delta, std::uint32_t stride, std::uint32_t from,
                      std::uint32_t to, bool up);

// Moves the roots of [from, to) as MoveRootsStrided with stride 1 (unless `move` is false), then
// writes (x | log p << 24) for every x = r + j p below `twoM` of each root r, j from 0 to `hits`
// (every prime of the range has floor(twoM / p) = hits, so only the last can fall outside), and
// returns how many. NotSieved roots are skipped. `out` needs room for 2 (hits + 1) (to - from)
// + 16 values.
std::uint32_t MoveRootsAndCollect(std::uint32_t* r1, std::uint32_t* r2, const std::uint32_t* primes,
                                  const std::uint8_t* logs, const std::uint32_t* delta,
                                  std::uint32_t from, std::uint32_t to, bool move, bool up,
                                  std::uint32_t hits, std::uint32_t twoM, std::uint32_t* out);

// The hits of `polys` polynomials in a row from the roots of the primes [from, to). A prime's
// roots are r1[k] and r1[k] - gap[k] modulo p: the two roots of an A's polynomials lie the same
// distance apart, so only the first moves. For each j in turn, every root r (those of primes
// with NotSieved in r1 skipped) writes the word x | (k - from) << shift of every x = r + i p
// below `twoM` to out[j] + count[j], advancing count[j], and then r1 moves by delta[j][k - from]
// (added when up[j], else subtracted, modulo p; no move when delta[j] is null, which only the
// last may be). Needs ascending primes, x < 2^shift and to - from <= 2^(32 - shift); each list
// needs room for its words plus 16.
constexpr std::uint32_t MaxListPolys = 32;
void CollectAndMoveRoots(std::uint32_t* r1, const std::uint32_t* gap, const std::uint32_t* primes,
                         std::uint32_t from, std::uint32_t to, std::uint32_t polys,
                         const std::uint32_t* const* delta, const bool* up, std::uint32_t twoM,
                         std::uint32_t shift, std::uint32_t* const* out, std::uint32_t* count);

// The words come in `chunks` chunks: chunk c holds words[ends[c - 1], ends[c]) (from 0), and
// its words' index parts count from bases[c]. For every word w whose low `shift` bits equal
// pos[j] (j < npos <= MatchBatch), appends bases[c] + (w >> shift) to out[j * room ...] while
// found[j] < room, in word order.
void MatchHitWords(const std::uint32_t* words, const std::uint32_t* ends,
                   const std::uint32_t* bases, std::uint32_t chunks, std::uint32_t shift,
                   const std::uint32_t* pos, std::uint32_t npos, std::uint32_t room,
                   std::uint32_t* out, std::uint32_t* found);

// What the roots of a new A are computed from, and where they go.
struct TNewARoots {
    const std::uint32_t* Primes = nullptr;
    const std::uint32_t* SqrtKN = nullptr;
    std::uint32_t S = 0;                      // factors of A
    std::uint32_t AFactors[MaxAFactors] = {}; // the primes p_l whose product is A
    std::uint32_t BCoef[MaxAFactors] = {};    // d_l with B_l = (A/p_l) d_l
    std::uint32_t Shift = 0;                  // A's taken off the sum of the B_l to give B_0
    std::uint32_t M = 0;
    std::uint32_t* Root1 = nullptr; // out: roots of polynomial 0 plus M, smaller first
    std::uint32_t* Root2 = nullptr;
    std::uint32_t* Delta[MaxAFactors] = {}; // out: Delta[l][k] = 2 B_l / A mod p_k
};
// Fills roots and deltas of every index in [from, to), from A's factors alone: A mod p and
// (A/p_l) mod p are products of the factors' residues. Primes that divide A get meaningless
// values, for the caller to overwrite.
void ComputeNewARoots(const TNewARoots& in, std::uint32_t from, std::uint32_t to);

// Writes the indices k of [from, to) (ascending) with pos mod p_k equal to r1[k] or r2[k] and
// returns how many. `inverse` holds 1/p_k as floats; pos must be below 2^23.
std::uint32_t MatchRoots(std::uint32_t pos, const std::uint32_t* primes, const float* inverse,
                         const std::uint32_t* r1, const std::uint32_t* r2, std::uint32_t from,
                         std::uint32_t to, std::uint32_t* out);

// The root match for up to MatchBatch positions (each below 2^23) in one pass over the roots:
// the indices k of [from, to) matching position j go to out[j * room], ascending, and their
// number to found[j] (a list stops at `room`). From `direct` up every prime exceeds every
// position, so there a root matches when it equals the position.
constexpr std::uint32_t MatchBatch = 8;
void MatchRootsBatch(const std::uint32_t* pos, std::uint32_t count, const std::uint32_t* primes,
                     const float* inverse, const std::uint32_t* r1, const std::uint32_t* r2,
                     std::uint32_t from, std::uint32_t direct, std::uint32_t to, std::uint32_t room,
                     std::uint32_t* out, std::uint32_t* found);

} // namespace qz::siqs
