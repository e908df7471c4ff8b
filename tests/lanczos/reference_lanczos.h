// A slow, literal block Lanczos: one bit at a time, caller's column order, no packing. The
// library must give the same status, iteration count and dependency words for the same matrix
// and the same random values.
#pragma once

#include "test_matrix.h"

#include <cstdint>
#include <vector>

namespace gfsolve32_test {

struct reference_result {
    int32_t status = 0;
    uint32_t iterations = 0;
    std::vector<uint64_t> dependencies; // the first ncols words
};

reference_result reference_lancmatrix(const test_matrix& m, uint32_t (*random_source)());

} // namespace gfsolve32_test
