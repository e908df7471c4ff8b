// The sieve's vector kernels, each kernel set this CPU runs against plain references: the
// candidate scan, the root moves of the self-initialising step and the root match of trial
// division, on lengths off the vector width; then whole batches of sieving, which must store the
// same relations whichever set runs them.
#include "sieveKernels.h"
#include "KernelChoice.h"
#include "SIQSAuxiliaryUnit.h"
#include "polyUnit.h"
#include "prime_sieveUnit.h"
#include "sieveUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace qz::siqs {
namespace {

TEST(SieveKernels, ScanFindsExactlyTheBytesAboveTheCutoff) {
    std::mt19937 gen(5);
    std::vector<std::uint8_t> blk(BlockSize);
    for (auto& b : blk)
        b = static_cast<std::uint8_t>(gen() % 128);
    // Sparse high bytes around the interesting cutoffs, and the block's two ends.
    for (int i = 0; i < 300; ++i)
        blk[gen() % BlockSize] = static_cast<std::uint8_t>(120 + gen() % 136);
    blk[0] = 255;
    blk[BlockSize - 1] = 200;
    for (TKernelSet set : AvailableSets()) {
        KernelChoice choice(set);
        for (std::uint32_t len : {BlockSize, HalfBlock, 1000u, 77u, 1u}) {
            for (std::uint32_t cutoff : {0u, 100u, 127u, 128u, 129u, 199u, 200u, 254u, 255u}) {
                std::vector<std::uint32_t> expected;
                for (std::uint32_t o = 0; o < len; ++o)
                    if (blk[o] > cutoff && blk[o] >= 128) expected.push_back(o);
                std::vector<std::uint32_t> got(len + 1);
                const std::uint32_t n =
                    ScanCandidates(blk.data(), len, cutoff, got.data(), len + 1);
                got.resize(n);
                ASSERT_EQ(got, expected) << SetName(set) << " len " << len << " cutoff " << cutoff;
                // A full output list stops the scan at its capacity, keeping the first ones.
                if (expected.size() > 3) {
                    std::uint32_t few[3];
                    ASSERT_EQ(ScanCandidates(blk.data(), len, cutoff, few, 3), 3u);
                    EXPECT_EQ(few[2], expected[2]) << SetName(set);
                }
            }
        }
    }
}

// Primes of every size the sieve uses, roots below them, a few marked NotSieved.
struct RootFixture {
    std::vector<std::uint32_t> primes, r1, r2, delta, strided;
    static constexpr std::uint32_t Stride = 5;

    explicit RootFixture(std::uint32_t count) {
        TPrimeList list;
        BuildPrimeList(list, 200000, 16777215);
        std::mt19937 gen(17);
        for (std::uint32_t k = 0; k < count; ++k) {
            // Small, medium and up to the largest table row's primes.
            const std::uint32_t p = list.Primes[1 + gen() % (list.Count - 1)];
            primes.push_back(k % 7 == 0 ? list.Primes[1 + k % 50] : p);
            const std::uint32_t q = primes.back();
            std::uint32_t a = gen() % q, b = gen() % q;
            if (k % 3 == 0) b = q - 1; // the edge of the range
            r1.push_back(a < b ? a : b);
            r2.push_back(a < b ? b : a);
            if (k % 11 == 5) r1.back() = r2.back() = NotSieved;
            delta.push_back(k % 13 == 0 ? q - 1 : gen() % q);
            for (std::uint32_t j = 0; j < Stride; ++j)
                strided.push_back(gen() % q);
        }
    }
};

TEST(SieveKernels, RootMovesMatchModularArithmetic) {
    const RootFixture f(331);
    for (TKernelSet set : AvailableSets()) {
        KernelChoice choice(set);
        for (bool up : {false, true}) {
            for (std::uint32_t from : {0u, 3u}) {
                const std::uint32_t to = static_cast<std::uint32_t>(f.primes.size()) - from;
                auto r1 = f.r1, r2 = f.r2;
                MoveRootsSorted(r1.data(), r2.data(), f.primes.data(), f.delta.data(), from, to,
                                up);
                for (std::uint32_t k = 0; k < f.primes.size(); ++k) {
                    if (k < from || k >= to || f.r1[k] == NotSieved) {
                        ASSERT_EQ(r1[k], f.r1[k]) << SetName(set) << " untouched " << k;
                        ASSERT_EQ(r2[k], f.r2[k]) << SetName(set) << " untouched " << k;
                        continue;
                    }
                    const std::uint32_t p = f.primes[k], d = f.delta[k];
                    std::uint32_t a = up ? AddMod(f.r1[k], d, p) : SubMod(f.r1[k], d, p);
                    std::uint32_t b = up ? AddMod(f.r2[k], d, p) : SubMod(f.r2[k], d, p);
                    if (a > b) std::swap(a, b);
                    ASSERT_EQ(r1[k], a) << SetName(set) << " k " << k << " up " << up;
                    ASSERT_EQ(r2[k], b) << SetName(set) << " k " << k << " up " << up;
                }

                r1 = f.r1;
                r2 = f.r2;
                for (std::uint32_t k = 0; k < r1.size(); ++k)
                    if (r1[k] == NotSieved) r1[k] = r2[k] = 0;
                auto s1 = r1, s2 = r2;
                const std::uint32_t v = 2;
                MoveRootsStrided(r1.data(), r2.data(), f.primes.data(),
                                 f.strided.data() + std::size_t(from) * RootFixture::Stride + v,
                                 RootFixture::Stride, from, to, up);
                for (std::uint32_t k = 0; k < r1.size(); ++k) {
                    if (k < from || k >= to) {
                        ASSERT_EQ(r1[k], s1[k]);
                        continue;
                    }
                    const std::uint32_t p = f.primes[k];
                    const std::uint32_t d = f.strided[std::size_t(k) * RootFixture::Stride + v];
                    ASSERT_EQ(r1[k], up ? AddMod(s1[k], d, p) : SubMod(s1[k], d, p))
                        << SetName(set);
                    ASSERT_EQ(r2[k], up ? AddMod(s2[k], d, p) : SubMod(s2[k], d, p))
                        << SetName(set);
                }
                // Contiguous deltas (stride 1) take the plain loads.
                r1 = s1;
                r2 = s2;
                MoveRootsStrided(r1.data(), r2.data(), f.primes.data(), f.delta.data() + from, 1,
                                 from, to, up);
                for (std::uint32_t k = from; k < to; ++k) {
                    const std::uint32_t p = f.primes[k], d = f.delta[k];
                    ASSERT_EQ(r1[k], up ? AddMod(s1[k], d, p) : SubMod(s1[k], d, p))
                        << SetName(set);
                    ASSERT_EQ(r2[k], up ? AddMod(s2[k], d, p) : SubMod(s2[k], d, p))
                        << SetName(set);
                }
            }
        }
    }
}

// The move that also collects the hits: the same moves, then each root's first `hits` translates
// and the next one if it is below 2M, tagged with the logarithm (in any order); NotSieved pairs
// neither move nor appear.
TEST(SieveKernels, MoveAndCollectKeepsExactlyTheRootsInside) {
    const RootFixture f(403);
    std::vector<std::uint8_t> logs;
    for (std::uint32_t k = 0; k < f.primes.size(); ++k)
        logs.push_back(static_cast<std::uint8_t>(1 + k % 200));
    for (TKernelSet set : AvailableSets()) {
        KernelChoice choice(set);
        for (std::uint32_t twoM : {1u << 17, 3u << 19, 1u << 22}) {
            for (int mode = 0; mode < 6; ++mode) {
                const std::uint32_t hits = mode < 3 ? 0 : mode - 2;
                const bool move = mode % 3 != 0, up = mode % 3 == 2;
                const std::uint32_t from = 5, to = static_cast<std::uint32_t>(f.primes.size()) - 2;
                auto r1 = f.r1, r2 = f.r2;
                std::vector<std::uint32_t> out(2 * (hits + 1) * (to - from) + 16);
                const std::uint32_t n = MoveRootsAndCollect(
                    r1.data(), r2.data(), f.primes.data(), logs.data(), f.delta.data() + from, from,
                    to, move, up, hits, twoM, out.data());
                std::multiset<std::uint32_t> expected;
                for (std::uint32_t k = 0; k < f.primes.size(); ++k) {
                    std::uint32_t a = f.r1[k], b = f.r2[k];
                    if (k >= from && k < to && a != NotSieved) {
                        const std::uint32_t p = f.primes[k], d = f.delta[k];
                        if (move) {
                            a = up ? AddMod(a, d, p) : SubMod(a, d, p);
                            b = up ? AddMod(b, d, p) : SubMod(b, d, p);
                        }
                        for (std::uint32_t r : {a, b}) {
                            for (std::uint32_t j = 0; j < hits; ++j, r += p)
                                expected.insert(r | std::uint32_t(logs[k]) << 24);
                            if (r < twoM) expected.insert(r | std::uint32_t(logs[k]) << 24);
                        }
                    }
                    ASSERT_EQ(r1[k], a) << SetName(set) << " k " << k << " mode " << mode;
                    ASSERT_EQ(r2[k], b) << SetName(set) << " k " << k << " mode " << mode;
                }
                out.resize(n);
                EXPECT_EQ(std::multiset<std::uint32_t>(out.begin(), out.end()), expected)
                    << SetName(set) << " 2M " << twoM << " mode " << mode;
            }
        }
    }
}

// The hit lists of several polynomials in a row: each list holds exactly the translates below 2M
// of that polynomial's roots (the first root and the first less the gap), as position | index
// within the chunk << shift (in any order), and the first roots end moved by every delta in turn;
// a null last delta leaves them where they are, and the gaps stay.
// Chunks start among the small primes (several hits per root) and past 2M (one at most).
TEST(SieveKernels, HitListsHoldEachPolynomialsRootsInside) {
    const RootFixture f(403);
    // The lists take their primes in ascending order, as the factor base has them.
    std::vector<std::uint32_t> primes = f.primes, r1(f.r1.size()), r2(f.r2.size());
    std::sort(primes.begin(), primes.end());
    for (std::size_t k = 0; k < primes.size(); ++k) {
        r1[k] = f.r1[k] == NotSieved ? NotSieved : f.r1[k] % primes[k];
        r2[k] = f.r2[k] == NotSieved ? NotSieved : f.r2[k] % primes[k];
    }
    const auto to = static_cast<std::uint32_t>(primes.size()) - 2;
    for (TKernelSet set : AvailableSets()) {
        KernelChoice choice(set);
        for (std::uint32_t twoM : {1u << 17, 3u << 19, 1u << 22}) {
            const std::uint32_t shift = 32 - static_cast<std::uint32_t>(__builtin_clz(twoM - 1));
            // From the primes with up to 64 hits per root, and from the first prime past the
            // interval if there is one.
            auto firstAtLeast = [&](std::uint32_t value) {
                return static_cast<std::uint32_t>(
                    std::lower_bound(primes.begin(), primes.end(), value) - primes.begin());
            };
            for (const std::uint32_t from : {firstAtLeast(twoM / 64), firstAtLeast(twoM)}) {
                if (from >= to) continue;
                for (std::uint32_t polys : {1u, 3u, 4u, 5u, 9u}) {
                    for (const bool lastMoves : {true, false}) {
                        std::vector<std::vector<std::uint32_t>> deltas(polys);
                        const std::uint32_t* delta[MaxListPolys];
                        bool up[MaxListPolys];
                        for (std::uint32_t j = 0; j < polys; ++j) {
                            for (std::uint32_t k = from; k < to; ++k)
                                deltas[j].push_back(f.strided[k * RootFixture::Stride + j] %
                                                    primes[k]);
                            delta[j] = deltas[j].data();
                            up[j] = (j + twoM) % 2 == 0;
                        }
                        if (!lastMoves) delta[polys - 1] = nullptr;
                        // Room for every root's translates, plus the vector past the last.
                        std::size_t room = 16;
                        for (std::uint32_t k = from; k < to; ++k)
                            room += 2 * (twoM / primes[k] + 1);
                        std::vector<std::vector<std::uint32_t>> lists(polys);
                        std::uint32_t* out[MaxListPolys];
                        std::uint32_t count[MaxListPolys];
                        for (std::uint32_t j = 0; j < polys; ++j) {
                            lists[j].assign(room, 0);
                            out[j] = lists[j].data();
                            count[j] = 0;
                        }
                        std::vector<std::uint32_t> gap(r2.size());
                        for (std::size_t k = 0; k < r2.size(); ++k)
                            gap[k] = r1[k] == NotSieved ? 12345 : SubMod(r1[k], r2[k], primes[k]);
                        auto m1 = r1, m2 = gap;
                        CollectAndMoveRoots(m1.data(), m2.data(), primes.data(), from, to, polys,
                                            delta, up, twoM, shift, out, count);
                        std::vector<std::multiset<std::uint32_t>> expected(polys);
                        for (std::uint32_t k = 0; k < primes.size(); ++k) {
                            std::uint32_t a = r1[k], b = r2[k];
                            if (k >= from && k < to && a != NotSieved) {
                                const std::uint32_t p = primes[k];
                                for (std::uint32_t j = 0; j < polys; ++j) {
                                    for (std::uint32_t r : {a, b})
                                        for (; r < twoM; r += p)
                                            expected[j].insert(r | (k - from) << shift);
                                    if (!delta[j]) break;
                                    const std::uint32_t d = delta[j][k - from];
                                    a = up[j] ? AddMod(a, d, p) : SubMod(a, d, p);
                                    b = up[j] ? AddMod(b, d, p) : SubMod(b, d, p);
                                }
                            }
                            ASSERT_EQ(m1[k], a) << SetName(set) << " k " << k;
                            ASSERT_EQ(m2[k], gap[k]) << SetName(set) << " k " << k;
                        }
                        for (std::uint32_t j = 0; j < polys; ++j)
                            EXPECT_EQ(std::multiset<std::uint32_t>(lists[j].begin(),
                                                                   lists[j].begin() + count[j]),
                                      expected[j])
                                << SetName(set) << " 2M " << twoM << " from " << from << " poly "
                                << j << " of " << polys;
                    }
                }
            }
        }
    }
}

// The words at given positions: their index parts plus their chunk's base, appended after what
// each position's list already holds, in word order, and a full list takes no more.
TEST(SieveKernels, HitWordMatchFindsTheWordsAtEachPosition) {
    std::mt19937 gen(41);
    const std::uint32_t shift = 19, mask = (1u << shift) - 1;
    std::vector<std::uint32_t> words(1003);
    for (auto& w : words)
        w = (gen() % 200) | (gen() % 8192) << shift;
    for (TKernelSet set : AvailableSets()) {
        KernelChoice choice(set);
        for (std::uint32_t npos : {1u, 3u, MatchBatch}) {
            // One chunk, or several (an empty one among them) that split vectors of words.
            for (const std::vector<std::uint32_t>& ends :
                 {std::vector<std::uint32_t>{1003}, std::vector<std::uint32_t>{16},
                  std::vector<std::uint32_t>{5}, std::vector<std::uint32_t>{7, 7, 40, 300, 1003}}) {
                const auto chunks = static_cast<std::uint32_t>(ends.size());
                std::vector<std::uint32_t> bases;
                for (std::uint32_t c = 0; c < chunks; ++c)
                    bases.push_back(70000 + 9000 * c);
                std::uint32_t pos[MatchBatch];
                for (std::uint32_t j = 0; j < npos; ++j)
                    pos[j] = j == 0 ? 199 : gen() % 200;
                const std::uint32_t room = 6;
                std::vector<std::uint32_t> out(MatchBatch * room, 0), want(MatchBatch * room, 0);
                std::uint32_t found[MatchBatch], wanted[MatchBatch];
                for (std::uint32_t j = 0; j < npos; ++j)
                    found[j] = wanted[j] = j % 2; // a match from before stays first
                for (std::uint32_t c = 0, i = 0; c < chunks; ++c)
                    for (; i < ends[c]; ++i)
                        for (std::uint32_t j = 0; j < npos; ++j)
                            if ((words[i] & mask) == pos[j] && wanted[j] < room)
                                want[j * room + wanted[j]++] = bases[c] + (words[i] >> shift);
                MatchHitWords(words.data(), ends.data(), bases.data(), chunks, shift, pos, npos,
                              room, out.data(), found);
                for (std::uint32_t j = 0; j < npos; ++j) {
                    ASSERT_EQ(found[j], wanted[j]) << SetName(set) << " position " << j;
                    for (std::uint32_t h = j % 2; h < found[j]; ++h)
                        ASSERT_EQ(out[j * room + h], want[j * room + h]) << SetName(set);
                }
            }
        }
    }
}

TEST(SieveKernels, RootMatchIsTheRemainderTest) {
    const RootFixture f(517);
    std::vector<float> inverse;
    for (std::uint32_t p : f.primes)
        inverse.push_back(1.0f / float(p));
    std::mt19937 gen(23);
    for (TKernelSet set : AvailableSets()) {
        KernelChoice choice(set);
        for (int trial = 0; trial < 300; ++trial) {
            // Positions up to the largest interval; multiples of many primes near their ends.
            std::uint32_t pos = gen() % (1u << 23);
            if (trial % 5 == 0) pos = (1u << 23) - 1 - trial;
            auto r1 = f.r1, r2 = f.r2;
            // Make a third of the roots match.
            for (std::uint32_t k = 0; k < r1.size(); ++k)
                if (r1[k] != NotSieved && gen() % 3 == 0)
                    (gen() & 1 ? r1[k] : r2[k]) = pos % f.primes[k];
            const std::uint32_t from = trial % 17,
                                to = static_cast<std::uint32_t>(r1.size()) - trial % 3;
            std::vector<std::uint32_t> expected;
            for (std::uint32_t k = from; k < to; ++k) {
                const std::uint32_t r = pos % f.primes[k];
                if (r == r1[k] || r == r2[k]) expected.push_back(k);
            }
            std::vector<std::uint32_t> got(r1.size());
            got.resize(MatchRoots(pos, f.primes.data(), inverse.data(), r1.data(), r2.data(), from,
                                  to, got.data()));
            ASSERT_EQ(got, expected) << SetName(set) << " pos " << pos;
        }
    }
}

// Several positions matched in one pass give each position's single match; past `direct` a
// root matches only when it equals the position (every prime there exceeds every position).
TEST(SieveKernels, BatchedRootMatchIsEachPositionsMatch) {
    const RootFixture f(517);
    std::vector<float> inverse;
    for (std::uint32_t p : f.primes)
        inverse.push_back(1.0f / float(p));
    const auto size = static_cast<std::uint32_t>(f.primes.size());
    std::mt19937 gen(29);
    for (TKernelSet set : AvailableSets()) {
        KernelChoice choice(set);
        // Positions below 2^21 take a single-precision path of their own; its edges are the
        // largest position and the remainders 0 and p - 1.
        for (const std::uint32_t limit : {1u << 23, 1u << 21})
            for (std::uint32_t count = 1; count <= MatchBatch; ++count) {
                std::uint32_t pos[MatchBatch];
                for (std::uint32_t j = 0; j < count; ++j)
                    pos[j] = gen() % limit;
                if (limit == 1u << 21) {
                    const std::uint32_t p = f.primes[gen() % size];
                    pos[0] = limit - 1;
                    if (count > 1) pos[1] = (limit - 1) / p * p;
                    if (count > 2 && pos[1] > 0) pos[2] = pos[1] - 1;
                }
                auto r1 = f.r1, r2 = f.r2;
                // Roots that match some position through its remainder, and roots equal to it.
                for (std::uint32_t k = 0; k < size; ++k) {
                    if (r1[k] == NotSieved) continue;
                    const std::uint32_t j = gen() % count;
                    if (gen() % 3 == 0) (gen() & 1 ? r1[k] : r2[k]) = pos[j] % f.primes[k];
                    if (gen() % 5 == 0) (gen() & 1 ? r1[k] : r2[k]) = pos[j];
                }
                const std::uint32_t from = count % 5, to = size - count % 3;
                const std::uint32_t direct = from + (to - from) * count / (MatchBatch + 1);
                const std::uint32_t room = 400;
                std::vector<std::uint32_t> out(MatchBatch * room);
                std::uint32_t found[MatchBatch];
                MatchRootsBatch(pos, count, f.primes.data(), inverse.data(), r1.data(), r2.data(),
                                from, direct, to, room, out.data(), found);
                for (std::uint32_t j = 0; j < count; ++j) {
                    std::vector<std::uint32_t> expected;
                    for (std::uint32_t k = from; k < to; ++k) {
                        const std::uint32_t r = k < direct ? pos[j] % f.primes[k] : pos[j];
                        if (r == r1[k] || r == r2[k]) expected.push_back(k);
                    }
                    const std::vector<std::uint32_t> got(out.begin() + j * room,
                                                         out.begin() + j * room + found[j]);
                    ASSERT_EQ(got, expected) << SetName(set) << " count " << count << " j " << j;
                }
                // A list stops at its room.
                MatchRootsBatch(pos, count, f.primes.data(), inverse.data(), r1.data(), r2.data(),
                                from, direct, to, 2, out.data(), found);
                for (std::uint32_t j = 0; j < count; ++j)
                    EXPECT_LE(found[j], 2u);
            }
    }
}

// The same A sieved with each kernel set: the same relations, in the same order.
TEST(SieveKernels, BatchesStoreTheSameRelationsWithEverySet) {
    gmp_randstate_t rs;
    gmp_randinit_default(rs);
    gmp_randseed_ui(rs, 41);
    for (unsigned digits : {45u, 62u}) {
        Mpz n, lo;
        mpz_ui_pow_ui(lo, 10, digits - 1);
        mpz_urandomm(n, rs, lo);
        mpz_add(n, n, lo);
        mpz_setbit(n, 0);
        TSiqsContext ctx;
        PrepareSieveContext(ctx, n);
        // At 62 digits the primes from the medium ones up go through the hit lists, several hits
        // per root.
        if (digits == 62) ctx.ListStart = ctx.MediumPrimeLimit;
        std::vector<std::vector<std::uint32_t>> outputs;
        for (TKernelSet set : AvailableSets()) {
            KernelChoice choice(set);
            TMwcRandom random;
            random.x = 4242;
            random.c = 7;
            TSieveWorker worker(ctx, random);
            worker.NewA();
            std::vector<std::uint32_t> all;
            const std::uint32_t d = worker.Poly().PolyCount();
            const std::uint32_t c = std::min(ctx.PolysPerBatch, d);
            for (std::uint32_t i0 = 0; i0 < d && i0 < 3 * c; i0 += c) {
                worker.Output().clear();
                worker.SieveBatch(i0, std::min(c, d - i0));
                all.insert(all.end(), worker.Output().begin(), worker.Output().end());
            }
            EXPECT_FALSE(all.empty()) << digits << " digits, " << SetName(set);
            outputs.push_back(all);
        }
        for (std::size_t s = 1; s < outputs.size(); ++s)
            EXPECT_EQ(outputs[s], outputs[0]) << digits << " digits";
    }
    gmp_randclear(rs);
}

} // namespace
} // namespace qz::siqs
