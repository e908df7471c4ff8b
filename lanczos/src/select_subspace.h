// Chooses the columns of the current block that the next Lanczos step keeps, and the inverse of
// the Gram matrix restricted to them.
#pragma once

#include "block_ops.h"

#include <array>
#include <cstdint>

namespace gfsolve32 {

struct subspace {
    small_matrix winv{};         // inverse of VAV on the chosen columns, zero elsewhere
    std::array<uint8_t, 64> s{}; // the chosen columns, in the order they were chosen
    unsigned dim = 0;            // 0 means the iteration broke down
    uint64_t mask() const;       // the chosen columns as bits
};

// Columns left out last time are tried first, so that every column is kept at least every other
// step; a step that cannot keep that promise reports dim = 0.
subspace select_subspace(const small_matrix& vav, const subspace& previous);

// The choice that precedes the first step: all 64 columns, in order.
subspace initial_subspace();

} // namespace gfsolve32
