// quicksort: the sieve's in-place sort of fixed-width records (relations, cycles, columns).
#pragma once

#include <cstdint>

namespace qz::siqs {

// Sorts `count` records of `width` bytes at `array` into the order `compare` gives (negative,
// zero or positive, as for qsort). Not stable. Throws EngineError "QSort error" when the array
// is null, the count is 0, the width is 0 or there is no comparison.
void QuickSort(void* array, std::uint32_t count, std::uint32_t width,
               int (*compare)(const void*, const void*));

} // namespace qz::siqs
