// Cycle building: which relations survive pruning, which cycles the spanning trees give, and the
// relations read back from real relation files with their polynomials.
#include "EngineError.h"
#include "SiqsTestRelations.h"
#include "cyclesUnit.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <set>

namespace qz::siqs {
namespace {

using testing::ExpectRelationHolds;
using testing::TTempDir;
using TPairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Relations with the given large primes; each gets its own factor so none is a duplicate.
std::vector<TRelation> RelationsOf(const TPairs& pairs) {
    std::vector<TRelation> out;
    for (std::uint32_t k = 0; k < pairs.size(); ++k) {
        TRelation r;
        r.LargePrime1 = std::min(pairs[k].first, pairs[k].second);
        r.LargePrime2 = std::max(pairs[k].first, pairs[k].second);
        r.FactorCount = 1;
        r.Factors = new std::uint32_t[1]{k + 2};
        out.push_back(r);
    }
    return out;
}

// Every large prime of a cycle occurs an even number of times, no relation twice, and the cycles
// are independent sets of relations (rank over GF(2) = their number).
void ExpectSoundCycles(const std::vector<TRelation>& relations, const std::vector<TCycle>& cycles) {
    std::vector<std::vector<std::uint64_t>> rows;
    const std::size_t words = (relations.size() + 63) / 64;
    for (std::size_t c = 0; c < cycles.size(); ++c) {
        const TCycle& cycle = cycles[c];
        if (c > 0) {
            EXPECT_LE(cycles[c - 1].RelationCount, cycle.RelationCount);
        }
        std::map<std::uint32_t, int> primes;
        std::vector<std::uint64_t> row(words, 0);
        for (std::uint32_t k = 0; k < cycle.RelationCount; ++k) {
            const std::uint32_t r = cycle.Relations[k];
            ASSERT_LT(r, relations.size());
            EXPECT_EQ(row[r / 64] >> (r % 64) & 1, 0u) << "relation listed twice";
            row[r / 64] |= std::uint64_t(1) << (r % 64);
            for (std::uint32_t p : {relations[r].LargePrime1, relations[r].LargePrime2})
                if (p != 1) ++primes[p];
        }
        for (auto [p, n] : primes)
            EXPECT_EQ(n % 2, 0) << "large prime " << p << " is odd";
        rows.push_back(row);
    }
    std::size_t rank = 0;
    for (std::size_t bit = 0; bit < words * 64 && rank < rows.size(); ++bit) {
        std::size_t pivot = rank;
        while (pivot < rows.size() && !(rows[pivot][bit / 64] >> (bit % 64) & 1))
            ++pivot;
        if (pivot == rows.size()) continue;
        std::swap(rows[rank], rows[pivot]);
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (i != rank && (rows[i][bit / 64] >> (bit % 64) & 1))
                for (std::size_t w = 0; w < words; ++w)
                    rows[i][w] ^= rows[rank][w];
        ++rank;
    }
    EXPECT_EQ(rank, cycles.size()) << "dependent cycles";
}

TEST(Cycles, SpanningTreesGiveEveryIndependentCycle) {
    struct Case {
        const char* name;
        TPairs pairs;
        std::size_t cycles;
        std::vector<std::uint32_t> sizes;
    };
    const Case cases[] = {
        {"two relations with the same prime", {{1, 23}, {1, 23}}, 1, {2}},
        {"three-relation cycle", {{1, 23}, {23, 29}, {1, 29}}, 1, {3}},
        {"full relations and a square", {{1, 1}, {23, 23}, {1, 29}}, 2, {1, 1}},
        {"tree only", {{1, 23}, {23, 29}, {29, 31}}, 0, {}},
        {"cycle away from 1", {{23, 29}, {29, 31}, {23, 31}, {1, 37}}, 1, {3}},
        // The second cycle closes only in a pass after one that placed relations but closed no
        // cycle.
        {"eight relations, two cycles",
         {{1, 23}, {1, 29}, {23, 29}, {11, 23}, {11, 19}, {13, 19}, {17, 19}, {13, 17}},
         2,
         {3, 3}},
    };
    TLargePrimeGraph graph; // one for all: a fresh 16 MB hash per case is slow
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TCycleSet set;
        set.Relations = RelationsOf(c.pairs);
        SortUniqueRelations(set.Relations);
        set.Cycles = GrowCycles(set.Relations, graph);
        EXPECT_EQ(set.Cycles.size(), c.cycles);
        EXPECT_EQ(graph.RelationCount(), c.cycles);
        std::vector<std::uint32_t> sizes;
        for (const TCycle& cycle : set.Cycles)
            sizes.push_back(cycle.RelationCount);
        EXPECT_EQ(sizes, c.sizes);
        ExpectSoundCycles(set.Relations, set.Cycles);
    }
    // A graph whose tables were freed (as after cycle building) serves again.
    graph.Release();
    EXPECT_EQ(FindVertex(graph, 23), 0u);
    TCycleSet set;
    set.Relations = RelationsOf(cases[1].pairs);
    SortUniqueRelations(set.Relations);
    set.Cycles = GrowCycles(set.Relations, graph);
    EXPECT_EQ(set.Cycles.size(), 1u);
    EXPECT_NE(FindVertex(graph, 23), 0u);
}

TEST(Cycles, LongTreePathsAreTrimmedBeforeTheLimitAndTooLongCyclesSkipped) {
    // A chain of 150 primes hangs from 1; both cycles close far from the root.
    TPairs chain{{1, 1001}};
    for (std::uint32_t k = 1; k < 150; ++k)
        chain.push_back({1001 + 2 * (k - 1), 1001 + 2 * k});
    const std::uint32_t last = 1001 + 2 * 149;

    // Two leaves of the last vertex joined: a 3-relation cycle 150 edges below the root.
    TPairs shortCycle = chain;
    shortCycle.insert(shortCycle.end(), {{last, 5001}, {last, 5003}, {5001, 5003}});
    // The last vertex joined to the first: a cycle of 150 relations, too long to keep.
    TPairs longCycle = chain;
    longCycle.push_back({1001, last});
    struct Case {
        const char* name;
        const TPairs& pairs;
        std::vector<std::uint32_t> sizes;
    };
    for (const Case& c : {Case{"short cycle deep in the tree", shortCycle, {3}},
                          Case{"cycle longer than the limit", longCycle, {}}}) {
        SCOPED_TRACE(c.name);
        TCycleSet set;
        set.Relations = RelationsOf(c.pairs);
        SortUniqueRelations(set.Relations);
        TLargePrimeGraph graph;
        ASSERT_NO_THROW(set.Cycles = GrowCycles(set.Relations, graph));
        std::vector<std::uint32_t> sizes;
        for (const TCycle& cycle : set.Cycles)
            sizes.push_back(cycle.RelationCount);
        EXPECT_EQ(sizes, c.sizes);
        ExpectSoundCycles(set.Relations, set.Cycles);
    }
}

TEST(Cycles, PruningKeepsExactlyWhatCanCloseACycle) {
    const TPairs pairs = {
        {29, 31}, {1, 23},  {31, 37}, {23, 29}, {1, 1},  {37, 41}, // a dangling chain 29-31-37-41
        {1, 29},  {43, 43}, {53, 59}, {1, 61},  {1, 61}, {23, 67}, // a leaf 67, an edge 53-59
    };
    std::vector<TLargePrimePair> entries;
    for (std::uint32_t k = 0; k < pairs.size(); ++k)
        entries.push_back({k, pairs[k].first, pairs[k].second, 0, 0});
    TLargePrimeGraph graph;
    PruneSingletons(entries, graph);
    std::vector<std::uint32_t> kept;
    for (const auto& e : entries)
        kept.push_back(e.Record);
    EXPECT_EQ(kept, (std::vector<std::uint32_t>{1, 3, 4, 6, 7, 9, 10}));
    std::map<std::uint32_t, int> degree;
    for (const auto& e : entries)
        if (e.LargePrime1 != e.LargePrime2) ++degree[e.LargePrime1], ++degree[e.LargePrime2];
    for (auto [p, d] : degree)
        EXPECT_GE(d, 2) << p;
}

TEST(Cycles, DuplicatesAppearOnceWhateverTheirPolynomial) {
    std::vector<TRelation> relations;
    auto add = [&](std::uint32_t x, std::uint32_t poly, std::vector<std::uint32_t> factors,
                   std::uint32_t lp) {
        TRelation r;
        r.Offset = x;
        r.PolyIndex = poly;
        r.FactorCount = static_cast<std::uint32_t>(factors.size());
        r.Factors = new std::uint32_t[factors.size()];
        std::copy(factors.begin(), factors.end(), r.Factors);
        r.LargePrime2 = lp;
        relations.push_back(r);
    };
    add(5, 0, {0, 2, 3}, 1009);
    add(9, 4, {2, 3, 3}, 1);
    add(7, 1, {0, 2, 3}, 1009); // same as the first, another x and polynomial
    add(5, 0, {0, 2, 4}, 1009);
    add(9, 4, {2, 3, 3}, 1); // same as the second
    add(9, 4, {2, 3}, 1);
    SortUniqueRelations(relations);
    EXPECT_EQ(relations.size(), 4u);
    for (std::size_t k = 1; k < relations.size(); ++k)
        EXPECT_TRUE(RelationLess(relations[k - 1], relations[k]));
    FreeRelations(relations);
}

// The end-to-end case: relations of a real kN through the files and back.
class CyclesFromFiles : public ::testing::Test {
protected:
    void SetUp() override {
        Mpz p, q, n;
        mpz_set_ui(p, 1u << 30);
        mpz_nextprime(p, p);
        mpz_set_ui(q, 3u << 29);
        mpz_nextprime(q, q);
        mpz_mul(n, p, q);
        testing::MakeContext(ctx, n, 1, 100, 3);
    }
    TSiqsContext ctx;
    TTempDir dir;
};

TEST_F(CyclesFromFiles, RelationsComeBackCheckedUniqueAndInCycles) {
    TLargePrimeGraph written;
    written.Reset();
    std::vector<testing::TMadeRelation> made;
    std::uint32_t usable = 0;
    {
        TRelationStore store;
        store.CreateFresh(dir.Index(), dir.Data());
        made = testing::WriteRelationFiles(ctx, store, written, ctx.FactorBaseSize + 20, 20, 400,
                                           5000);
        usable = written.RelationCount();
        // An earlier A again with a repeat of one of its full relations: a duplicate to drop.
        const auto again = *std::find_if(made.begin(), made.end(),
                                         [](const auto& r) { return r.LargePrime2 == 1; });
        store.AppendA(again.AFactors.data(), 3);
        store.RelationWrite(written, again.XWord, again.Factors.data(),
                            std::uint32_t(again.Factors.size()), again.LargePrime1,
                            again.LargePrime2, again.BIndex);
        // A relation whose factors do not match its Q(x): skipped and counted.
        std::vector<std::uint32_t> wrong = again.Factors;
        wrong.push_back(2);
        std::sort(wrong.begin(), wrong.end());
        store.RelationWrite(written, again.XWord, wrong.data(), std::uint32_t(wrong.size()),
                            again.LargePrime1, again.LargePrime2, again.BIndex);
        store.Close();
    }
    ASSERT_GT(made.size(), 50u);
    std::uint32_t partial = 0, doubles = 0;
    for (const auto& r : made)
        partial += r.LargePrime2 != 1, doubles += r.LargePrime1 != 1;
    ASSERT_GT(partial, 10u);
    ASSERT_GT(doubles, 2u);

    TLargePrimeGraph graph;
    TCycleSet set;
    BuildCycles(ctx, dir.Index(), dir.Data(), graph, set);
    EXPECT_EQ(set.Counts.BadRecords, 1u);
    EXPECT_EQ(set.Counts.DroppedAs + set.Counts.DroppedRelations, 0u);
    for (const TRelation& r : set.Relations)
        ExpectRelationHolds(ctx, set, r);
    // An A written again is the same A, with the same polynomials.
    std::set<std::string> aValues;
    for (const auto& a : set.AValues)
        aValues.insert(std::to_string(mpz_get_ui(*a)));
    EXPECT_EQ(aValues.size(), set.AValues.size());
    std::set<std::pair<std::uint32_t, std::string>> polys;
    for (const auto& p : set.Polys)
        polys.insert({p->AIndex, std::to_string(mpz_get_ui(p->BValue))});
    EXPECT_EQ(polys.size(), set.Polys.size());
    std::vector<TRelation> sorted = set.Relations; // shallow: only compared
    std::sort(sorted.begin(), sorted.end(), RelationLess);
    for (std::size_t k = 1; k < sorted.size(); ++k)
        EXPECT_TRUE(RelationLess(sorted[k - 1], sorted[k])) << "a duplicate is left";
    // Every usable relation the sieve counted is a cycle, as none lies deep in a tree.
    EXPECT_EQ(set.Cycles.size(), usable);
    EXPECT_EQ(set.Cycles.size(), graph.RelationCount());
    ExpectSoundCycles(set.Relations, set.Cycles);
    std::uint32_t fulls = 0;
    for (const auto& r : made)
        fulls += r.LargePrime1 == r.LargePrime2;
    std::uint32_t singles = 0;
    for (const TCycle& c : set.Cycles)
        singles += c.RelationCount == 1;
    EXPECT_EQ(singles, fulls);
}

// Several sieving threads write their relations interleaved, each after its A again. Read back
// round-robin over more A values than the reader keeps B values for, every relation must still
// meet its own polynomial.
TEST_F(CyclesFromFiles, InterleavedAValuesReadBackAsWrittenInTurn) {
    std::vector<testing::TMadeRelation> made;
    {
        TLargePrimeGraph graph;
        graph.Reset();
        TRelationStore store;
        store.CreateFresh(dir.Index(), dir.Data());
        made = testing::WriteRelationFiles(ctx, store, graph, ctx.FactorBaseSize + 20, 20, 100,
                                           5000);
        store.Close();
    }
    TLargePrimeGraph inOrder;
    TCycleSet expected;
    BuildCycles(ctx, dir.Index(), dir.Data(), inOrder, expected);

    std::map<std::vector<std::uint32_t>, std::vector<const testing::TMadeRelation*>> byA;
    for (const auto& r : made)
        byA[r.AFactors].push_back(&r);
    ASSERT_GT(byA.size(), 12u);
    TTempDir turns;
    {
        TLargePrimeGraph graph;
        graph.Reset();
        TRelationStore store;
        store.CreateFresh(turns.Index(), turns.Data());
        for (std::size_t i = 0, written = 1; written; ++i) {
            written = 0;
            for (const auto& [a, relations] : byA) {
                if (i >= relations.size()) continue;
                const testing::TMadeRelation& r = *relations[i];
                store.AppendA(a.data(), static_cast<std::uint32_t>(a.size()));
                store.RelationWrite(graph, r.XWord, r.Factors.data(),
                                    static_cast<std::uint32_t>(r.Factors.size()), r.LargePrime1,
                                    r.LargePrime2, r.BIndex);
                ++written;
            }
        }
        store.Close();
    }
    TLargePrimeGraph graph;
    TCycleSet set;
    BuildCycles(ctx, turns.Index(), turns.Data(), graph, set);
    EXPECT_EQ(set.Counts.BadRecords, 0u);
    EXPECT_EQ(set.Relations.size(), expected.Relations.size());
    EXPECT_EQ(set.Cycles.size(), expected.Cycles.size());
    for (const TRelation& r : set.Relations)
        ExpectRelationHolds(ctx, set, r);
}

TEST_F(CyclesFromFiles, RandomFilesGiveNoCyclesAndNoCrash) {
    std::mt19937 rng(9);
    for (int round = 0; round < 10; ++round) {
        std::ofstream ix(dir.Index(), std::ios::binary | std::ios::trunc);
        std::ofstream d(dir.Data(), std::ios::binary | std::ios::trunc);
        for (int k = 0; k < 13 * 400 + round; ++k)
            ix.put(char(k % 13 == 0 ? 1 + rng() % 2 : rng()));
        for (int k = 0; k < 8000; ++k)
            d.put(char(k % 4 == 3 ? 0 : rng() % 4));
        ix.close();
        d.close();
        TLargePrimeGraph graph;
        TCycleSet set;
        ASSERT_NO_THROW(BuildCycles(ctx, dir.Index(), dir.Data(), graph, set));
        EXPECT_GT(set.Counts.BadRecords, 300u);
        for (const TRelation& r : set.Relations)
            ExpectRelationHolds(ctx, set, r);
    }
    std::filesystem::remove(dir.Data());
    TLargePrimeGraph graph;
    TCycleSet set;
    EXPECT_THROW(BuildCycles(ctx, dir.Index(), dir.Data(), graph, set), EngineError);
}

} // namespace
} // namespace qz::siqs
