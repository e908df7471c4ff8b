// Baillie-PSW and the next-prime search against GMP's probable-prime and next-prime functions.
//
// Each of our kernels has a GMP partner measured in the same run; the closing table gives the
// ratio ours / GMP (below 1 means faster). GMP 6.2's mpz_probab_prime_p with 24 repetitions runs
// exactly its own Baillie-PSW test, so that pair compares like with like.
#include "GmpTypes.h"
#include "NextPrime.h"
#include "bpsw.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

using qz::Mpz;

enum Operand { RandomPrime1000, Mersenne21701, Mersenne44497 };

const char* operandName(int which) {
    switch (which) {
    case RandomPrime1000:
        return "prime of 1000 digits";
    case Mersenne21701:
        return "2^21701-1";
    default:
        return "2^44497-1";
    }
}

void makeOperand(Mpz& n, int which) {
    if (which == RandomPrime1000) {
        gmp_randstate_t state;
        gmp_randinit_mt(state);
        gmp_randseed_ui(state, 1000);
        Mpz r;
        mpz_ui_pow_ui(n, 10, 999);
        mpz_urandomm(r, state, n);
        mpz_mul_ui(r, r, 9);
        mpz_add(n, n, r); // 10^999 .. 10^1000
        mpz_nextprime(n, n);
        gmp_randclear(state);
        return;
    }
    mpz_set_ui(n, 0);
    mpz_setbit(n, which == Mersenne21701 ? 21701 : 44497);
    mpz_sub_ui(n, n, 1);
}

void BM_BpswOurs(benchmark::State& state) {
    Mpz n;
    makeOperand(n, static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(qz::bpswIsPrime(n));
    state.SetLabel(operandName(static_cast<int>(state.range(0))));
}

void BM_BpswGmp24(benchmark::State& state) {
    Mpz n;
    makeOperand(n, static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(mpz_probab_prime_p(n, 24));
    state.SetLabel(operandName(static_cast<int>(state.range(0))));
}

BENCHMARK(BM_BpswOurs)->Arg(RandomPrime1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BpswGmp24)->Arg(RandomPrime1000)->Unit(benchmark::kMillisecond);

// GMP needs seconds for 2^21701-1 and most of a minute for 2^44497-1, so these run once or twice.
void registerMersennePairs() {
    for (int which : {Mersenne21701, Mersenne44497}) {
        const int iterations = which == Mersenne21701 ? 2 : 1;
        benchmark::RegisterBenchmark("BM_BpswOurs", BM_BpswOurs)
            ->Arg(which)
            ->Iterations(iterations)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_BpswGmp24", BM_BpswGmp24)
            ->Arg(which)
            ->Iterations(iterations)
            ->Unit(benchmark::kMillisecond);
    }
}

// 1000-digit numbers with a prime factor up to 16383 (and none below 29, so the word groups are
// exercised): every one must be rejected without a modular exponentiation.
void BM_BpswSmallFactorRejection(benchmark::State& state) {
    static std::vector<Mpz> numbers(256);
    static bool made = false;
    if (!made) {
        gmp_randstate_t rs;
        gmp_randinit_mt(rs);
        gmp_randseed_ui(rs, 16383);
        const unsigned long factors[] = {29, 101, 1009, 4093, 8191, 12289, 16381};
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            Mpz r, g;
            mpz_urandomb(r, rs, 3300);
            mpz_setbit(r, 0);
            for (mpz_gcd_ui(g, r, 111546435); mpz_cmp_ui(g, 1) != 0; mpz_gcd_ui(g, r, 111546435))
                mpz_add_ui(r, r, 2);
            mpz_mul_ui(numbers[i], r, factors[i % 7]);
        }
        gmp_randclear(rs);
        made = true;
    }
    long exponentiations = 0, rejected = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        const qz::BpswVerdict v = qz::bpswExplain(numbers[i++ % numbers.size()]);
        exponentiations += v.exponentiations;
        rejected += v.stage == qz::BpswStage::TrialDivision;
    }
    state.counters["exponentiations"] = static_cast<double>(exponentiations);
    state.counters["rejected_by_trial_division"] = static_cast<double>(rejected);
    state.counters["tested"] = static_cast<double>(state.iterations());
}
BENCHMARK(BM_BpswSmallFactorRejection)->Unit(benchmark::kMicrosecond);

// The next probable prime after a 1000-digit number: the action's search (text in, GMP's next
// prime confirmed by Baillie-PSW, text out) against mpz_nextprime and one Baillie-PSW on mpz.
std::string startText() {
    Mpz n;
    gmp_randstate_t rs;
    gmp_randinit_mt(rs);
    gmp_randseed_ui(rs, 4242);
    mpz_ui_pow_ui(n, 10, 999);
    Mpz r;
    mpz_urandomm(r, rs, n);
    mpz_add(n, n, r);
    gmp_randclear(rs);
    std::string s(mpz_sizeinbase(n, 10) + 2, '\0');
    mpz_get_str(s.data(), 10, n);
    s.resize(std::strlen(s.c_str()));
    return s;
}

void BM_NextPrimeOurs(benchmark::State& state) {
    const std::string start = startText();
    for (auto _ : state)
        benchmark::DoNotOptimize(qz::NextBpswPrime(start, 10));
}

void BM_NextPrimeGmpPlusBpsw(benchmark::State& state) {
    Mpz start, p;
    mpz_set_str(start, startText().c_str(), 10);
    for (auto _ : state) {
        mpz_nextprime(p, start);
        benchmark::DoNotOptimize(qz::bpswIsPrime(p));
    }
}
BENCHMARK(BM_NextPrimeOurs)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NextPrimeGmpPlusBpsw)->Unit(benchmark::kMillisecond)->Iterations(3);

// Collects the CPU times (the machine may be shared; both sides run on one thread) so that
// the pairs can be set side by side at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                times[r.benchmark_name()] = r.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

void printRatio(const RatioReporter& rep, const std::string& ours, const std::string& gmp,
                const std::string& what, double goal) {
    const auto a = rep.times.find(ours), b = rep.times.find(gmp);
    if (a == rep.times.end() || b == rep.times.end()) return;
    std::printf("  %-34s %8.3f x   (goal <= %.1f)\n", what.c_str(), a->second / b->second, goal);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    bool quick = false;
    for (auto it = args.begin(); it != args.end();) {
        if (std::strcmp(*it, "--quick") == 0) {
            quick = true;
            it = args.erase(it);
        } else {
            ++it;
        }
    }
    if (!quick) registerMersennePairs();
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nRatios, ours / GMP, same run:\n");
    printRatio(reporter, "BM_BpswOurs/0", "BM_BpswGmp24/0", "BPSW, prime of 1000 digits", 1.0);
    printRatio(reporter, "BM_BpswOurs/1/iterations:2", "BM_BpswGmp24/1/iterations:2",
               "BPSW, 2^21701-1", 1.0);
    printRatio(reporter, "BM_BpswOurs/2/iterations:1", "BM_BpswGmp24/2/iterations:1",
               "BPSW, 2^44497-1", 1.0);
    printRatio(reporter, "BM_NextPrimeOurs/iterations:3", "BM_NextPrimeGmpPlusBpsw/iterations:3",
               "next prime after 1000 digits", 1.2);
    benchmark::Shutdown();
    return 0;
}
