// The serial end of a sieve run on its own: one sieve run per size into kept relation files,
// then cycle building, the matrix's column building and filtering, and the whole matrix step
// (with Block Lanczos) on those files, timed for each thread count in turn (alternating, best
// of the repeats).
//   cycles_bench [--threads SIEVE_THREADS] [--solve T1,T2,...] [--repeat R] [--seed S]
//                [--keep DIR] [--no-matrix] DIGITS...
// --keep DIR sieves into DIR once and reads the files there on later calls; --no-matrix leaves
// out the whole matrix step (Block Lanczos on one thread takes long past 90 digits).
#include "RNDGen.h"
#include "SIQSAuxiliaryUnit.h"
#include "cyclesUnit.h"
#include "gf2Unit.h"
#include "polyUnit.h"
#include "relationsUnit.h"
#include "semiprime.h"
#include "sieveUnit.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Wall time in seconds from a monotonic clock, so work spread over several threads shows up as a
// smaller figure, not as the sum of their CPU times.
double Since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Reads numbers separated by commas: "1,2,15" gives 1, 2 and 15. Parsing stops without an error at
// the first text that is not a number, so "4,x,8" gives just 4, and text with no leading number
// gives an empty list, which main rejects.
std::vector<unsigned> ParseList(const char* text) {
    std::vector<unsigned> out;
    for (const char* p = text; *p;) {
        char* end = nullptr;
        const unsigned long v = std::strtoul(p, &end, 10);
        if (end == p) break;
        out.push_back(static_cast<unsigned>(v));
        p = *end == ',' ? end + 1 : end;
    }
    return out;
}

// Results for one thread count. The four totals start at 1e30 so that the first measurement
// replaces them, and their minima are taken independently, so they may come from different
// repeats. The sizes in the last row are simply overwritten by each repeat.
struct TTimes {
    double Cycles = 1e30, Columns = 1e30, Filter = 1e30, Solve = 1e30;
    double Walk = 0, Prune = 0, Check = 0, Unique = 0, Grow = 0; // of the best cycle building
    std::size_t Relations = 0, CycleCount = 0, Kept = 0;
};

} // namespace

int main(int argc, char** argv) {
    unsigned sieveThreads = 15, repeat = 3;
    unsigned long seed = 1;
    std::vector<unsigned> solve = {1, 2, 15};
    std::string keep;
    bool matrix = true;
    std::vector<unsigned> sizes;
    for (int i = 1; i < argc; ++i) {
        // An option that needs a value matches only when another argument follows. As the last
        // argument it falls through to the digits test, where atoi yields 0, and ends in the usage
        // message.
        if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) sieveThreads = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--solve") && i + 1 < argc) solve = ParseList(argv[++i]);
        else if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc) repeat = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc) seed = std::strtoul(argv[++i], nullptr, 10);
        else if (!std::strcmp(argv[i], "--keep") && i + 1 < argc) keep = argv[++i];
        else if (!std::strcmp(argv[i], "--no-matrix")) matrix = false;
        else if (unsigned d = static_cast<unsigned>(std::atoi(argv[i])); d >= 30 && d <= 130)
            sizes.push_back(d);
        else {
            std::fprintf(stderr, "usage: cycles_bench [--threads N] [--solve T1,T2,...] [--repeat R] "
                                 "[--seed S] [--keep DIR] [--no-matrix] DIGITS...  (30..130)\n");
            return 2;
        }
    }
    // With no repeats the totals would stay at 1e30 and be printed as if measured.
    if (sizes.empty() || solve.empty() || repeat == 0) return 2;
    qz::siqs::SeedRandom(); // the random starts of Block Lanczos
    std::filesystem::path dir;
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char templ[] = "/tmp/cycles_bench_XXXXXX";
    if (keep.empty()) {
        const char* made = mkdtemp(templ);
        if (!made) return 1;
        dir = made;
    } else {
        dir = keep;
        std::filesystem::create_directories(dir);
    }

    std::printf("digits    FB  relations  threads  cycles_s (walk prune check unique grow)  columns_s  filter_s  matrix_s  kept  cycles  rels\n");
    for (unsigned digits : sizes) {
        const std::string n = MakeSemiprime(digits, seed, nullptr, nullptr);
        qz::Mpz number;
        mpz_set_str(number, n.c_str(), 10);
        qz::siqs::TSiqsContext ctx;
        qz::siqs::PrepareSieveContext(ctx, number);
        // Digits and seed both go into the file names, as in idx80_1.bin, so a kept directory can
        // hold several numbers without mixing their relations. If either file of the pair is
        // absent, the sieve runs again.
        const auto name = std::to_string(digits) + "_" + std::to_string(seed);
        const auto indexPath = dir / ("idx" + name + ".bin"), dataPath = dir / ("data" + name + ".bin");
        std::uint32_t relations = 0;
        if (!std::filesystem::exists(indexPath) || !std::filesystem::exists(dataPath)) {
            qz::siqs::TRelationStore store;
            store.CreateFresh(indexPath, dataPath);
            qz::siqs::TLargePrimeGraph graph;
            graph.ResetFor(ctx.FactorBaseSize);
            qz::siqs::TRelationSink sink(store, graph, ctx.RelationTarget());
            qz::siqs::TCollectOptions options;
            options.Threads = sieveThreads;
            options.SyncSeconds = 0;
            relations = qz::siqs::GatherRelations(ctx, sink, options);
            // The timed steps below get the paths and not the store, so the files must be closed
            // before they are read.
            store.Close();
        }
        std::vector<TTimes> times(solve.size());
        // Repeats form the outer loop: with counts 1, 2, 15 the order is 1, 2, 15, 1, 2, 15 and so
        // on. A slow spell of the machine then falls on all counts instead of spoiling every try
        // of one.
        for (unsigned r = 0; r < repeat; ++r)
            for (std::size_t k = 0; k < solve.size(); ++k) {
                qz::siqs::TLargePrimeGraph graph;
                graph.ResetFor(ctx.FactorBaseSize);
                graph.PartialCount = relations;
                qz::siqs::TCycleSet set;
                auto t0 = Clock::now();
                qz::siqs::BuildCycles(ctx, indexPath, dataPath, graph, set, solve[k]);
                graph.Release();
                TTimes& t = times[k];
                // The clock is read after graph.Release(), so freeing the graph counts as cycle
                // building. The stage times are copied only along with a new best total, which
                // keeps them parts of one and the same run.
                if (const double took = Since(t0); took < t.Cycles) {
                    t.Cycles = took;
                    t.Walk = set.Seconds.Walk;
                    t.Prune = set.Seconds.Prune;
                    t.Check = set.Seconds.Check;
                    t.Unique = set.Seconds.Unique;
                    t.Grow = set.Seconds.Grow;
                }
                // Both sizes must be read before FilterColumns, which works on set.Cycles itself;
                // Kept below is the count it leaves.
                t.Relations = set.Relations.size();
                t.CycleCount = set.Cycles.size();
                const std::uint32_t nrows = ctx.FactorBaseSize;
                // At most 64 columns more than rows, or fewer if cycles are short: 60000 rows with
                // 70000 cycles give 60064, with 50000 cycles 50000. Over GF(2), 64 surplus columns
                // guarantee at least 64 independent dependencies.
                const auto ncols = static_cast<std::uint32_t>(
                    std::min<std::size_t>(std::size_t(nrows) + 64, set.Cycles.size()));
                t0 = Clock::now();
                qz::siqs::BuildColumns(ncols, set.Cycles, set.Relations, solve[k]);
                t.Columns = std::min(t.Columns, Since(t0));
                t0 = Clock::now();
                qz::siqs::FilterColumns(nrows, set.Cycles);
                t.Filter = std::min(t.Filter, Since(t0));
                t.Kept = set.Cycles.size();
                // Rows is a raw array freed by hand here. Clearing the pointer and the weight
                // leaves each cycle as an empty column instead of one pointing at freed memory.
                for (qz::siqs::TCycle& c : set.Cycles) {
                    delete[] c.Rows;
                    c.Rows = nullptr;
                    c.Weight = 0;
                }
                // The whole matrix step (columns, filtering, Block Lanczos) on cycles built
                // afresh, as the run hands them on.
                if (!matrix) continue;
                // The first set has already been filtered and stripped of its rows, so it cannot
                // be solved. This rebuild is not timed, as t0 restarts just before SolveMatrix.
                qz::siqs::TCycleSet again;
                graph.ResetFor(ctx.FactorBaseSize);
                qz::siqs::BuildCycles(ctx, indexPath, dataPath, graph, again, solve[k]);
                graph.Release();
                // Nothing here sets the flag, so the solver is never asked to stop early.
                std::atomic<bool> abort{false};
                std::uint32_t kept = 0;
                t0 = Clock::now();
                qz::siqs::SolveMatrix(ctx, again, kept, abort, nullptr, solve[k]);
                // This total already covers column building and filtering, so the three matrix
                // figures must not be added up.
                t.Solve = std::min(t.Solve, Since(t0));
            }
        for (std::size_t k = 0; k < solve.size(); ++k) {
            const TTimes& t = times[k];
            // Without the matrix step Solve still holds 1e30, so 0 is printed in its place.
            std::printf("%6u %5u %10u %8u %9.3f (%.3f %.3f %.3f %.3f %.3f) %10.3f %9.3f %9.3f %5zu %7zu %5zu\n",
                        digits, ctx.FactorBaseSize, relations, solve[k], t.Cycles, t.Walk, t.Prune,
                        t.Check, t.Unique, t.Grow, t.Columns, t.Filter, matrix ? t.Solve : 0.0,
                        t.Kept, t.CycleCount, t.Relations);
        }
        // Shows the rows of a finished size at once even through a pipe, before the next size
        // starts its long sieve.
        std::fflush(stdout);
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // Linux reports ru_maxrss in KiB, so 524288 prints as 512.0 MiB. It is the peak of the whole
    // process, sieving and all sizes included.
    std::printf("peak %.1f MiB\n", ru.ru_maxrss / 1024.0);
    // Only the temporary directory is deleted; one named by --keep stays for later calls.
    if (keep.empty()) std::filesystem::remove_all(dir);
}
