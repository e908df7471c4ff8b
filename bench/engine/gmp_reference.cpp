// Plain GMP doing what a quanzop-cli command does (read text, compute, print), as the yardstick
// for the end-to-end benchmarks.
//   gmp_reference mul              two decimal lines on stdin, product on stdout
//   gmp_reference factorial N      N! in decimal
//   gmp_reference convert          a decimal line on stdin, printed in base 16
//   gmp_reference div3 BITS        1/3 at BITS of precision, as many decimal digits as they hold
#include <gmp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

void printInteger(mpz_srcptr z, int base) {
    std::string s(mpz_sizeinbase(z, base) + 2, '\0');
    mpz_get_str(s.data(), base, z);
    std::fwrite(s.c_str(), 1, std::strlen(s.c_str()), stdout);
    std::fputc('\n', stdout);
}

} // namespace

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    if (argc < 2) return 2;
    const std::string what = argv[1];
    mpz_t a, b, r;
    mpz_inits(a, b, r, nullptr);
    std::string line;
    if (what == "mul") {
        std::getline(std::cin, line);
        mpz_set_str(a, line.c_str(), 10);
        std::getline(std::cin, line);
        mpz_set_str(b, line.c_str(), 10);
        mpz_mul(r, a, b);
        printInteger(r, 10);
    } else if (what == "factorial" && argc > 2) {
        mpz_fac_ui(r, std::strtoul(argv[2], nullptr, 10));
        printInteger(r, 10);
    } else if (what == "convert") {
        std::getline(std::cin, line);
        mpz_set_str(a, line.c_str(), 10);
        printInteger(a, 16);
    } else if (what == "div3" && argc > 2) {
        const unsigned long bits = std::strtoul(argv[2], nullptr, 10);
        mpf_t x, y, q;
        mpf_init2(x, bits);
        mpf_init2(y, bits);
        mpf_init2(q, bits);
        mpf_set_ui(x, 1);
        mpf_set_ui(y, 3);
        mpf_div(q, x, y);
        const auto digits = static_cast<std::size_t>(std::nearbyint(bits / std::log2(10.0)));
        std::string s(digits + 2, '\0');
        mp_exp_t e;
        mpf_get_str(s.data(), &e, 10, digits - 1, q);
        std::fputs("0.", stdout);
        std::fputs(s.c_str(), stdout);
        std::fputc('\n', stdout);
        mpf_clears(x, y, q, nullptr);
    } else {
        return 2;
    }
    mpz_clears(a, b, r, nullptr);
    return 0;
}
