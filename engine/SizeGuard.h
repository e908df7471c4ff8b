// Refuses results that would not fit in memory before GMP is asked for them: GMP aborts the
// whole process when an allocation fails or a number outgrows its size field.
#pragma once

#include <cstdint>

namespace qz {

// Physical memory we allow one computation to plan for, in bytes.
std::uint64_t MemoryBudgetBytes();

// Throws EngineError with a readable message when a result of about `bits` bits, written as
// text in `base`, would not fit. `workFactor` is how many result-sized numbers the computation
// holds at its peak.
void EnsureResultFits(double bits, int base, double workFactor = 4.0);

// The same for floating numbers of the given precision (each operation holds a few of them).
void EnsurePrecisionFits(long precisionBits, int base);

} // namespace qz
