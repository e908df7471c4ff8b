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
#include "RNDGen.h"
#include "SIQSAuxiliaryUnit.h"
#include "polyUnit.h"
#include "semiprime.h"
#include "sieveKernels.h"
#include "sieveUnit.h"
#include "triple.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

double ThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + t.tv_nsec * 1e-9;
}

} // namespace

int main(int argc, char** argv) {
    using namespace qz::siqs;
    unsigned as = 0, reps = 3, lm = 0;
    double exponent = -1; // the row's
    double triple = 0;
    std::vector<unsigned> sizes;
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
        else if (!std::strcmp(argv[i], "--portable"))
            ActiveKernelSet() = TKernelSet::Portable;
        else if (unsigned d = static_cast<unsigned>(std::atoi(argv[i])); d >= 30 && d <= 130)
            sizes.push_back(d);
        else {
            std::fprintf(
                stderr,
                "usage: sieve_rate [--as N] [--reps R] [--portable] [--lm M --exp E] "
                "[--triple T] DIGITS...  (30..130)\n");
            return 2;
        }
    }
    if (sizes.empty()) sizes = {60, 70, 80};
    std::printf("digits     FB  polys  us/poly  found  us/found\n");
    for (unsigned digits : sizes) {
        const std::string text = MakeSemiprime(digits, 1);
        qz::Mpz n;
        mpz_set_str(n, text.c_str(), 10);
        TSiqsContext ctx;
        PrepareSieveContext(ctx, n);
        if (lm || exponent >= 0) {
            if (exponent > 1) {
                std::fprintf(stderr, "sieve_rate: the exponent must lie in [0, 1]\n");
                return 2;
            }
            SetLargePrimeBounds(ctx, lm ? lm : ctx.Params.LargeMultiplier,
                                exponent >= 0 ? exponent : PairExponentFor(ctx.KNBits));
        }
        if (triple && !ApplyTripleBound(ctx, triple)) {
            std::fprintf(stderr, "sieve_rate: the third bound must lie in [2, 95 bits)\n");
            return 2;
        }
        double best = 1e300;
        std::uint64_t polys = 0, found = 0, triples = 0;
        for (unsigned rep = 0; rep < (reps ? reps : 1); ++rep) {
            TMwcRandom random{12345, 678};
            TSieveWorker worker(ctx, random);
            // About 8000 polynomials unless told.
            const unsigned count = as ? as : (8000 >> (ctx.AFactorCount - 1)) + 1;
            const double t0 = ThreadSeconds();
            polys = 0;
            triples = 0;
            for (unsigned a = 0; a < count; ++a) {
                worker.NewA();
                const std::uint32_t d = worker.Poly().PolyCount();
                const std::uint32_t c = std::min(ctx.PolysPerBatch, d);
                for (std::uint32_t i = 0; i < d; i += c) {
                    worker.Output().clear();
                    worker.Triples().clear();
                    worker.SieveBatch(i, std::min(c, d - i));
                    triples += worker.Triples().size() / 3;
                }
                polys += d;
            }
            best = std::min(best, ThreadSeconds() - t0);
            found = worker.Stats().Full + worker.Stats().Partial;
        }
        std::printf("%6u %6u %6llu %8.1f %6llu %9.1f\n", digits, ctx.FactorBaseSize,
                    (unsigned long long)polys, 1e6 * best / double(polys),
                    (unsigned long long)found, found ? 1e6 * best / double(found) : 0.0);
        if (triple)
            std::printf("       cofactors handed out for a third large prime: %.2f per polynomial\n",
                        double(triples) / double(polys));
        std::fflush(stdout);
    }
}
