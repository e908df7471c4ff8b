// The sieve's front half against slow, obviously right references: parameters, the prime list,
// the factor base, the polynomials and their self-initialising roots, and the relations a real
// batch of sieving produces.
#include "KernelChoice.h"
#include "SIQSAuxiliaryUnit.h"
#include "SiqsTestRelations.h"
#include "polyUnit.h"
#include "prime_sieveUnit.h"
#include "relationsUnit.h"
#include "sieveUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace qz::siqs {
namespace {

// q = Q(x) = (A x + B)^2 - kN for a relation's x word (|x| with the sign in the top bit) and the
// index of its B.
void RelationQ(mpz_ptr q, const TSiqsContext& ctx, const TPolyState& poly, std::uint32_t xw,
               std::uint32_t bi) {
    Mpz v;
    mpz_set_ui(v, xw & 0x7fffffff);
    if (xw & 0x80000000u) mpz_neg(v, v);
    mpz_mul(v, v, poly.PolyA);
    mpz_add(v, v, poly.PolyB[bi]);
    mpz_mul(q, v, v);
    mpz_sub(q, q, ctx.KN);
}

// A times the signed product of an output item's factor-base primes and its two large primes:
// item[0] = n, item[1] = x word, item[2] = B index, then n factor indices and the large primes.
void ItemProduct(mpz_ptr prod, const TSiqsContext& ctx, const TPolyState& poly,
                 const std::uint32_t* item) {
    const std::uint32_t nf = item[0];
    const std::uint32_t* f = item + 3;
    mpz_set(prod, poly.PolyA);
    for (std::uint32_t k = 0; k < nf; ++k) {
        if (f[k] == 0)
            mpz_neg(prod, prod);
        else
            mpz_mul_ui(prod, prod, ctx.Primes[f[k]]);
    }
    mpz_mul_ui(prod, prod, f[nf]);
    mpz_mul_ui(prod, prod, f[nf + 1]);
}

struct ParamCase {
    std::uint32_t bits;
    TSieveParams expected;
};

TEST(SieveParams, RowsAndInterpolation) {
    const ParamCase cases[] = {
        {10, {64, 100, 40, 65536}},        {63, {64, 100, 40, 65536}},
        {64, {64, 100, 40, 65536}},        {212, {212, 5400, 100, 65536}},
        {222, {222, 8067, 90, 65536}},     {415, {415, 540000, 150, 393216}},
        {900, {415, 540000, 150, 393216}}, {96, {96, 300, 40, 65536}},
        {320, {320, 153529, 150, 169623}},
    };
    for (const ParamCase& c : cases) {
        const TSieveParams p = LookupSieveParams(c.bits);
        EXPECT_EQ(p.Bits, c.expected.Bits) << c.bits;
        EXPECT_EQ(p.FactorBaseSize, c.expected.FactorBaseSize) << c.bits;
        EXPECT_EQ(p.LargeMultiplier, c.expected.LargeMultiplier) << c.bits;
        EXPECT_EQ(p.SieveSize, c.expected.SieveSize) << c.bits;
    }
}

std::vector<std::uint32_t> PlainPrimes(std::uint32_t limit) {
    std::vector<bool> composite(limit + 1);
    std::vector<std::uint32_t> primes;
    for (std::uint32_t i = 2; i <= limit; ++i) {
        if (composite[i]) continue;
        primes.push_back(i);
        for (std::uint64_t j = std::uint64_t(i) * i; j <= limit; j += i)
            composite[j] = true;
    }
    return primes;
}

TEST(PrimeList, MatchesPlainSieveAtCutPoints) {
    const std::vector<std::uint32_t> plain = PlainPrimes(2100000);
    for (std::uint32_t cut :
         {2u, 3u, 100u, 65535u, 65536u, 65537u, 131071u, 131072u, 131073u, 1000003u, 2100000u}) {
        TPrimeList list;
        BuildPrimeList(list, 10000000, cut);
        std::vector<std::uint32_t> expected;
        for (std::uint32_t p : plain)
            if (p <= cut) expected.push_back(p);
        ASSERT_EQ(list.Count, expected.size()) << cut;
        EXPECT_EQ(list.Primes, expected) << cut;
    }
    TPrimeList counted;
    BuildPrimeList(counted, 5000, 16777215);
    EXPECT_EQ(counted.Count, 5000u);
    EXPECT_EQ(counted.Primes[4999], plain[4999]);
    // The largest table row asks for 1,000,100 primes below 2^24: all there, the last one right.
    TPrimeList all;
    BuildPrimeList(all, 2000000, 16777215);
    EXPECT_EQ(all.Count, 1077871u); // primes below 2^24
    EXPECT_EQ(all.Primes.back(), 16777213u);
}

void RandomNumber(Mpz& n, gmp_randstate_t rs, unsigned digits) {
    Mpz lo;
    mpz_ui_pow_ui(lo, 10, digits - 1);
    mpz_urandomm(n, rs, lo);
    mpz_add(n, n, lo);
    mpz_setbit(n, 0);
}

// A context as a sieve run builds it, for a random number of the given size.
void MakeContext(TSiqsContext& ctx, mpz_srcptr n) {
    PrepareSieveContext(ctx, n);
}

TEST(FactorBase, EveryEntrySplitsKN) {
    gmp_randstate_t rs;
    gmp_randinit_default(rs);
    gmp_randseed_ui(rs, 7);
    for (unsigned digits : {40u, 70u, 100u}) {
        Mpz n;
        RandomNumber(n, rs, digits);
        TSiqsContext ctx;
        MakeContext(ctx, n);
        Mpz check;
        mpz_mul_ui(check, n, ctx.Multiplier);
        ASSERT_EQ(mpz_cmp(check, ctx.KN), 0);
        ASSERT_EQ(ctx.Primes[1], 2u);
        for (std::uint32_t i = 2; i < ctx.FactorBaseSize; ++i) {
            const std::uint32_t p = ctx.Primes[i];
            ASSERT_GT(p, ctx.Primes[i - 1]);
            const auto m = static_cast<std::uint32_t>(mpz_fdiv_ui(ctx.KN, p));
            ASSERT_EQ(std::uint64_t(ctx.SqrtKN[i]) * ctx.SqrtKN[i] % p, m) << p;
            ASSERT_TRUE(m == 0 || Jacobi(m, p) == 1);
            ASSERT_EQ(ctx.Logs[i],
                      static_cast<std::uint8_t>(std::floor(std::log2(double(p)) + 0.5)));
        }
        EXPECT_LE(ctx.AFactorCount, MaxAFactors);
    }
    gmp_randclear(rs);
}

TEST(ModArith, InverseAndSqrtOnManyPrimes) {
    TPrimeList primes;
    BuildPrimeList(primes, 3000, 16777215);
    for (std::uint32_t i = 1; i < primes.Count; i += 7) {
        const std::uint32_t p = primes.Primes[i];
        for (std::uint32_t a : {1u, 2u, 3u, p - 1, p / 2 + 1, 12345u}) {
            a %= p;
            if (a == 0) continue;
            EXPECT_EQ(ModMul(ModInverse(a, p), a, p), 1u) << a << " mod " << p;
            const std::uint32_t sq = ModMul(a, a, p);
            const std::uint32_t r = ModSqrt(sq, p);
            EXPECT_EQ(ModMul(r, r, p), sq) << a << " mod " << p;
        }
    }
    EXPECT_EQ(ModInverse(3, 4294967291u) * 3ull % 4294967291u, 1u);
    Mpz x, y;
    for (std::uint32_t n : {1u, 3u, 15u, 21u, 105u, 4294967291u, 4294967295u, 65537u * 3u})
        for (std::uint32_t a : {0u, 1u, 2u, 5u, 14u, 1000003u, 4294967294u}) {
            mpz_set_ui(x, a);
            mpz_set_ui(y, n);
            EXPECT_EQ(Jacobi(a, n), mpz_jacobi(x, y)) << a << " / " << n;
        }
}

// Every B of an A squares to kN modulo A, the first roots of an A and, after each
// self-initialising step, the moved roots are roots of the new polynomial modulo every sieved
// prime, and A's own primes are not sieved; with each kernel set.
TEST(Polynomials, BValuesAndMovedRoots) {
    for (TKernelSet set : AvailableSets()) {
        KernelChoice choice(set);
        SCOPED_TRACE(SetName(set));
        gmp_randstate_t rs;
        gmp_randinit_default(rs);
        gmp_randseed_ui(rs, 11);
        for (unsigned digits : {40u, 60u, 90u, 120u}) {
            Mpz n;
            RandomNumber(n, rs, digits);
            TSiqsContext ctx;
            MakeContext(ctx, n);
            TPolyState poly;
            AllocPolyState(ctx, poly);
            TMwcRandom random;
            random.x = 12345 + digits;
            random.c = 678;
            const std::uint32_t m = ctx.M();
            Mpz b, q, v, x;
            for (int a = 0; a < 2; ++a) {
                NewPolyA(ctx, poly, random);
                for (std::uint32_t l = 0; l + 1 < poly.AFactorCount; ++l)
                    ASSERT_LT(poly.AFactorIndex[l], poly.AFactorIndex[l + 1]);
                for (std::uint32_t l = 0; l < poly.AFactorCount; ++l)
                    ASSERT_EQ(poly.Root1[poly.AFactorIndex[l]], NotSieved);
                for (std::uint32_t i = 0; i < poly.PolyCount(); ++i) {
                    ASSERT_LT(mpz_cmp(poly.PolyB[i], poly.PolyA), 0);
                    mpz_mul(q, poly.PolyB[i], poly.PolyB[i]);
                    mpz_sub(q, q, ctx.KN);
                    ASSERT_TRUE(mpz_divisible_p(q, poly.PolyA)) << digits << " digits, poly " << i;
                    if (i > 0) NextPolyRoots(ctx, poly, i, 2, ctx.FactorBaseSize);
                    // The roots belong to B = PolyB[i] + (shift_i - shift_0) * A.
                    mpz_set_si(b, poly.PolyBShift[i] - poly.PolyBShift[0]);
                    mpz_mul(b, b, poly.PolyA);
                    mpz_add(b, b, poly.PolyB[i]);
                    if (digits >= 90 && i > 40) break; // the large bases: the first polynomials
                    const std::uint32_t step = digits >= 90 ? 13 : 1; // and a sample of the primes
                    for (std::uint32_t k = 2; k < ctx.FactorBaseSize; k += (k < 200 ? 1 : step)) {
                        if (poly.Root1[k] == NotSieved) continue;
                        const std::uint32_t p = ctx.Primes[k];
                        for (std::uint32_t r : {poly.Root1[k], poly.Root2[k]}) {
                            ASSERT_LT(r, p);
                            mpz_set_si(x, std::int64_t(r) - m);
                            mpz_mul(v, poly.PolyA, x);
                            mpz_add(v, v, b);
                            mpz_mul(v, v, v);
                            mpz_sub(v, v, ctx.KN);
                            ASSERT_EQ(mpz_fdiv_ui(v, p), 0u)
                                << digits << " digits, poly " << i << ", prime " << p;
                        }
                        if (k < ctx.MediumPrimeLimit) {
                            ASSERT_LE(poly.Root1[k], poly.Root2[k]);
                        }
                    }
                }
            }
        }
        gmp_randclear(rs);
    }
}

// The relations of a real batch: Q(x') = (A x' + B)^2 - kN is A times the signed product of
// the listed factor-base primes and the large primes.
// Every relation is Q(x') = A times its primes and large primes, and a large prime is never a
// factor-base prime. From 85 digits A has factors among the primes the candidates' check divides
// out without sieving, and cofactors are split into two large primes (gathered over several
// batches first): the run goes on until each of these has given a relation as well.
TEST(Sieve, BatchRelationsAreArithmeticallyRight) {
    gmp_randstate_t rs;
    gmp_randinit_default(rs);
    gmp_randseed_ui(rs, 3);
    for (unsigned digits : {40u, 55u, 85u}) {
        Mpz n;
        RandomNumber(n, rs, digits);
        TSiqsContext ctx;
        MakeContext(ctx, n);
        TMwcRandom random;
        random.x = 99;
        random.c = 1;
        TSieveWorker worker(ctx, random);
        const std::uint32_t largestPrime = ctx.Primes[ctx.FactorBaseSize - 1];
        std::uint32_t relations = 0;
        bool aFactorSeen = digits < 85;
        bool pairSeen = digits < 85;
        const auto more = [&] { return relations < 30 || !aFactorSeen || !pairSeen; };
        Mpz q, prod;
        for (int a = 0; a < 12 && more(); ++a) {
            worker.NewA();
            TPolyState& poly = worker.Poly();
            const std::uint32_t d = poly.PolyCount();
            const std::uint32_t c = std::min(ctx.PolysPerBatch, d);
            for (std::uint32_t i0 = 0; i0 < d && more(); i0 += c) {
                worker.Output().clear();
                worker.SieveBatch(i0, std::min(c, d - i0));
                const std::vector<std::uint32_t>& out = worker.Output();
                for (std::size_t p = 0; p < out.size();) {
                    const std::uint32_t nf = out[p];
                    const std::uint32_t xw = out[p + 1], bi = out[p + 2];
                    const std::uint32_t* f = &out[p + 3];
                    ASSERT_LT(bi, d);
                    RelationQ(q, ctx, poly, xw, bi);
                    ItemProduct(prod, ctx, poly, &out[p]);
                    for (std::uint32_t k = 0; k < nf; ++k) {
                        if (k > 0) {
                            ASSERT_LE(f[k - 1], f[k]);
                        }
                        const std::uint32_t* aFirst = poly.AFactorIndex;
                        const std::uint32_t* aEnd = aFirst + poly.AFactorCount;
                        if (f[k] < ctx.SmallPrimeLimit && std::find(aFirst, aEnd, f[k]) != aEnd)
                            aFactorSeen = true;
                    }
                    ASSERT_LE(f[nf], f[nf + 1]);
                    ASSERT_LT(f[nf + 1], ctx.LargePrimeMax);
                    if (f[nf] > 1) pairSeen = true;
                    for (const std::uint32_t lp : {f[nf], f[nf + 1]})
                        ASSERT_TRUE(lp == 1 || lp > largestPrime) << digits << " digits: " << lp;
                    ASSERT_EQ(mpz_cmp(q, prod), 0) << digits << " digits, poly " << bi;
                    ++relations;
                    p += 5 + nf;
                }
            }
        }
        EXPECT_GT(relations, 10u) << digits;
        EXPECT_TRUE(aFactorSeen) << digits << " digits";
        EXPECT_TRUE(pairSeen) << digits << " digits";
    }
    gmp_randclear(rs);
}

// Files sieved with another count of A factors than the plan of this release go on with that
// count: A is planned a little smaller or larger, and the relations of such an A are as right
// as any. A count no size of A near the target gives leaves the usual plan.
TEST(Sieve, APlannedForAnotherFactorCountGivesRightRelations) {
    gmp_randstate_t rs;
    gmp_randinit_default(rs);
    gmp_randseed_ui(rs, 11);
    // Numbers whose plan changes its count within two bits of A, one each way.
    for (const int shift : {-2, 2}) {
        std::unique_ptr<TSiqsContext> plan;
        std::uint32_t usual = 0, wanted = 0;
        for (unsigned bits = 190; bits < 260 && wanted == usual; ++bits) {
            Mpz n;
            mpz_urandomb(n, rs, bits);
            mpz_setbit(n, bits - 1);
            mpz_setbit(n, 0);
            plan = std::make_unique<TSiqsContext>();
            MakeContext(*plan, n);
            usual = plan->AFactorCount;
            PlanPolyA(*plan, shift);
            wanted = plan->AFactorCount;
            PlanPolyA(*plan);
        }
        TSiqsContext& ctx = *plan;
        ASSERT_NE(wanted, usual) << shift;
        EXPECT_FALSE(PlanPolyAWithFactors(ctx, usual + 6));
        EXPECT_EQ(ctx.AFactorCount, usual);
        ASSERT_TRUE(PlanPolyAWithFactors(ctx, wanted)) << usual << " to " << wanted;
        ASSERT_EQ(ctx.AFactorCount, wanted);
        TMwcRandom random;
        random.x = 7 + wanted;
        random.c = 2;
        TSieveWorker worker(ctx, random);
        std::uint32_t relations = 0;
        Mpz q, prod, product;
        for (int a = 0; a < 20 && relations < 10; ++a) {
            worker.NewA();
            const TPolyState& poly = worker.Poly();
            ASSERT_EQ(poly.AFactorCount, wanted);
            mpz_set_ui(product, 1);
            for (std::uint32_t l = 0; l < wanted; ++l)
                mpz_mul_ui(product, product, ctx.Primes[poly.AFactorIndex[l]]);
            ASSERT_EQ(mpz_cmp(product, poly.PolyA), 0);
            worker.Output().clear();
            worker.SieveBatch(0, std::min(ctx.PolysPerBatch, poly.PolyCount()));
            const std::vector<std::uint32_t>& out = worker.Output();
            for (std::size_t at = 0; at < out.size(); at += 5 + out[at], ++relations) {
                RelationQ(q, ctx, poly, out[at + 1], out[at + 2]);
                ItemProduct(prod, ctx, poly, &out[at]);
                ASSERT_EQ(mpz_cmp(q, prod), 0) << wanted << " factors";
            }
        }
        EXPECT_GE(relations, 10u) << wanted << " factors";
    }
    gmp_randclear(rs);
}

// Two workers write one pair of relation files through the sink. Read back here from the raw
// bytes, every relation follows the A record it was sieved with: rebuilding that A and its B
// values, Q(x') is A times the listed primes and large primes.
TEST(Sieve, TwoWorkersFilesReadBackRelationByRelation) {
    gmp_randstate_t rs;
    gmp_randinit_default(rs);
    gmp_randseed_ui(rs, 29);
    Mpz n;
    RandomNumber(n, rs, 52);
    gmp_randclear(rs);
    TSiqsContext ctx;
    MakeContext(ctx, n);
    testing::TTempDir dir;
    const auto indexPath = dir.path() / "siqsidx0.bin", dataPath = dir.path() / "siqsdata0.bin";
    TRelationStore store;
    store.CreateFresh(indexPath, dataPath);
    TLargePrimeGraph graph;
    graph.ResetFor(ctx.FactorBaseSize);
    TRelationSink sink(store, graph, 400);
    TCollectOptions options;
    options.Threads = 2;
    options.SyncSeconds = 0;
    GatherRelations(ctx, sink, options);
    store.Close();

    auto bytesOf = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
    };
    const std::vector<std::uint8_t> index = bytesOf(indexPath), data = bytesOf(dataPath);
    ASSERT_EQ(index.size() % IndexRecordSize, 0u);
    auto word = [&](std::uint32_t offset) {
        return std::uint32_t(data[offset]) | std::uint32_t(data[offset + 1]) << 8 |
               std::uint32_t(data[offset + 2]) << 16 | std::uint32_t(data[offset + 3]) << 24;
    };
    TPolyState poly;
    AllocPolyState(ctx, poly);
    bool haveA = false;
    std::uint32_t as = 0, relations = 0;
    Mpz q, prod;
    for (std::size_t r = 0; r < index.size(); r += IndexRecordSize) {
        const TRelationIndexEntry e = UnpackIndexEntry(&index[r]);
        ASSERT_LE(e.DataLast + 4, data.size());
        const std::uint32_t words = (e.DataLast - e.DataStart) / 4 + 1;
        if (e.Kind == KindA) {
            ASSERT_EQ(words, ctx.AFactorCount);
            mpz_set_ui(poly.PolyA, 1);
            for (std::uint32_t l = 0; l < words; ++l) {
                poly.AFactorIndex[l] = word(e.DataStart + 4 * l);
                mpz_mul_ui(poly.PolyA, poly.PolyA, ctx.Primes[poly.AFactorIndex[l]]);
            }
            BuildPolyB(ctx, poly);
            haveA = true;
            ++as;
            continue;
        }
        ASSERT_EQ(e.Kind, KindRelation);
        ASSERT_TRUE(haveA) << "a relation before any A";
        const std::uint32_t xw = word(e.DataStart), bi = word(e.DataStart + 4);
        ASSERT_LT(bi, poly.PolyCount());
        RelationQ(q, ctx, poly, xw, bi);
        mpz_set(prod, poly.PolyA);
        for (std::uint32_t w = 2; w < words; ++w) {
            const std::uint32_t f = word(e.DataStart + 4 * w);
            if (w + 2 >= words)
                mpz_mul_ui(prod, prod, f); // the large primes
            else if (f == 0)
                mpz_neg(prod, prod);
            else
                mpz_mul_ui(prod, prod, ctx.Primes[f]);
        }
        ASSERT_EQ(mpz_cmp(q, prod), 0) << "relation record " << r / IndexRecordSize;
        ++relations;
    }
    EXPECT_GT(as, 1u);
    EXPECT_GE(relations, 400u); // every usable relation is at least one stored one
}

// Every sieved prime, whichever way it reaches the sieve (half blocks, the walk over the whole
// interval, the hits collected with the root moves, the hit lists of a batch), takes its
// logarithm off exactly the positions of its roots and their translates, across the whole
// interval including its two ends, on the first polynomial of an A and on those after it.
TEST(Sieve, IntervalHoldsEveryPrimesLogarithmAtItsRoots) {
    gmp_randstate_t rs;
    gmp_randinit_default(rs);
    gmp_randseed_ui(rs, 19);
    for (unsigned digits : {45u, 66u, 80u}) {
        Mpz n;
        RandomNumber(n, rs, digits);
        TSiqsContext ctx;
        MakeContext(ctx, n);
        // 66 digits sends its large primes through the hit lists, several hits per root; at 80
        // digits they reach past the interval and go through the lists as they do in real runs.
        if (digits == 66 && ctx.FactorBaseSize > ctx.MediumPrimeLimit)
            ctx.ListStart = ctx.MediumPrimeLimit;
        if (digits == 80) {
            ASSERT_GT(ctx.Primes[ctx.FactorBaseSize - 1], 2 * ctx.M());
        }
        TMwcRandom random;
        random.x = 555;
        random.c = 3;
        TSieveWorker worker(ctx, random);
        worker.NewA();
        for (std::uint32_t i0 : {0u, 1u, 2u}) {
            // The batch of one polynomial leaves its bytes in the interval. Its roots come from
            // A, B and sqrt(kN) here, not from the worker's own tables.
            worker.Output().clear();
            worker.SieveBatch(i0, 1);
            const TPolyState& poly = worker.Poly();
            const std::int64_t shift =
                std::int64_t(ctx.M()) + poly.PolyBShift[0] - poly.PolyBShift[i0];
            const std::uint32_t twoM = 2 * ctx.M();
            std::vector<std::uint8_t> taken(twoM, 0);
            for (std::uint32_t k = ctx.SieveStartIndex; k < ctx.FactorBaseSize; ++k) {
                const std::uint64_t p = ctx.Primes[k];
                const std::uint64_t a = mpz_fdiv_ui(poly.PolyA, p);
                if (a == 0) continue;  // A's own primes are not sieved
                std::uint64_t inv = 1; // a^(p-2) mod p
                for (std::uint64_t e = p - 2, b = a; e; e >>= 1, b = b * b % p)
                    if (e & 1) inv = inv * b % p;
                const std::uint64_t b = mpz_fdiv_ui(poly.PolyB[i0], p);
                const std::uint64_t sq = ctx.SqrtKN[k];
                const auto start = [&](std::uint64_t root) {
                    // x' = (root - B) / A mod p, position x' + shift
                    const std::uint64_t x = (root + p - b) % p * inv % p;
                    const std::int64_t pos = (std::int64_t(x) + shift) % std::int64_t(p);
                    return static_cast<std::uint32_t>(pos < 0 ? pos + std::int64_t(p) : pos);
                };
                // A prime dividing kN has one root, sieved twice like any other pair.
                for (const std::uint64_t root : {sq, (p - sq) % p})
                    for (std::uint32_t r = start(root); r < twoM;
                         r += static_cast<std::uint32_t>(p))
                        taken[r] += ctx.Logs[k];
            }
            const std::uint8_t* sieve = worker.Interval();
            const auto init = static_cast<std::uint8_t>(sieve[0] + taken[0]);
            for (std::uint32_t pos = 0; pos < twoM; ++pos)
                ASSERT_EQ(static_cast<std::uint8_t>(init - taken[pos]), sieve[pos])
                    << digits << " digits, poly " << i0 << ", position " << pos;
        }
    }
    gmp_randclear(rs);
}

// Primes can reach the sieve by half blocks, through the walk over the interval, with their
// root moves or through the hit lists of a batch; wherever the bounds between these lie, the
// same relations must come for the same A, in the same order.
TEST(Sieve, EveryWayIntoTheSieveStoresTheSameRelations) {
    gmp_randstate_t rs;
    gmp_randinit_default(rs);
    gmp_randseed_ui(rs, 23);
    Mpz n;
    RandomNumber(n, rs, 66);
    gmp_randclear(rs);
    TSiqsContext ctx;
    MakeContext(ctx, n);
    ASSERT_GT(ctx.FactorBaseSize, ctx.MediumPrimeLimit);
    ASSERT_LT(ctx.WalkStart, ctx.CollectStart);
    std::vector<std::uint32_t> reference;
    for (const TKernelSet set : AvailableSets()) {
        KernelChoice choice(set);
        std::vector<std::uint32_t> outputs[4];
        for (int way = 0; way < 4; ++way) {
            TSiqsContext run;
            MakeContext(run, n);
            // Listed from the large primes on, collected below them, walked from the first
            // sieved prime.
            if (way == 1) run.ListStart = run.MediumPrimeLimit;
            if (way == 2) run.CollectStart = run.WalkStart;
            if (way == 3) run.WalkStart = run.SieveStartIndex;
            TMwcRandom random;
            random.x = 777;
            random.c = 9;
            TSieveWorker worker(run, random);
            worker.NewA();
            const std::uint32_t d = worker.Poly().PolyCount();
            const std::uint32_t c = std::min(run.PolysPerBatch, d);
            for (std::uint32_t i0 = 0; i0 < d && i0 < 2 * c; i0 += c) {
                worker.Output().clear();
                worker.SieveBatch(i0, std::min(c, d - i0));
                outputs[way].insert(outputs[way].end(), worker.Output().begin(),
                                    worker.Output().end());
            }
        }
        EXPECT_FALSE(outputs[0].empty());
        for (int way = 1; way < 4; ++way)
            EXPECT_EQ(outputs[way], outputs[0]) << SetName(set) << ", way " << way;
        if (reference.empty()) reference = outputs[0];
        EXPECT_EQ(outputs[0], reference) << SetName(set);
    }
}

// The time left follows how the usable count grows: exact on counts that grow as fulls and
// cycles do, the plain rate on a straight line or a resumed run, and nothing once the target is
// reached.
TEST(SieveProgress, TimeLeftFollowsTheGrowthOfTheCount) {
    const auto samples = [](auto count, double until, std::uint32_t offset = 0) {
        std::vector<TCountSample> seen;
        for (double t = 0.5; t <= until + 1e-9; t += 0.5)
            seen.push_back({t, offset + static_cast<std::uint32_t>(count(t))});
        return seen;
    };
    // 1000 t + 50 t^2 reaches 100000 at t = 35.83.
    const auto curved = samples([](double t) { return 1000 * t + 50 * t * t; }, 10);
    EXPECT_NEAR(SecondsToTarget(curved, 0, 100000), 25.83, 0.05);
    // The rate alone would say (100000 - 15000) / 1500 = 56.7 s.
    const auto straight = samples([](double t) { return 2000 * t; }, 10);
    EXPECT_NEAR(SecondsToTarget(straight, 0, 100000), 40, 0.01);
    // A resumed run's counts start high: the rate of what this run added.
    const auto resumed = samples([](double t) { return 2000 * t; }, 10, 30000);
    EXPECT_NEAR(SecondsToTarget(resumed, 30000, 100000), 25, 0.01);
    EXPECT_EQ(SecondsToTarget(curved, 0, 1000), 0);
    EXPECT_EQ(SecondsToTarget({}, 0, 1000), 0);
}

} // namespace
} // namespace qz::siqs
