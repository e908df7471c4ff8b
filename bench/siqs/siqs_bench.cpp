// One sieve run per size on the benchmark's balanced semiprimes, driven through the sieve entry
// as the factoring tool drives it, in a temporary data folder. Prints time, relations per second,
// the split between sieving, cycle building, Lanczos and the square root, and peak memory.
//   siqs_bench [--threads N] [--seed S] [--sync-seconds S] [--portable] DIGITS...
// --portable keeps the sieve off its AVX-512 kernels.
#include "SIQSMain.h"
#include "sieveKernels.h"
#include "semiprime.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    unsigned threads = 1;
    unsigned long seed = 1;
    double syncSeconds = 10.0; // as the program runs; 0 flushes only at the end
    std::vector<unsigned> sizes;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) threads = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--sync-seconds") && i + 1 < argc) syncSeconds = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--portable")) qz::siqs::ActiveKernelSet() = qz::siqs::TKernelSet::Portable;
        else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc) seed = std::strtoul(argv[++i], nullptr, 10);
        else if (unsigned d = static_cast<unsigned>(std::atoi(argv[i])); d >= 20 && d <= 130)
            sizes.push_back(d);
        else {
            std::fprintf(stderr, "usage: siqs_bench [--threads N] [--seed S] [--sync-seconds S] "
                                 "[--portable] DIGITS...  (20..130)\n");
            return 2;
        }
    }
    if (sizes.empty()) sizes = {40, 45, 50, 55, 60};
    char templ[] = "/tmp/siqs_bench_XXXXXX";
    const char* dir = mkdtemp(templ);
    if (!dir) return 1;

    std::printf("digits threads  time_s  rel/s    FB  relations  sieve%%  cycles%%  lanczos%%  sqrt%%  fill%%  block%%  scan%%  peakMiB  ok\n");
    for (unsigned digits : sizes) {
        std::string p, q;
        const std::string n = MakeSemiprime(digits, seed, &p, &q);
        qz::StopFlags flags;
        qz::siqs::TFactorizationState state;
        qz::siqs::TSiqs siqs(dir, flags, state);
        siqs.Threads = threads;
        siqs.SyncSeconds = syncSeconds;
        siqs.SiqsPrepare();
        state.SievedNumber = n;
        const auto t0 = std::chrono::steady_clock::now();
        const std::string f = siqs.SiqsFactor(n);
        const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const bool ok = f == p || f == q;
        const auto& r = siqs.LastRun;
        const double sieve = r.SieveSeconds;
        const double work = r.Stats.FillSeconds + r.Stats.SieveSeconds + r.Stats.ScanSeconds + r.Stats.PolySeconds;
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        std::printf("%6u %7u %7.2f %6.0f %5u %10u %6.1f %8.1f %9.1f %6.1f %6.1f %7.1f %6.1f %8.1f  %s\n", digits,
                    threads, total, r.Relations / (sieve > 0 ? sieve : 1), r.FactorBaseSize, r.Relations,
                    100 * sieve / total, 100 * r.CycleSeconds / total, 100 * r.MatrixSeconds / total,
                    100 * r.SqrtSeconds / total, work > 0 ? 100 * r.Stats.FillSeconds / work : 0,
                    work > 0 ? 100 * r.Stats.SieveSeconds / work : 0,
                    work > 0 ? 100 * r.Stats.ScanSeconds / work : 0, ru.ru_maxrss / 1024.0,
                    ok ? "yes" : ("NO: " + f).c_str());
        std::printf("       polynomials %llu, candidates %llu, full %llu, partial %llu, poly time %.2f s\n",
                    (unsigned long long)r.Stats.Polynomials, (unsigned long long)r.Stats.Candidates,
                    (unsigned long long)r.Stats.Full, (unsigned long long)r.Stats.Partial, r.Stats.PolySeconds);
        std::fflush(stdout);
    }
    std::filesystem::remove_all(dir);
}
