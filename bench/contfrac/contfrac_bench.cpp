// Speed of the continued-fraction action, output file included, and its peak memory.
//
//   build/<dir>/bench/contfrac/contfrac_bench [--benchmark_filter=...]
//
// terms_per_s is the rate of partial quotients written; peak_rss_MiB is the process's peak
// resident size so far (getrusage), which must not grow with the number of terms.
#include "ContinuedFraction.h"

#include <benchmark/benchmark.h>
#include <gmp.h>
#include <sys/resource.h>

namespace {

using namespace qz;

class QuietHost : public Host {
public:
    void showMessage(const std::string&) override {}
    Answer ask(const std::string&, const std::string&, Buttons) override { return Answer::No; }
    void setStatus(const std::string&, TColor) override {}
    void pump() override {}
    void progress(const std::string&) override {}
};

// sqrt(3000023255291) has a period of 980762 terms: a radicand below 2^62 with a period of
// about a million.
constexpr const char* MillionPeriodRadicand = "3000023255291";

// A fixed 100-digit radicand (not a square); its period is far longer than any run here.
std::string hundredDigitRadicand() {
    std::string d = "1";
    for (int i = 1; i < 100; ++i)
        d += static_cast<char>('0' + (i * 7 + 3) % 10);
    return d;
}

double peakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void expand(benchmark::State& state, const std::string& D, long maxTerms, bool showFinal) {
    QuietHost host;
    StopFlags flags;
    CalcSettings settings;
    CFTempFile store;
    CFInputs in;
    in.square = D;
    in.maxTerms = maxTerms;
    in.showFinal = showFinal;
    std::uint64_t terms = 0;
    for (auto _ : state) {
        const CFResult r = ExpandContinuedFraction(in, settings, host, flags, store);
        terms = r.terms;
        benchmark::DoNotOptimize(r.fileBytes);
    }
    state.counters["terms"] = static_cast<double>(terms);
    state.counters["terms_per_s"] =
        benchmark::Counter(static_cast<double>(terms) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.counters["peak_rss_MiB"] = peakRssMiB();
}

void BM_WholeMillionPeriod(benchmark::State& state) {
    expand(state, MillionPeriodRadicand, MaxConvergents, false);
}
BENCHMARK(BM_WholeMillionPeriod)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HundredDigitRadicand(benchmark::State& state) {
    expand(state, hundredDigitRadicand(), static_cast<long>(state.range(0)), false);
}
BENCHMARK(BM_HundredDigitRadicand)
    ->Arg(1'000'000)
    ->Arg(10'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same period with the last convergent: its numbers grow with the terms, so time and
// memory grow too (about 1.7 bits per term), unlike the text.
void BM_WholeMillionPeriodWithConvergent(benchmark::State& state) {
    expand(state, MillionPeriodRadicand, MaxConvergents, true);
}
BENCHMARK(BM_WholeMillionPeriodWithConvergent)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
