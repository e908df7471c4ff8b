// Rho steps per second of pollardRhoBrent against a plain GMP loop of the same steps.
//
// A step is one y := y^2 - 1 mod n; as in Brent's search, half of them also multiply |x - y|
// into q mod n. The worker runs to its time limit on a semiprime whose factors rho cannot reach
// in that time, counting its steps; the GMP loop does the same schedule of squarings and products
// with mpz_mul and mpz_tdiv_r, and nothing else: no gcds, no polls of the stop flags. The ratio
// is our time per step over the loop's (goal: at most 1.2; below 1 means faster). Each side is
// measured three times, alternating, and the best of each is kept.
#include "GmpTypes.h"
#include "PollardRho.h"
#include "gmpUnit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using qz::Mpz;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A product of two primes of half the digits each, from a fixed seed.
std::string semiprime(int digits) {
    gmp_randstate_t state;
    gmp_randinit_mt(state);
    gmp_randseed_ui(state, static_cast<unsigned long>(digits));
    Mpz low, n, p;
    mpz_ui_pow_ui(low, 10, static_cast<unsigned long>(digits / 2 - 1));
    mpz_set_ui(n, 1);
    for (int i = 0; i < 2; ++i) {
        mpz_urandomm(p, state, low);
        mpz_add(p, p, low);
        mpz_mul_ui(p, p, 3); // a little above 10^(digits/2 - 1) * 3: the product has `digits`
        mpz_nextprime(p, p);
        mpz_mul(n, n, p);
    }
    gmp_randclear(state);
    return qz::IntToText(n, 10);
}

double oursStepsPerSecond(const std::string& n, int seconds) {
    std::atomic<bool> abortRequested{false}, pollardFinished{false};
    std::uint64_t steps = 0;
    const auto start = Clock::now();
    const std::string report =
        qz::pollardRhoBrentCounting(n, seconds, 10, abortRequested, pollardFinished, 12345, steps);
    const double elapsed = secondsSince(start);
    if (report != "-2") {
        std::fprintf(stderr, "rho found %s: the operand is too easy to time\n", report.c_str());
        std::exit(1);
    }
    return static_cast<double>(steps) / elapsed;
}

// Brent's schedule in plain GMP: r squarings, then r squarings each followed by a product, r
// doubling. The clock is read once per 128 steps, as the worker does.
double gmpLoopStepsPerSecond(const std::string& text, int seconds) {
    Mpz n, x, y, q, d, t;
    qz::ReadInt(n, text, 10, "bad operand");
    mpz_set_ui(y, 2);
    mpz_set_ui(q, 1);
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(seconds);
    std::uint64_t steps = 0;
    auto square = [&] {
        mpz_mul(t, y, y);
        mpz_sub_ui(t, t, 1);
        mpz_tdiv_r(y, t, n);
    };
    for (std::uint64_t r = 1;; r *= 2) {
        mpz_set(x, y);
        for (std::uint64_t i = 0; i < r; ++i) {
            square();
            if (++steps % 128 == 0 && Clock::now() > deadline) goto done;
        }
        for (std::uint64_t i = 0; i < r; ++i) {
            square();
            mpz_sub(d, x, y);
            mpz_abs(d, d);
            mpz_mul(t, q, d);
            mpz_tdiv_r(q, t, n);
            if (++steps % 128 == 0 && Clock::now() > deadline) goto done;
        }
    }
done:
    // Keeps the compiler from dropping the work.
    if (mpz_sgn(q) < 0) std::puts("");
    return static_cast<double>(steps) / secondsSince(start);
}

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    std::printf("%-8s %16s %16s %10s\n", "digits", "ours steps/s", "GMP loop steps/s", "ours/GMP");
    for (int digits : {40, 60, 100, 300}) {
        const std::string n = semiprime(digits);
        double ours = 0, gmp = 0;
        for (int round = 0; round < 3; ++round) {
            ours = std::max(ours, oursStepsPerSecond(n, seconds));
            gmp = std::max(gmp, gmpLoopStepsPerSecond(n, seconds));
        }
        std::printf("%-8zu %16.4g %16.4g %10.3f\n", n.size(), ours, gmp, gmp / ours);
    }
    std::printf("ours/GMP is our time per step over the GMP loop's; goal: at most 1.2\n");
    return 0;
}
