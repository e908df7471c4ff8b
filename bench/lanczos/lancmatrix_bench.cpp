// Times lancmatrix on sieve-like matrices: columns a little more numerous than rows, about 40
// entries per column, the first rows (sign, 2, 3, ...) in about half of all columns and the
// density of the later rows falling off like 1/row, as with the primes of a factor base.
//
//   lancmatrix_bench [--threads T] [ncols ...]      default: 20000 50000 100000
//
// --threads runs lancmatrix_threads on T threads (0: one per core); without it, lancmatrix.
//
// Each size prints the time of the successful call, its iteration count, the dependencies found
// and the peak resident memory of the process so far (sizes run in the order given, so run one
// size per process to see its own peak).
#include <gfsolve32.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

struct xorshift {
    uint64_t state;
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

// Multiply-with-carry, the kind of generator a sieve hands to the solver.
uint64_t mwc_state = 0x2545f4914f6cdd1dULL;
uint32_t mwc_next() {
    const uint64_t t = 2131995753ULL * (mwc_state & 0xffffffffU) + (mwc_state >> 32);
    mwc_state = t;
    return static_cast<uint32_t>(t);
}

struct sieve_matrix {
    uint32_t nrows = 0;
    std::vector<std::vector<uint32_t>> rows_of_column;
    std::vector<matrix_column> columns;
    std::size_t entries = 0;
};

sieve_matrix make_sieve_matrix(uint32_t ncols, uint64_t seed) {
    sieve_matrix m;
    m.nrows = ncols - ncols / 1000;
    // Row r is drawn in proportion to min(1/2, c/(r+2)); the mean weight is fixed at 40 below,
    // so c only shapes how many rows reach the cap of one half.
    std::vector<double> cumulative(m.nrows);
    double total = 0;
    for (uint32_t r = 0; r < m.nrows; ++r) {
        total += std::min(0.5, 3.8 / (r + 2.0));
        cumulative[r] = total;
    }
    xorshift rng{seed};
    m.rows_of_column.resize(ncols);
    for (auto& rows : m.rows_of_column) {
        const std::size_t weight = 20 + rng.next() % 41;
        while (rows.size() < weight) {
            const double target = rng.unit() * total;
            const auto r = static_cast<uint32_t>(
                std::upper_bound(cumulative.begin(), cumulative.end(), target) -
                cumulative.begin());
            if (r < m.nrows && std::find(rows.begin(), rows.end(), r) == rows.end())
                rows.push_back(r);
        }
        std::sort(rows.begin(), rows.end());
        m.columns.push_back({rows.data(), static_cast<uint32_t>(rows.size()), 0, nullptr});
        m.entries += rows.size();
    }
    return m;
}

// Every dependency must sum to zero in the rows below ncols; a fast wrong answer is no answer.
bool dependencies_hold(const sieve_matrix& m, const std::vector<uint64_t>& deps) {
    std::vector<uint64_t> image(std::max<std::size_t>(m.nrows, m.columns.size()));
    for (std::size_t j = 0; j < m.columns.size(); ++j)
        for (uint32_t r : m.rows_of_column[j])
            image[r] ^= deps[j];
    return std::all_of(image.begin(), image.begin() + static_cast<long>(m.columns.size()),
                       [](uint64_t w) { return w == 0; });
}

// The machine may be shared; the CPU time of the call is the steadier figure.
double cpu_time() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

int threads = -1; // -1: lancmatrix

int run(uint32_t ncols) {
    const sieve_matrix m = make_sieve_matrix(ncols, 0x9e3779b97f4a7c15ULL ^ ncols);
    std::vector<uint64_t> deps(std::max<std::size_t>(m.nrows, ncols));
    uint32_t iterations = 0;
    int32_t status = 0;
    int calls = 0;
    double seconds = 0;
    double cpu_seconds = 0;
    do {
        ++calls;
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = cpu_time();
        status =
            threads < 0
                ? lancmatrix(&iterations, m.nrows, ncols, m.columns.data(), deps.data(), mwc_next)
                : lancmatrix_threads(&iterations, m.nrows, ncols, m.columns.data(), deps.data(),
                                     mwc_next, static_cast<uint32_t>(threads), nullptr, nullptr);
        cpu_seconds = cpu_time() - cpu_start;
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (status != GFSOLVE32_SUCCESS && status >= GFSOLVE32_CHECK_FAILED && calls < 10);

    uint64_t used = 0;
    for (uint32_t j = 0; j < ncols; ++j)
        used |= deps[j];
    std::printf("%7u cols x %7u rows, %5.1f entries/col: %s in %.3f s (CPU %.3f s), %u iterations, "
                "%d dependencies%s, calls %d, peak RSS %.1f MB (matrix input %.1f MB)\n",
                ncols, m.nrows, static_cast<double>(m.entries) / ncols,
                status == GFSOLVE32_SUCCESS ? "solved" : "FAILED", seconds, cpu_seconds, iterations,
                __builtin_popcountll(used), dependencies_hold(m, deps) ? "" : " (WRONG)", calls,
                peak_rss_mb(),
                static_cast<double>(m.entries * 4 + ncols * sizeof(matrix_column)) / 1048576.0);
    return status == GFSOLVE32_SUCCESS ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<uint32_t> sizes;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--threads" && i + 1 < argc) {
            threads = std::atoi(argv[++i]);
            continue;
        }
        sizes.push_back(static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10)));
    }
    if (sizes.empty()) sizes = {20000, 50000, 100000};
    int failures = 0;
    for (uint32_t ncols : sizes)
        failures += run(ncols);
    return failures == 0 ? 0 : 1;
}
