// Portable and AVX-512 forms of the sieve's vector kernels. The wide forms are compiled for
// their instruction set function by function and entered only after a run-time check of the
// CPU, so the program still runs on any x86-64 (and on other processors with the portable forms).
#include "sieveKernels.h"

#include "SIQSAuxiliaryUnit.h"

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QZ_SIQS_X86_KERNELS 1
#include <immintrin.h>
#define QZ_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))
#else
#define QZ_SIQS_X86_KERNELS 0
#endif

namespace qz::siqs {

TKernelSet BestKernelSet() {
#if QZ_SIQS_X86_KERNELS
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl"))
        return TKernelSet::Avx512;
#endif
    return TKernelSet::Portable;
}

TKernelSet& ActiveKernelSet() {
    static TKernelSet active = BestKernelSet();
    return active;
}

namespace {

constexpr std::uint64_t TopBits = 0x8080808080808080ull;

std::uint32_t ScanPortable(const std::uint8_t* blk, std::uint32_t len, std::uint32_t cutoff,
                           std::uint32_t* out, std::uint32_t max) {
    std::uint32_t found = 0;
    std::uint32_t g = 0;
    for (; g + 32 <= len; g += 32) {
        std::uint64_t w[4];
        std::memcpy(w, blk + g, 32);
        if (((w[0] | w[1] | w[2] | w[3]) & TopBits) == 0) continue;
        for (std::uint32_t o = g; o < g + 32; ++o)
            if (blk[o] > cutoff && (blk[o] & 0x80)) {
                if (found == max) return found;
                out[found++] = o;
            }
    }
    for (std::uint32_t o = g; o < len; ++o)
        if (blk[o] > cutoff && (blk[o] & 0x80)) {
            if (found == max) return found;
            out[found++] = o;
        }
    return found;
}

inline std::uint32_t MoveOne(std::uint32_t r, std::uint32_t d, std::uint32_t p, bool up) {
    return up ? AddMod(r, d, p) : SubMod(r, d, p);
}

void MoveSortedPortable(std::uint32_t* r1, std::uint32_t* r2, const std::uint32_t* primes,
                        const std::uint32_t* delta, std::uint32_t from, std::uint32_t to, bool up) {
    for (std::uint32_t k = from; k < to; ++k) {
        if (r1[k] == NotSieved) continue;
        const std::uint32_t p = primes[k], d = delta[k];
        const std::uint32_t a = MoveOne(r1[k], d, p, up), b = MoveOne(r2[k], d, p, up);
        r1[k] = a < b ? a : b;
        r2[k] = a < b ? b : a;
    }
}

void MoveStridedPortable(std::uint32_t* r1, std::uint32_t* r2, const std::uint32_t* primes,
                         const std::uint32_t* delta, std::uint32_t stride, std::uint32_t from,
                         std::uint32_t to, bool up) {
    for (std::uint32_t k = from; k < to; ++k) {
        const std::uint32_t p = primes[k], d = delta[std::size_t(k - from) * stride];
        r1[k] = MoveOne(r1[k], d, p, up);
        r2[k] = MoveOne(r2[k], d, p, up);
    }
}

std::uint32_t MoveAndCollectPortable(std::uint32_t* r1, std::uint32_t* r2,
                                     const std::uint32_t* primes, const std::uint8_t* logs,
                                     const std::uint32_t* delta, std::uint32_t from,
                                     std::uint32_t to, bool move, bool up, std::uint32_t twoM,
                                     std::uint32_t* out) {
    std::uint32_t n = 0;
    for (std::uint32_t k = from; k < to; ++k) {
        std::uint32_t a = r1[k], b = r2[k];
        if (a == NotSieved) continue;
        if (move) {
            const std::uint32_t p = primes[k], d = delta[k - from];
            r1[k] = a = MoveOne(a, d, p, up);
            r2[k] = b = MoveOne(b, d, p, up);
        }
        const std::uint32_t tag = std::uint32_t(logs[k]) << 24;
        // Written always, kept only when inside: no branch to mispredict.
        out[n] = a | tag;
        n += a < twoM;
        out[n] = b | tag;
        n += b < twoM;
    }
    return n;
}

// pos mod p from a float quotient that may be one off either way.
inline std::uint32_t Remainder(std::uint32_t pos, std::uint32_t p, float inverse) {
    const auto q = static_cast<std::int32_t>(static_cast<float>(pos) * inverse);
    std::int32_t r = static_cast<std::int32_t>(pos) - q * static_cast<std::int32_t>(p);
    if (r < 0) r += static_cast<std::int32_t>(p);
    if (r >= static_cast<std::int32_t>(p)) r -= static_cast<std::int32_t>(p);
    return static_cast<std::uint32_t>(r);
}

std::uint32_t MatchPortable(std::uint32_t pos, const std::uint32_t* primes, const float* inverse,
                            const std::uint32_t* r1, const std::uint32_t* r2, std::uint32_t from,
                            std::uint32_t to, std::uint32_t* out) {
    std::uint32_t n = 0;
    for (std::uint32_t k = from; k < to; ++k) {
        const std::uint32_t r = Remainder(pos, primes[k], inverse[k]);
        if (r == r1[k] || r == r2[k]) out[n++] = k;
    }
    return n;
}

#if QZ_SIQS_X86_KERNELS

QZ_AVX512 std::uint32_t ScanAvx512(const std::uint8_t* blk, std::uint32_t len, std::uint32_t cutoff,
                                   std::uint32_t* out, std::uint32_t max) {
    // Above the cutoff with the top bit set is at least max(cutoff + 1, 128).
    const std::uint32_t least = cutoff + 1 > 128 ? cutoff + 1 : 128;
    if (least > 255) return 0;
    const __m512i threshold = _mm512_set1_epi8(static_cast<char>(least));
    std::uint32_t found = 0;
    std::uint32_t g = 0;
    for (; g < len; g += 64) {
        const __mmask64 in = len - g >= 64 ? ~__mmask64{0} : (__mmask64{1} << (len - g)) - 1;
        const __m512i v = _mm512_maskz_loadu_epi8(in, blk + g);
        std::uint64_t m = _mm512_mask_cmpge_epu8_mask(in, v, threshold);
        while (m) {
            if (found == max) return found;
            out[found++] = g + static_cast<std::uint32_t>(__builtin_ctzll(m));
            m &= m - 1;
        }
    }
    return found;
}

// The plain min, max and conversion of GCC 12's headers start from an undefined vector and warn;
// the zero-masked forms with every lane selected are the same instructions.
QZ_AVX512 inline __m512i MoveVector(__m512i r, __m512i d, __m512i p, bool up) {
    // With every value below p < 2^31 one of x and x -/+ p wraps past 2^32 and the other is the
    // reduced result, so the unsigned minimum picks it.
    if (up) {
        const __m512i x = _mm512_add_epi32(r, d);
        return _mm512_maskz_min_epu32(0xffff, x, _mm512_sub_epi32(x, p));
    }
    const __m512i x = _mm512_sub_epi32(r, d);
    return _mm512_maskz_min_epu32(0xffff, x, _mm512_add_epi32(x, p));
}

QZ_AVX512 inline __mmask16 LaneMask(std::uint32_t left) {
    return left >= 16 ? __mmask16(0xffff) : static_cast<__mmask16>((1u << left) - 1);
}

QZ_AVX512 void MoveSortedAvx512(std::uint32_t* r1, std::uint32_t* r2, const std::uint32_t* primes,
                                const std::uint32_t* delta, std::uint32_t from, std::uint32_t to,
                                bool up) {
    const __m512i notSieved = _mm512_set1_epi32(-1);
    for (std::uint32_t k = from; k < to; k += 16) {
        const __mmask16 lanes = LaneMask(to - k);
        const __m512i a = _mm512_maskz_loadu_epi32(lanes, r1 + k);
        const __m512i b = _mm512_maskz_loadu_epi32(lanes, r2 + k);
        const __m512i p = _mm512_maskz_loadu_epi32(lanes, primes + k);
        const __m512i d = _mm512_maskz_loadu_epi32(lanes, delta + k);
        const __mmask16 live = _mm512_mask_cmpneq_epu32_mask(lanes, a, notSieved);
        const __m512i x = MoveVector(a, d, p, up), y = MoveVector(b, d, p, up);
        _mm512_mask_storeu_epi32(r1 + k, live, _mm512_maskz_min_epu32(0xffff, x, y));
        _mm512_mask_storeu_epi32(r2 + k, live, _mm512_maskz_max_epu32(0xffff, x, y));
    }
}

QZ_AVX512 void MoveStridedAvx512(std::uint32_t* r1, std::uint32_t* r2, const std::uint32_t* primes,
                                 const std::uint32_t* delta, std::uint32_t stride,
                                 std::uint32_t from, std::uint32_t to, bool up) {
    const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i step = _mm512_set1_epi32(static_cast<int>(stride));
    __m512i index = _mm512_mullo_epi32(lane, step);
    const __m512i advance = _mm512_set1_epi32(static_cast<int>(16 * stride));
    for (std::uint32_t k = from; k < to; k += 16) {
        const __mmask16 lanes = LaneMask(to - k);
        const __m512i a = _mm512_maskz_loadu_epi32(lanes, r1 + k);
        const __m512i b = _mm512_maskz_loadu_epi32(lanes, r2 + k);
        const __m512i p = _mm512_maskz_loadu_epi32(lanes, primes + k);
        // Contiguous deltas load plainly; a gather is many times slower.
        const __m512i d = stride == 1 ? _mm512_maskz_loadu_epi32(lanes, delta + (k - from))
                                      : _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), lanes,
                                                                    index, delta, 4);
        _mm512_mask_storeu_epi32(r1 + k, lanes, MoveVector(a, d, p, up));
        _mm512_mask_storeu_epi32(r2 + k, lanes, MoveVector(b, d, p, up));
        index = _mm512_add_epi32(index, advance);
    }
}

QZ_AVX512 std::uint32_t MoveAndCollectAvx512(std::uint32_t* r1, std::uint32_t* r2,
                                             const std::uint32_t* primes, const std::uint8_t* logs,
                                             const std::uint32_t* delta, std::uint32_t from,
                                             std::uint32_t to, bool move, bool up,
                                             std::uint32_t twoM, std::uint32_t* out) {
    const __m512i limit = _mm512_set1_epi32(static_cast<int>(twoM));
    const __m512i notSieved = _mm512_set1_epi32(-1);
    std::uint32_t n = 0;
    for (std::uint32_t k = from; k < to; k += 16) {
        const __mmask16 lanes = LaneMask(to - k);
        __m512i a = _mm512_maskz_loadu_epi32(lanes, r1 + k);
        __m512i b = _mm512_maskz_loadu_epi32(lanes, r2 + k);
        const __mmask16 live = _mm512_mask_cmpneq_epu32_mask(lanes, a, notSieved);
        if (move) {
            const __m512i p = _mm512_maskz_loadu_epi32(lanes, primes + k);
            const __m512i d = _mm512_maskz_loadu_epi32(lanes, delta + (k - from));
            a = MoveVector(a, d, p, up);
            b = MoveVector(b, d, p, up);
            _mm512_mask_storeu_epi32(r1 + k, live, a);
            _mm512_mask_storeu_epi32(r2 + k, live, b);
        }
        const __m512i tag = _mm512_maskz_slli_epi32(
            0xffff, _mm512_maskz_cvtepu8_epi32(0xffff, _mm_maskz_loadu_epi8(lanes, logs + k)), 24);
        const __mmask16 inA = _mm512_mask_cmplt_epu32_mask(live, a, limit);
        const __mmask16 inB = _mm512_mask_cmplt_epu32_mask(live, b, limit);
        // Compressed in a register and stored whole: the compressing store to memory is many
        // times slower on some processors.
        _mm512_storeu_si512(out + n, _mm512_maskz_compress_epi32(inA, _mm512_or_si512(a, tag)));
        n += static_cast<std::uint32_t>(__builtin_popcount(inA));
        _mm512_storeu_si512(out + n, _mm512_maskz_compress_epi32(inB, _mm512_or_si512(b, tag)));
        n += static_cast<std::uint32_t>(__builtin_popcount(inB));
    }
    return n;
}

QZ_AVX512 std::uint32_t MatchAvx512(std::uint32_t pos, const std::uint32_t* primes,
                                    const float* inverse, const std::uint32_t* r1,
                                    const std::uint32_t* r2, std::uint32_t from, std::uint32_t to,
                                    std::uint32_t* out) {
    const __m512i position = _mm512_set1_epi32(static_cast<int>(pos));
    const __m512 positionF = _mm512_set1_ps(static_cast<float>(pos));
    const __m512i zero = _mm512_setzero_si512();
    std::uint32_t n = 0;
    for (std::uint32_t k = from; k < to; k += 16) {
        const __mmask16 lanes = LaneMask(to - k);
        const __m512i p = _mm512_maskz_loadu_epi32(lanes, primes + k);
        const __m512 inv = _mm512_maskz_loadu_ps(lanes, inverse + k);
        const __m512i q = _mm512_maskz_cvttps_epi32(0xffff, _mm512_mul_ps(positionF, inv));
        __m512i r = _mm512_sub_epi32(position, _mm512_mullo_epi32(q, p));
        r = _mm512_mask_add_epi32(r, _mm512_cmplt_epi32_mask(r, zero), r, p);
        r = _mm512_mask_sub_epi32(r, _mm512_cmpge_epi32_mask(r, p), r, p);
        const __m512i a = _mm512_maskz_loadu_epi32(lanes, r1 + k);
        const __m512i b = _mm512_maskz_loadu_epi32(lanes, r2 + k);
        std::uint32_t m =
            _mm512_mask_cmpeq_epu32_mask(lanes, r, a) | _mm512_mask_cmpeq_epu32_mask(lanes, r, b);
        while (m) {
            out[n++] = k + static_cast<std::uint32_t>(__builtin_ctz(m));
            m &= m - 1;
        }
    }
    return n;
}

#endif

} // namespace

std::uint32_t ScanCandidates(const std::uint8_t* blk, std::uint32_t len, std::uint32_t cutoff,
                             std::uint32_t* out, std::uint32_t max) {
#if QZ_SIQS_X86_KERNELS
    if (ActiveKernelSet() == TKernelSet::Avx512) return ScanAvx512(blk, len, cutoff, out, max);
#endif
    return ScanPortable(blk, len, cutoff, out, max);
}

void MoveRootsSorted(std::uint32_t* r1, std::uint32_t* r2, const std::uint32_t* primes,
                     const std::uint32_t* delta, std::uint32_t from, std::uint32_t to, bool up) {
    if (from >= to) return;
#if QZ_SIQS_X86_KERNELS
    if (ActiveKernelSet() == TKernelSet::Avx512)
        return MoveSortedAvx512(r1, r2, primes, delta, from, to, up);
#endif
    MoveSortedPortable(r1, r2, primes, delta, from, to, up);
}

void MoveRootsStrided(std::uint32_t* r1, std::uint32_t* r2, const std::uint32_t* primes,
                      const std::uint32_t* delta, std::uint32_t stride, std::uint32_t from,
                      std::uint32_t to, bool up) {
    if (from >= to) return;
#if QZ_SIQS_X86_KERNELS
    if (ActiveKernelSet() == TKernelSet::Avx512)
        return MoveStridedAvx512(r1, r2, primes, delta, stride, from, to, up);
#endif
    MoveStridedPortable(r1, r2, primes, delta, stride, from, to, up);
}

std::uint32_t MoveRootsAndCollect(std::uint32_t* r1, std::uint32_t* r2, const std::uint32_t* primes,
                                  const std::uint8_t* logs, const std::uint32_t* delta,
                                  std::uint32_t from, std::uint32_t to, bool move, bool up,
                                  std::uint32_t twoM, std::uint32_t* out) {
    if (from >= to) return 0;
#if QZ_SIQS_X86_KERNELS
    if (ActiveKernelSet() == TKernelSet::Avx512)
        return MoveAndCollectAvx512(r1, r2, primes, logs, delta, from, to, move, up, twoM, out);
#endif
    return MoveAndCollectPortable(r1, r2, primes, logs, delta, from, to, move, up, twoM, out);
}

std::uint32_t MatchRoots(std::uint32_t pos, const std::uint32_t* primes, const float* inverse,
                         const std::uint32_t* r1, const std::uint32_t* r2, std::uint32_t from,
                         std::uint32_t to, std::uint32_t* out) {
    if (from >= to) return 0;
#if QZ_SIQS_X86_KERNELS
    if (ActiveKernelSet() == TKernelSet::Avx512)
        return MatchAvx512(pos, primes, inverse, r1, r2, from, to, out);
#endif
    return MatchPortable(pos, primes, inverse, r1, r2, from, to, out);
}

} // namespace qz::siqs
