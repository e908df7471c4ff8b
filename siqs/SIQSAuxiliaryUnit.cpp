// Sieve parameters, the multiplier, the factor base, the derived limits and the 32-bit modular
// helpers that every stage of the sieve shares.
#include "SIQSAuxiliaryUnit.h"

#include "EngineError.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <new>
#include <cmath>
#include <system_error>
#include <thread>
#include <vector>

namespace qz::siqs {

namespace {

struct ParamRow {
    std::uint32_t Bits, FactorBaseSize, LargeMultiplier, SieveSize;
};

// From 60 to 90 digits the interval is one block a side: the second-level cache takes its hits at
// the least cost, and Q(x) stays smaller. Whole runs on two threads (siqs_bench --threads 2)
// against the three blocks a side these rows had up to 80 digits and the two at 85 and 90: 60
// digits 0.69 s against 0.84, 65 1.75 against 2.25, 70 4.45 against 6.21, 75 7.08 against 8.39, 80
// 22.9 against 29.0, 85 50.6 and 53.3 against 55.9 and 62.3, 90 164 against 179 and 183. At 95
// digits one block and two took the same time (404 s), and at 100 digits one block took 1.09 to
// 1.12 times as long per relation found as four (sieve_rate --vs interval=65536), so the 315- and
// 332-bit rows keep two and four blocks. From 105 digits up six blocks a side (a little more than a
// third of the second-level cache) took less time per relation found than the nine to twenty-five
// the rows had (sieve_rate --vs interval=393216): 0.95 at 105 digits, 0.82 and 0.84 at 110 (both
// orders), 0.80 at 115, 0.72 and 0.74 at 120, 0.72 at 125 and 0.70 at 130; at 105 digits four and
// nine blocks took 0.97 and 1.0, at 110 four and eight 0.87 and 0.86, at 120 four and nine 0.84 and
// 0.76. The 85-digit factor base was measured best from 65000 to 75000 (4% less time per run than
// 55000). From 90 digits up large factor bases pay: a run takes R times the factor base in
// relations, and R falls as the factor base grows (whole runs: 3.6% lower at 90 digits with 86500
// primes against 60600, 2.8% at 95 with 125000 against 95000, 3% at 100 with 161500 against
// 126000), while the time per relation found falls about as fast as the factor base grows
// (sieve_rate --as 16-32 --vs fb=N, both orders: at 90 digits 0.65 for 1.48 times the primes, at 95
// 0.76 for 1.31, at 100 0.75 for 1.27 and 0.79 for 1.25 more, at 105 0.67 for 1.40). So whole runs
// at 90 digits take 5-7% less time than with 60600 primes, and an estimated 3.5% at 95 and 8% at
// 100 (where 200500 primes against 161500 took the same time in whole runs: R 2.1% lower, the
// matrix 1.6% of the run more). At 90 digits 110000 primes were no faster. The last row is near the
// most that primes below 2^24 give.
constexpr ParamRow SieveParamTable[] = {
    {64, 100, 40, 65536},       {128, 500, 40, 65536},      {183, 2000, 40, 65536},
    {200, 3000, 50, 65536},     {212, 5400, 100, 65536},    {233, 11000, 80, 65536},
    {249, 30000, 100, 65536},   {266, 50000, 100, 65536},   {283, 65000, 80, 65536},
    {298, 90000, 80, 65536},    {315, 130000, 150, 131072}, {332, 210000, 150, 262144},
    {348, 270000, 150, 393216}, {363, 270000, 150, 393216}, {379, 390000, 150, 393216},
    {395, 520000, 150, 393216}, {415, 540000, 150, 393216},
};

constexpr std::uint8_t MultiplierCandidates[] = {
    1,  2,  3,  5,  6,  7,  10, 11, 13, 14, 15, 17, 19, 21, 22, 23, 26, 29, 30, 31, 33, 34, 35,
    37, 38, 39, 41, 42, 43, 46, 47, 51, 53, 55, 57, 58, 59, 61, 62, 65, 66, 67, 69, 70, 71, 73};

std::uint32_t Interpolate(std::uint32_t v0, std::uint32_t v1, std::uint32_t b0, std::uint32_t b1,
                          std::uint32_t bits) {
    const double value =
        (double(v0) * (b1 - bits) + double(v1) * (bits - b0)) / double(b1 - b0) + 0.5;
    return static_cast<std::uint32_t>(std::floor(value));
}

// With two large primes the sieve starts from this prime.
constexpr std::uint32_t SkipPrimesBelow = 2048;

std::uint8_t RoundedLog2(std::uint32_t p) {
    return static_cast<std::uint8_t>(std::floor(std::log(double(p)) / std::log(2.0) + 0.5));
}

} // namespace

std::uint32_t ModMul(std::uint32_t a, std::uint32_t b, std::uint32_t p) {
    return static_cast<std::uint32_t>(std::uint64_t(a) * b % p);
}

std::uint32_t ModPow(std::uint32_t a, std::uint32_t e, std::uint32_t p) {
    std::uint32_t result = 1 % p;
    a %= p;
    if (p < (1u << 26)) {
        // The factor base's primes are all below 2^24: its square roots take this path.
        const double inverse = 1.0 / p;
        while (e) {
            if (e & 1) result = MulModSmall(result, a, p, inverse);
            a = MulModSmall(a, a, p, inverse);
            e >>= 1;
        }
        return result;
    }
    while (e) {
        if (e & 1) result = ModMul(result, a, p);
        a = ModMul(a, a, p);
        e >>= 1;
    }
    return result;
}

int Jacobi(std::uint32_t a, std::uint32_t n) {
    // (Measured: on these word-sized arguments the remainder form beats the binary one.)
    int result = 1;
    a %= n;
    while (a != 0) {
        const int twos = __builtin_ctz(a);
        a >>= twos;
        if ((twos & 1) && ((n & 7) == 3 || (n & 7) == 5)) result = -result;
        if ((a & 3) == 3 && (n & 3) == 3) result = -result;
        const std::uint32_t t = n % a;
        n = a;
        a = t;
    }
    return n == 1 ? result : 0;
}

std::uint32_t ModSqrt(std::uint32_t a, std::uint32_t p) {
    a %= p;
    if ((p & 3) == 3) return ModPow(a, (p + 1) / 4, p);
    if ((p & 7) == 5) {
        const std::uint32_t d = ModPow(a, (p + 3) / 8, p);
        if (ModMul(d, d, p) == a) return d;
        return ModMul(d, ModPow(2, (p - 1) / 4, p), p);
    }
    // Tonelli-Shanks. Any non-residue serves; the smallest is found in a few tries, and which of
    // the two roots comes out does not matter (the polynomial step normalises it).
    std::uint32_t z = 2;
    while (Jacobi(z, p) != -1)
        ++z;
    std::uint32_t q = p - 1, s = 0;
    while ((q & 1) == 0) {
        q >>= 1;
        ++s;
    }
    const std::uint32_t e = ModPow(a, q, p);
    const std::uint32_t y = ModPow(z, q, p);
    std::uint32_t f = 0;
    for (std::uint32_t n = 0; n < s; ++n) {
        std::uint32_t t = ModMul(ModPow(y, f, p), e, p);
        for (std::uint32_t k = 0; k + n + 1 < s; ++k)
            t = ModMul(t, t, p);
        if (t == p - 1) f += 1u << n;
    }
    return ModMul(ModPow(a, (q + 1) / 2, p), ModPow(y, f / 2, p), p);
}

std::uint32_t ModInverse(std::uint32_t a, std::uint32_t m) {
    // Extended Euclid on (m, a) keeping only the cofactor of a; its sign alternates with the
    // steps, so the parity of the step count says whether it or m minus it is the inverse.
    std::uint32_t u0 = m, u1 = a, c0 = 0, c1 = 1;
    bool odd = false;
    while (u1 != 0) {
        std::uint32_t q, r = u0 - u1;
        // Small quotients are the common case: subtract instead of dividing.
        if (r < u1) {
            q = 1;
        } else if ((r -= u1) < u1) {
            q = 2;
        } else if ((r -= u1) < u1) {
            q = 3;
        } else {
            q = u0 / u1;
            r = u0 - q * u1;
        }
        u0 = u1;
        u1 = r;
        const std::uint32_t c = c0 + q * c1;
        c0 = c1;
        c1 = c;
        odd = !odd;
    }
    return odd ? c0 : m - c0;
}

TSieveParams LookupSieveParams(std::uint32_t bits) {
    constexpr std::size_t rows = sizeof(SieveParamTable) / sizeof(SieveParamTable[0]);
    const ParamRow& first = SieveParamTable[0];
    const ParamRow& last = SieveParamTable[rows - 1];
    if (bits < first.Bits)
        return {first.Bits, first.FactorBaseSize, first.LargeMultiplier, first.SieveSize};
    if (bits >= last.Bits)
        return {last.Bits, last.FactorBaseSize, last.LargeMultiplier, last.SieveSize};
    std::size_t i = 0;
    while (SieveParamTable[i + 1].Bits <= bits)
        ++i;
    const ParamRow& lo = SieveParamTable[i];
    const ParamRow& hi = SieveParamTable[i + 1];
    return {bits, Interpolate(lo.FactorBaseSize, hi.FactorBaseSize, lo.Bits, hi.Bits, bits),
            Interpolate(lo.LargeMultiplier, hi.LargeMultiplier, lo.Bits, hi.Bits, bits),
            Interpolate(lo.SieveSize, hi.SieveSize, lo.Bits, hi.Bits, bits)};
}

std::uint32_t ChooseMultiplier(mpz_srcptr n, const TPrimeList& primes,
                               std::uint32_t factorBaseSize) {
    constexpr std::size_t count = sizeof(MultiplierCandidates);
    double score[count];
    const std::uint32_t low = static_cast<std::uint32_t>(mpz_getlimbn(n, 0));
    const double ln2 = std::log(2.0);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t k = MultiplierCandidates[i];
        score[i] = 0.5 * std::log(double(k));
        const std::uint32_t r = (low * k) & 7;
        if (r == 1)
            score[i] -= 2 * ln2;
        else if (r == 5)
            score[i] -= ln2;
        else if (r == 3 || r == 7)
            score[i] -= 0.5 * ln2;
    }
    std::uint32_t t = 2 * factorBaseSize < 300 ? 2 * factorBaseSize : 300;
    if (t > primes.Count) t = primes.Count;
    for (std::uint32_t pos = 1; pos < t; ++pos) {
        const std::uint32_t p = primes.Primes[pos];
        const double c = std::log(double(p)) / double(p - 1);
        const std::uint32_t m = static_cast<std::uint32_t>(mpz_fdiv_ui(n, p));
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t r = ModMul(m, MultiplierCandidates[i], p);
            if (r == 0)
                score[i] -= c;
            else if (Jacobi(r, p) == 1)
                score[i] -= 2 * c;
        }
    }
    double best = 1000.0;
    std::uint32_t k = 1;
    for (std::size_t i = 0; i < count; ++i) {
        if (score[i] < best) {
            best = score[i];
            k = MultiplierCandidates[i];
        }
    }
    return k;
}

void BuildFactorBase(TSiqsContext& ctx, mpz_srcptr n, const TPrimeList& primes,
                     std::uint32_t factorBaseSize, void (*pump)(void*), void* pumpArg) {
    mpz_set(ctx.N, n);
    ctx.Multiplier = ChooseMultiplier(n, primes, factorBaseSize);
    mpz_mul_ui(ctx.KN, n, ctx.Multiplier);
    ctx.KNBits = static_cast<std::uint32_t>(mpz_sizeinbase(ctx.KN, 2));

    ctx.FactorBase.assign(factorBaseSize, TFactorBaseEntry{});
    ctx.SqrtKN.assign(factorBaseSize, 0);
    std::uint32_t next = 0;
    if (factorBaseSize > 0) next = 1; // index 0: the sign
    if (factorBaseSize > 1) {
        ctx.FactorBase[1].Prime = 2;
        next = 2;
    }
    // Which primes split kN, and a root of kN modulo each: independent per prime, so a long
    // list is split between the cores (a slice of at least 20000 primes each): on one thread
    // this took 30 ms of an 80-digit run of 2.2 s on 15 threads, everything else waiting.
    // 0 = kN mod p is 0, NoRoot = not a residue.
    constexpr std::uint32_t NoRoot = 4294967295u;
    const std::uint32_t count = primes.Count;
    std::vector<std::uint32_t> roots(count, NoRoot);
    auto classify = [&](std::uint32_t from, std::uint32_t to) {
        for (std::uint32_t pos = from; pos < to; ++pos) {
            const std::uint32_t p = primes.Primes[pos];
            const std::uint32_t m = static_cast<std::uint32_t>(mpz_fdiv_ui(ctx.KN, p));
            if (m == 0)
                roots[pos] = 0;
            else if (Jacobi(m, p) == 1)
                roots[pos] = ModSqrt(m, p);
        }
    };
    const std::uint32_t slices = std::clamp<std::uint32_t>(
        count / 20000, 1, std::clamp(std::thread::hardware_concurrency(), 2u, 32u));
    // Positions 1 .. count-1, a slice each.
    const std::uint32_t slice = count > 1 ? (count - 2) / slices + 1 : 1;
    RunParts(slices, [&](unsigned k) {
        const std::uint32_t from = 1 + k * slice;
        if (from < count) classify(from, std::min(count, from + slice));
    });
    for (std::uint32_t pos = 1; pos < count && next < factorBaseSize; ++pos) {
        if (roots[pos] == NoRoot) continue;
        const std::uint32_t p = primes.Primes[pos];
        TFactorBaseEntry& e = ctx.FactorBase[next];
        e.Prime = p;
        e.LogP = RoundedLog2(p);
        e.Reciprocal =
            (p > 256 && p < 262144) ? static_cast<std::uint32_t>((std::uint64_t(1) << 40) / p) : 0;
        ctx.SqrtKN[next] = roots[pos];
        ++next;
        if (pump && pos % 10000 == 0) pump(pumpArg);
    }
    ctx.FactorBaseSize = next;
    ctx.FactorBase.resize(next);
    ctx.SqrtKN.resize(next);
    ctx.Primes.resize(next);
    ctx.Logs.resize(next);
    for (std::uint32_t i = 0; i < next; ++i) {
        ctx.Primes[i] = ctx.FactorBase[i].Prime;
        ctx.Logs[i] = ctx.FactorBase[i].LogP;
    }
}

void DeriveLimits(TSiqsContext& ctx) {
    const std::uint32_t f = ctx.FactorBaseSize;
    if (f < 3) throw EngineError("SIQS error: Factor base or sieve size too large");
    const std::uint32_t sieveSize = ctx.Params.SieveSize;
    ctx.NumBlocks = (sieveSize + BlockSize - 1) / BlockSize;
    if (ctx.NumBlocks == 0) ctx.NumBlocks = 1;
    // The hit lists of four polynomials are filled together (measured at 100 digits: two, three
    // and eight slower by 2-7%, six alike; chunks of 1024 to 8192 primes alike).
    ctx.PolysPerBatch = 4;
    ctx.ListChunk = 2048;
    ctx.MediumPrimeLimit = f < 4000 ? f : 4000;
    if (std::uint64_t(sieveSize) * ctx.Primes[ctx.MediumPrimeLimit - 1] > (std::uint64_t(1) << 40))
        throw EngineError("SIQS error: Factor base or sieve size too large");

    // The primes below the first sieved one are left to the candidate check. With two large
    // primes the sieve leaves out all below 2048, with a threshold two bits lower (measured with
    // sieve_rate --vs at 85, 90 and 100 digits: the same full relations, 6-7% fewer partial ones,
    // and 12-14% less time per polynomial); with one large prime (80 digits) that saved nothing.
    const std::uint32_t sievedFrom = PairExponentFor(ctx.KNBits) > 0 ? SkipPrimesBelow : 256;
    std::uint32_t i = 2;
    while (i < f && ctx.Primes[i - 1] < sievedFrom)
        ++i;
    if (i < 50) i = 50;
    if (i > f) i = f;
    ctx.SmallPrimeLimit = i;
    // Primes below the interval's length are walked or collected per polynomial; those past it
    // miss most polynomials and are listed for a batch of polynomials at a time. From four
    // blocks a side (100 digits) the large primes below the interval's length are listed too:
    // their hits, written into the long interval as they were collected, cost more than the
    // batch's list (sieve_rate --vs list=P, both orders: 0.97 times the time per relation
    // found at 100 digits, 0.93 at 105, 0.95 at 110, 0.97 at 120; at 90 and 95 digits alike).
    const std::uint64_t listFloor = std::uint64_t(2) * ctx.NumBlocks * BlockSize;
    std::uint32_t listStart = ctx.MediumPrimeLimit;
    while (ctx.NumBlocks < 4 && listStart < f && ctx.Primes[listStart] < listFloor)
        ++listStart;
    ctx.ListStart = listStart;
    // Primes from 4096 up hit a half block only a few times: they are walked across the whole
    // interval (measured best among 1024 ... 16384; at 90 and 100 digits, with sieve_rate --vs
    // walk=P, 8192 alike and 16384 4-5% slower).
    std::uint32_t walkStart = 2;
    while (walkStart < listStart && ctx.Primes[walkStart] < BlockSize / 16)
        ++walkStart;
    ctx.WalkStart = walkStart;
    // Primes whose roots hit the interval at most 8 times are collected with their root moves
    // (measured at 70-90 digits: from 4 to 12 alike, all well ahead of the walk), but not below
    // the large primes (sieve_rate --vs collect=P: collected from the eighth hit on, 90 and 100
    // digits were 1-3% slower; from the third, alike).
    std::uint32_t collectStart = ctx.MediumPrimeLimit;
    while (collectStart < listStart && listFloor / ctx.Primes[collectStart] > 8)
        ++collectStart;
    ctx.CollectStart = collectStart;
    // Small factor bases sieve with every prime.
    ctx.SieveStartIndex = f < 800 ? 2 : ctx.SmallPrimeLimit;

    SetLargePrimeBounds(ctx, ctx.Params.LargeMultiplier, PairExponentFor(ctx.KNBits));
}

double PairExponentFor(std::uint32_t knBits) {
    // Measured by replaying the relations of one generous run under tighter bounds (polynomials
    // needed) times the time per polynomial of each bound (bench/siqs/lp_bounds, sieve_rate):
    // at 270 bits two large primes cost 4% more than one, at 281 bits they save 11% with the
    // exponent 0.7 (0.8 saved nothing there). From 298 bits up, with the larger factor bases,
    // runs sieved with each exponent (lp_bounds --over 1, polynomials to the target) and
    // sieve_rate --vs exp= (time per polynomial, both orders) gave for 0.75 against 0.8: at 298
    // bits 1.057 times the polynomials at 0.960 times the time each (1.5% more in all), at 318
    // bits 1.047 at 0.938 (1.8% less), at 333 bits 1.047 at 0.946 (0.9% less); 0.9 and 1.0 at
    // 333 bits need 3% fewer polynomials, which cost 6% and 19% more. Between those the exponent
    // is interpolated.
    if (knBits < 274) return 0.0;
    constexpr double at281 = 0.7, at298 = 0.8;
    if (knBits <= 281) return at281;
    if (knBits < 298) return at281 + (at298 - at281) * double(knBits - 281) / (298 - 281);
    if (knBits < 318)
        return at298 + (DefaultPairExponent - at298) * double(knBits - 298) / (318 - 298);
    return DefaultPairExponent;
}

std::uint32_t LargePrimeMaxFor(std::uint32_t largestPrime, std::uint32_t multiplier) {
    return multiplier < 4294967295u / largestPrime ? multiplier * largestPrime : 4294967295u;
}

std::uint64_t PairRootFor(std::uint32_t largePrimeMax, double pairExponent) {
    return static_cast<std::uint64_t>(std::floor(std::pow(double(largePrimeMax), pairExponent)));
}

void SetLargePrimeBounds(TSiqsContext& ctx, std::uint32_t multiplier, double pairExponent) {
    const std::uint32_t f = ctx.FactorBaseSize;
    const std::uint32_t p = ctx.Primes[f - 1];
    ctx.LargePrimeMax = LargePrimeMaxFor(p, multiplier);
    mpz_set_ui(ctx.DoubleLargeLow, p);
    mpz_mul_ui(ctx.DoubleLargeLow, ctx.DoubleLargeLow, p);
    const std::uint32_t b = ctx.KNBits;
    mpz_set_ui(ctx.DoubleLargeHigh, 0);
    const bool pairs = f >= 800 && pairExponent > 0;
    if (pairs) {
        mpz_set_ui(ctx.DoubleLargeHigh, ctx.LargePrimeMax);
        mpz_mul_ui(ctx.DoubleLargeHigh, ctx.DoubleLargeHigh,
                   PairRootFor(ctx.LargePrimeMax, pairExponent));
    }
    const auto t = static_cast<std::uint32_t>(
        std::floor(std::log(double(ctx.LargePrimeMax)) / std::log(2.0) + 0.5));
    if (f < 800) {
        ctx.TrialFudge = ctx.SieveFudge = static_cast<std::uint32_t>(std::floor(1.5 * t));
    } else {
        // What the sieve may leave undivided; the threshold's slack below is counted from it.
        std::uint32_t slack = t;
        if (pairs) {
            // A candidate goes on to the match of the sieved primes' roots only when what the
            // sieve leaves of it may be a pair: up to the pair bound, with no bits to spare.
            // Looser, as it was (1 bit at 90 digits, 5 at 100, 7 at 105, 17 at 130), it found
            // 0-1.3% more relations for 1-9% more time per polynomial: sieve_rate --vs, 1-3%
            // more time per relation found at 90-100 digits, 7% at 105, 1-3.5% at 110-130. One
            // bit tighter than the bound loses 2-6% of the relations. A whole run at 95 digits
            // took R = 10.61, at 100 10.77, as before.
            ctx.TrialFudge = static_cast<std::uint32_t>(mpz_sizeinbase(ctx.DoubleLargeHigh, 2));
            // The threshold keeps the bits it was tuned with: from 298 bits, one more every 8.5.
            slack = ctx.TrialFudge;
            if (b >= 298)
                slack += static_cast<std::uint32_t>(std::floor((b - 298) * 0.117647 + 1.5));
        } else {
            ctx.TrialFudge = t;
        }
        // Six bits looser than the classic 30: trial division of a candidate is a vector root
        // match now, and the extra candidates cost less than the polynomials they save
        // (measured at 55-65 digits). Below about 52 digits the polynomials are so cheap that
        // two bits looser than the classic is the best (measured: 14% less time per relation at
        // 50 digits, the same at 55).
        ctx.SieveFudge = slack + (b < 174 ? 32 : 36);
        if (ctx.SmallPrimeLimit > 0 && ctx.Primes[ctx.SmallPrimeLimit - 1] >= SkipPrimesBelow)
            ctx.SieveFudge += 2;
    }
}

void RunParts(unsigned count, const std::function<void(unsigned)>& part) {
    std::vector<std::exception_ptr> failed(count);
    const auto run = [&](unsigned k) {
        try {
            part(k);
        } catch (...) {
            failed[k] = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    unsigned started = 1;
    for (; started < count; ++started) {
        try {
            helpers.emplace_back(run, started);
        } catch (const std::system_error&) {
            break; // no thread to be had: the rest run here
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    if (count > 0) run(0);
    for (unsigned k = started; k < count; ++k)
        run(k);
    for (std::thread& t : helpers)
        t.join();
    for (const std::exception_ptr& e : failed)
        if (e) std::rethrow_exception(e);
}

} // namespace qz::siqs
