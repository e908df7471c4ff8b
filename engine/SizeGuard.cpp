// Memory guard for results GMP would otherwise abort on.
#include "SizeGuard.h"

#include "EngineError.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <gmp.h>
#include <string>
#include <unistd.h>

namespace qz {

namespace {

// GMP keeps a number's size in limbs in an int.
constexpr double GmpMaxBits = static_cast<double>(INT_MAX) * GMP_NUMB_BITS;

std::string withGrouping(double value) {
    // The fraction is dropped first. Separators then go in from the right, so positions still to
    // come do not shift: 1234567 becomes 1234,567 at i = 4 and 1,234,567 at i = 1.
    std::string digits = std::to_string(static_cast<unsigned long long>(value));
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(i, 1, ',');
    return digits;
}

std::string inMemoryUnits(double bytes) {
    char buf[64];
    if (bytes >= 1024.0 * 1024 * 1024)
        std::snprintf(buf, sizeof buf, "%.1f GiB", bytes / (1024.0 * 1024 * 1024));
    else
        std::snprintf(buf, sizeof buf, "%.0f MiB", bytes / (1024.0 * 1024));
    return buf;
}

} // namespace

std::uint64_t MemoryBudgetBytes() {
    // Computed once, on the first call; later calls return the same figure.
    static const std::uint64_t budget = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long pageSize = sysconf(_SC_PAGESIZE);
        // sysconf answers -1 when it cannot tell; plan with 4 GiB then.
        if (pages <= 0 || pageSize <= 0) return std::uint64_t{4} << 30;
        return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / 4 * 3;
    }();
    return budget;
}

void EnsureResultFits(double bits, int base, double workFactor) {
    // NaN fails every comparison, so the negated test catches it together with negative estimates.
    // Infinity then fails the size check below.
    if (!(bits >= 0)) bits = HUGE_VAL;
    // 1000 bits in base 10 give 1000 / 3.32 + 1, about 302 digits.
    const double digits = bits / std::log2(static_cast<double>(base)) + 1;
    const double bytes = bits / 8 * workFactor + digits;
    const double budget = static_cast<double>(MemoryBudgetBytes());
    // Both limits count: a number can fit in memory and still outgrow GMP's size field.
    if (bits < GmpMaxBits && bytes <= budget) return;
    throw EngineError("Result too large: it would have about " + withGrouping(digits) +
                      " digits and need about " + inMemoryUnits(bytes) + " of memory (" +
                      inMemoryUnits(budget) + " can be used).");
}

void EnsurePrecisionFits(long precisionBits, int base) {
    EnsureResultFits(static_cast<double>(precisionBits), base, 8.0);
}

} // namespace qz
