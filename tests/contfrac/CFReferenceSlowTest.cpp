// Many more, and larger, random radicands against the reference than the quick suite runs.
#include "CFTestSupport.h"

#include <gtest/gtest.h>

namespace qz::test {
namespace {

class CFReferenceSlow : public TempFolderTest {};

TEST_F(CFReferenceSlow, ManyRadicandsUpTo2To44) {
    gmp_randclass random(gmp_randinit_default);
    random.seed(7);
    constexpr int bases[] = {10, 3, 16, 36};
    for (int i = 0; i < 400; ++i) {
        mpz_class D;
        do
            D = random.get_z_bits(8 + i % 37);
        while (D < 2 || isSquare(D));
        const mpz_class P = random.get_z_bits(20) - random.get_z_bits(20);
        mpz_class Q = 0;
        while (Q == 0)
            Q = random.get_z_bits(12) - random.get_z_bits(12);
        expectMatchesReference(0, D, 1, bases[i % 4], 20000);
        expectMatchesReference(P, D, Q, bases[(i + 1) % 4], 20000);
    }
}

} // namespace
} // namespace qz::test
