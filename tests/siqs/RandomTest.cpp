// The sieve's random source: the multiply-with-carry sequence, its use by the linear-algebra
// library, and the entropy pool with its stirring thread.
#include "RNDGen.h"

#include "gfsolve32.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace qz::siqs {
namespace {

using namespace std::chrono_literals;

__extension__ using U128 = unsigned __int128;

// The recurrence written out in 128 bits: x' = (a*x + c) mod 2^32, c' = (a*x + c) div 2^32.
std::vector<std::uint32_t> ReferenceSequence(std::uint32_t x, std::uint32_t c, int n) {
    std::vector<std::uint32_t> out;
    for (int k = 0; k < n; ++k) {
        const U128 t = static_cast<U128>(2131995753u) * x + c;
        x = static_cast<std::uint32_t>(t & 0xFFFFFFFFu);
        c = static_cast<std::uint32_t>(t >> 32);
        out.push_back(x);
    }
    return out;
}

TEST(MwcRandom, FixedSeedsGiveTheRecurrence) {
    struct Seed {
        std::uint32_t x, c;
    };
    for (const Seed seed : {Seed{1, 0}, Seed{0x12345678, 0x9ABCDEF0}, Seed{0xFFFFFFFF, 0xFFFFFFFF},
                            Seed{0, 0x7FFFFFFF}}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed.x << ", " << seed.c);
        const std::vector<std::uint32_t> expected = ReferenceSequence(seed.x, seed.c, 1000);

        SetRandomState(seed.x, seed.c);
        TMwcRandom own{seed.x, seed.c};
        for (std::size_t k = 0; k < expected.size(); ++k) {
            ASSERT_EQ(NextRandom(), expected[k]) << "value " << k;
            ASSERT_EQ(own.next(), expected[k]) << "value " << k;
        }
        const TMwcRandom state = GetRandomState();
        EXPECT_EQ(state.x, own.x);
        EXPECT_EQ(state.c, own.c);
    }

    // Worked by hand from x = 1, c = 0: the multiplier itself, then its square split in halves.
    SetRandomState(1, 0);
    EXPECT_EQ(NextRandom(), 2131995753u);
    EXPECT_EQ(NextRandom(), 0x39B34311u);
    EXPECT_EQ(GetRandomState().c, 0x3F148693u);
}

TEST(MwcRandom, SeedingDrawsAFreshStateFromThePool) {
    SetRandomState(1, 0);
    SeedRandom();
    const TMwcRandom first = GetRandomState();
    SeedRandom();
    const TMwcRandom second = GetRandomState();
    // Equal 64-bit states would take a collision of chance 2^-64.
    EXPECT_FALSE(first.x == 1 && first.c == 0);
    EXPECT_FALSE(first.x == second.x && first.c == second.c);
}

// The solver takes NextRandom as its C random source and draws two values per column.
TEST(MwcRandom, NextRandomServesAsTheSolversRandomSource) {
    static std::uint32_t rows[3][2] = {{0, 1}, {1, 2}, {0, 2}};
    matrix_column columns[4] = {};
    for (int k = 0; k < 3; ++k) {
        columns[k].row_indices = rows[k];
        columns[k].weight = 2;
    }
    columns[3].row_indices = rows[0];
    columns[3].weight = 2;
    std::uint64_t dependencies[4] = {};
    std::uint32_t iterations = 0;

    SetRandomState(0xCAFEF00D, 12345);
    TMwcRandom expected{0xCAFEF00D, 12345};
    uint32_t (*source)(void) = &NextRandom;
    lancmatrix(&iterations, 3, 4, columns, dependencies, source);
    for (int k = 0; k < 2 * 4; ++k)
        expected.next();
    const TMwcRandom state = GetRandomState();
    EXPECT_EQ(state.x, expected.x);
    EXPECT_EQ(state.c, expected.c);
}

TEST(RandomPool, BytesCoverEveryValueAndPoolsDiffer) {
    TRandomPool pool;
    std::vector<std::uint8_t> bytes(65536);
    pool.RandomBytes(bytes.data(), bytes.size());
    EXPECT_EQ(std::set<std::uint8_t>(bytes.begin(), bytes.end()).size(), 256u);

    TRandomPool other;
    TMwcRandom a, b;
    a.seed(pool);
    b.seed(other);
    EXPECT_FALSE(a.x == b.x && a.c == b.c);
}

TEST(RandomPool, TimeThreadStirsUntilStoppedAndStartsAgain) {
    TRandomPool pool;
    TTimeThread& thread = pool.TimeThread();
    ASSERT_TRUE(thread.Running());

    // The thread stirs on its own, period after period.
    while (thread.Stirs() < 3)
        std::this_thread::sleep_for(5ms);

    // Stopping wakes it rather than waiting out its sleep (bench/latency measures how soon);
    // after it nothing stirs.
    thread.Stop();
    EXPECT_FALSE(thread.Running());
    const std::uint64_t stirs = thread.Stirs();
    std::this_thread::sleep_for(5 * TTimeThread::Period);
    EXPECT_EQ(thread.Stirs(), stirs);

    // It starts again, and the pool's destructor stops it.
    thread.Start();
    EXPECT_TRUE(thread.Running());
    while (thread.Stirs() == stirs)
        std::this_thread::sleep_for(5ms);
}

} // namespace
} // namespace qz::siqs
