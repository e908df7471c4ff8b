// Proofs of a factorization's prime factors: which probable primes to prove, the proofs (PARI's
// ECPP in one worker process for the whole list), and the report lines that say what came of
// them.
#pragma once

#include "CalcState.h"
#include "Host.h"

#include <string>
#include <vector>

namespace qz {

enum class FactorProof {
    Quick, // the factors whose proofs are expected to take QuickProofSeconds together
    All,   // every factor, however long
    None,  // no proof: the factors stay probable primes
};

// The default's budget: proofs that add about a second to a factorization. Below 2^64 a proof
// costs nothing (Baillie-PSW is one there), and one factor of up to about 300 digits fits.
inline constexpr double QuickProofSeconds = 1.0;

struct FactorToProve {
    std::string decimal; // the factor
    std::string shown;   // as the report writes it (the entry base)
};

struct FactorProofOutcome {
    std::vector<bool> proven;       // by the index of the factor
    std::vector<std::string> lines; // for the report, in order; none when there was no proof
    bool stopped = false;           // Abort ended the proofs
};

// The indices of `factors` that `mode` proves: under Quick, the smallest first while their
// expected times (ExpectedProofSeconds, one core) add up to at most QuickProofSeconds.
std::vector<std::size_t> ChooseFactorsToProve(const std::vector<FactorToProve>& factors,
                                              FactorProof mode);

// Proves the chosen factors, smallest first, pumping the host and showing the proof's progress
// on it. AbortRequested stops them; the factors not proven by then stay probable. A factor that
// turns out composite (Baillie-PSW has no known pseudoprime, so this would be news) gets a line
// that says so plainly, as does a proof that fails.
FactorProofOutcome ProveFactors(const std::vector<FactorToProve>& factors, FactorProof mode,
                                const StopFlags& flags, Host& host);

} // namespace qz
