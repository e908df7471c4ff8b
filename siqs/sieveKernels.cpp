// Portable and AVX-512 forms of the sieve's vector kernels. The wide forms are compiled for
// their instruction set function by function and entered only after a run-time check of the
// CPU, so the program still runs on any x86-64 (and on other processors with the portable forms).
#include "sieveKernels.h"

#include "SIQSAuxiliaryUnit.h"

#include <array>
#include <cstring>
#include <utility>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Gates every wide kernel and every dispatch branch below. With 0, the wide code is not compiled
// at all, BestKernelSet can return only Portable, and each entry point falls through to its
// portable call.
#define QZ_SIQS_X86_KERNELS 1
#include <immintrin.h>
// Goes on every function here that uses the 512-bit intrinsics, small helpers included: the
// compiler inlines an intrinsic only into a function whose target has the instruction set. The
// features named here must stay the same as those BestKernelSet tests.
#define QZ_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))
#else
#define QZ_SIQS_X86_KERNELS 0
#endif

namespace qz::siqs {

// Picks the widest set the CPU can run. All three features are required together because each wide
// kernel is compiled for all three, so a processor with only avx512f takes the portable forms.
TKernelSet BestKernelSet() {
#if QZ_SIQS_X86_KERNELS
    // Fills in the feature data that the supports checks read. It is needed when this runs before
    // the runtime's own constructors have done it, for instance from the initializer of a global,
    // and costs little otherwise.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl"))
        return TKernelSet::Avx512;
#endif
    return TKernelSet::Portable;
}

// The set is chosen once, on the first call, and handed out by reference, so a caller can assign
// another set and every entry point below follows it from its next call. Assigning Avx512 on a CPU
// without it makes the next kernel stop on an illegal instruction. The variable is a plain static,
// so change it only while no other thread is sieving.
TKernelSet& ActiveKernelSet() {
    static TKernelSet active = BestKernelSet();
    return active;
}

namespace {

// The top bit of each of eight bytes, so that one AND tests eight sieve bytes for a value of 128
// or more.
constexpr std::uint64_t TopBits = 0x8080808080808080ull;

// Lists in ascending order the offsets of bytes that are both above the cutoff and at least 128.
// With cutoff 100 a byte of 120 is not listed, since its top bit is clear, and one of 130 is. The
// wide form gives the same list.
std::uint32_t ScanPortable(const std::uint8_t* blk, std::uint32_t len, std::uint32_t cutoff,
                           std::uint32_t* out, std::uint32_t max) {
    std::uint32_t found = 0;
    std::uint32_t g = 0;
    for (; g + 32 <= len; g += 32) {
        std::uint64_t w[4];
        std::memcpy(w, blk + g, 32);
        // Candidates are rare, so most groups of 32 bytes end here after one test. The test looks
        // at the top bit alone and may let a group through whose bytes are all at or below the
        // cutoff; the loop after it checks both conditions.
        if (((w[0] | w[1] | w[2] | w[3]) & TopBits) == 0) continue;
        for (std::uint32_t o = g; o < g + 32; ++o)
            if (blk[o] > cutoff && (blk[o] & 0x80)) {
                // Tested before the write, so at most max offsets are stored, and a max of 0
                // writes nothing. The scan stops at the first candidate that has no room, and the
                // caller sees only a count equal to max.
                if (found == max) return found;
                out[found++] = o;
            }
    }
    // The last len mod 32 bytes, which the grouped loop cannot take without reading past the
    // block.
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

// Moves both roots of each prime by its delta and stores the smaller in r1. Here delta is indexed
// by k like the roots, while the strided and collecting kernels index theirs from 0 at `from`;
// mixing the two conventions reads the wrong prime's step.
void MoveSortedPortable(std::uint32_t* r1, std::uint32_t* r2, const std::uint32_t* primes,
                        const std::uint32_t* delta, std::uint32_t from, std::uint32_t to, bool up) {
    for (std::uint32_t k = from; k < to; ++k) {
        // Only r1 carries the mark, and r2 is never consulted. Moving a marked entry would turn
        // the mark into an ordinary number that later passes would treat as a root.
        if (r1[k] == NotSieved) continue;
        const std::uint32_t p = primes[k], d = delta[k];
        const std::uint32_t a = MoveOne(r1[k], d, p, up), b = MoveOne(r2[k], d, p, up);
        // The order has to be restored after each move because one root may wrap past p and the
        // other not. With p = 7, roots 2 and 5 moved up by 3 become 5 and 1, and are stored as 1
        // and 5.
        r1[k] = a < b ? a : b;
        r2[k] = a < b ? b : a;
    }
}

// Moves both roots without sorting them and without looking for NotSieved, so each entry of the
// range must hold true residues below its prime. The delta of prime k is at (k - from) * stride,
// which lets the steps of one prime for several polynomials lie next to each other.
void MoveStridedPortable(std::uint32_t* r1, std::uint32_t* r2, const std::uint32_t* primes,
                         const std::uint32_t* delta, std::uint32_t stride, std::uint32_t from,
                         std::uint32_t to, bool up) {
    for (std::uint32_t k = from; k < to; ++k) {
        const std::uint32_t p = primes[k], d = delta[std::size_t(k - from) * stride];
        r1[k] = MoveOne(r1[k], d, p, up);
        r2[k] = MoveOne(r2[k], d, p, up);
    }
}

// Lists the sieve hits of both roots, after moving them when `move` is set. Each word holds the
// position in its low 24 bits and the prime's log in the top 8, so kept positions must stay below
// 2^24. When `move` is false, delta is not read and the roots are only listed.
std::uint32_t MoveAndCollectPortable(std::uint32_t* r1, std::uint32_t* r2,
                                     const std::uint32_t* primes, const std::uint8_t* logs,
                                     const std::uint32_t* delta, std::uint32_t from,
                                     std::uint32_t to, bool move, bool up, std::uint32_t hits,
                                     std::uint32_t twoM, std::uint32_t* out) {
    std::uint32_t n = 0;
    for (std::uint32_t k = from; k < to; ++k) {
        std::uint32_t a = r1[k], b = r2[k];
        if (a == NotSieved) continue;
        const std::uint32_t p = primes[k];
        if (move) {
            const std::uint32_t d = delta[k - from];
            r1[k] = a = MoveOne(a, d, p, up);
            r2[k] = b = MoveOne(b, d, p, up);
        }
        const std::uint32_t tag = std::uint32_t(logs[k]) << 24;
        // The caller promises that the first `hits` translates of every root in the range lie
        // below twoM, so they go out untested. With p = 100 and twoM = 250, hits is 2: root 30
        // gives 30 and 130 here and 230 from the test below, while root 70 gives 70 and 170 and
        // its 270 is dropped.
        for (std::uint32_t j = 0; j < hits; ++j) {
            out[n++] = a | tag;
            out[n++] = b | tag;
            a += p;
            b += p;
        }
        // Written always, kept only when inside: no branch to mispredict.
        out[n] = a | tag;
        // The word just written stays only if n advances; otherwise the next write covers it. The
        // output therefore needs room for one word beyond the last one kept.
        n += a < twoM;
        out[n] = b | tag;
        n += b < twoM;
    }
    return n;
}

// Lists the hits of one stretch of primes for several polynomials in turn, moving the roots from
// each to the next. Only one root is stored: both move by the same delta, so their difference
// modulo p is constant, and the other root is always r1 - gap. The roots are therefore not kept in
// sorted order.
void CollectAndMovePortable(std::uint32_t* r1, const std::uint32_t* gap,
                            const std::uint32_t* primes, std::uint32_t from, std::uint32_t to,
                            std::uint32_t polys, const std::uint32_t* const* delta, const bool* up,
                            std::uint32_t twoM, std::uint32_t shift, std::uint32_t* const* out,
                            std::uint32_t* count) {
    for (std::uint32_t k = from; k < to; ++k) {
        std::uint32_t a = r1[k];
        if (a == NotSieved) continue;
        // The word keeps the prime's offset from `from` above `shift` and the position below it.
        // With shift 20, offset 3 and position 5 make 3145733. Positions must fit in `shift` bits
        // and offsets in the remaining 32 - shift, or the two fields run into each other.
        const std::uint32_t p = primes[k], g = gap[k], tag = (k - from) << shift;
        for (std::uint32_t j = 0; j < polys; ++j) {
            std::uint32_t* o = out[j];
            std::uint32_t n = count[j];
            for (std::uint32_t x = a; x < twoM; x += p)
                o[n++] = x | tag;
            for (std::uint32_t x = SubMod(a, g, p); x < twoM; x += p)
                o[n++] = x | tag;
            // Hits are appended after whatever count[j] already covered, so the caller sets the
            // counts to zero when it starts a new list and carries them over from one call to the
            // next.
            count[j] = n;
            // A null step marks the last polynomial: its hits are listed, the roots stay on it,
            // and later polynomials get nothing from this prime. The dispatcher makes the wide
            // form stop at the same place.
            if (!delta[j]) break;
            a = MoveOne(a, delta[j][k - from], p, up[j]);
        }
        r1[k] = a;
    }
}

// Finds which primes hit given positions by searching the words CollectAndMoveRoots wrote. A
// word's upper field counts from the start of its own chunk, so bases[c] is added to recover the
// prime's index. The counts in `found` are not cleared here: matches are appended, and a position
// whose `room` entries are used up drops further ones silently.
void MatchHitWordsPortable(const std::uint32_t* words, const std::uint32_t* ends,
                           const std::uint32_t* bases, std::uint32_t chunks, std::uint32_t shift,
                           const std::uint32_t* pos, std::uint32_t npos, std::uint32_t room,
                           std::uint32_t* out, std::uint32_t* found) {
    const std::uint32_t mask = (std::uint32_t(1) << shift) - 1;
    std::uint32_t i = 0;
    for (std::uint32_t c = 0; c < chunks; ++c) {
        // i is not reset between chunks, because ends[] holds running totals over one array of
        // words. With ends of 4, 4 and 9 the second chunk is empty and the third owns words 4 to
        // 8.
        for (; i < ends[c]; ++i) {
            const std::uint32_t x = words[i] & mask;
            for (std::uint32_t j = 0; j < npos; ++j)
                if (x == pos[j] && found[j] < room)
                    out[j * room + found[j]++] = bases[c] + (words[i] >> shift);
        }
    }
}

// Computes both roots and all the steps for a new A, one prime at a time. Products from the left
// and from the right give A/p_l modulo p without a division for each factor. For factors 3 and 5
// and p = 7 the prefixes are 1, 3, 1 and the suffixes 1, 5, 1, so t_0 = 1 * 5 = 5 and t_1 = 3 * 1
// = 3.
void NewARootsPortable(const TNewARoots& in, std::uint32_t from, std::uint32_t to) {
    const std::uint32_t s = in.S;
    for (std::uint32_t k = from; k < to; ++k) {
        const std::uint32_t p = in.Primes[k];
        const double inverse = 1.0 / p;
        std::uint32_t prefix[MaxAFactors + 1], suffix[MaxAFactors + 1], tl[MaxAFactors];
        prefix[0] = 1 % p;
        suffix[s] = 1 % p;
        for (std::uint32_t l = 0; l < s; ++l)
            prefix[l + 1] = MulModSmall(prefix[l], in.AFactors[l] % p, p, inverse);
        for (std::uint32_t l = s; l-- > 0;)
            suffix[l] = MulModSmall(suffix[l + 1], in.AFactors[l] % p, p, inverse);
        const std::uint32_t amod = prefix[s];
        // There is no inverse of A modulo such a prime, so ModInverse must not be reached. This
        // form leaves the prime's two roots and its deltas as they were.
        if (amod == 0) continue; // p divides A
        // B_0 = sum of d_l t_l less Shift A's, with t_l = (A/p_l) mod p.
        std::uint64_t bsum = 0;
        // Each term is reduced below p before it is added and the sum is 64 bits wide, so a single
        // reduction after the loop is enough. tl is kept because the deltas further down need the
        // same values.
        for (std::uint32_t l = 0; l < s; ++l) {
            tl[l] = MulModSmall(prefix[l], suffix[l + 1], p, inverse);
            bsum += MulModSmall(in.BCoef[l] % p, tl[l], p, inverse);
        }
        const std::uint32_t shift = MulModSmall(in.Shift % p, amod, p, inverse);
        const std::uint32_t b = SubMod(static_cast<std::uint32_t>(bsum % p), shift, p);
        const std::uint32_t t = in.SqrtKN[k];
        const std::uint32_t ainv = ModInverse(amod, p);
        const std::uint32_t mm = in.M % p;
        // r1 = (t - b) / A + M and r2 = (-t - b) / A + M.
        const std::uint32_t r1 = AddMod(MulModSmall(SubMod(t, b, p), ainv, p, inverse), mm, p);
        const std::uint32_t r2 =
            AddMod(MulModSmall(SubMod(SubMod(0, b, p), t, p), ainv, p, inverse), mm, p);
        // The smaller root goes first, which is the order MoveRootsSorted keeps up afterwards.
        in.Root1[k] = r1 < r2 ? r1 : r2;
        in.Root2[k] = r1 < r2 ? r2 : r1;
        // Reversing the sign of one term d_l t_l of B changes b by twice that term, and so moves
        // both roots by 2 d_l t_l / A modulo p. Delta[l] holds that distance, and the sign that
        // was reversed decides whether the move goes up or down.
        const std::uint32_t twoAinv = AddMod(ainv, ainv, p);
        for (std::uint32_t l = 0; l < s; ++l)
            in.Delta[l][k] =
                MulModSmall(MulModSmall(twoAinv, in.BCoef[l] % p, p, inverse), tl[l], p, inverse);
    }
}

// pos mod p from a float quotient that may be one off either way.
inline std::uint32_t Remainder(std::uint32_t pos, std::uint32_t p, float inverse) {
    // The conversion to float and the rounded inverse can push the quotient across an integer. For
    // pos 21 and p = 7 a quotient of 2 leaves 7, which the second fix-up turns into 0; for pos 20
    // a quotient of 3 leaves -1, which the first turns into 6. pos must be below 2^31 for the
    // signed arithmetic to hold.
    const auto q = static_cast<std::int32_t>(static_cast<float>(pos) * inverse);
    std::int32_t r = static_cast<std::int32_t>(pos) - q * static_cast<std::int32_t>(p);
    if (r < 0) r += static_cast<std::int32_t>(p);
    if (r >= static_cast<std::int32_t>(p)) r -= static_cast<std::int32_t>(p);
    return static_cast<std::uint32_t>(r);
}

// Lists the primes of [from, to) that divide the sieve value at pos, meaning those with a root
// equal to pos mod p. The list ascends, and a prime appears once even when both roots match.
// Entries marked NotSieved cannot match, since a remainder is below p. `out` has no limit here and
// may need to - from entries.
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

// MatchPortable for several positions in one pass over the primes, so that each prime's data is
// loaded once. Position j has out[j * room] onward to itself. The primes are split at `direct`:
// those before it need a remainder, and those from it on must exceed every position.
void MatchBatchPortable(const std::uint32_t* pos, std::uint32_t count, const std::uint32_t* primes,
                        const float* inverse, const std::uint32_t* r1, const std::uint32_t* r2,
                        std::uint32_t from, std::uint32_t direct, std::uint32_t to,
                        std::uint32_t room, std::uint32_t* out, std::uint32_t* found) {
    for (std::uint32_t j = 0; j < count; ++j)
        found[j] = 0;
    // A full list drops further primes without any sign except that found[j] equals room, so a
    // caller that sees this value cannot tell an exact fit from a list cut short.
    auto add = [&](std::uint32_t j, std::uint32_t k) {
        if (found[j] < room) out[j * room + found[j]++] = k;
    };
    for (std::uint32_t k = from; k < direct; ++k)
        for (std::uint32_t j = 0; j < count; ++j) {
            const std::uint32_t r = Remainder(pos[j], primes[k], inverse[k]);
            if (r == r1[k] || r == r2[k]) add(j, k);
        }
    // With p above the position, pos mod p is pos itself, so the root is compared directly and
    // neither primes nor inverses are read. A prime not above the position would miss hits here:
    // pos 20 with p = 7 and root 6 is a hit, but 6 is not 20.
    for (std::uint32_t k = direct; k < to; ++k)
        for (std::uint32_t j = 0; j < count; ++j)
            if (r1[k] == pos[j] || r2[k] == pos[j]) add(j, k);
}

#if QZ_SIQS_X86_KERNELS

QZ_AVX512 std::uint32_t ScanAvx512(const std::uint8_t* blk, std::uint32_t len, std::uint32_t cutoff,
                                   std::uint32_t* out, std::uint32_t max) {
    // Above the cutoff with the top bit set is at least max(cutoff + 1, 128).
    const std::uint32_t least = cutoff + 1 > 128 ? cutoff + 1 : 128;
    // A cutoff of 255 makes `least` 256, which no byte reaches. Without this return the cast to a
    // byte would turn it into 0, and every byte would pass.
    if (least > 255) return 0;
    const __m512i threshold = _mm512_set1_epi8(static_cast<char>(least));
    std::uint32_t found = 0;
    // Lists the offsets of the set bits of m from `at`; false when the list is full.
    auto take = [&](std::uint64_t m, std::uint32_t at) {
        // Clearing the lowest set bit on each turn yields ascending offsets, as in the portable
        // scan. Room is checked before each write, so a list that is exactly full ends the scan
        // only when one more candidate turns up.
        for (; m; m &= m - 1) {
            if (found == max) return false;
            out[found++] = at + static_cast<std::uint32_t>(__builtin_ctzll(m));
        }
        return true;
    };
    std::uint32_t g = 0;
    // Four whole vectors at a time with plain loads, one compare on their maximum: candidates
    // are rare, and a masked load of every vector was measured slower.
    for (; g + 256 <= len; g += 256) {
        const __m512i v[4] = {_mm512_loadu_si512(blk + g), _mm512_loadu_si512(blk + g + 64),
                              _mm512_loadu_si512(blk + g + 128), _mm512_loadu_si512(blk + g + 192)};
        const __m512i top =
            _mm512_max_epu8(_mm512_max_epu8(v[0], v[1]), _mm512_max_epu8(v[2], v[3]));
        if (!_mm512_cmpge_epu8_mask(top, threshold)) [[likely]]
            continue;
        for (std::uint32_t q = 0; q < 4; ++q)
            if (!take(_mm512_cmpge_epu8_mask(v[q], threshold), g + 64 * q)) return found;
    }
    // Takes what the 256-byte loop left, up to four vectors, the last of them possibly partial.
    for (; g < len; g += 64) {
        // Ten bytes left give the mask 0x3ff. A full vector needs its own case because shifting a
        // 64-bit value by 64 is undefined. Bytes outside the mask are not read, so the load may
        // start close to the end of the block, and the compare uses the same mask.
        const __mmask64 in = len - g >= 64 ? ~__mmask64{0} : (__mmask64{1} << (len - g)) - 1;
        const __m512i v = _mm512_maskz_loadu_epi8(in, blk + g);
        if (!take(_mm512_mask_cmpge_epu8_mask(in, v, threshold), g)) return found;
    }
    return found;
}

// The plain min, max and conversion of GCC 12's headers start from an undefined vector and warn;
// the zero-masked forms with every lane selected are the same instructions.
QZ_AVX512 inline __m512i MoveVector(__m512i r, __m512i d, __m512i p, bool up) {
    // With every value below p < 2^31 one of x and x -/+ p wraps past 2^32 and the other is the
    // reduced result, so the unsigned minimum picks it.
    if (up) {
        // With p = 7, 5 + 4 gives x = 9 and x - p = 2, and the minimum is 2. For 1 + 2, x is 3
        // while x - p wraps to nearly 2^32, and the minimum is 3.
        const __m512i x = _mm512_add_epi32(r, d);
        return _mm512_maskz_min_epu32(0xffff, x, _mm512_sub_epi32(x, p));
    }
    // With p = 7, 2 - 5 wraps to nearly 2^32 and adding p brings it back to 4, the smaller value.
    // For 5 - 2, x is 3 and x + p is 10, so x stays. Lanes marked NotSieved come out meaningless,
    // so callers must mask them when they store.
    const __m512i x = _mm512_sub_epi32(r, d);
    return _mm512_maskz_min_epu32(0xffff, x, _mm512_add_epi32(x, p));
}

// One bit for each element left, with all sixteen set from 16 up: 5 left gives 0x1f. The separate
// case is needed because `left` can be far above 31, where the shift would be undefined. The loops
// here use this mask in place of a scalar tail.
QZ_AVX512 inline __mmask16 LaneMask(std::uint32_t left) {
    return left >= 16 ? __mmask16(0xffff) : static_cast<__mmask16>((1u << left) - 1);
}

// Whole vectors load plainly: a masked load from memory was measured much slower in the root
// kernels' loops, even with every lane set.
QZ_AVX512 inline __m512i Load16(__mmask16 lanes, const std::uint32_t* v) {
    // Lanes outside the mask become zero and their memory is not touched, so the last vector of a
    // range may reach past the end of its array.
    return lanes == 0xffff ? _mm512_loadu_si512(v) : _mm512_maskz_loadu_epi32(lanes, v);
}

QZ_AVX512 inline __m512 Load16f(__mmask16 lanes, const float* v) {
    return lanes == 0xffff ? _mm512_loadu_ps(v) : _mm512_maskz_loadu_ps(lanes, v);
}

QZ_AVX512 void MoveSortedAvx512(std::uint32_t* r1, std::uint32_t* r2, const std::uint32_t* primes,
                                const std::uint32_t* delta, std::uint32_t from, std::uint32_t to,
                                bool up) {
    // All bits set is NotSieved as a lane value; the comparisons below depend on the constant
    // having that value.
    const __m512i notSieved = _mm512_set1_epi32(-1);
    for (std::uint32_t k = from; k < to; k += 16) {
        const __mmask16 lanes = LaneMask(to - k);
        const __m512i a = Load16(lanes, r1 + k);
        const __m512i b = Load16(lanes, r2 + k);
        const __m512i p = Load16(lanes, primes + k);
        const __m512i d = Load16(lanes, delta + k);
        // Only r1 is tested, as in the portable form. Since `lanes` is folded in, the one mask
        // protects both marked primes and elements from `to` onward in the two stores.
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
    // Element offsets of the deltas of sixteen primes: with stride 3 they are 0, 3, up to 45, and
    // the next vector starts at 48. The gather takes signed 32-bit indices, so (to - from) *
    // stride must stay below 2^31.
    __m512i index = _mm512_mullo_epi32(lane, step);
    const __m512i advance = _mm512_set1_epi32(static_cast<int>(16 * stride));
    for (std::uint32_t k = from; k < to; k += 16) {
        const __mmask16 lanes = LaneMask(to - k);
        const __m512i a = Load16(lanes, r1 + k);
        const __m512i b = Load16(lanes, r2 + k);
        const __m512i p = Load16(lanes, primes + k);
        // Contiguous deltas load plainly; a gather is many times slower.
        const __m512i d = stride == 1 ? Load16(lanes, delta + (k - from))
                                      : _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), lanes,
                                                                    index, delta, 4);
        // Stored under `lanes` alone, without a test for NotSieved, which matches the portable
        // form: the range must not contain marked primes.
        _mm512_mask_storeu_epi32(r1 + k, lanes, MoveVector(a, d, p, up));
        _mm512_mask_storeu_epi32(r2 + k, lanes, MoveVector(b, d, p, up));
        index = _mm512_add_epi32(index, advance);
    }
}

// Gives the same words as the portable form in another order: within sixteen primes the hits of r1
// come before those of r2, so users of the list must not depend on the order. Each store writes
// sixteen words whatever is kept, so `out` needs room for sixteen words past the last kept one.
QZ_AVX512 std::uint32_t MoveAndCollectAvx512(std::uint32_t* r1, std::uint32_t* r2,
                                             const std::uint32_t* primes, const std::uint8_t* logs,
                                             const std::uint32_t* delta, std::uint32_t from,
                                             std::uint32_t to, bool move, bool up,
                                             std::uint32_t hits, std::uint32_t twoM,
                                             std::uint32_t* out) {
    const __m512i limit = _mm512_set1_epi32(static_cast<int>(twoM));
    const __m512i notSieved = _mm512_set1_epi32(-1);
    std::uint32_t n = 0;
    for (std::uint32_t k = from; k < to; k += 16) {
        const __mmask16 lanes = LaneMask(to - k);
        __m512i a = Load16(lanes, r1 + k);
        __m512i b = Load16(lanes, r2 + k);
        const __mmask16 live = _mm512_mask_cmpneq_epu32_mask(lanes, a, notSieved);
        if (move) {
            const __m512i p = Load16(lanes, primes + k);
            const __m512i d = Load16(lanes, delta + (k - from));
            a = MoveVector(a, d, p, up);
            b = MoveVector(b, d, p, up);
            _mm512_mask_storeu_epi32(r1 + k, live, a);
            _mm512_mask_storeu_epi32(r2 + k, live, b);
        }
        const __m512i tag = _mm512_maskz_slli_epi32(
            0xffff, _mm512_maskz_cvtepu8_epi32(0xffff, _mm_maskz_loadu_epi8(lanes, logs + k)), 24);
        if (hits) {
            const __m512i p = Load16(lanes, primes + k);
            // When all sixteen primes are live there is nothing to squeeze out, so the compress
            // step is skipped and n advances by a fixed amount. A short last vector or a marked
            // prime takes the other branch.
            const bool all = live == 0xffff;
            for (std::uint32_t j = 0; j < hits; ++j) {
                if (all) {
                    _mm512_storeu_si512(out + n, _mm512_or_si512(a, tag));
                    _mm512_storeu_si512(out + n + 16, _mm512_or_si512(b, tag));
                    n += 32;
                } else {
                    // The kept lanes are packed to the front and n advances by their number, so
                    // the next store overwrites the unused rest of this one.
                    _mm512_storeu_si512(out + n,
                                        _mm512_maskz_compress_epi32(live, _mm512_or_si512(a, tag)));
                    n += static_cast<std::uint32_t>(__builtin_popcount(live));
                    _mm512_storeu_si512(out + n,
                                        _mm512_maskz_compress_epi32(live, _mm512_or_si512(b, tag)));
                    n += static_cast<std::uint32_t>(__builtin_popcount(live));
                }
                a = _mm512_add_epi32(a, p);
                b = _mm512_add_epi32(b, p);
            }
        }
        // By now a and b have advanced `hits` times, so this tests the one further translate that
        // some roots have and others lack. With hits 0 it tests the roots themselves, as suits
        // primes above the interval.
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

// Stores x | tag of the lanes in `in` and of their translates by p below the limit. The first
// hits are stored unconditionally (compressed in a register and stored whole: the compressing
// store to memory is many times slower on some processors); further hits, which only primes
// below the limit have, loop.
QZ_AVX512 inline std::uint32_t EmitHits(std::uint32_t* out, std::uint32_t n, __m512i x,
                                        __mmask16 in, __m512i p, __m512i tag, __m512i limit) {
    // The body runs once even when `in` is empty; that store then writes words that are not
    // counted. Testing first would add a branch for each vector that is hard to predict.
    do {
        _mm512_storeu_si512(out + n, _mm512_maskz_compress_epi32(in, _mm512_or_si512(x, tag)));
        n += static_cast<std::uint32_t>(__builtin_popcount(in));
        // Lanes already past the limit keep growing and may wrap around to small values. The next
        // compare is masked by the current `in`, so a lane that has left cannot come back.
        x = _mm512_add_epi32(x, p);
        in = _mm512_mask_cmplt_epu32_mask(in, x, limit);
    } while (in);
    return n;
}

// Moves the roots of [from, to) through P polynomials and lists each one's hits, with P known
// at compile time so that the counts, the output and the step pointers stay in registers (a
// loop over a run-time count kept them in arrays and reloaded them for every polynomial; at 90
// digits the whole sieve took 0.94 to 0.99 times as long per polynomial without it). Past the
// interval the two roots' hits go out in two stores, the second where the first's hits end.
// Without Move the roots stay where they are (the last polynomial of an A).
template <std::uint32_t P, bool Single, bool Move = true>
QZ_AVX512 void CollectAndMoveEach(std::uint32_t* r1, const std::uint32_t* gap,
                                  const std::uint32_t* primes, std::uint32_t from, std::uint32_t to,
                                  const std::uint32_t* const* delta, const bool* up,
                                  std::uint32_t twoM, std::uint32_t shift,
                                  std::uint32_t* const* out, std::uint32_t* count) {
    const __m512i limit = _mm512_set1_epi32(static_cast<int>(twoM));
    const __m512i notSieved = _mm512_set1_epi32(-1);
    std::uint32_t first[16];
    for (std::uint32_t l = 0; l < 16; ++l)
        first[l] = l << shift;
    // Lane l starts with prime offset l in the upper field, and each vector adds 16 << shift, so
    // the offsets count from `from` just as in the portable form.
    __m512i tag = _mm512_loadu_si512(first);
    const __m512i step = _mm512_set1_epi32(static_cast<int>(16u << shift));
    __mmask16 down[P];
    std::uint32_t* o[P];
    // Output continues where count[j] left off, and the counts are written back only after the
    // last vector. Without Move the direction flags are not read. Each list needs sixteen spare
    // words past its last hit, because the stores are whole vectors.
    for (std::uint32_t j = 0; j < P; ++j) {
        down[j] = Move && !up[j] ? 0xffff : 0;
        o[j] = out[j] + count[j];
    }
    for (std::uint32_t k = from; k < to; k += 16) {
        const __mmask16 lanes = LaneMask(to - k);
        __m512i a = Load16(lanes, r1 + k);
        const __m512i g = Load16(lanes, gap + k);
        const __m512i p = Load16(lanes, primes + k);
        const __mmask16 live = _mm512_mask_cmpneq_epu32_mask(lanes, a, notSieved);
        for (std::uint32_t j = 0; j < P; ++j) {
            // The second root is derived again for every polynomial from the moved first one. That
            // works because the gap does not change when both roots move by the same step.
            const __m512i b = MoveVector(a, g, p, false);
            const __mmask16 inA = _mm512_mask_cmplt_epu32_mask(live, a, limit);
            const __mmask16 inB = _mm512_mask_cmplt_epu32_mask(live, b, limit);
            // Single requires every prime of the range to be at least twoM: a second hit would
            // then lie past the interval, so one store for each root is complete. Smaller primes
            // need the loop in EmitHits.
            if constexpr (Single) {
                _mm512_storeu_si512(o[j],
                                    _mm512_maskz_compress_epi32(inA, _mm512_or_si512(a, tag)));
                o[j] += __builtin_popcount(inA);
                _mm512_storeu_si512(o[j],
                                    _mm512_maskz_compress_epi32(inB, _mm512_or_si512(b, tag)));
                o[j] += __builtin_popcount(inB);
            } else {
                o[j] += EmitHits(o[j], 0, a, inA, p, tag, limit);
                o[j] += EmitHits(o[j], 0, b, inB, p, tag, limit);
            }
            if constexpr (Move) {
                __m512i d = Load16(lanes, delta[j] + (k - from));
                // A step down by d is turned into a step up by p - d, so one addition serves both
                // directions without a branch on each polynomial. With p = 7, going down 3 from 5
                // becomes 5 + 4 = 9, reduced to 2. A d of 0 becomes p, which the reduction in
                // MoveVector removes again.
                d = _mm512_mask_sub_epi32(d, down[j], p, d);
                a = MoveVector(a, d, p, true);
            }
        }
        // The roots are written once, after all P moves, and only in live lanes so that the
        // NotSieved marks survive. The following group of polynomials starts from these values.
        if constexpr (Move) _mm512_mask_storeu_epi32(r1 + k, live, a);
        tag = _mm512_add_epi32(tag, step);
    }
    for (std::uint32_t j = 0; j < P; ++j)
        count[j] = static_cast<std::uint32_t>(o[j] - out[j]);
}

using CollectEachFn = void (*)(std::uint32_t*, const std::uint32_t*, const std::uint32_t*,
                               std::uint32_t, std::uint32_t, const std::uint32_t* const*,
                               const bool*, std::uint32_t, std::uint32_t, std::uint32_t* const*,
                               std::uint32_t*);

// The sequence counts from 0 and each entry is built for P + 1 polynomials, so a batch of m uses
// entry m - 1, and an empty batch has no entry.
template <bool Single, std::uint32_t... P>
constexpr auto MakeCollectEachTable(std::integer_sequence<std::uint32_t, P...>) {
    return std::array<CollectEachFn, sizeof...(P)>{&CollectAndMoveEach<P + 1, Single>...};
}
// Batches of 1 to 8 polynomials, for primes past the interval and for those below it.
constexpr auto CollectEachTable =
    MakeCollectEachTable<true>(std::make_integer_sequence<std::uint32_t, 8>());
constexpr auto CollectEachWalkTable =
    MakeCollectEachTable<false>(std::make_integer_sequence<std::uint32_t, 8>());

// One pass over all the chunks' words for N positions, held in registers; the rare word that
// matches finds its chunk from a cursor that only moves forward.
template <std::uint32_t N>
QZ_AVX512 void MatchHitWordsEach(const std::uint32_t* words, const std::uint32_t* ends,
                                 const std::uint32_t* bases, std::uint32_t chunks,
                                 std::uint32_t shift, const std::uint32_t* pos, std::uint32_t room,
                                 std::uint32_t* out, std::uint32_t* found) {
    const std::uint32_t low = (std::uint32_t(1) << shift) - 1;
    const __m512i mask = _mm512_set1_epi32(static_cast<int>(low));
    __m512i position[N];
    for (std::uint32_t j = 0; j < N; ++j)
        position[j] = _mm512_set1_epi32(static_cast<int>(pos[j]));
    // The last running total is the number of words in all chunks. Reading it needs at least one
    // chunk, which MatchHitWords checks before calling.
    const std::uint32_t count = ends[chunks - 1];
    std::uint32_t c = 0;
    for (std::uint32_t i = 0; i < count; i += 16) {
        const __mmask16 lanes = LaneMask(count - i);
        const __m512i x = _mm512_and_si512(Load16(lanes, words + i), mask);
        __mmask16 m = 0;
        for (std::uint32_t j = 0; j < N; ++j)
            m |= _mm512_mask_cmpeq_epu32_mask(lanes, x, position[j]);
        while (m)
            [[unlikely]] {
                const std::uint32_t at = i + static_cast<std::uint32_t>(__builtin_ctz(m));
                // Matches come in ascending order, so c never has to go back. This has to be a
                // loop and not a single step, because empty chunks and chunks without a match are
                // passed over here too.
                while (ends[c] <= at)
                    ++c;
                const std::uint32_t w = words[at];
                for (std::uint32_t j = 0; j < N; ++j)
                    if ((w & low) == pos[j] && found[j] < room)
                        out[j * room + found[j]++] = bases[c] + (w >> shift);
                m &= m - 1;
            }
    }
}

using MatchWordsFn = void (*)(const std::uint32_t*, const std::uint32_t*, const std::uint32_t*,
                              std::uint32_t, std::uint32_t, const std::uint32_t*, std::uint32_t,
                              std::uint32_t*, std::uint32_t*);

// Builds one instance for each number of positions from 1 to MatchBatch; n positions use entry n -
// 1. MatchHitWords keeps npos within that range.
template <std::uint32_t... N>
constexpr auto MakeMatchWordsTable(std::integer_sequence<std::uint32_t, N...>) {
    return std::array<MatchWordsFn, sizeof...(N)>{&MatchHitWordsEach<N + 1>...};
}
constexpr auto MatchWordsTable =
    MakeMatchWordsTable(std::make_integer_sequence<std::uint32_t, MatchBatch>());

// Residues modulo primes below 2^24 held in doubles, eight lanes at a time: products below 2^48
// are exact, and a quotient from the rounded reciprocal is off by at most one.
struct TModLanes {
    __m512d p, inv;
};

QZ_AVX512 inline __m512d ReduceLanes(__m512d x, const TModLanes& m) {
    // x - q p is computed with one fused step and is exact, and the two masked corrections after
    // it absorb a quotient that is one too small or too large. A small negative x works as well:
    // for x = -2 and p = 7 the floor is -1 and the result 5.
    const __m512d q = _mm512_maskz_roundscale_pd(0xff, _mm512_mul_pd(x, m.inv),
                                                 _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    __m512d r = _mm512_fnmadd_pd(q, m.p, x);
    const __m512d zero = _mm512_setzero_pd();
    r = _mm512_mask_add_pd(r, _mm512_cmp_pd_mask(r, zero, _CMP_LT_OQ), r, m.p);
    r = _mm512_mask_sub_pd(r, _mm512_cmp_pd_mask(r, m.p, _CMP_GE_OQ), r, m.p);
    return r;
}

QZ_AVX512 inline __m512d MulLanes(__m512d a, __m512d b, const TModLanes& m) {
    return ReduceLanes(_mm512_mul_pd(a, b), m);
}

QZ_AVX512 inline __m512d LoadLanes(const std::uint32_t* v, __mmask8 lanes) {
    // Integers of 32 bits are exact in a double. Lanes outside the mask read no memory and become
    // 0.
    return _mm512_maskz_cvtepu32_pd(0xff, _mm256_maskz_loadu_epi32(lanes, v));
}

QZ_AVX512 inline void StoreLanes(std::uint32_t* v, __mmask8 lanes, __m512d x) {
    // Values arrive as whole numbers in [0, p), so the truncating conversion loses nothing, and
    // elements outside `lanes` keep what they had.
    _mm256_mask_storeu_epi32(v, lanes, _mm512_maskz_cvttpd_epu32(0xff, x));
}

// a b modulo p in a signed residue of absolute value at most p/2 + 1, from factors of absolute
// value at most p + 2 (their product stays below 2^53, exact in a double): the quotient is
// rounded to the nearest, so no fix-up waits on comparisons.
QZ_AVX512 inline __m512d MulLanesSigned(__m512d a, __m512d b, const TModLanes& m) {
    // With p = 7, 5 * 4 = 20 has nearest quotient 3 and gives -1 where ReduceLanes would give 6.
    // Such a result may go straight into another signed product, but it must pass through
    // ReduceLanes before it is stored or compared.
    const __m512d x = _mm512_mul_pd(a, b);
    const __m512d q = _mm512_maskz_roundscale_pd(0xff, _mm512_mul_pd(x, m.inv),
                                                 _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    return _mm512_fnmadd_pd(q, m.p, x);
}

// The vectors of eight primes done side by side, so that one's chain of products fills the
// waits of the other's.
constexpr std::uint32_t NewARootsLanes = 2;

// Follows the same steps as NewARootsPortable, on sixteen primes in two vectors of eight, with the
// inverse taken by a power instead of ModInverse. The primes must be below 2^24, both for exact
// products and because only 24 exponent bits are scanned.
QZ_AVX512 void NewARootsAvx512(const TNewARoots& in, std::uint32_t from, std::uint32_t to) {
    constexpr std::uint32_t U = NewARootsLanes;
    const std::uint32_t s = in.S;
    const __m512d one = _mm512_set1_pd(1.0);
    for (std::uint32_t k0 = from; k0 < to; k0 += 8 * U) {
        __mmask8 lanes[U];
        __m256i pInt[U];
        TModLanes m[U];
        __m512d amod[U], b[U], tl[U][MaxAFactors];
        for (std::uint32_t u = 0; u < U; ++u) {
            const std::uint32_t k = k0 + 8 * u;
            // The second vector may start at or past `to`; its mask is then 0. The partial case
            // shifts by less than 8. With 11 primes left the masks are 0xff and 0x07.
            lanes[u] = k >= to       ? __mmask8(0)
                       : to - k >= 8 ? __mmask8(0xff)
                                     : static_cast<__mmask8>((1u << (to - k)) - 1);
            pInt[u] = _mm256_maskz_loadu_epi32(lanes[u], in.Primes + k);
            // Unused lanes work modulo 3 so that nothing divides by zero.
            m[u].p = _mm512_mask_blend_pd(lanes[u], _mm512_set1_pd(3.0),
                                          _mm512_maskz_cvtepu32_pd(0xff, pInt[u]));
            m[u].inv = _mm512_div_pd(one, m[u].p);
            __m512d factor[MaxAFactors], prefix[MaxAFactors + 1], suffix[MaxAFactors + 1];
            for (std::uint32_t l = 0; l < s; ++l)
                factor[l] = ReduceLanes(_mm512_set1_pd(double(in.AFactors[l])), m[u]);
            prefix[0] = one;
            suffix[s] = one;
            for (std::uint32_t l = 0; l < s; ++l)
                prefix[l + 1] = MulLanes(prefix[l], factor[l], m[u]);
            for (std::uint32_t l = s; l-- > 0;)
                suffix[l] = MulLanes(suffix[l + 1], factor[l], m[u]);
            amod[u] = prefix[s];
            __m512d bsum = _mm512_setzero_pd();
            for (std::uint32_t l = 0; l < s; ++l) {
                tl[u][l] = MulLanes(prefix[l], suffix[l + 1], m[u]);
                bsum = _mm512_add_pd(
                    bsum, MulLanes(ReduceLanes(_mm512_set1_pd(double(in.BCoef[l])), m[u]), tl[u][l],
                                   m[u]));
            }
            // The sum has s terms, each below p, so one reduction after the loop is enough. Both
            // it and the shift are then below p, and a single conditional addition of p makes
            // their difference a residue.
            bsum = ReduceLanes(bsum, m[u]);
            const __m512d shift =
                MulLanes(ReduceLanes(_mm512_set1_pd(double(in.Shift)), m[u]), amod[u], m[u]);
            // b = bsum - shift mod p
            b[u] = _mm512_sub_pd(bsum, shift);
            b[u] = _mm512_mask_add_pd(
                b[u], _mm512_cmp_pd_mask(b[u], _mm512_setzero_pd(), _CMP_LT_OQ), b[u], m[u].p);
        }
        // A^-1 = A^(p-2), two bits of the exponent at a time from the top (all lanes below
        // 2^24), in signed residues.
        __m512i e[U];
        __m512d power[U][4], ainv[U];
        for (std::uint32_t u = 0; u < U; ++u) {
            e[u] =
                _mm512_maskz_cvtepu32_epi64(0xff, _mm256_sub_epi32(pInt[u], _mm256_set1_epi32(2)));
            // The powers 0 to 3 of A, one for each value of a two-bit digit, so that each round of
            // the loop below needs one multiplication by a table entry whatever the digit is.
            power[u][0] = one;
            power[u][1] = amod[u];
            power[u][2] = MulLanesSigned(amod[u], amod[u], m[u]);
            power[u][3] = MulLanesSigned(power[u][2], amod[u], m[u]);
            ainv[u] = one;
        }
        // Twelve digits cover bits 23 to 0. The primes in the lanes have different exponents, so
        // each lane selects its own table entry while all share the same squarings; leading zero
        // digits simply multiply by 1.
        for (int bit = 22; bit >= 0; bit -= 2) {
            const __m512i low = _mm512_set1_epi64(std::int64_t(1) << bit);
            const __m512i high = _mm512_set1_epi64(std::int64_t(2) << bit);
            for (std::uint32_t u = 0; u < U; ++u) {
                const __mmask8 l = _mm512_test_epi64_mask(e[u], low);
                const __mmask8 h = _mm512_test_epi64_mask(e[u], high);
                const __m512d digit =
                    _mm512_mask_blend_pd(h, _mm512_mask_blend_pd(l, power[u][0], power[u][1]),
                                         _mm512_mask_blend_pd(l, power[u][2], power[u][3]));
                if (bit == 22) {
                    ainv[u] = digit;
                    continue;
                }
                // Two squarings and a product turn exponent e into 4e + digit. For p = 23 the
                // exponent 21 has base-4 digits 1, 1, 1 after its leading zeros, and the exponent
                // reached goes 1, 5, 21.
                ainv[u] = MulLanesSigned(ainv[u], ainv[u], m[u]);
                ainv[u] = MulLanesSigned(ainv[u], ainv[u], m[u]);
                ainv[u] = MulLanesSigned(ainv[u], digit, m[u]);
            }
        }
        for (std::uint32_t u = 0; u < U; ++u) {
            // An empty second vector has been carried through the power loop on its stand-by
            // modulus; nothing of it is wanted, so the remaining work is skipped.
            if (!lanes[u]) continue;
            const std::uint32_t k = k0 + 8 * u;
            // The power is a signed residue and may be negative; the products from here on expect
            // a value in [0, p).
            ainv[u] = ReduceLanes(ainv[u], m[u]);
            const __m512d t = LoadLanes(in.SqrtKN + k, lanes[u]);
            const __m512d mm = ReduceLanes(_mm512_set1_pd(double(in.M)), m[u]);
            // r1 = (t - b) / A + M, r2 = (-t - b) / A + M, modulo p.
            const __m512d x1 = ReduceLanes(_mm512_add_pd(_mm512_sub_pd(t, b[u]), m[u].p), m[u]);
            // With t and b below p, 2p - (t + b) lies between 2 and 2p, so the value stays
            // positive. For p = 7, t = 3 and b = 6 it is 14 - 9 = 5, which is -9 modulo 7.
            const __m512d x2 = ReduceLanes(
                _mm512_sub_pd(_mm512_add_pd(m[u].p, m[u].p), _mm512_add_pd(t, b[u])), m[u]);
            const __m512d r1 = ReduceLanes(_mm512_add_pd(MulLanes(x1, ainv[u], m[u]), mm), m[u]);
            const __m512d r2 = ReduceLanes(_mm512_add_pd(MulLanes(x2, ainv[u], m[u]), mm), m[u]);
            StoreLanes(in.Root1 + k, lanes[u], _mm512_maskz_min_pd(0xff, r1, r2));
            StoreLanes(in.Root2 + k, lanes[u], _mm512_maskz_max_pd(0xff, r1, r2));
            const __m512d twoAinv = ReduceLanes(_mm512_add_pd(ainv[u], ainv[u]), m[u]);
            for (std::uint32_t l = 0; l < s; ++l) {
                const __m512d d =
                    MulLanes(twoAinv, ReduceLanes(_mm512_set1_pd(double(in.BCoef[l])), m[u]), m[u]);
                StoreLanes(in.Delta[l] + k, lanes[u], MulLanes(d, tl[u][l], m[u]));
            }
        }
    }
}

// The wide form of MatchPortable, with the same quotient, corrections and ascending list.
// Comparisons of r are signed, so positions and primes must be below 2^31.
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
        const __m512i p = Load16(lanes, primes + k);
        const __m512 inv = Load16f(lanes, inverse + k);
        const __m512i q = _mm512_maskz_cvttps_epi32(0xffff, _mm512_mul_ps(positionF, inv));
        __m512i r = _mm512_sub_epi32(position, _mm512_mullo_epi32(q, p));
        r = _mm512_mask_add_epi32(r, _mm512_cmplt_epi32_mask(r, zero), r, p);
        r = _mm512_mask_sub_epi32(r, _mm512_cmpge_epi32_mask(r, p), r, p);
        const __m512i a = Load16(lanes, r1 + k);
        const __m512i b = Load16(lanes, r2 + k);
        // The two root comparisons are merged before listing, so a prime whose roots both match is
        // listed once. Zero-filled lanes past the end could equal a remainder, which is why
        // `lanes` masks both.
        std::uint32_t m =
            _mm512_mask_cmpeq_epu32_mask(lanes, r, a) | _mm512_mask_cmpeq_epu32_mask(lanes, r, b);
        while (m) {
            out[n++] = k + static_cast<std::uint32_t>(__builtin_ctz(m));
            m &= m - 1;
        }
    }
    return n;
}

// The lanes of `r` whose low nine bits have their bit set in the 512-bit `filter`.
QZ_AVX512 inline __mmask16 FilterPass(__m512i filter, __m512i r, __mmask16 lanes) {
    // Bits 5 to 8 of r choose one of sixteen words and bits 0 to 4 the bit in it: for 299 that is
    // word 9, bit 11. The permute uses only the low four bits of its index, so higher bits need no
    // masking, but the shift count does, because counts above 31 would give 0.
    const __m512i word =
        _mm512_maskz_permutexvar_epi32(0xffff, _mm512_maskz_srli_epi32(0xffff, r, 5), filter);
    return _mm512_mask_test_epi32_mask(
        lanes, _mm512_maskz_srlv_epi32(0xffff, word, _mm512_and_si512(r, _mm512_set1_epi32(31))),
        _mm512_set1_epi32(1));
}

// Below this the positions take the single-precision root match.
constexpr std::uint32_t FloatMatchLimit = 1u << 21;

QZ_AVX512 void MatchBatchAvx512(const std::uint32_t* pos, std::uint32_t count,
                                const std::uint32_t* primes, const float* inverse,
                                const std::uint32_t* r1, const std::uint32_t* r2,
                                std::uint32_t from, std::uint32_t direct, std::uint32_t to,
                                std::uint32_t room, std::uint32_t* out, std::uint32_t* found) {
    __m512i position[MatchBatch];
    __m512 positionF[MatchBatch];
    for (std::uint32_t j = 0; j < count; ++j) {
        position[j] = _mm512_set1_epi32(static_cast<int>(pos[j]));
        positionF[j] = _mm512_set1_ps(static_cast<float>(pos[j]));
        found[j] = 0;
    }
    // Takes a mask of matching lanes starting at prime k and appends their indexes in ascending
    // order. It keeps running through the mask when the list is full, but writes nothing more.
    auto add = [&](std::uint32_t j, std::uint32_t k, std::uint32_t m) {
        while (m) {
            if (found[j] < room)
                out[j * room + found[j]++] = k + static_cast<std::uint32_t>(__builtin_ctz(m));
            m &= m - 1;
        }
    };
    // The largest position decides for the whole batch: a single one at or above the limit sends
    // every position through the integer loop.
    std::uint32_t largest = 0;
    for (std::uint32_t j = 0; j < count; ++j)
        largest = pos[j] > largest ? pos[j] : largest;
    if (largest < FloatMatchLimit) {
        // All in single precision: with x = pos + 1/2 below 2^21 the computed x / p is within
        // 1/(4p) of the true one, whose fraction stays 1/(2p) away from an integer, so the floor
        // is the true quotient and x - q p - 1/2 (an exact fused step) the true remainder. Half
        // the instructions of the integer form, and no correction.
        __m512 halfF[MatchBatch];
        for (std::uint32_t j = 0; j < count; ++j)
            halfF[j] = _mm512_add_ps(positionF[j], _mm512_set1_ps(0.5f));
        for (std::uint32_t k = from; k < direct; k += 16) {
            const __mmask16 lanes = LaneMask(direct - k);
            const __m512 p = _mm512_maskz_cvtepi32_ps(0xffff, Load16(lanes, primes + k));
            const __m512 inv = Load16f(lanes, inverse + k);
            // The roots plus the half, as the remainders come; NotSieved turns into a huge value
            // no remainder equals.
            const __m512 a = _mm512_add_ps(_mm512_maskz_cvtepu32_ps(0xffff, Load16(lanes, r1 + k)),
                                           _mm512_set1_ps(0.5f));
            const __m512 b = _mm512_add_ps(_mm512_maskz_cvtepu32_ps(0xffff, Load16(lanes, r2 + k)),
                                           _mm512_set1_ps(0.5f));
            for (std::uint32_t j = 0; j < count; ++j) {
                const __m512 q =
                    _mm512_maskz_roundscale_ps(0xffff, _mm512_mul_ps(halfF[j], inv),
                                               _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
                // For pos 20 and p = 7: 20.5 / 7 is about 2.93, the floor is 2, and 20.5 - 14 =
                // 6.5 equals root 6 plus its half. The roots carry the same half, so comparing
                // floats for equality is exact here.
                const __m512 r = _mm512_fnmadd_ps(q, p, halfF[j]);
                const std::uint32_t m = _mm512_mask_cmp_ps_mask(lanes, r, a, _CMP_EQ_OQ) |
                                        _mm512_mask_cmp_ps_mask(lanes, r, b, _CMP_EQ_OQ);
                if (m) add(j, k, m);
            }
        }
        // Leaves the integer loop below with an empty range, so that no prime is matched twice.
        from = direct;
    }
    const __m512i zero = _mm512_setzero_si512();
    for (std::uint32_t k = from; k < direct; k += 16) {
        const __mmask16 lanes = LaneMask(direct - k);
        const __m512i p = Load16(lanes, primes + k);
        const __m512 inv = Load16f(lanes, inverse + k);
        const __m512i a = Load16(lanes, r1 + k);
        const __m512i b = Load16(lanes, r2 + k);
        for (std::uint32_t j = 0; j < count; ++j) {
            const __m512i q = _mm512_maskz_cvttps_epi32(0xffff, _mm512_mul_ps(positionF[j], inv));
            __m512i r = _mm512_sub_epi32(position[j], _mm512_mullo_epi32(q, p));
            r = _mm512_mask_add_epi32(r, _mm512_cmplt_epi32_mask(r, zero), r, p);
            r = _mm512_mask_sub_epi32(r, _mm512_cmpge_epi32_mask(r, p), r, p);
            const std::uint32_t m = _mm512_mask_cmpeq_epu32_mask(lanes, r, a) |
                                    _mm512_mask_cmpeq_epu32_mask(lanes, r, b);
            if (m) add(j, k, m);
        }
    }
    // Past `direct` a root matches when it equals a position. Two 512-bit filters in registers,
    // one of bits 0-8 of the positions and one of bits 9-17, let through a root in a few
    // thousand; only those are compared with each position. (Comparing every root with every
    // position was most of the match's time.)
    alignas(64) std::uint32_t lowWords[16] = {}, highWords[16] = {};
    // Position 1000 sets bit 8 of low word 15, since 1000 mod 512 is 488, and bit 1 of high word
    // 0, since 1000 >> 9 is 1. A root equal to a position passes both filters, so none is lost;
    // other roots that pass are turned away by the full comparison.
    for (std::uint32_t j = 0; j < count; ++j) {
        lowWords[(pos[j] >> 5) & 15] |= 1u << (pos[j] & 31);
        highWords[(pos[j] >> 14) & 15] |= 1u << ((pos[j] >> 9) & 31);
    }
    const __m512i low = _mm512_load_si512(lowWords), high = _mm512_load_si512(highWords);
    for (std::uint32_t k = direct; k < to; k += 16) {
        const __mmask16 lanes = LaneMask(to - k);
        const __m512i a = Load16(lanes, r1 + k);
        const __m512i b = Load16(lanes, r2 + k);
        // The lanes that pass the low filter become the mask for the high one, so one and the same
        // root has to pass both. The masks of the two roots are merged only after that.
        const __mmask16 ma = FilterPass(low, a, lanes);
        const __mmask16 mb = FilterPass(low, b, lanes);
        // Both filters before the one branch: the first alone passes a vector too often for the
        // branch to be predicted.
        const std::uint32_t m = FilterPass(high, _mm512_maskz_srli_epi32(0xffff, a, 9), ma) |
                                FilterPass(high, _mm512_maskz_srli_epi32(0xffff, b, 9), mb);
        if (!m) continue;
        // m says only that one of the two roots may match some position. The full 32-bit
        // comparison decides which position it is, and also rejects NotSieved lanes and roots that
        // differ above bit 17.
        for (std::uint32_t j = 0; j < count; ++j) {
            const std::uint32_t hit = _mm512_mask_cmpeq_epu32_mask(m, position[j], a) |
                                      _mm512_mask_cmpeq_epu32_mask(m, position[j], b);
            if (hit) add(j, k, hit);
        }
    }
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
                                  std::uint32_t hits, std::uint32_t twoM, std::uint32_t* out) {
    if (from >= to) return 0;
#if QZ_SIQS_X86_KERNELS
    if (ActiveKernelSet() == TKernelSet::Avx512)
        return MoveAndCollectAvx512(r1, r2, primes, logs, delta, from, to, move, up, hits, twoM,
                                    out);
#endif
    return MoveAndCollectPortable(r1, r2, primes, logs, delta, from, to, move, up, hits, twoM, out);
}

void CollectAndMoveRoots(std::uint32_t* r1, const std::uint32_t* gap, const std::uint32_t* primes,
                         std::uint32_t from, std::uint32_t to, std::uint32_t polys,
                         const std::uint32_t* const* delta, const bool* up, std::uint32_t twoM,
                         std::uint32_t shift, std::uint32_t* const* out, std::uint32_t* count) {
    // An empty range must return here, because primes[from] is read below to choose the kernel.
    if (from >= to || polys == 0) return;
    polys = polys < MaxListPolys ? polys : MaxListPolys;
#if QZ_SIQS_X86_KERNELS
    if (ActiveKernelSet() == TKernelSet::Avx512) {
        // Ascending primes: when the first exceeds the interval, all do.
        const bool single = primes[from] >= twoM;
        // Primes below twoM can hit more than once for each root, so a range that starts with one
        // takes the looping kernels throughout, even if its later primes are larger.
        const auto& table = single ? CollectEachTable : CollectEachWalkTable;
        // The polynomials that move on, up to 8 at a time: each group leaves the roots where
        // the next one starts. The one after them (the last of an A) only lists its hits.
        std::uint32_t moves = 0;
        // Counts the polynomials up to the first null step; the steps from there on are not looked
        // at.
        while (moves < polys && delta[moves])
            ++moves;
        // Eleven moves run as a group of 8 and one of 3. The steps, directions, lists and counts
        // are all advanced by j, while the roots carry the state from group to group, so the
        // groups must run in order.
        for (std::uint32_t j = 0; j < moves;) {
            const std::uint32_t m = std::min<std::uint32_t>(moves - j, table.size());
            table[m - 1](r1, gap, primes, from, to, delta + j, up + j, twoM, shift, out + j,
                         count + j);
            j += m;
        }
        // Lists the polynomial with the null step and leaves the roots on it. Any after it are
        // ignored, as the portable form does by leaving its loop.
        if (moves < polys)
            (single ? CollectAndMoveEach<1, true, false>
                    : CollectAndMoveEach<1, false, false>)(r1, gap, primes, from, to, delta + moves,
                                                           up + moves, twoM, shift, out + moves,
                                                           count + moves);
        return;
    }
#endif
    CollectAndMovePortable(r1, gap, primes, from, to, polys, delta, up, twoM, shift, out, count);
}

void MatchHitWords(const std::uint32_t* words, const std::uint32_t* ends,
                   const std::uint32_t* bases, std::uint32_t chunks, std::uint32_t shift,
                   const std::uint32_t* pos, std::uint32_t npos, std::uint32_t room,
                   std::uint32_t* out, std::uint32_t* found) {
    // The wide kernels read ends[chunks - 1] and are looked up at npos - 1, so neither may be
    // zero.
    if (chunks == 0 || ends[chunks - 1] == 0 || npos == 0) return;
    // Positions past MatchBatch are not searched and their counts stay as they were; a caller with
    // more of them has to split them into batches.
    npos = npos < MatchBatch ? npos : MatchBatch;
#if QZ_SIQS_X86_KERNELS
    if (ActiveKernelSet() == TKernelSet::Avx512)
        return MatchWordsTable[npos - 1](words, ends, bases, chunks, shift, pos, room, out, found);
#endif
    MatchHitWordsPortable(words, ends, bases, chunks, shift, pos, npos, room, out, found);
}

void ComputeNewARoots(const TNewARoots& in, std::uint32_t from, std::uint32_t to) {
    if (from >= to) return;
#if QZ_SIQS_X86_KERNELS
    if (ActiveKernelSet() == TKernelSet::Avx512) return NewARootsAvx512(in, from, to);
#endif
    NewARootsPortable(in, from, to);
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

void MatchRootsBatch(const std::uint32_t* pos, std::uint32_t count, const std::uint32_t* primes,
                     const float* inverse, const std::uint32_t* r1, const std::uint32_t* r2,
                     std::uint32_t from, std::uint32_t direct, std::uint32_t to, std::uint32_t room,
                     std::uint32_t* out, std::uint32_t* found) {
    // The wide kernel keeps its positions in arrays of MatchBatch entries, so the count must not
    // exceed that; lists beyond it are left untouched, counts included. There is no early return
    // for an empty range, unlike in MatchRoots, because the kernels must still set the counts to
    // zero.
    count = count < MatchBatch ? count : MatchBatch;
    // Brings the split into [from, to], so a caller may pass one fixed boundary for any range: at
    // `from` every prime is compared directly, and at `to` every prime takes the remainder.
    direct = direct < from ? from : direct > to ? to : direct;
#if QZ_SIQS_X86_KERNELS
    if (ActiveKernelSet() == TKernelSet::Avx512)
        return MatchBatchAvx512(pos, count, primes, inverse, r1, r2, from, direct, to, room, out,
                                found);
#endif
    MatchBatchPortable(pos, count, primes, inverse, r1, r2, from, direct, to, room, out, found);
}

} // namespace qz::siqs
