// Runs a test body on each kernel set this CPU has: the portable code and, where the processor
// runs it, the AVX-512 code.
#pragma once

#include "sieveKernels.h"

#include <string>
#include <vector>

namespace qz::siqs {

class KernelChoice {
public:
    explicit KernelChoice(TKernelSet set) : saved_(ActiveKernelSet()) { ActiveKernelSet() = set; }
    ~KernelChoice() { ActiveKernelSet() = saved_; }
    KernelChoice(const KernelChoice&) = delete;
    KernelChoice& operator=(const KernelChoice&) = delete;

private:
    TKernelSet saved_;
};

inline std::vector<TKernelSet> AvailableSets() {
    std::vector<TKernelSet> sets{TKernelSet::Portable};
    if (BestKernelSet() != TKernelSet::Portable) sets.push_back(BestKernelSet());
    return sets;
}

inline std::string SetName(TKernelSet set) {
    return set == TKernelSet::Portable ? "portable" : "avx512";
}

} // namespace qz::siqs
