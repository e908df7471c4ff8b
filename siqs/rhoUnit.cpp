// rhoUnit: Montgomery arithmetic modulo an odd n < 2^63 with R = 2^64, the Fermat test and the
// rho walk.
#include "rhoUnit.h"

#include <bit>
#include <utility>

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

namespace {

// One walk of PollardRhoMany: Brent's rounds of R steps ahead of X and then R steps compared
// with it, in blocks of Block steps (R starts at Block, so every phase is whole blocks).
struct TWalk {
    TMontgomery M{1};
    std::uint64_t X = 0, Y = 0, Saved = 0, C = 1;
    std::uint64_t R = 0, Left = 0, Used = 0;
    bool Comparing = false;
    std::size_t Slot = 0;
};

constexpr std::uint64_t Block = 256;

// Block steps of K walks side by side; the first C of them compare: their differences from X
// are multiplied into product[l].
template <int K, int C>
void WalkBlock(TWalk* walk, std::uint64_t* product) {
    std::uint64_t y[K], x[C ? C : 1], c[K], p[C ? C : 1];
    for (int l = 0; l < K; ++l) {
        y[l] = walk[l].Y;
        c[l] = walk[l].C;
    }
    for (int l = 0; l < C; ++l) {
        x[l] = walk[l].X;
        p[l] = 1;
    }
    for (std::uint64_t i = 0; i < Block; ++i)
        for (int l = 0; l < K; ++l) {
            y[l] = walk[l].M.Step(y[l], c[l]);
            if (l < C) p[l] = walk[l].M.Mul(p[l], Distance(x[l], y[l]));
        }
    for (int l = 0; l < K; ++l)
        walk[l].Y = y[l];
    for (int l = 0; l < C; ++l)
        product[l] = p[l];
}

using WalkFn = void (*)(TWalk*, std::uint64_t*);

// WalkTable[K - 1][C]: K walks of which the first C compare.
constexpr WalkFn WalkTable[4][5] = {
    {&WalkBlock<1, 0>, &WalkBlock<1, 1>},
    {&WalkBlock<2, 0>, &WalkBlock<2, 1>, &WalkBlock<2, 2>},
    {&WalkBlock<3, 0>, &WalkBlock<3, 1>, &WalkBlock<3, 2>, &WalkBlock<3, 3>},
    {&WalkBlock<4, 0>, &WalkBlock<4, 1>, &WalkBlock<4, 2>, &WalkBlock<4, 3>, &WalkBlock<4, 4>},
};

// Starts walk `w` on n[slot] (x -> x^2 + 1 from 2); false when n[slot] needs no walk (out[slot]
// is then set).
bool StartWalk(TWalk& w, const std::uint64_t* n, std::size_t slot, std::uint64_t* out) {
    const std::uint64_t v = n[slot];
    if (v < 4 || v >= Top || (v & 1) == 0) {
        out[slot] = v < 4 || v >= Top ? 0 : 2;
        return false;
    }
    w.M = TMontgomery(v);
    w.Y = w.X = 2 % v;
    w.C = 1;
    w.R = w.Left = Block;
    w.Used = 0;
    w.Comparing = false;
    w.Slot = slot;
    return true;
}

} // namespace

void PollardRhoMany(const std::uint64_t* n, std::size_t count, std::uint64_t budget,
                    std::uint64_t* out) {
    constexpr int Lanes = 4;
    TWalk walk[Lanes];
    std::uint64_t product[Lanes];
    int active = 0;
    std::size_t next = 0;
    for (;;) {
        while (active < Lanes && next < count)
            if (StartWalk(walk[active], n, next++, out)) ++active;
        if (active == 0) return;
        // The comparing walks first.
        int comparing = 0;
        for (int l = 0; l < active; ++l) {
            walk[l].Saved = walk[l].Y;
            if (walk[l].Comparing) std::swap(walk[l], walk[comparing++]);
        }
        WalkTable[active - 1][comparing](walk, product);
        for (int l = 0; l < active;) {
            TWalk& w = walk[l];
            const std::uint64_t v = w.M.N;
            w.Used += Block;
            std::uint64_t g = 1;
            if (w.Comparing) {
                g = Gcd(product[l], v);
                if (g == v) {
                    // Both factors met in this block: walk it again a step at a time; when they
                    // met on the same step, the one-walk search takes over (its first walk is
                    // this one again, its next ones use other constants).
                    g = 1;
                    std::uint64_t y = w.Saved;
                    for (std::uint64_t i = 0; i < Block && g == 1; ++i) {
                        y = w.M.Step(y, w.C);
                        g = Gcd(Distance(w.X, y), v);
                    }
                    if (g == v) g = w.Used < budget ? PollardRho(v, budget - w.Used) : 0;
                    if (g == 1) g = 0;
                }
            }
            if (g == 1 && w.Used >= budget) g = 0;
            if (g != 1) {
                out[w.Slot] = g;
                walk[l] = walk[--active];
                product[l] = product[active];
                continue;
            }
            w.Left -= Block;
            if (w.Left == 0) {
                if (w.Comparing) {
                    w.R <<= 1;
                    w.X = w.Y;
                }
                w.Comparing = !w.Comparing;
                w.Left = w.R;
            }
            ++l;
        }
    }
}

} // namespace qz::siqs
