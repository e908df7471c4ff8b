// Turns the blocks left by the Lanczos iteration into vectors that B maps to zero.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gfsolve32 {

// x and v are the solution and the current block, ax = B·x and av = B·v; all are read over their
// first ncols words. Rewrites those words of x so that each bit k still set somewhere is a
// combination of the 128 columns of x and v whose image is zero in rows below ncols; bits below
// the rank of those images are cleared.
void combine_null_vectors(uint64_t* x, const uint64_t* v, const uint64_t* ax, const uint64_t* av,
                          std::size_t ncols);

// Bit j of row k becomes bit k of word j, for j < ncols; rows are ceil(ncols/64) words apart and
// must be zero on entry.
void transpose_block(const uint64_t* block, std::size_t ncols, uint64_t* rows);

} // namespace gfsolve32
