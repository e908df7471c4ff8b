// Prints the benchmark's balanced semiprime of DIGITS digits for SEED (default 1).
#include "semiprime.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_semiprime DIGITS [SEED]\n");
        return 2;
    }
    const unsigned digits = static_cast<unsigned>(std::atoi(argv[1]));
    const unsigned long seed = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1;
    if (digits < 6 || digits > 400) return 2;
    std::printf("%s\n", MakeSemiprime(digits, seed).c_str());
}
