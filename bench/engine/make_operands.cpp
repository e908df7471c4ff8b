// Writes random decimal numbers of a given length, one per line, for the benchmarks.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

int main(int argc, char** argv) {
    const std::size_t digits = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
    const int count = argc > 2 ? std::atoi(argv[2]) : 2;
    std::mt19937_64 rng(2026);
    for (int i = 0; i < count; ++i) {
        std::string s(digits, '0');
        for (char& c : s) c = static_cast<char>('0' + rng() % 10);
        if (s[0] == '0') s[0] = '7';
        std::printf("%s\n", s.c_str());
    }
    return 0;
}
