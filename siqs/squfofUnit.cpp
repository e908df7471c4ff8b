// squfofUnit: SQUFOF on machine words, racing the multipliers 1 ... 1155 in turns of 300 steps.
//
// Each multiplier m gives a race: the continued fraction of sqrt(m*y), walked two forms per step,
// looking for a square denominator r^2 whose root is not one of the small denominators seen on
// the way (those give only trivial factors). The reverse cycle from the square root form then
// walks to a symmetric point, whose denominator shares a factor with y. Races share one budget
// so that a multiplier with a long wait cannot hold up the others.
#include "squfofUnit.h"

#include <bit>
#include <cmath>
#include <numeric>

namespace qz::siqs {

namespace {

constexpr std::uint32_t Multipliers[] = {1,  3,  5,  7,   11,  15,  21,  33,
                                         35, 55, 77, 105, 165, 231, 385, 1155};
constexpr int RaceCount = sizeof(Multipliers) / sizeof(Multipliers[0]);
constexpr int SavedMax = 50;
constexpr std::uint32_t TurnSteps = 300;
constexpr std::uint32_t StepBudget = 100000;
constexpr std::uint32_t ReverseStepLimit = 1048575;
constexpr int MaxBits = 62;

// Squares modulo 64 and modulo 63 as bit masks: cheap tests before the square root.
constexpr std::uint64_t SquaresModulo(std::uint64_t m) {
    std::uint64_t mask = 0;
    for (std::uint64_t v = 0; v < m; ++v)
        mask |= std::uint64_t{1} << (v * v % m);
    return mask;
}
constexpr std::uint64_t SquaresMod64 = SquaresModulo(64);
constexpr std::uint64_t SquaresMod63 = SquaresModulo(63);

// r with r*r == v, or 0. Squares have an even number of factors 2 and an odd part that is 1 mod
// 8; the mask modulo 64 turns away four in five non-squares with one look-up, the full test of
// the factors 2 and the mask modulo 63 most of the rest, before the root is taken.
inline std::uint32_t SquareRoot(std::uint32_t v) {
    if (((SquaresMod64 >> (v & 63)) & 1) == 0 || v == 0) return 0;
    const int twos = std::countr_zero(v);
    if ((twos & 1) != 0 || ((v >> twos) & 7) != 1) return 0;
    if (((SquaresMod63 >> (v % 63)) & 1) == 0) return 0;
    // Exact for a square below 2^32; for anything else the check below fails.
    const auto r = static_cast<std::uint32_t>(std::sqrt(static_cast<double>(v)));
    return std::uint64_t{r} * r == v ? r : 0;
}

// floor(n / d). A quotient of 1, the most common one, could skip the division, but the branch
// mispredicts so often that a plain 32-bit division (fast for small quotients) wins by about a
// sixth.
inline std::uint32_t Quotient(std::uint32_t n, std::uint32_t d) {
    return n / d;
}

// The forward walk fits in 32 bits: with m*y < 2^62, s < 2^31, and every reduced form has
// 0 < P <= s and 0 < Q < 2s + 1. Differences wrap but the sums they feed are exact.
struct TRace {
    std::uint64_t MY = 0; // m*y
    std::uint32_t M = 0;
    std::uint32_t S = 0;      // floor(sqrt(m*y))
    std::uint32_t Cutoff = 0; // floor(sqrt(2s))
    std::uint32_t L = 0;      // 2m
    std::uint32_t Bound = 0;  // L * Cutoff: denominators below it may be saved
    std::uint32_t P = 0;
    std::uint32_t Q = 0;
    std::uint32_t Q0 = 1;
    int SavedCount = 0;
    bool Failed = false;
    std::uint16_t Saved[SavedMax];

    // Remembers the small denominator v/gcd(v, L) when it is below the cutoff; false when the
    // list is already full. Denominators at or above Bound never qualify; callers test that
    // first, since it is the common case.
    bool Save(std::uint32_t v) {
        const std::uint32_t reduced = v / std::gcd(v, L);
        if (reduced >= Cutoff) return true;
        if (SavedCount == SavedMax) return false;
        Saved[SavedCount++] = static_cast<std::uint16_t>(reduced);
        return true;
    }

    bool IsSaved(std::uint32_t r) const {
        for (int n = 0; n < SavedCount; ++n)
            if (Saved[n] == r) return true;
        return false;
    }
};

enum class TRaceResult { Running, Failed, Found };

// From the square root form (r, P') to the symmetric form; its denominator over gcd with 2m is
// the factor, or 0 when the walk does not end within its limit.
std::uint64_t ReverseCycle(const TRace& race, std::uint32_t root, std::uint32_t pPrime) {
    const std::int64_t s = race.S;
    std::int64_t r = root;
    std::int64_t p = pPrime + r * ((s - pPrime) / r);
    std::int64_t q = static_cast<std::int64_t>(
        (race.MY - static_cast<std::uint64_t>(p) * static_cast<std::uint64_t>(p)) /
        static_cast<std::uint64_t>(r));
    for (std::uint32_t step = 0;; ++step) {
        // Zero denominators cannot occur for a non-square m*y; the test keeps a broken walk from
        // dividing by zero.
        if (step == ReverseStepLimit || q <= 0) return 0;
        const std::int64_t b = (s + p) / q;
        const std::int64_t p2 = b * q - p;
        if (p2 == p) break;
        r += b * (p - p2);
        if (r <= 0) return 0;
        const std::int64_t b2 = (s + p2) / r;
        const std::int64_t p3 = r * b2 - p2;
        if (p3 == p2) {
            q = r;
            break;
        }
        q += b2 * (p2 - p3);
        p = p3;
    }
    const auto uq = static_cast<std::uint64_t>(q);
    return uq / std::gcd(uq, std::uint64_t{2} * race.M);
}

// Runs up to `steps` forward steps; `ran` receives how many ran. On Found, `factor` holds the
// race's factor of m*y (not yet checked against y).
TRaceResult RunRace(TRace& race, std::uint32_t steps, std::uint32_t& ran, std::uint64_t& factor) {
    const std::uint32_t s = race.S;
    std::uint32_t p = race.P, q = race.Q, q0 = race.Q0;
    std::uint32_t pPrime = 0;
    std::uint32_t root = 0;
    ran = 0;
    while (ran < steps) {
        ++ran;
        std::uint32_t b = Quotient(s + p, q);
        if (q < race.Bound && !race.Save(q)) {
            race.Failed = true;
            return TRaceResult::Failed;
        }
        pPrime = b * q - p;
        q0 += b * (p - pPrime);
        root = SquareRoot(q0);
        if (root != 0 && !race.IsSaved(root)) break;
        root = 0;
        b = Quotient(s + pPrime, q0);
        p = b * q0 - pPrime;
        q += b * (pPrime - p);
        if (q0 < race.Bound && !race.Save(q0)) {
            race.Failed = true;
            return TRaceResult::Failed;
        }
    }
    if (root == 0) {
        race.P = p;
        race.Q = q;
        race.Q0 = q0;
        return TRaceResult::Running;
    }
    // A root of 1 means the whole period has gone by without a useful square.
    factor = root == 1 ? 0 : ReverseCycle(race, root, pPrime);
    if (factor == 0) {
        race.Failed = true;
        return TRaceResult::Failed;
    }
    return TRaceResult::Found;
}

// Only a proper divisor of y is an answer.
inline std::uint64_t ProperFactor(std::uint64_t f, std::uint64_t y) {
    return f > 1 && f < y && y % f == 0 ? f : 0;
}

} // namespace

std::uint64_t Squfof(std::uint64_t y) {
    if (y < 4 || (y >> MaxBits) != 0) return 0;
    if ((y & 1) == 0) return 2;

    TRace races[RaceCount];
    int count = 0;
    for (const std::uint32_t m : Multipliers) {
        if (y > ((std::uint64_t{1} << MaxBits) - 1) / m) break;
        TRace& race = races[count++];
        race.MY = y * m;
        race.M = m;
        auto s = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(race.MY)));
        while (s * s > race.MY)
            --s;
        while ((s + 1) * (s + 1) <= race.MY)
            ++s;
        race.S = static_cast<std::uint32_t>(s);
        if (race.MY == s * s) {
            if (const std::uint64_t f = ProperFactor(s, y); f != 0) return f;
            // y = m itself: this multiplier says nothing, the races so far may.
            --count;
            continue;
        }
        auto cutoff = static_cast<std::uint32_t>(std::sqrt(2.0 * static_cast<double>(s)));
        while (std::uint64_t{cutoff} * cutoff > 2 * s)
            --cutoff;
        while (std::uint64_t{cutoff + 1} * (cutoff + 1) <= 2 * s)
            ++cutoff;
        race.Cutoff = cutoff;
        race.L = 2 * m;
        race.Bound = race.L * cutoff;
        race.P = race.S;
        race.Q = static_cast<std::uint32_t>(race.MY - s * s);
        race.Q0 = 1;
    }

    int alive = count;
    std::uint32_t total = 0;
    do {
        for (int n = count - 1; n >= 0; --n) {
            TRace& race = races[n];
            if (race.Failed) continue;
            std::uint32_t ran = 0;
            std::uint64_t factor = 0;
            const TRaceResult result = RunRace(race, TurnSteps, ran, factor);
            total += ran;
            if (result == TRaceResult::Found) {
                const std::uint64_t f = ProperFactor(factor, y);
                if (f != 0) return f;
                // The race reached a trivial factor (one of its multiplier, mostly 1): it is
                // spent, but the other multipliers may still split y.
                race.Failed = true;
            }
            if (race.Failed && --alive == 0) return 0;
        }
    } while (total < StepBudget);
    return 0;
}

std::uint64_t Squfof(mpz_srcptr y) {
    if (mpz_sgn(y) <= 0 || mpz_sizeinbase(y, 2) > MaxBits) return 0;
    std::uint64_t v = 0;
    if constexpr (GMP_NUMB_BITS >= MaxBits) {
        v = mpz_getlimbn(y, 0);
    } else {
        for (std::size_t n = mpz_size(y); n-- > 0;)
            v = (v << GMP_NUMB_BITS) | mpz_getlimbn(y, n);
    }
    return Squfof(v);
}

} // namespace qz::siqs
