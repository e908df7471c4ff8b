// The ECM stage measured against the `ecm` program on the same number and B1, and the numbers the
// ECM benchmark factors. Reported, never asserted.
//   ecm_bench number FACTOR_DIGITS COFACTOR_DIGITS [SEED]   a prime times a prime, in decimal
//   ecm_bench curves N B1 COUNT                              seconds per curve on one worker
#include "EcmStage.h"

#include <gmp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A prime in [lead, lead + 1) x 10^(digits-1): 2 for the factor and 5 for the cofactor make a
// product of exactly the two digit counts together.
std::string randomPrime(gmp_randstate_t rs, unsigned digits, unsigned lead) {
    mpz_t p, lo;
    mpz_inits(p, lo, nullptr);
    mpz_ui_pow_ui(lo, 10, digits - 1);
    mpz_urandomm(p, rs, lo);
    mpz_addmul_ui(p, lo, lead);
    mpz_nextprime(p, p);
    char* text = mpz_get_str(nullptr, 10, p);
    std::string s = text;
    free(text);
    mpz_clears(p, lo, nullptr);
    return s;
}

int usage() {
    std::fprintf(stderr, "usage: ecm_bench number FACTOR_DIGITS COFACTOR_DIGITS [SEED]\n"
                         "       ecm_bench curves N B1 COUNT\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "number") == 0) {
        const int f = std::atoi(argv[2]), c = std::atoi(argv[3]);
        if (f < 2 || f > 400 || c < 2 || c > 4000) return usage();
        gmp_randstate_t rs;
        gmp_randinit_mt(rs);
        gmp_randseed_ui(rs, argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 1);
        const std::string p = randomPrime(rs, unsigned(f), 2), q = randomPrime(rs, unsigned(c), 5);
        mpz_t a, b;
        mpz_init_set_str(a, p.c_str(), 10);
        mpz_init_set_str(b, q.c_str(), 10);
        mpz_mul(a, a, b);
        gmp_printf("%Zd %s\n", a, p.c_str());
        return 0;
    }
    if (argc == 5 && std::strcmp(argv[1], "curves") == 0) {
        const double b1 = std::atof(argv[3]);
        const long count = std::atol(argv[4]);
        std::size_t level = 0;
        const auto levels = qz::EcmLevels();
        while (level < levels.size() && levels[level].B1 != b1)
            ++level;
        if (level == levels.size() || count < 1 || count > long(levels[level].Curves)) {
            std::fprintf(stderr,
                         "ecm_bench: B1 must be one of the table's, COUNT within its level\n");
            return 2;
        }
        qz::EcmRequest r;
        r.Number = argv[2];
        r.Workers = 1;
        r.Start = {level, 0, true};
        r.Goal = {level, std::uint32_t(count), true};
        r.Seed = 1;
        qz::StopFlags flags;
        const auto start = std::chrono::steady_clock::now();
        const qz::EcmOutcome out = qz::RunEcm(r, flags, nullptr, nullptr);
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const long done =
            out.Progress.Level > level ? long(levels[level].Curves) : long(out.Progress.Curves);
        std::printf("%.4f s per curve (%ld curves%s)\n", s / double(done ? done : 1), done,
                    out.End == qz::EcmEnd::Factor ? ", a factor found" : "");
        return 0;
    }
    return usage();
}
