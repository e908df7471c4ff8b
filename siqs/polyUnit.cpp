// Polynomial generation: the plan of A, random A values near their target, the 2^(s-1) B values
// of each A, the roots of polynomial 0 and the self-initialising root update.
#include "polyUnit.h"

#include "EngineError.h"
#include "RNDGen.h"
#include "prime_sieveUnit.h"
#include "sieveKernels.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace qz::siqs {

namespace {

// Plans, once per run, how many factor-base primes make up A and their bit sizes, then builds each
// A and the roots that go with it. PlanPolyA writes the plan into the shared context; NewPolyA
// reads it, lets ChooseA draw the primes and BuildPolyB derive the B values, and fills the
// worker's own TPolyState with the roots of polynomial 0. NextPolyRoots then moves those roots one
// polynomial at a time, so i must run 1, 2, 3 and so on without gaps. The arrays must be sized by
// AllocPolyState, or by AllocPolyB when only B values are wanted, after the plan is made and
// before an A is built.
[[noreturn]] void CantHandle() {
    throw EngineError("Can't handle numbers of this size");
}

// True when class c holds at least `needed` primes, so drawing distinct ones terminates.
bool ClassUsable(const TSiqsContext& ctx, std::uint32_t c, std::uint32_t needed) {
    // A start of 0 marks an absent class, which is unambiguous because real classes start at index
    // 10 or later. The next entry must lie above this one, since it ends the class.
    if (c + 1 >= 25 || ctx.LogClassStart[c] == 0 ||
        ctx.LogClassStart[c + 1] <= ctx.LogClassStart[c])
        return false;
    return std::uint32_t(ctx.LogClassStart[c + 1] - ctx.LogClassStart[c]) >= needed;
}

} // namespace

// Works in three stages: the target size, the table of where each log class starts, and a split of
// the target's bits into factor sizes. A throw can leave the plan fields half rewritten, so a
// caller that catches it must plan again before using the context.
void PlanPolyA(TSiqsContext& ctx, int shift) {
    const std::uint32_t f = ctx.FactorBaseSize;
    if (f <= 11) CantHandle();
    // TargetA: about sqrt(2kN) / M, so that Q(x)/A stays near M*sqrt(kN/2) across the interval.
    Mpz r;
    mpz_mul_2exp(r, ctx.KN, 1);
    mpz_sqrt(r, r);
    mpz_add_ui(r, r, 1);
    if (mpz_sizeinbase(r, 2) <= 32)
        mpz_fdiv_q_ui(ctx.TargetA, r, 1000);
    else
        mpz_fdiv_q_ui(ctx.TargetA, r, ctx.Params.SieveSize);
    if (shift > 0) mpz_mul_2exp(ctx.TargetA, ctx.TargetA, static_cast<mp_bitcnt_t>(shift));
    if (shift < 0) mpz_fdiv_q_2exp(ctx.TargetA, ctx.TargetA, static_cast<mp_bitcnt_t>(-shift));
    ctx.TargetABits =
        mpz_sgn(ctx.TargetA) ? static_cast<std::uint32_t>(mpz_sizeinbase(ctx.TargetA, 2)) : 0;

    // Both tables are cleared because planning can run several times on one context, and a stale
    // class start would pass for a real class.
    std::fill(std::begin(ctx.LogClassStart), std::end(ctx.LogClassStart), 0);
    std::fill(std::begin(ctx.AFactorBits), std::end(ctx.AFactorBits), 0);
    std::uint32_t v = ctx.Logs[10];
    ctx.LogClassStart[v] = 10;
    std::uint32_t i = 10;
    for (; i < f; ++i) {
        const std::uint32_t logp = ctx.Logs[i];
        if (logp > 13) break;
        if (logp > v) {
            v = logp;
            ctx.LogClassStart[v] = static_cast<std::int32_t>(i);
        }
    }
    // End marker: the entry after the last class holds one past its final index, so class c always
    // spans LogClassStart[c] up to LogClassStart[c + 1]. It also makes the class above the top one
    // look present to the tests below; ClassUsable turns that one down if it is to be drawn from.
    ctx.LogClassStart[v + 1] = static_cast<std::int32_t>(i);

    const std::uint32_t bits = ctx.TargetABits;
    std::uint32_t b = bits > 395 ? 13 : bits > 363 ? 12 : 11;
    bool accepted = false;
    std::uint32_t q = 0, rem = 0;
    // Goes from large factors to small, so the first size that fits gives the fewest factors.
    for (; b >= 7; --b) {
        q = bits / b;
        rem = bits % b;
        const auto& lcs = ctx.LogClassStart;
        if (lcs[b] == 0 || q == 1) continue;
        // The remainder is spread one bit at a time. With 100 bits and b = 11, q = 9 and rem = 1:
        // one factor of 12 bits and eight of 11. With 43 bits, q = 3 and rem = 10 is too much to
        // spread, so a fourth factor is added and b - rem = 1 factor is shortened: 10 + 3 * 11 =
        // 43. The neighbouring classes must exist for this.
        if (rem == 0)
            accepted = q >= 3 && lcs[b + 1] != 0;
        else if (rem <= q)
            accepted = q >= 3 && lcs[b + 1] != 0 && lcs[b + 2] != 0;
        else
            accepted = b - rem <= q && lcs[b + 1] != 0 && lcs[b - 1] != 0;
        if (accepted) break;
    }
    if (!accepted || q < 2 || q > 20) CantHandle();

    std::uint32_t s;
    for (std::uint32_t k = 0; k < q; ++k)
        ctx.AFactorBits[k] = static_cast<std::uint8_t>(b);
    if (rem <= q) {
        for (std::uint32_t k = 0; k < rem; ++k)
            ++ctx.AFactorBits[k];
        s = q;
    } else {
        // q + 1 factors would not fit the A tables for q = 20.
        if (q + 1 > MaxAFactors) CantHandle();
        ctx.AFactorBits[q] = static_cast<std::uint8_t>(b);
        s = q + 1;
        for (std::uint32_t k = 0; k < b - rem; ++k)
            --ctx.AFactorBits[k];
    }
    ctx.AFactorCount = s;
    std::uint32_t total = 0;
    for (std::uint32_t k = 0; k < s; ++k)
        total += ctx.AFactorBits[k];
    // Has to be tested before the sizes are lowered below, which makes the sum fall short of
    // TargetABits on purpose.
    if (total != bits) throw EngineError("SIQS error: Assigning bits to poly factors");

    // Lowers four sizes by one bit, or two when s is 9, taking them from the end of the list that
    // holds the larger sizes. The last factor is not drawn by size but fitted to what remains of
    // TargetA, so it grows to make up for this. With 112 bits and s = 10, the first nine sizes sum
    // to 97 instead of 101, leaving about 15 bits for the last factor instead of 11.
    if (s >= 8) {
        const bool four = s != 9;
        if (ctx.AFactorBits[s - 1] < ctx.AFactorBits[0]) {
            --ctx.AFactorBits[0];
            --ctx.AFactorBits[1];
            if (four) {
                --ctx.AFactorBits[2];
                --ctx.AFactorBits[3];
            }
        } else {
            --ctx.AFactorBits[s - 1];
            --ctx.AFactorBits[s - 2];
            if (four) {
                --ctx.AFactorBits[s - 3];
                --ctx.AFactorBits[s - 4];
            }
        }
    }
    // Every class drawn from must hold enough distinct primes for the draws of NewPolyA.
    for (std::uint32_t k = 0; k + 1 < s; ++k) {
        std::uint32_t needed = 0;
        for (std::uint32_t j = 0; j + 1 < s; ++j)
            needed += ctx.AFactorBits[j] == ctx.AFactorBits[k];
        if (!ClassUsable(ctx, ctx.AFactorBits[k], needed)) CantHandle();
    }
    // ChooseA computes MediumPrimeLimit - 3 unsigned and starts its search at index 2; from 6 up,
    // that search has at least one step.
    if (ctx.MediumPrimeLimit < 6) CantHandle();
}

void PrepareSieveContext(TSiqsContext& ctx, mpz_srcptr n) {
    ctx.Params = LookupSieveParams(static_cast<std::uint32_t>(mpz_sizeinbase(n, 2)));
    if (ctx.Params.FactorBaseSize < 100) ctx.Params.FactorBaseSize = 100;
    TPrimeList primes;
    // Only about half of all primes have kN as a quadratic residue, so a list of twice the wanted
    // size plus a margin is sieved.
    BuildPrimeList(primes, 2 * ctx.Params.FactorBaseSize + 100, 16777215);
    BuildFactorBase(ctx, n, primes, ctx.Params.FactorBaseSize);
    DeriveLimits(ctx);
    // Comes last because the plan reads the factor base size, the logs and MediumPrimeLimit.
    PlanPolyA(ctx);
}

bool PlanPolyAWithFactors(TSiqsContext& ctx, std::uint32_t s) {
    if (ctx.AFactorCount == s) return true;
    // A count of factors is reached by a smaller A when it is lower, a larger one when higher;
    // the nearest size that gives it is taken.
    const int direction = s < ctx.AFactorCount ? -1 : 1;
    for (int bits = 1; bits <= 3; ++bits) {
        try {
            PlanPolyA(ctx, direction * bits);
            if (ctx.AFactorCount == s) return true;
        } catch (const EngineError&) {
            // not a plan at this size; try the next
        }
    }
    // The failed tries have overwritten the plan, perhaps only in part, so the usual one is made
    // afresh.
    PlanPolyA(ctx);
    return false;
}

void AllocPolyB(const TSiqsContext& ctx, TPolyState& poly) {
    const std::uint32_t s = ctx.AFactorCount;
    // Half of the 2^s sign choices are enough: negating every term gives -B, which yields the same
    // relations.
    const std::uint32_t count = 1u << (s - 1);
    poly.AFactorCount = s;
    // The Mpz array only grows. After a plan with fewer factors it keeps surplus entries, so its
    // capacity must not be taken for the number of polynomials.
    if (poly.PolyBCapacity < count) {
        poly.PolyB.reset(new Mpz[count]);
        poly.PolyBCapacity = count;
    }
    poly.PolyBShift.assign(count, 0);
    poly.PolyGray.assign(count, 0);
}

void AllocPolyState(const TSiqsContext& ctx, TPolyState& poly) {
    AllocPolyB(ctx, poly);
    const std::uint32_t s = ctx.AFactorCount;
    const std::uint32_t f = ctx.FactorBaseSize;
    poly.BDeltaBlock.assign(std::size_t(f) * s, 0);
    // The rows are slices of one block, row l starting at l * f. They must be set again whenever
    // the block is reassigned; rows past s are null.
    for (std::uint32_t l = 0; l < MaxAFactors; ++l)
        poly.BDelta[l] = l < s ? poly.BDeltaBlock.data() + std::size_t(l) * f : nullptr;
    poly.Root1.assign(f, NotSieved);
    poly.Root2.assign(f, NotSieved);
}

// Chinese remaindering: each term is A/p * d, which is 0 modulo A's other primes and a square root
// of kN modulo p, so B^2 is kN modulo A for any choice of signs. A's primes must be distinct, or
// A/p would have no inverse.
void BuildPolyB(const TSiqsContext& ctx, TPolyState& poly) {
    const std::uint32_t s = poly.AFactorCount;
    Mpz t, bl;
    mpz_set_ui(poly.PolyB[0], 0);
    for (std::uint32_t l = 0; l < s; ++l) {
        const std::uint32_t k = poly.AFactorIndex[l];
        const std::uint32_t p = ctx.Primes[k];
        mpz_divexact_ui(t, poly.PolyA, p);
        const std::uint32_t g = ModInverse(static_cast<std::uint32_t>(mpz_fdiv_ui(t, p)), p);
        std::uint32_t d = ModMul(g, ctx.SqrtKN[k], p);
        // Either root will do, and the smaller keeps twice the term below A, so one addition or
        // subtraction of A corrects each later step. For p = 7, A/p = 2 mod 7 and root 3: g = 4, d
        // = 12 mod 7 = 5, which becomes 2; the term is 4 mod 7, and 16 = 2 = 3^2 mod 7.
        if (d > p / 2) d = p - d;
        poly.BCoef[l] = d;
        mpz_mul_ui(bl, t, d);
        mpz_add(poly.PolyB[0], poly.PolyB[0], bl);
        mpz_mul_2exp(poly.BTerm[l], bl, 1);
    }
    // Counts the multiples of A taken out, so that PolyB[i] + PolyBShift[i] * A is the plain
    // signed sum of the terms. It can turn negative in the loop below.
    std::int32_t count = 0;
    while (mpz_cmp(poly.PolyB[0], poly.PolyA) >= 0) {
        mpz_sub(poly.PolyB[0], poly.PolyB[0], poly.PolyA);
        ++count;
    }
    poly.PolyBShift[0] = count;
    poly.PolyGray[0] = 0;
    const std::uint32_t polys = 1u << (s - 1);
    for (std::uint32_t i = 1; i < polys; ++i) {
        // Gray code order: each step flips the sign of one term, the one at the lowest set bit of
        // i, and the bit above tells the direction. For s = 3 the steps are minus term 0, minus
        // term 1, plus term 0. The last term is never flipped.
        const std::uint32_t v = static_cast<std::uint32_t>(__builtin_ctz(i));
        std::uint8_t gray = static_cast<std::uint8_t>(v);
        if (i & (1u << (v + 1))) {
            mpz_add(poly.PolyB[i], poly.PolyB[i - 1], poly.BTerm[v]);
            if (mpz_cmp(poly.PolyB[i], poly.PolyA) >= 0) {
                mpz_sub(poly.PolyB[i], poly.PolyB[i], poly.PolyA);
                ++count;
            }
        } else {
            // A is added first so the difference does not go negative. With A = 100, B = 30 and a
            // term of 50 the result is 80 and the count drops by one: 80 - 100 = 30 - 50.
            if (mpz_cmp(poly.BTerm[v], poly.PolyB[i - 1]) >= 0) {
                mpz_add(poly.PolyB[i], poly.PolyB[i - 1], poly.PolyA);
                --count;
                mpz_sub(poly.PolyB[i], poly.PolyB[i], poly.BTerm[v]);
            } else {
                mpz_sub(poly.PolyB[i], poly.PolyB[i - 1], poly.BTerm[v]);
            }
            // The top bit records that B went down; the low seven bits hold the term's index,
            // which picks the BDelta row.
            gray |= 0x80;
        }
        poly.PolyGray[i] = gray;
        poly.PolyBShift[i] = count;
    }
}

namespace {

// Draws the factors of A; false when no last factor could be placed.
bool ChooseA(const TSiqsContext& ctx, TPolyState& poly, TMwcRandom& random) {
    // The first s - 1 factors are random within their planned classes, repeats being redrawn; the
    // last is the prime nearest to TargetA divided by their product. On failure PolyA lacks its
    // last factor, but the next call starts again from 1.
    const std::uint32_t s = ctx.AFactorCount;
    mpz_set_ui(poly.PolyA, 1);
    for (std::uint32_t i = 0; i + 1 < s; ++i) {
        const std::uint32_t c = ctx.AFactorBits[i];
        const std::uint32_t lo = static_cast<std::uint32_t>(ctx.LogClassStart[c]);
        const std::uint32_t span = static_cast<std::uint32_t>(ctx.LogClassStart[c + 1]) - lo;
        for (;;) {
            const std::uint32_t idx = lo + random.next() % span;
            bool repeat = false;
            for (std::uint32_t j = 0; j < i; ++j)
                repeat |= poly.AFactorIndex[j] == idx;
            if (repeat) continue;
            poly.AFactorIndex[i] = idx;
            mpz_mul_ui(poly.PolyA, poly.PolyA, ctx.Primes[idx]);
            break;
        }
    }
    Mpz quotient;
    mpz_fdiv_q(quotient, ctx.TargetA, poly.PolyA);
    const auto q = static_cast<std::uint32_t>(mpz_getlimbn(quotient, 0));
    const std::uint32_t mpl = ctx.MediumPrimeLimit;
    std::uint32_t j = 2;
    // Finds the pair of neighbouring primes around the quotient. If there is none, j stops at
    // MediumPrimeLimit - 3 and the loop below tries that last pair.
    while (j < mpl - 3 && !(ctx.Primes[j] <= q && q <= ctx.Primes[j + 1]))
        ++j;
    for (; j < mpl - 2; ++j) {
        const std::uint32_t pj = ctx.Primes[j], pj1 = ctx.Primes[j + 1];
        const std::uint32_t dj = q > pj ? q - pj : pj - q;
        const std::uint32_t dj1 = q > pj1 ? q - pj1 : pj1 - q;
        // Takes the nearer prime, the lower one on a tie, and moves up a pair if A already has it.
        // With primes 101, 103, 107 and q = 102, 101 is chosen, or 103 if 101 is taken.
        const std::uint32_t c = dj1 >= dj ? j : j + 1;
        bool taken = false;
        for (std::uint32_t k = 0; k + 1 < s; ++k)
            taken |= poly.AFactorIndex[k] == c;
        if (taken) continue;
        poly.AFactorIndex[s - 1] = c;
        mpz_mul_ui(poly.PolyA, poly.PolyA, ctx.Primes[c]);
        // Must happen before BuildPolyB, because BCoef, BTerm and the BDelta rows are all matched
        // to the factors by position.
        std::sort(poly.AFactorIndex, poly.AFactorIndex + s);
        return true;
    }
    return false;
}

} // namespace

void NewPolyA(const TSiqsContext& ctx, TPolyState& poly, TMwcRandom& random, bool helper) {
    const std::uint32_t s = ctx.AFactorCount;
    poly.AFactorCount = s;
    // An A without its last factor is never sieved: draw again. The planned classes hold far
    // more primes than A takes, so a handful of draws always succeed.
    for (int attempt = 0;; ++attempt) {
        if (ChooseA(ctx, poly, random)) break;
        if (attempt > 1000) CantHandle();
    }
    BuildPolyB(ctx, poly);

    const std::uint32_t f = ctx.FactorBaseSize;
    TNewARoots in;
    in.Primes = ctx.Primes.data();
    in.SqrtKN = ctx.SqrtKN.data();
    in.S = s;
    for (std::uint32_t l = 0; l < s; ++l) {
        in.AFactors[l] = ctx.Primes[poly.AFactorIndex[l]];
        in.BCoef[l] = poly.BCoef[l];
    }
    // The first shift only counts subtractions, so it is not negative and the cast keeps its
    // value.
    in.Shift = static_cast<std::uint32_t>(poly.PolyBShift[0]);
    in.M = ctx.M();
    in.Root1 = poly.Root1.data();
    in.Root2 = poly.Root2.data();
    for (std::uint32_t l = 0; l < s; ++l)
        in.Delta[l] = poly.BDelta[l];
    // The roots and deltas of each prime are independent: a large factor base is split between
    // two threads.
    if (helper && f > 40000) {
        const std::uint32_t half = f / 2;
        std::thread upper;
        try {
            upper = std::thread([&] { ComputeNewARoots(in, half, f); });
        } catch (const std::system_error&) {
            ComputeNewARoots(in, half, f); // no second thread to be had: this one does both
        }
        // The two ranges do not overlap, so no locking is needed. Entries 0 and 1 get no roots
        // here; AllocPolyState has marked them NotSieved.
        ComputeNewARoots(in, 2, half);
        // The join must come before the marking below, since the thread writes the same arrays and
        // reads the local input.
        if (upper.joinable()) upper.join();
    } else {
        ComputeNewARoots(in, 2, f);
    }
    // A's own primes and the multiplier's are not sieved: their roots above are meaningless.
    auto unsieved = [&](std::uint32_t k) {
        poly.Root1[k] = poly.Root2[k] = NotSieved;
        for (std::uint32_t l = 0; l < s; ++l)
            poly.BDelta[l][k] = 0;
    };
    // Marks last for one A only: the next call computes roots for these entries again, so the
    // primes of an earlier A return to the sieve.
    for (std::uint32_t l = 0; l < s; ++l)
        unsieved(poly.AFactorIndex[l]);
    for (std::uint32_t k = 2; k < f && ctx.Primes[k] < 100; ++k)
        if (ctx.Multiplier % ctx.Primes[k] == 0) unsieved(k);
}

// Both roots of a prime move by the same amount, because a change of B shifts them alike. The step
// is relative to polynomial i - 1, so each prime must be moved exactly once per i, however the
// ranges are divided.
void NextPolyRootsPortable(const TSiqsContext& ctx, TPolyState& poly, std::uint32_t i,
                           std::uint32_t from, std::uint32_t to) {
    const std::uint8_t gray = poly.PolyGray[i];
    const std::uint32_t v = gray & 127;
    const bool up = gray & 0x80; // B went down: roots move up
    const std::uint32_t mpl = ctx.MediumPrimeLimit;
    const std::uint32_t* primes = ctx.Primes.data();
    std::uint32_t* r1 = poly.Root1.data();
    std::uint32_t* r2 = poly.Root2.data();
    std::uint32_t k = from;
    const std::uint32_t mediumEnd = to < mpl ? to : mpl;
    const std::uint32_t* delta = poly.BDelta[v];
    for (; k < mediumEnd; ++k) {
        if (r1[k] == NotSieved) continue;
        const std::uint32_t p = primes[k], d = delta[k];
        std::uint32_t a, b;
        if (up) {
            a = AddMod(r1[k], d, p);
            b = AddMod(r2[k], d, p);
        } else {
            a = SubMod(r1[k], d, p);
            b = SubMod(r2[k], d, p);
        }
        // Wrapping round p can reverse the pair: with p = 11, roots 3 and 9 moved up by 5 become 8
        // and 3, stored as 3 and 8.
        r1[k] = a < b ? a : b;
        r2[k] = a < b ? b : a;
    }
    // From MediumPrimeLimit on, the pair is left in whatever order results and NotSieved is not
    // tested for.
    for (; k < to; ++k) {
        const std::uint32_t p = primes[k], d = delta[k];
        if (up) {
            r1[k] = AddMod(r1[k], d, p);
            r2[k] = AddMod(r2[k], d, p);
        } else {
            r1[k] = SubMod(r1[k], d, p);
            r2[k] = SubMod(r2[k], d, p);
        }
    }
}

void NextPolyRoots(const TSiqsContext& ctx, TPolyState& poly, std::uint32_t i, std::uint32_t from,
                   std::uint32_t to) {
    const std::uint8_t gray = poly.PolyGray[i];
    const std::uint32_t v = gray & 127;
    const bool up = gray & 0x80;
    const std::uint32_t mpl = ctx.MediumPrimeLimit;
    const std::uint32_t* primes = ctx.Primes.data();
    std::uint32_t* r1 = poly.Root1.data();
    std::uint32_t* r2 = poly.Root2.data();
    const std::uint32_t mediumEnd = to < mpl ? to : mpl;
    MoveRootsSorted(r1, r2, primes, poly.BDelta[v], from, mediumEnd, up);
    // A range may lie wholly on one side of the limit or straddle it. The strided kernel takes a
    // delta pointer already advanced to tailFrom, while the sorted one gets the start of the row.
    const std::uint32_t tailFrom = from > mpl ? from : mpl;
    if (tailFrom < to)
        MoveRootsStrided(r1, r2, primes, poly.BDelta[v] + tailFrom, 1, tailFrom, to, up);
}

} // namespace qz::siqs
