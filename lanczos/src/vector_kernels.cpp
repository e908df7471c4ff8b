// Wide-vector forms of the iteration's sweeps, compiled for their instruction sets function by
// function and entered only after a run-time check of the CPU.
#include "vector_kernels.h"

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define GFSOLVE32_HAVE_X86_KERNELS 1
#include <immintrin.h>
#else
#define GFSOLVE32_HAVE_X86_KERNELS 0
#endif

namespace gfsolve32 {

kernel_set best_kernel_set() {
#if GFSOLVE32_HAVE_X86_KERNELS
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("gfni"))
        return kernel_set::avx512_gfni;
#endif
    return kernel_set::portable;
}

kernel_set& active_kernel_set() {
    static kernel_set active = best_kernel_set();
    return active;
}

affine_blocks to_affine_blocks(const small_matrix& m) {
    // The affine transform sets bit c of an output byte to the parity of the input byte ANDed
    // with byte 7-c of the operand, so byte 7-c of block (l, k) is column 8k+c of rows
    // 8l..8l+7.
    affine_blocks a{};
    for (unsigned l = 0; l < 8; ++l)
        for (unsigned k = 0; k < 8; ++k) {
            uint64_t op = 0;
            for (unsigned c = 0; c < 8; ++c) {
                uint64_t column = 0;
                for (unsigned i = 0; i < 8; ++i)
                    column |= ((m[8 * l + i] >> (8 * k + c)) & 1) << i;
                op |= column << (8 * (7 - c));
            }
            a.block[l][k] = op;
        }
    return a;
}

#if GFSOLVE32_HAVE_X86_KERNELS

#define GFSOLVE32_AVX512_GFNI __attribute__((target("avx512f,avx512bw,avx512vbmi,gfni")))

namespace {

// The plain byte permute of GCC 12's headers starts from an undefined vector and warns; the
// masked form with every lane selected is the same instruction.
GFSOLVE32_AVX512_GFNI inline __m512i vpermb(__m512i index, __m512i bytes) {
    return _mm512_mask_permutexvar_epi8(_mm512_setzero_si512(), ~__mmask64{0}, index, bytes);
}

// Swaps byte l of lane b with byte b of lane l.
GFSOLVE32_AVX512_GFNI __m512i byte_transpose_index() {
    alignas(64) uint8_t bytes[64];
    for (unsigned lane = 0; lane < 8; ++lane)
        for (unsigned b = 0; b < 8; ++b)
            bytes[8 * lane + b] = static_cast<uint8_t>(8 * b + lane);
    return _mm512_load_si512(bytes);
}

struct loaded_blocks {
    __m512i row[8];
};

GFSOLVE32_AVX512_GFNI loaded_blocks load_blocks(const affine_blocks& a) {
    loaded_blocks m;
    for (unsigned l = 0; l < 8; ++l)
        m.row[l] = _mm512_load_si512(a.block[l]);
    return m;
}

// Eight words at a time, one per 64-bit lane. Permuted by index[l], they give byte l of word b
// in byte b of every lane, so that lane k, transformed by block (l, k), adds byte l's share to byte
// k of all eight products at once; the products come out with word b's byte k at byte b of lane k,
// and one byte transpose turns them back into words. (Spreading by one transpose, a store and
// broadcast loads was slower: the loads wait for the wide store.)
struct byte_spreads {
    __m512i index[8];
};

GFSOLVE32_AVX512_GFNI byte_spreads make_spreads() {
    byte_spreads s;
    alignas(64) uint8_t bytes[64];
    for (unsigned l = 0; l < 8; ++l) {
        for (unsigned lane = 0; lane < 8; ++lane)
            for (unsigned b = 0; b < 8; ++b)
                bytes[8 * lane + b] = static_cast<uint8_t>(8 * b + l);
        s.index[l] = _mm512_load_si512(bytes);
    }
    return s;
}

GFSOLVE32_AVX512_GFNI void next_block_eights(uint64_t* vnext, uint64_t mask, const uint64_t* v,
                                             const uint64_t* v_prev1, const uint64_t* v_prev2,
                                             uint64_t* x, std::size_t count, const affine_blocks& d,
                                             const affine_blocks& e, const affine_blocks& f,
                                             const affine_blocks& g) {
    const __m512i transpose = byte_transpose_index();
    const byte_spreads s = make_spreads();
    const loaded_blocks md = load_blocks(d), me = load_blocks(e), mf = load_blocks(f),
                        mg = load_blocks(g);
    const __m512i keep = _mm512_set1_epi64(static_cast<long long>(mask));
    for (std::size_t j = 0; j < count; j += 8) {
        const __m512i wv = _mm512_loadu_si512(v + j), w1 = _mm512_loadu_si512(v_prev1 + j),
                      w2 = _mm512_loadu_si512(v_prev2 + j);
        // Separate sums keep the XOR chains short.
        __m512i nd = _mm512_setzero_si512(), ne = nd, nf = nd, add_x = nd;
        for (unsigned l = 0; l < 8; ++l) {
            const __m512i sv = vpermb(s.index[l], wv);
            nd = _mm512_xor_si512(nd, _mm512_gf2p8affine_epi64_epi8(sv, md.row[l], 0));
            add_x = _mm512_xor_si512(add_x, _mm512_gf2p8affine_epi64_epi8(sv, mg.row[l], 0));
            ne = _mm512_xor_si512(
                ne, _mm512_gf2p8affine_epi64_epi8(vpermb(s.index[l], w1), me.row[l], 0));
            nf = _mm512_xor_si512(
                nf, _mm512_gf2p8affine_epi64_epi8(vpermb(s.index[l], w2), mf.row[l], 0));
        }
        const __m512i next = _mm512_xor_si512(nd, _mm512_xor_si512(ne, nf));
        const __m512i old = _mm512_and_si512(_mm512_loadu_si512(vnext + j), keep);
        _mm512_storeu_si512(vnext + j, _mm512_xor_si512(old, vpermb(transpose, next)));
        _mm512_storeu_si512(x + j,
                            _mm512_xor_si512(_mm512_loadu_si512(x + j), vpermb(transpose, add_x)));
    }
}

// Eight words as 64 bytes, byte r holding bit r of word b at bit b: a byte permute gathers
// byte l of every word into lane l, and an affine transform by fixed unit bytes transposes each
// lane's 8x8 bits.
GFSOLVE32_AVX512_GFNI inline __m512i bit_slices(__m512i words, __m512i gather) {
    const __m512i units = _mm512_set1_epi64(0x8040201008040201);
    return _mm512_gf2p8affine_epi64_epi8(units, vpermb(gather, words), 0);
}

GFSOLVE32_AVX512_GFNI inline __m512i lane_broadcast(__m512i a, unsigned g) {
    return _mm512_mask_permutexvar_epi64(_mm512_setzero_si512(), 0xff, _mm512_set1_epi64(g), a);
}

GFSOLVE32_AVX512_GFNI __m512i bit_slice_index() {
    alignas(64) uint8_t bytes[64];
    for (unsigned l = 0; l < 8; ++l)
        for (unsigned b = 0; b < 8; ++b)
            bytes[8 * l + b] = static_cast<uint8_t>(8 * (7 - b) + l);
    return _mm512_load_si512(bytes);
}

// sum[g] collects aᵀ·b for rows 8g..8g+7 from a and b as bit slices: with lane g of a's slices
// as the operand, the parity of its byte 7-i ANDed with byte c of b's is entry (8g+7-i, c) for
// those eight words.
struct slice_product {
    __m512i sum[8];
};

GFSOLVE32_AVX512_GFNI void store_product(const slice_product& p, small_matrix& m) {
    for (unsigned g = 0; g < 8; ++g)
        for (unsigned i = 0; i < 8; ++i)
            m[8 * g + 7 - i] =
                _mm512_test_epi8_mask(p.sum[g], _mm512_set1_epi8(static_cast<char>(1u << i)));
}

GFSOLVE32_AVX512_GFNI void inner_products_eights(const uint64_t* v, const uint64_t* av,
                                                 const uint64_t* v0, std::size_t count,
                                                 small_matrix& av_av, small_matrix& av_v,
                                                 small_matrix& v_v0) {
    const __m512i gather = bit_slice_index();
    slice_product p_av_av, p_av_v, p_v_v0;
    for (unsigned g = 0; g < 8; ++g)
        p_av_av.sum[g] = p_av_v.sum[g] = p_v_v0.sum[g] = _mm512_setzero_si512();
    for (std::size_t j = 0; j < count; j += 8) {
        const __m512i sv = bit_slices(_mm512_loadu_si512(v + j), gather);
        const __m512i sav = bit_slices(_mm512_loadu_si512(av + j), gather);
        const __m512i sv0 = bit_slices(_mm512_loadu_si512(v0 + j), gather);
        for (unsigned g = 0; g < 8; ++g) {
            const __m512i lane_av = lane_broadcast(sav, g);
            const __m512i lane_v = lane_broadcast(sv, g);
            p_av_av.sum[g] =
                _mm512_xor_si512(p_av_av.sum[g], _mm512_gf2p8affine_epi64_epi8(sav, lane_av, 0));
            p_av_v.sum[g] =
                _mm512_xor_si512(p_av_v.sum[g], _mm512_gf2p8affine_epi64_epi8(sv, lane_av, 0));
            p_v_v0.sum[g] =
                _mm512_xor_si512(p_v_v0.sum[g], _mm512_gf2p8affine_epi64_epi8(sv0, lane_v, 0));
        }
    }
    store_product(p_av_av, av_av);
    store_product(p_av_v, av_v);
    store_product(p_v_v0, v_v0);
}

GFSOLVE32_AVX512_GFNI void transpose_times_eights(const uint64_t* a, const uint64_t* b,
                                                  std::size_t count, small_matrix& out) {
    const __m512i gather = bit_slice_index();
    slice_product p;
    for (unsigned g = 0; g < 8; ++g)
        p.sum[g] = _mm512_setzero_si512();
    for (std::size_t j = 0; j < count; j += 8) {
        const __m512i sa = bit_slices(_mm512_loadu_si512(a + j), gather);
        const __m512i sb = bit_slices(_mm512_loadu_si512(b + j), gather);
        for (unsigned g = 0; g < 8; ++g)
            p.sum[g] = _mm512_xor_si512(
                p.sum[g], _mm512_gf2p8affine_epi64_epi8(sb, lane_broadcast(sa, g), 0));
    }
    store_product(p, out);
}

GFSOLVE32_AVX512_GFNI void add_times_eights(uint64_t* z, const uint64_t* a, std::size_t count,
                                            const affine_blocks& m) {
    const __m512i transpose = byte_transpose_index();
    const byte_spreads s = make_spreads();
    const loaded_blocks mm = load_blocks(m);
    for (std::size_t j = 0; j < count; j += 8) {
        const __m512i w = _mm512_loadu_si512(a + j);
        __m512i lo = _mm512_setzero_si512(), hi = lo;
        for (unsigned l = 0; l < 8; l += 2) {
            lo = _mm512_xor_si512(
                lo, _mm512_gf2p8affine_epi64_epi8(vpermb(s.index[l], w), mm.row[l], 0));
            hi = _mm512_xor_si512(
                hi, _mm512_gf2p8affine_epi64_epi8(vpermb(s.index[l + 1], w), mm.row[l + 1], 0));
        }
        _mm512_storeu_si512(z + j, _mm512_xor_si512(_mm512_loadu_si512(z + j),
                                                    vpermb(transpose, _mm512_xor_si512(lo, hi))));
    }
}

} // namespace

small_matrix transpose_times_avx512_gfni(const uint64_t* a, const uint64_t* b, std::size_t count) {
    const std::size_t whole = count - count % 8;
    small_matrix out;
    transpose_times_eights(a, b, whole, out);
    if (whole == count) return out;
    const std::size_t rest = count - whole;
    uint64_t tail[2][8] = {};
    std::memcpy(tail[0], a + whole, rest * sizeof(uint64_t));
    std::memcpy(tail[1], b + whole, rest * sizeof(uint64_t));
    small_matrix t;
    transpose_times_eights(tail[0], tail[1], 8, t);
    return add(out, t);
}

void add_times_avx512_gfni(uint64_t* z, const uint64_t* a, std::size_t count,
                           const affine_blocks& m) {
    const std::size_t whole = count - count % 8;
    add_times_eights(z, a, whole, m);
    if (whole == count) return;
    const std::size_t rest = count - whole;
    uint64_t tail[2][8] = {};
    std::memcpy(tail[0], z + whole, rest * sizeof(uint64_t));
    std::memcpy(tail[1], a + whole, rest * sizeof(uint64_t));
    add_times_eights(tail[0], tail[1], 8, m);
    std::memcpy(z + whole, tail[0], rest * sizeof(uint64_t));
}

void inner_products_avx512_gfni(const uint64_t* v, const uint64_t* av, const uint64_t* v0,
                                std::size_t count, small_matrix& av_av, small_matrix& av_v,
                                small_matrix& v_v0) {
    const std::size_t whole = count - count % 8;
    inner_products_eights(v, av, v0, whole, av_av, av_v, v_v0);
    if (whole == count) return;
    const std::size_t rest = count - whole;
    uint64_t tail[3][8] = {};
    std::memcpy(tail[0], v + whole, rest * sizeof(uint64_t));
    std::memcpy(tail[1], av + whole, rest * sizeof(uint64_t));
    std::memcpy(tail[2], v0 + whole, rest * sizeof(uint64_t));
    small_matrix t_av_av, t_av_v, t_v_v0;
    inner_products_eights(tail[0], tail[1], tail[2], 8, t_av_av, t_av_v, t_v_v0);
    av_av = add(av_av, t_av_av);
    av_v = add(av_v, t_av_v);
    v_v0 = add(v_v0, t_v_v0);
}

void next_block_avx512_gfni(uint64_t* vnext, uint64_t mask, const uint64_t* v,
                            const uint64_t* v_prev1, const uint64_t* v_prev2, uint64_t* x,
                            std::size_t count, const affine_blocks& d, const affine_blocks& e,
                            const affine_blocks& f, const affine_blocks& g) {
    const std::size_t whole = count - count % 8;
    next_block_eights(vnext, mask, v, v_prev1, v_prev2, x, whole, d, e, f, g);
    if (whole == count) return;
    // The last few words go through a zero-padded copy rather than a masked access, which
    // memory checkers cannot follow.
    const std::size_t rest = count - whole;
    uint64_t tail[5][8] = {};
    std::memcpy(tail[0], vnext + whole, rest * sizeof(uint64_t));
    std::memcpy(tail[1], v + whole, rest * sizeof(uint64_t));
    std::memcpy(tail[2], v_prev1 + whole, rest * sizeof(uint64_t));
    std::memcpy(tail[3], v_prev2 + whole, rest * sizeof(uint64_t));
    std::memcpy(tail[4], x + whole, rest * sizeof(uint64_t));
    next_block_eights(tail[0], mask, tail[1], tail[2], tail[3], tail[4], 8, d, e, f, g);
    std::memcpy(vnext + whole, tail[0], rest * sizeof(uint64_t));
    std::memcpy(x + whole, tail[4], rest * sizeof(uint64_t));
}

#else

small_matrix transpose_times_avx512_gfni(const uint64_t*, const uint64_t*, std::size_t) {
    return {};
}
void add_times_avx512_gfni(uint64_t*, const uint64_t*, std::size_t, const affine_blocks&) {}

void inner_products_avx512_gfni(const uint64_t*, const uint64_t*, const uint64_t*, std::size_t,
                                small_matrix&, small_matrix&, small_matrix&) {}

void next_block_avx512_gfni(uint64_t*, uint64_t, const uint64_t*, const uint64_t*, const uint64_t*,
                            uint64_t*, std::size_t, const affine_blocks&, const affine_blocks&,
                            const affine_blocks&, const affine_blocks&) {}

#endif

} // namespace gfsolve32
