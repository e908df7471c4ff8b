// rhoUnit: Montgomery arithmetic modulo an odd n < 2^63 with R = 2^64, the Fermat test and the
// rho walk.
#include "rhoUnit.h"

#include <bit>

namespace qz::siqs {

namespace {

__extension__ typedef unsigned __int128 U128;

constexpr std::uint64_t Top = std::uint64_t(1) << 63;

struct TMontgomery {
    std::uint64_t N;
    std::uint64_t Inverse; // N^-1 mod 2^64

    explicit TMontgomery(std::uint64_t n) : N(n) {
        // Each Newton step doubles the correct low bits: 3 (n*n = 1 mod 8), 6, 12, 24, 48, 96.
        std::uint64_t x = n;
        for (int i = 0; i < 5; ++i)
            x *= 2 - n * x;
        Inverse = x;
    }

    // a*b/2^64 mod N for a, b < N. t - m*N has a zero low word, so its high word is the
    // difference of the high words, in (-N, N).
    std::uint64_t Mul(std::uint64_t a, std::uint64_t b) const {
        const U128 t = U128(a) * b;
        const auto low = static_cast<std::uint64_t>(t);
        const auto high = static_cast<std::uint64_t>(t >> 64);
        const std::uint64_t m = low * Inverse;
        const auto mh = static_cast<std::uint64_t>((U128(m) * N) >> 64);
        const std::uint64_t r = high - mh;
        return high < mh ? r + N : r;
    }

    // x^2/2^64 + c mod N, for x, c < N (N < 2^63, so the sum does not wrap).
    std::uint64_t Step(std::uint64_t x, std::uint64_t c) const {
        const std::uint64_t r = Mul(x, x) + c;
        return r >= N ? r - N : r;
    }
};

std::uint64_t Gcd(std::uint64_t a, std::uint64_t b) {
    if (a == 0) return b;
    if (b == 0) return a;
    const int shift = std::countr_zero(a | b);
    a >>= std::countr_zero(a);
    do {
        b >>= std::countr_zero(b);
        if (a > b) {
            const std::uint64_t t = a;
            a = b;
            b = t;
        }
        b -= a;
    } while (b != 0);
    return a << shift;
}

std::uint64_t Distance(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : b - a;
}

} // namespace

bool Base2Fermat(std::uint64_t n) {
    if (n < 3 || (n & 1) == 0 || n >= Top) return false;
    const TMontgomery m(n);
    // 1 and 2 in Montgomery form: 2^64 mod n and 2^65 mod n.
    const auto one = static_cast<std::uint64_t>((U128(1) << 64) % n);
    std::uint64_t acc = one;
    const std::uint64_t e = n - 1;
    for (int bit = 63 - std::countl_zero(e); bit >= 0; --bit) {
        acc = m.Mul(acc, acc);
        if ((e >> bit) & 1) {
            acc += acc;
            if (acc >= n) acc -= n;
        }
    }
    return acc == one;
}

std::uint64_t PollardRho(std::uint64_t n, std::uint64_t budget) {
    if (n < 4 || n >= Top) return 0;
    if ((n & 1) == 0) return 2;
    const TMontgomery m(n);
    // The differences of a stretch of steps are multiplied together and one gcd taken per
    // stretch; a stretch whose product is 0 mod n is walked again one step at a time.
    constexpr std::uint64_t Stretch = 128;
    std::uint64_t used = 0;
    for (std::uint64_t c = 1; c < 16 && used < budget; ++c) {
        std::uint64_t y = 2 % n, x = y, saved = y, product = 1, g = 1;
        for (std::uint64_t r = 1; g == 1 && used < budget; r <<= 1) {
            x = y;
            for (std::uint64_t i = 0; i < r; ++i)
                y = m.Step(y, c);
            used += r;
            for (std::uint64_t k = 0; k < r && g == 1 && used < budget; k += Stretch) {
                saved = y;
                const std::uint64_t steps = r - k < Stretch ? r - k : Stretch;
                for (std::uint64_t i = 0; i < steps; ++i) {
                    y = m.Step(y, c);
                    product = m.Mul(product, Distance(x, y));
                }
                used += steps;
                g = Gcd(product, n);
            }
        }
        if (g == n) {
            g = 1;
            for (std::uint64_t i = 0; i < Stretch && g == 1; ++i) {
                saved = m.Step(saved, c);
                g = Gcd(Distance(x, saved), n);
            }
        }
        if (g > 1 && g < n) return g;
    }
    return 0;
}

} // namespace qz::siqs
