// The sweeps that dominate an iteration, in forms that use wide vector instructions where the
// CPU has them. The choice is made at run time: the library is built for any x86-64, and the
// portable forms in block_ops stay the reference that every wide form must match bit for bit.
#pragma once

#include "block_ops.h"

#include <cstddef>
#include <cstdint>

namespace gfsolve32 {

enum class kernel_set {
    portable,    // byte tables only
    avx512_gfni, // 8x8 bit-matrix products on bytes (AVX-512 F/BW/VBMI and GFNI)
};

// The widest set this CPU runs.
kernel_set best_kernel_set();

// The set the solver uses; starts as best_kernel_set(). Tests that build the library's sources
// into themselves set it to portable, so both forms run against the same expectations.
kernel_set& active_kernel_set();

// A 64x64 matrix cut into 8x8 blocks, block (l, k) taking byte l of a row vector to byte k of
// its product, each block laid out as the bit-matrix operand of an affine byte transform.
struct affine_blocks {
    alignas(64) uint64_t block[8][8]; // [input byte l][output byte k]
};
affine_blocks to_affine_blocks(const small_matrix& m);

// vnext = (vnext & mask) + v·D + v_prev1·E + v_prev2·F and x += v·G over count words.
// Requires kernel_set::avx512_gfni.
void next_block_avx512_gfni(uint64_t* vnext, uint64_t mask, const uint64_t* v,
                            const uint64_t* v_prev1, const uint64_t* v_prev2, uint64_t* x,
                            std::size_t count, const affine_blocks& d, const affine_blocks& e,
                            const affine_blocks& f, const affine_blocks& g);

// aᵀ·b over count words. Requires kernel_set::avx512_gfni.
small_matrix transpose_times_avx512_gfni(const uint64_t* a, const uint64_t* b, std::size_t count);
// z += a·M over count words. Requires kernel_set::avx512_gfni.
void add_times_avx512_gfni(uint64_t* z, const uint64_t* a, std::size_t count,
                           const affine_blocks& m);

// av_av = avᵀ·av, av_v = avᵀ·v and v_v0 = vᵀ·v0 over count words.
// Requires kernel_set::avx512_gfni.
void inner_products_avx512_gfni(const uint64_t* v, const uint64_t* av, const uint64_t* v0,
                                std::size_t count, small_matrix& av_av, small_matrix& av_v,
                                small_matrix& v_v0);

} // namespace gfsolve32
