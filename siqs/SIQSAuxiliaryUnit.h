// The quadratic sieve's shared types: run parameters, factor base, the run context, the
// per-worker polynomial and sieve state, relation records, and the 32-bit modular helpers.
//
// Who owns what. A sieve run has one `TSiqsContext`: the number, the factor base and the limits
// derived from it. It is filled before sieving starts and only read while the sieving workers
// run, so any number of workers can share it. Everything that changes from one polynomial to the
// next (A, the B values, the roots, the sieve block, the hit lists) lives in a `TSieveWorker`,
// one per sieving thread. The relation files and the large-prime graph (relationsUnit.h) have a
// single owner, the thread that writes relations.
#pragma once

#include "GmpTypes.h"

#include <functional>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qz::siqs {

// A root value that marks a prime as not sieved for the current A.
constexpr std::uint32_t NotSieved = 4294967295u;
// Positions per sieve block; the interval -M <= x < M is 2*NumBlocks blocks.
constexpr std::uint32_t BlockSize = 65536;
constexpr std::uint32_t MaxAFactors = 20;
// An item of the relation files holds at most this many 32-bit words (x, B index, the factor
// indices, two large primes), so a relation can carry at most 252 factor-base entries.
constexpr std::uint32_t MaxItemWords = 256;
constexpr std::uint32_t MaxRelationFactors = MaxItemWords - 4;
// Slots of saved sieve states in the data folder.
constexpr int SlotCount = 100;

struct TSieveParams {
    std::uint32_t Bits = 0;
    std::uint32_t FactorBaseSize = 0;  // entries asked for
    std::uint32_t LargeMultiplier = 0; // large-prime bound as a multiple of the largest prime
    std::uint32_t SieveSize = 0;       // sieve half-width asked for, in positions
};

// One factor-base index: 0 is the sign -1 (Prime 0), 1 is the prime 2, 2 and up the odd primes
// in increasing order. The roots of the current polynomial are a worker's, not kept here.
struct TFactorBaseEntry {
    std::uint32_t Prime = 0;
    std::uint8_t LogP = 0;        // floor(log2 p + 0.5); 0 for the sign and for 2
    std::uint32_t Reciprocal = 0; // floor(2^40 / p) when 256 < p < 262144, else 0
};

// The growable list of small primes the factor base is drawn from.
struct TPrimeList {
    std::vector<std::uint32_t> Primes;
    std::uint32_t Count = 0;
};

// One sieve run: filled by the factor-base stage (BuildFactorBase), the derived limits
// (DeriveLimits) and the A plan (PlanPolyA), then read-only while workers sieve.
struct TSiqsContext {
    // --- the number and the factor base (BuildFactorBase) ---
    std::uint32_t Multiplier = 1; // k
    Mpz KN;                       // k times the number the run factors
    Mpz N;                        // the number the run factors, without the multiplier
    TSieveParams Params;
    std::vector<TFactorBaseEntry> FactorBase;
    std::uint32_t FactorBaseSize = 0; // F, entries actually filled
    // A square root of kN modulo each odd prime (index >= 2); 0 where the prime divides kN.
    std::vector<std::uint32_t> SqrtKN;
    // Structure-of-arrays copies for the hot loops: Primes[i] and Logs[i] of entry i.
    std::vector<std::uint32_t> Primes;
    std::vector<std::uint8_t> Logs;
    std::uint32_t KNBits = 0; // bit length of kN

    // --- derived limits (DeriveLimits) ---
    std::uint32_t NumBlocks = 0;        // blocks on each side of 0; M = NumBlocks * BlockSize
    std::uint32_t PolysPerBatch = 0;    // polynomials whose large-prime hits are listed together
    std::uint32_t ListChunk = 2048;     // most primes per chunk of those lists
    std::uint32_t MediumPrimeLimit = 0; // first large-prime index (min(F, 4000))
    // First index whose hits are listed per batch of polynomials rather than sieved directly
    // (any index from MediumPrimeLimit to F; the sieve's tuning decides where).
    std::uint32_t ListStart = 0;
    // First index walked across the whole interval; the primes below it are sieved one half
    // block at a time (at most ListStart).
    std::uint32_t WalkStart = 0;
    // First index whose hits are collected with their root moves rather than walked (at most
    // ListStart; below the walk's first prime it starts there).
    std::uint32_t CollectStart = 0;
    std::uint32_t SmallPrimeLimit = 0; // first medium-prime index
    std::uint32_t SieveStartIndex = 2; // first index sieved (SmallPrimeLimit from 800 primes up)
    std::uint32_t LargePrimeMax = 0;   // one large prime must lie below this
    std::uint32_t TrialFudge = 0;      // bits allowed to be missing at trial division
    std::uint32_t SieveFudge = 0;      // bits allowed to be missing at the sieve threshold
    Mpz DoubleLargeLow;                // P^2: smaller cofactors are a single large prime
    Mpz DoubleLargeHigh;               // 0, or the largest cofactor tried as two large primes
    // 0, or the largest cofactor above DoubleLargeHigh that a worker hands out whole (Triples())
    // instead of dropping it: what a third large prime would be split from. Only the
    // benchmarks that weigh a third large prime set it.
    Mpz TripleLargeHigh;

    // --- plan of A (PlanPolyA) ---
    Mpz TargetA;
    std::uint32_t TargetABits = 0;
    std::int32_t LogClassStart[25] = {}; // first index of each LogP class from index 10 on
    std::uint32_t AFactorCount = 0;      // s
    std::uint8_t AFactorBits[MaxAFactors] = {};

    std::uint32_t M() const { return NumBlocks * BlockSize; }
    std::uint32_t PolyCount() const { return 1u << (AFactorCount - 1); } // 2^(s-1)
    // Relations needed before the matrix step.
    std::uint32_t RelationTarget() const { return FactorBaseSize + 96; }
};

// A multiply-with-carry generator; RNDGen.h holds the process-wide one and the pool it is
// seeded from. Declared here so workers can own one.
struct TMwcRandom;

// A and its B polynomials: what a worker needs to sieve them and what cycle building needs to
// rebuild a stored relation's polynomial.
struct TPolyState {
    std::uint32_t AFactorCount = 0;
    std::uint32_t AFactorIndex[MaxAFactors] = {}; // ascending once A is complete
    Mpz PolyA;
    Mpz BTerm[MaxAFactors];                // 2*B_l
    std::uint32_t BCoef[MaxAFactors] = {}; // d_l with B_l = (A/p_l)*d_l, d_l <= p_l/2
    std::unique_ptr<Mpz[]> PolyB;          // 2^(s-1) values reduced into [0, A)
    std::vector<std::int32_t> PolyBShift;  // A's taken off each unreduced B
    std::vector<std::uint8_t> PolyGray;    // bits 0-6 term index, bit 7 subtract
    std::uint32_t PolyBCapacity = 0;
    // BDelta[l][k] = 2*B_l/A mod p_k for every factor-base index k, one contiguous slice per
    // factor l, so that a root move reads one slice.
    std::vector<std::uint32_t> BDeltaBlock;
    std::uint32_t* BDelta[MaxAFactors] = {};
    // Roots of the current polynomial, positions x + M, per factor-base index; NotSieved in both
    // for primes not sieved for this A.
    std::vector<std::uint32_t> Root1, Root2;

    std::uint32_t PolyCount() const { return 1u << (AFactorCount - 1); }
};

// --- modular helpers on 32-bit residues ---
std::uint32_t ModMul(std::uint32_t a, std::uint32_t b, std::uint32_t p);
std::uint32_t ModPow(std::uint32_t a, std::uint32_t e, std::uint32_t p);
int Jacobi(std::uint32_t a, std::uint32_t n);
// A square root of a nonzero quadratic residue a modulo an odd prime p.
std::uint32_t ModSqrt(std::uint32_t a, std::uint32_t p);
std::uint32_t ModInverse(std::uint32_t a, std::uint32_t m);
inline std::uint32_t SubMod(std::uint32_t a, std::uint32_t b, std::uint32_t p) {
    return a >= b ? a - b : a - b + p;
}
// a*b mod p for p below 2^26 (every factor-base prime) without a division: the product fits a
// double exactly, so the quotient estimated in floating point is off by at most one.
inline std::uint32_t MulModSmall(std::uint32_t a, std::uint32_t b, std::uint32_t p,
                                 double inverse) {
    const std::uint64_t ab = std::uint64_t(a) * b;
    const auto q = static_cast<std::uint64_t>(double(a) * double(b) * inverse);
    std::int64_t r = static_cast<std::int64_t>(ab - q * p);
    if (r < 0)
        r += p;
    else if (r >= std::int64_t(p))
        r -= p;
    return static_cast<std::uint32_t>(r);
}
inline std::uint32_t AddMod(std::uint32_t a, std::uint32_t b, std::uint32_t p) {
    return SubMod(a, p - b, p);
}

// --- parameters and factor base ---
TSieveParams LookupSieveParams(std::uint32_t bits);
// Chooses the multiplier for n (before it is multiplied).
std::uint32_t ChooseMultiplier(mpz_srcptr n, const TPrimeList& primes,
                               std::uint32_t factorBaseSize);
// Sets ctx.N = n, chooses k, ctx.KN = k*n, fills the factor base, SqrtKN and the SoA copies.
// `pump` is called every 10000 primes when given.
void BuildFactorBase(TSiqsContext& ctx, mpz_srcptr n, const TPrimeList& primes,
                     std::uint32_t factorBaseSize, void (*pump)(void*) = nullptr,
                     void* pumpArg = nullptr);
// The limits of the derived-limits table; throws "SIQS error: Factor base or sieve size too
// large" when a sieve offset could pass 2^40.
void DeriveLimits(TSiqsContext& ctx);
// The exponent e of the two-large-prime bound: a cofactor splits into two large primes when it
// is at most LargePrimeMax^(1 + e). This one holds from 318 bits (95 digits) up.
constexpr double DefaultPairExponent = 0.75;
// The pair exponent of a kN of `knBits` bits: 0 (one large prime) below 274 bits.
double PairExponentFor(std::uint32_t knBits);
// The large-prime limits and the thresholds that follow from them (LargePrimeMax = multiplier
// times the largest prime of the base; an exponent of 0 keeps one large prime only). DeriveLimits
// calls it with the row's multiplier, and the benchmarks with others.
void SetLargePrimeBounds(TSiqsContext& ctx, std::uint32_t multiplier, double pairExponent);
// Its two formulas: LargePrimeMax (at most 2^32 - 1), and the factor floor(LargePrimeMax^e) that
// multiplies it into the largest cofactor tried as two large primes.
std::uint32_t LargePrimeMaxFor(std::uint32_t largestPrime, std::uint32_t multiplier);
std::uint64_t PairRootFor(std::uint32_t largePrimeMax, double pairExponent);

// Runs part(0) .. part(count - 1), each on a thread of its own; the calling thread takes part 0
// and every part it could not start a thread for, so a machine out of threads still gets all
// done. Rethrows the first failure (in part order) once every part is over.
void RunParts(unsigned count, const std::function<void(unsigned)>& part);

} // namespace qz::siqs
