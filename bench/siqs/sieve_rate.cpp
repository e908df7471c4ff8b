// The sieve's throughput alone, on a fixed workload: one worker sieves every polynomial of the
// same first A values of the benchmark's semiprime, and the thread's CPU time per polynomial and
// per relation found (full or with large primes) is printed. Two builds compared on the same
// sizes and A count do the same work, so their ratio is the speed-up of the sieve.
//   sieve_rate [--as N] [--reps R] [--portable] [--lm M --exp E] [--triple T] DIGITS...
// Each size is run R times (default 3) from the same A values; the fastest run is printed.
// --lm and --exp replace the row's large-prime multiplier and the pair exponent (0: one large
// prime only; see lp_bounds). --triple T also hands out the cofactors up to LargePrimeMax^T
// (a third large prime; see lp_bounds), and their count per polynomial is printed; splitting
// them is not part of the time.
// --set S changes settings of the sieve, S a comma-separated list of small=P (sieve from the
// first prime at or above P), list=P (list the hits from the first prime at or above P, at
// least the large primes), walk=P (sieve the primes below P by half blocks, walk the
// interval from P), collect=P (collect the hits from the first prime at or above P,
// walk those below), fudge=D (D bits added to the sieve's threshold slack), trial=D (D bits
// added to what a candidate may keep undivided and still go on to the root match),
// batch=N (polynomials per batch), chunk=N (primes per chunk of the hit lists), interval=N (the
// row's sieve size, in place of the table's), fb=N (the row's factor-base size, in place of the
// table's; the large-prime bounds follow its largest prime), lm=M and exp=E (the large-prime
// multiplier and the pair exponent in hundredths, as --lm and --exp but for one worker).
// --vs S runs a second worker with those settings beside the first, taking turns batch by batch
// on the same thread, so a drift in the processor's speed touches both alike; the ratio of their
// times per relation found and per polynomial is printed. The second worker starts from the
// first one's context, so fudge= and trial= in --vs add to those in --set.
#include "RNDGen.h"
#include "SIQSAuxiliaryUnit.h"
#include "polyUnit.h"
#include "prime_sieveUnit.h"
#include "semiprime.h"
#include "sieveKernels.h"
#include "sieveUnit.h"
#include "triple.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

double ThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + t.tv_nsec * 1e-9;
}

// Applies "key=value,..." to the context; false on an unknown key or a bad value.
bool ApplySettings(qz::siqs::TSiqsContext& ctx, const char* text) {
    std::string all(text);
    std::size_t at = 0;
    while (at < all.size()) {
        std::size_t end = all.find(',', at);
        if (end == std::string::npos) end = all.size();
        const std::string item = all.substr(at, end - at);
        at = end + 1;
        const std::size_t eq = item.find('=');
        if (eq == std::string::npos) return false;
        const std::string key = item.substr(0, eq);
        char* stop = nullptr;
        const long value = std::strtol(item.c_str() + eq + 1, &stop, 10);
        if (*stop || value < -64 || value > 100000000) return false;
        const std::uint32_t f = ctx.FactorBaseSize;
        // The first index in [from, to) whose prime is at least `bound`, else `to`.
        const auto firstAtLeast = [&ctx](std::uint32_t from, std::uint32_t to, long bound) {
            while (from < to && ctx.Primes[from] < std::uint32_t(bound))
                ++from;
            return from;
        };
        if (key == "small" && value > 2) {
            std::uint32_t i = 2;
            while (i < f && ctx.Primes[i - 1] < std::uint32_t(value))
                ++i;
            ctx.SmallPrimeLimit = std::min(std::max(i, 50u), f);
            if (f >= 800) ctx.SieveStartIndex = ctx.SmallPrimeLimit;
        } else if (key == "list" && value > 2) {
            const std::uint32_t i = firstAtLeast(ctx.MediumPrimeLimit, f, value);
            ctx.ListStart = i;
            ctx.CollectStart = std::min(ctx.CollectStart, i);
            ctx.WalkStart = std::min(ctx.WalkStart, i);
        } else if (key == "walk" && value > 2) {
            ctx.WalkStart = firstAtLeast(2, ctx.ListStart, value);
        } else if (key == "collect" && value > 2) {
            ctx.CollectStart = firstAtLeast(2, ctx.ListStart, value);
        } else if (key == "fudge" && long(ctx.SieveFudge) + value > 0) {
            ctx.SieveFudge = static_cast<std::uint32_t>(long(ctx.SieveFudge) + value);
        } else if (key == "trial" && long(ctx.TrialFudge) + value > 0) {
            ctx.TrialFudge = static_cast<std::uint32_t>(long(ctx.TrialFudge) + value);
        } else if (key == "batch" && value > 0) {
            ctx.PolysPerBatch = static_cast<std::uint32_t>(value);
        } else if (key == "chunk" && value > 0) {
            ctx.ListChunk = static_cast<std::uint32_t>(value);
        } else if (key == "interval" && value >= 65536 && value <= 4194304) {
            // Taken before the context is built (BuildSetting).
        } else if (key == "fb" && value >= 1000 && value <= 2000000) {
            // Taken before the context is built (BuildSetting).
        } else if ((key == "lm" && value > 0) || (key == "exp" && value >= 0 && value <= 100)) {
            // Taken with the large-prime bounds (main).
        } else {
            return false;
        }
    }
    return true;
}

// The value of `key` (as "interval=") in a settings text, or 0.
std::uint32_t BuildSetting(const char* text, const char* key) {
    const char* at = text ? std::strstr(text, key) : nullptr;
    return at ? static_cast<std::uint32_t>(std::strtoul(at + std::strlen(key), nullptr, 10)) : 0;
}

// PrepareSieveContext with the row's interval and factor-base size replaced by the settings'
// interval= and fb=, where given.
void PrepareContext(qz::siqs::TSiqsContext& ctx, mpz_srcptr n, const char* settings) {
    using namespace qz::siqs;
    const std::uint32_t interval = BuildSetting(settings, "interval=");
    const std::uint32_t fb = BuildSetting(settings, "fb=");
    if (!interval && !fb) return PrepareSieveContext(ctx, n);
    ctx.Params = LookupSieveParams(static_cast<std::uint32_t>(mpz_sizeinbase(n, 2)));
    if (interval) ctx.Params.SieveSize = interval;
    if (fb) ctx.Params.FactorBaseSize = fb;
    TPrimeList primes;
    BuildPrimeList(primes, 2 * ctx.Params.FactorBaseSize + 100, 16777215);
    BuildFactorBase(ctx, n, primes, ctx.Params.FactorBaseSize);
    DeriveLimits(ctx);
    PlanPolyA(ctx);
}

} // namespace

int main(int argc, char** argv) {
    using namespace qz::siqs;
    unsigned as = 0, reps = 3, lm = 0;
    double exponent = -1; // the row's
    double triple = 0;
    std::vector<unsigned> sizes;
    const char* settings = nullptr;
    const char* versus = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--as") && i + 1 < argc)
            as = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc)
            reps = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--lm") && i + 1 < argc)
            lm = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--exp") && i + 1 < argc)
            exponent = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--triple") && i + 1 < argc)
            triple = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--set") && i + 1 < argc)
            settings = argv[++i];
        else if (!std::strcmp(argv[i], "--vs") && i + 1 < argc)
            versus = argv[++i];
        else if (!std::strcmp(argv[i], "--portable"))
            ActiveKernelSet() = TKernelSet::Portable;
        else if (unsigned d = static_cast<unsigned>(std::atoi(argv[i])); d >= 30 && d <= 130)
            sizes.push_back(d);
        else {
            std::fprintf(stderr,
                         "usage: sieve_rate [--as N] [--reps R] [--portable] [--lm M --exp E] "
                         "[--triple T] [--set S] [--vs S] DIGITS...  (30..130)\n");
            return 2;
        }
    }
    if (sizes.empty()) sizes = {60, 70, 80};
    if (exponent > 1) {
        std::fprintf(stderr, "sieve_rate: the exponent must lie in [0, 1]\n");
        return 2;
    }
    // The third bound of --triple on top of a context's bounds.
    const auto applyTriple = [&](TSiqsContext& c) {
        if (triple && !ApplyTripleBound(c, triple)) {
            std::fprintf(stderr, "sieve_rate: the third bound must lie in [2, 95 bits)\n");
            return false;
        }
        return true;
    };
    // The large-prime bounds of --lm, --exp and --triple on a context's own largest prime.
    const auto setBounds = [&](TSiqsContext& c) {
        if (lm || exponent >= 0)
            SetLargePrimeBounds(c, lm ? lm : c.Params.LargeMultiplier,
                                exponent >= 0 ? exponent : PairExponentFor(c.KNBits));
        return applyTriple(c);
    };
    // lm= and exp= of a settings text replace that worker's bounds (and with them its
    // thresholds); its other settings then apply on top. The second worker takes what its --vs
    // leaves out from --set, as it takes the rest of the first worker's settings. (lm=0 counts
    // as left out here; the settings check refuses it next.)
    const auto settingBounds = [&](TSiqsContext& c, const char* text, const char* fallback) {
        std::uint32_t m = BuildSetting(text, "lm=");
        if (!m) m = BuildSetting(fallback, "lm=");
        const char* e = text ? std::strstr(text, "exp=") : nullptr;
        if (!e && fallback) e = std::strstr(fallback, "exp=");
        if (!m && !e) return true;
        SetLargePrimeBounds(c,
                            m    ? m
                            : lm ? lm
                                 : c.Params.LargeMultiplier,
                            e ? std::atof(e + 4) / 100.0
                              : (exponent >= 0 ? exponent : PairExponentFor(c.KNBits)));
        return applyTriple(c);
    };
    std::printf("digits     FB  polys  us/poly  found  us/found\n");
    for (unsigned digits : sizes) {
        const std::string text = MakeSemiprime(digits, 1);
        qz::Mpz n;
        mpz_set_str(n, text.c_str(), 10);
        TSiqsContext ctx;
        PrepareContext(ctx, n, settings);
        if (!setBounds(ctx) || !settingBounds(ctx, settings, nullptr)) return 2;
        if (settings && !ApplySettings(ctx, settings)) {
            std::fprintf(stderr, "sieve_rate: bad settings: %s\n", settings);
            return 2;
        }
        // The second context, when compared, differs only by the settings of --vs. With a
        // factor base of its own it keeps its own limits and large-prime bounds (from the same
        // --lm and --exp), as a run with that factor base would have them.
        TSiqsContext other;
        if (versus) {
            PrepareContext(other, n, versus);
            if (BuildSetting(versus, "fb=") != BuildSetting(settings, "fb=")) {
                if (!setBounds(other)) return 2;
            } else {
                other.LargePrimeMax = ctx.LargePrimeMax;
                mpz_set(other.DoubleLargeLow, ctx.DoubleLargeLow);
                mpz_set(other.DoubleLargeHigh, ctx.DoubleLargeHigh);
                mpz_set(other.TripleLargeHigh, ctx.TripleLargeHigh);
                other.TrialFudge = ctx.TrialFudge;
                other.SieveFudge = ctx.SieveFudge;
                other.SmallPrimeLimit = ctx.SmallPrimeLimit;
                other.SieveStartIndex = ctx.SieveStartIndex;
                other.PolysPerBatch = ctx.PolysPerBatch;
                other.ListChunk = ctx.ListChunk;
                if (BuildSetting(versus, "interval=") == BuildSetting(settings, "interval="))
                    other.CollectStart = ctx.CollectStart, other.WalkStart = ctx.WalkStart,
                    other.ListStart = ctx.ListStart;
            }
            if (!settingBounds(other, versus, settings)) return 2;
            if (!ApplySettings(other, versus)) {
                std::fprintf(stderr, "sieve_rate: bad settings: %s\n", versus);
                return 2;
            }
        }
        const unsigned sides = versus ? 2 : 1;
        double best[2] = {1e300, 1e300};
        std::uint64_t polys[2] = {0, 0}, found[2] = {0, 0}, full[2] = {0, 0}, triples = 0;
        for (unsigned rep = 0; rep < (reps ? reps : 1); ++rep) {
            TMwcRandom random[2] = {{12345, 678}, {12345, 678}};
            TSieveWorker first(ctx, random[0]);
            std::unique_ptr<TSieveWorker> second;
            if (versus) second = std::make_unique<TSieveWorker>(other, random[1]);
            TSieveWorker* workers[2] = {&first, second.get()};
            // About 8000 polynomials unless told.
            const unsigned count = as ? as : (8000 >> (ctx.AFactorCount - 1)) + 1;
            double seconds[2] = {0, 0};
            polys[0] = polys[1] = 0;
            triples = 0;
            for (unsigned a = 0; a < count; ++a) {
                // The two workers take turns batch by batch through their A values (the same
                // ones unless the interval differs).
                std::uint32_t d[2] = {0, 0}, at[2] = {0, 0};
                for (unsigned w = 0; w < sides; ++w) {
                    const double t0 = ThreadSeconds();
                    workers[w]->NewA();
                    seconds[w] += ThreadSeconds() - t0;
                    d[w] = workers[w]->Poly().PolyCount();
                    polys[w] += d[w];
                }
                while (at[0] < d[0] || (sides == 2 && at[1] < d[1])) {
                    for (unsigned w = 0; w < sides; ++w) {
                        if (at[w] >= d[w]) continue;
                        TSieveWorker& worker = *workers[w];
                        const std::uint32_t c =
                            std::min((w ? other : ctx).PolysPerBatch, d[w] - at[w]);
                        const double t0 = ThreadSeconds();
                        worker.Output().clear();
                        worker.Triples().clear();
                        worker.SieveBatch(at[w], c);
                        seconds[w] += ThreadSeconds() - t0;
                        if (w == 0) triples += worker.Triples().size() / 3;
                        at[w] += c;
                    }
                }
            }
            for (unsigned w = 0; w < sides; ++w) {
                best[w] = std::min(best[w], seconds[w]);
                found[w] = workers[w]->Stats().Full + workers[w]->Stats().Partial;
                full[w] = workers[w]->Stats().Full;
            }
        }
        for (unsigned w = 0; w < sides; ++w)
            std::printf("%6u %6u %6llu %8.1f %6llu %9.1f%s\n", digits, ctx.FactorBaseSize,
                        (unsigned long long)polys[w], 1e6 * best[w] / double(polys[w]),
                        (unsigned long long)found[w],
                        found[w] ? 1e6 * best[w] / double(found[w]) : 0.0, w ? "  (--vs)" : "");
        if (versus && found[0] && found[1])
            std::printf("       --vs / first: %.3f per relation found, %.3f per polynomial\n",
                        (best[1] / double(found[1])) / (best[0] / double(found[0])),
                        (best[1] / double(polys[1])) / (best[0] / double(polys[0])));
        if (versus && full[0] && full[1])
            std::printf("       full relations: %llu and %llu, %.3f per full\n",
                        (unsigned long long)full[0], (unsigned long long)full[1],
                        (best[1] / double(full[1])) / (best[0] / double(full[0])));
        if (triple)
            std::printf(
                "       cofactors handed out for a third large prime: %.2f per polynomial\n",
                double(triples) / double(polys[0]));
        std::fflush(stdout);
    }
}
