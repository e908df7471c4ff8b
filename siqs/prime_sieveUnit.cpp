// Segmented sieve of Eratosthenes over the odd numbers, one segment of 131072 integers at a time.
#include "prime_sieveUnit.h"

#include <cmath>
#include <cstring>

namespace qz::siqs {

namespace {

constexpr std::uint32_t SegmentSpan = 131072; // integers per segment
constexpr std::uint32_t SegmentBits = SegmentSpan / 2;

// Odd primes up to `limit` by a plain sieve; limit is at most about 4100 here.
std::vector<std::uint32_t> OddPrimesUpTo(std::uint32_t limit) {
    std::vector<bool> composite(limit + 1, false);
    std::vector<std::uint32_t> primes;
    for (std::uint32_t i = 3; i <= limit; i += 2) {
        if (composite[i]) continue;
        primes.push_back(i);
        for (std::uint64_t j = std::uint64_t(i) * i; j <= limit; j += 2 * i) composite[j] = true;
    }
    return primes;
}

} // namespace

void BuildPrimeList(TPrimeList& list, std::uint32_t wantCount, std::uint32_t maxValue) {
    list.Primes.clear();
    list.Primes.reserve(wantCount < 1500 ? 1500 : wantCount);
    list.Count = 0;
    if (wantCount == 0 || maxValue < 2) return;
    list.Primes.push_back(2);
    if (wantCount == 1 || maxValue < 3) {
        list.Count = static_cast<std::uint32_t>(list.Primes.size());
        return;
    }

    const auto root = static_cast<std::uint32_t>(std::sqrt(static_cast<double>(maxValue)) + 1);
    const std::vector<std::uint32_t> sievePrimes = OddPrimesUpTo(root);
    // Bit index (within the next segment) of each sieving prime's next odd multiple >= p*p.
    std::vector<std::uint64_t> next(sievePrimes.size());
    for (std::size_t i = 0; i < sievePrimes.size(); ++i)
        next[i] = (std::uint64_t(sievePrimes[i]) * sievePrimes[i]) / 2;

    std::vector<std::uint8_t> bitmap(SegmentBits / 8);
    for (std::uint64_t segment = 0;; ++segment) {
        const std::uint64_t base = segment * SegmentSpan; // bit j stands for base + 2j + 1
        if (base > maxValue) break;
        std::memset(bitmap.data(), 0, bitmap.size());
        const std::uint64_t firstBit = segment * SegmentBits;
        for (std::size_t i = 0; i < sievePrimes.size(); ++i) {
            const std::uint32_t p = sievePrimes[i];
            std::uint64_t j = next[i];
            if (j < firstBit) j = firstBit; // not reached for primes whose square lies ahead
            for (; j < firstBit + SegmentBits; j += p) {
                const std::uint64_t b = j - firstBit;
                bitmap[b >> 3] |= std::uint8_t(1u << (b & 7));
            }
            next[i] = j;
        }
        for (std::uint32_t b = 0; b < SegmentBits; ++b) {
            if (bitmap[b >> 3] & (1u << (b & 7))) continue;
            const std::uint64_t value = base + 2ull * b + 1;
            if (value == 1) continue;
            if (value > maxValue) {
                list.Count = static_cast<std::uint32_t>(list.Primes.size());
                return;
            }
            list.Primes.push_back(static_cast<std::uint32_t>(value));
            if (list.Primes.size() >= wantCount) {
                list.Count = static_cast<std::uint32_t>(list.Primes.size());
                return;
            }
        }
    }
    list.Count = static_cast<std::uint32_t>(list.Primes.size());
}

} // namespace qz::siqs
