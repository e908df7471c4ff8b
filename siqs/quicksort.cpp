// quicksort: an iterative quicksort with median-of-three pivots and selection sort for short
// ranges.
//
// The pending ranges live on a fixed stack of 30. The larger part of every split is the one
// pushed, and the loop goes on with the smaller, which has at most half the elements of its
// range; so the range in hand at stack depth d holds at most count/2^d elements. A split needs
// more than 8 of them, which for a 32-bit count keeps the depth at 29 or below.
#include "quicksort.h"

#include "EngineError.h"

#include <cassert>
#include <cstddef>
#include <cstring>

namespace qz::siqs {

namespace {

using TCompare = int (*)(const void*, const void*);

// Exchange of two records of a width known at compile time: the common record sizes move as a
// few words.
template <std::size_t W> struct TFixedSwap {
    void operator()(char* a, char* b) const {
        unsigned char t[W];
        std::memcpy(t, a, W);
        std::memcpy(a, b, W);
        std::memcpy(b, t, W);
    }
};

struct TAnySwap {
    std::size_t Width;
    void operator()(char* a, char* b) const {
        unsigned char t[64];
        for (std::size_t left = Width; left > 0;) {
            const std::size_t n = left < sizeof t ? left : sizeof t;
            std::memcpy(t, a, n);
            std::memcpy(a, b, n);
            std::memcpy(b, t, n);
            a += n;
            b += n;
            left -= n;
        }
    }
};

constexpr int StackSize = 30;
constexpr std::size_t SelectionMax = 8;

template <class TSwap>
void Sort(char* base, std::size_t count, std::size_t width, TCompare compare, TSwap swap) {
    auto at = [base, width](std::size_t n) { return base + n * width; };
    struct TRange {
        std::size_t Lo, Hi; // inclusive
    };
    TRange stack[StackSize];
    int depth = 0;
    std::size_t lo = 0, hi = count - 1;

    for (;;) {
        const std::size_t size = hi - lo + 1;
        if (size <= SelectionMax) {
            // Move the largest (the first of equal maxima) to the end, and again on the rest.
            for (std::size_t end = hi; end > lo; --end) {
                std::size_t max = lo;
                for (std::size_t n = lo + 1; n <= end; ++n)
                    if (compare(at(n), at(max)) > 0) max = n;
                if (max != end) swap(at(max), at(end));
            }
        } else {
            const std::size_t mid = lo + size / 2;
            if (compare(at(lo), at(mid)) > 0) swap(at(lo), at(mid));
            if (compare(at(lo), at(hi)) > 0) swap(at(lo), at(hi));
            if (compare(at(mid), at(hi)) > 0) swap(at(mid), at(hi));

            // The pivot waits next to the end while the rest is split; the first and the last
            // element then stop both scans. Both scans stop on equal elements, so runs of
            // duplicates split evenly instead of all landing on one side.
            const std::size_t pivotAt = hi - 1;
            swap(at(mid), at(pivotAt));
            const char* pivot = at(pivotAt);
            std::size_t i = lo, j = pivotAt;
            for (;;) {
                do {
                    ++i;
                } while (i < pivotAt && compare(at(i), pivot) < 0);
                do {
                    --j;
                } while (j > lo && compare(at(j), pivot) > 0);
                if (i >= j) break;
                swap(at(i), at(j));
            }
            if (i != pivotAt) swap(at(i), at(pivotAt));

            // The pivot is in place at i; elements equal to it beside it are in place too.
            std::size_t leftEnd = i; // exclusive
            while (leftEnd > lo && compare(at(leftEnd - 1), at(i)) == 0)
                --leftEnd;
            std::size_t rightStart = i + 1;
            while (rightStart <= hi && compare(at(rightStart), at(i)) == 0)
                ++rightStart;
            const std::size_t leftSize = leftEnd - lo;
            const std::size_t rightSize = hi + 1 - rightStart;

            const bool leftLarger = leftSize >= rightSize;
            const TRange larger = leftLarger ? TRange{lo, leftEnd - 1} : TRange{rightStart, hi};
            const TRange smaller = leftLarger ? TRange{rightStart, hi} : TRange{lo, leftEnd - 1};
            const std::size_t largerSize = leftLarger ? leftSize : rightSize;
            const std::size_t smallerSize = leftLarger ? rightSize : leftSize;
            if (smallerSize > 1) {
                assert(depth < StackSize);
                stack[depth++] = larger;
                lo = smaller.Lo;
                hi = smaller.Hi;
                continue;
            }
            if (largerSize > 1) {
                lo = larger.Lo;
                hi = larger.Hi;
                continue;
            }
        }
        if (depth == 0) return;
        --depth;
        lo = stack[depth].Lo;
        hi = stack[depth].Hi;
    }
}

} // namespace

void QuickSort(void* array, std::uint32_t count, std::uint32_t width, TCompare compare) {
    if (array == nullptr || count == 0 || width < 1 || compare == nullptr)
        throw EngineError("QSort error");
    if (count < 2) return;
    auto* base = static_cast<char*>(array);
    switch (width) {
    case 4:
        return Sort(base, count, width, compare, TFixedSwap<4>{});
    case 8:
        return Sort(base, count, width, compare, TFixedSwap<8>{});
    case 16:
        return Sort(base, count, width, compare, TFixedSwap<16>{});
    case 24:
        return Sort(base, count, width, compare, TFixedSwap<24>{});
    case 32:
        return Sort(base, count, width, compare, TFixedSwap<32>{});
    default:
        return Sort(base, count, width, compare, TAnySwap{width});
    }
}

} // namespace qz::siqs
