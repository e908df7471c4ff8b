// Rank 0's check of what a sieving rank sends: batches built from real sieve output, each fault
// a faulty or hostile rank could send, and the relation files afterwards, read back as a resumed
// run or cycle building reads them.
#include "RemoteBatch.h"
#include "../core/TempFolder.h"
#include "cyclesUnit.h"
#include "polyUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace qz::mpi {
namespace {

using namespace qz::siqs;

// A 45-digit semiprime: a small factor base, and relations in a few polynomials.
constexpr const char* N45 = "100000000000000000011817000000000000000013689";

class RemoteBatchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ctx_ = new TSiqsContext;
        Mpz n;
        mpz_set_str(n, N45, 10);
        PrepareSieveContext(*ctx_, n);
        // One A's relations, as a sieving rank's worker hands them over.
        TMwcRandom random{12345, 678};
        TSieveWorker worker(*ctx_, random);
        items_ = new std::vector<std::uint32_t>;
        while (items_->empty()) {
            worker.NewA();
            const std::uint32_t d = worker.Poly().PolyCount();
            for (std::uint32_t i = 0; i < d && Count(*items_) < 6; ++i) {
                worker.Output().clear();
                worker.SieveBatch(i, 1);
                items_->insert(items_->end(), worker.Output().begin(), worker.Output().end());
            }
        }
        s_ = worker.Poly().AFactorCount;
        std::copy(worker.Poly().AFactorIndex, worker.Poly().AFactorIndex + s_, a_);
    }
    static void TearDownTestSuite() {
        delete ctx_;
        delete items_;
    }
    static std::uint32_t Count(const std::vector<std::uint32_t>& items) {
        std::uint32_t n = 0;
        for (std::size_t i = 0; i < items.size(); i += 5 + items[i])
            ++n;
        return n;
    }
    // The batch [job, s, A, L, items] for job 7.
    static std::vector<std::uint32_t> Batch() {
        TBatchWriter w(7);
        w.Add(a_, s_, *items_);
        return w.Take();
    }
    // Where the first relation's words start in Batch(): [n, x, B, factors..., lp, lp].
    static std::size_t First() { return 1 + 1 + s_ + 1; }

    // Delivers `batch` as rank `rank` into fresh files; returns Deliver's answer and checks that
    // the files hold exactly the accepted relations, each passing the read-back's checks.
    bool DeliverAndReadBack(const std::vector<std::uint32_t>& batch, int rank = 1, int times = 1) {
        const auto idx = folder.path() / "siqsidx0.bin", dat = folder.path() / "siqsdata0.bin";
        TLargePrimeGraph graph;
        graph.ResetFor(ctx_->FactorBaseSize);
        checker = std::make_unique<TBatchChecker>(*ctx_, 7, 3);
        bool ok = true;
        {
            TRelationStore store;
            store.CreateFresh(idx, dat);
            TRelationSink sink(store, graph, 1u << 30);
            for (int t = 0; t < times; ++t)
                ok = checker->Deliver(rank, batch.data(), batch.size(), sink) && ok;
            store.Close();
        }
        TRelationFiles files(idx, dat);
        std::uint32_t relations = 0;
        const TRelationWalk walk = WalkRelationFiles(
            files, ctx_->FactorBaseSize, ctx_->AFactorCount, [](auto, auto, auto) {},
            [&](auto, auto, auto) { ++relations; });
        EXPECT_EQ(walk.Counts.BadRecords, 0u);
        EXPECT_EQ(relations, checker->Counts().Accepted);
        TLargePrimeGraph rebuilt;
        rebuilt.ResetFor(ctx_->FactorBaseSize);
        TCycleSet set;
        BuildCycles(*ctx_, idx, dat, rebuilt, set);
        EXPECT_EQ(set.Counts.BadRecords, 0u) << "a stored relation fails the arithmetic";
        return ok;
    }

    test::TempFolder folder;
    std::unique_ptr<TBatchChecker> checker;
    static TSiqsContext* ctx_;
    static std::vector<std::uint32_t>* items_;
    static std::uint32_t s_;
    static std::uint32_t a_[MaxAFactors];
};
TSiqsContext* RemoteBatchTest::ctx_ = nullptr;
std::vector<std::uint32_t>* RemoteBatchTest::items_ = nullptr;
std::uint32_t RemoteBatchTest::s_ = 0;
std::uint32_t RemoteBatchTest::a_[MaxAFactors] = {};

TEST_F(RemoteBatchTest, AnHonestBatchIsStoredWhole) {
    const std::uint32_t n = Count(*items_);
    ASSERT_GE(n, 2u);
    EXPECT_TRUE(DeliverAndReadBack(Batch()));
    EXPECT_EQ(checker->Counts().Accepted, n);
    EXPECT_EQ(checker->Counts().Refused + checker->Counts().Malformed, 0u);

    // Sent twice, it is stored once.
    EXPECT_TRUE(DeliverAndReadBack(Batch(), 1, 2));
    EXPECT_EQ(checker->Counts().Accepted, n);
    EXPECT_EQ(checker->Counts().Duplicates, n);
}

// A fault in one relation costs that relation; a fault in the A costs its relations; a batch
// that does not parse keeps what came before the fault. Nothing false reaches the files.
TEST_F(RemoteBatchTest, FaultsAreRefusedAndNothingFalseIsStored) {
    const std::uint32_t n = Count(*items_);
    const std::size_t f = First();
    const std::uint32_t factors = (*items_)[0];
    struct Case {
        const char* what;
        std::function<void(std::vector<std::uint32_t>&)> spoil;
        bool parses;
        std::uint32_t accepted;
    };
    const Case cases[] = {
        {"x moved by one", [&](auto& b) { b[f + 1] += 1; }, true, n - 1},
        {"x's sign flipped", [&](auto& b) { b[f + 1] ^= 0x80000000u; }, true, n - 1},
        {"B index of another polynomial",
         [&](auto& b) { b[f + 2] = (b[f + 2] + 1) % (1u << (s_ - 1)); }, true, n - 1},
        {"B index past the A's", [&](auto& b) { b[f + 2] = 1u << (s_ - 1); }, true, n - 1},
        {"factor index past the base",
         [&](auto& b) { b[f + 3 + factors - 1] = ctx_->FactorBaseSize; }, true, n - 1},
        {"a factor for another prime",
         [&](auto& b) {
             std::uint32_t& k = b[f + 3 + factors - 1];
             k = k + 1 < ctx_->FactorBaseSize ? k + 1 : k - 1;
         },
         true, n - 1},
        {"a false large prime",
         [&](auto& b) {
             b[f + 3 + factors] = 1;
             b[f + 4 + factors] = 3;
         },
         true, n - 1},
        {"a large prime past the bound",
         [&](auto& b) { b[f + 4 + factors] = ctx_->LargePrimeMax | 1; }, true, n - 1},
        {"another A", [&](auto& b) { b[2] = b[2] == 2 ? 3 : 2; }, true, 0},
        {"A's factors out of order", [&](auto& b) { std::swap(b[2], b[3]); }, true, 0},
        {"an A of another size", [&](auto& b) { b[1] = s_ - 1; }, false, 0},
        {"no A at all", [&](auto& b) { b[1] = 0; }, false, 0},
        {"an item longer than the group", [&](auto& b) { b[f] = MaxRelationFactors; }, false, 0},
        {"cut in the last item", [&](auto& b) { b.pop_back(); }, false, 0},
        {"words after the last group", [&](auto& b) { b.push_back(5); }, false, n},
        {"another job's batch", [&](auto& b) { b[0] = 6; }, false, 0},
        {"only a job number", [&](auto& b) { b.resize(1); }, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint32_t> batch = Batch();
        c.spoil(batch);
        EXPECT_EQ(DeliverAndReadBack(batch), c.parses);
        EXPECT_EQ(checker->Counts().Accepted, c.accepted);
    }
}

// The relation of items_ starting at `at`, under another A: A with one prime swapped for
// another prime of the relation's own, and B and x chosen so that A'x' + B' = +-(Ax + B). The
// item is [n, x, B index, factors..., large primes]. False when there is no prime to swap in.
bool UnderAnotherA(const TSiqsContext& ctx, const std::uint32_t* a, std::uint32_t s,
                   const std::uint32_t* item, std::vector<std::uint32_t>& otherA,
                   std::vector<std::uint32_t>& otherItem) {
    const std::uint32_t n = item[0];
    const std::uint32_t* stored = item + 1;
    std::vector<std::uint32_t> merged(n + s);
    std::merge(stored + 2, stored + 2 + n, a, a + s, merged.begin());
    const auto in = [](const std::vector<std::uint32_t>& v, std::uint32_t k) {
        return std::find(v.begin(), v.end(), k) != v.end();
    };
    const std::vector<std::uint32_t> ownA(a, a + s);
    std::uint32_t swapIn = 0;
    for (const std::uint32_t k : merged)
        if (k >= 2 && ctx.SqrtKN[k] != 0 && !in(ownA, k)) swapIn = k;
    if (swapIn == 0) return false;
    otherA.assign(a + 1, a + s);
    otherA.push_back(swapIn);
    std::sort(otherA.begin(), otherA.end());
    auto build = [&ctx, s](TPolyState& poly, const std::uint32_t* factors) {
        AllocPolyState(ctx, poly);
        std::copy(factors, factors + s, poly.AFactorIndex);
        mpz_set_ui(poly.PolyA, 1);
        for (std::uint32_t l = 0; l < s; ++l)
            mpz_mul_ui(poly.PolyA, poly.PolyA, ctx.FactorBase[factors[l]].Prime);
        BuildPolyB(ctx, poly);
    };
    TPolyState own, other;
    build(own, a);
    build(other, otherA.data());
    Mpz v, t, x;
    mpz_mul_ui(v, own.PolyA, stored[0] & 0x7FFFFFFFu);
    if (stored[0] & 0x80000000u)
        mpz_sub(v, v, own.PolyB[stored[1]]);
    else
        mpz_add(v, v, own.PolyB[stored[1]]);
    for (std::uint32_t j = 0; j < other.PolyCount(); ++j) {
        for (const int sign : {1, -1}) {
            mpz_mul_si(t, v, sign);
            mpz_sub(t, t, other.PolyB[j]);
            if (!mpz_divisible_p(t, other.PolyA)) continue;
            mpz_divexact(x, t, other.PolyA);
            if (mpz_sizeinbase(x, 2) > 30) continue;
            const auto magnitude = static_cast<std::uint32_t>(mpz_get_ui(x));
            std::vector<std::uint32_t> listed = merged;
            for (const std::uint32_t k : otherA)
                listed.erase(std::find(listed.begin(), listed.end(), k));
            otherItem = {static_cast<std::uint32_t>(listed.size()),
                         mpz_sgn(x) < 0 ? magnitude | 0x80000000u : magnitude, j};
            otherItem.insert(otherItem.end(), listed.begin(), listed.end());
            otherItem.push_back(stored[n + 2]);
            otherItem.push_back(stored[n + 3]);
            return true;
        }
    }
    return false;
}

// Rank 0 keeps the relations it holds by their value, from the files of a resumed run on and
// across the jobs of the run: a rank that sends them again, under their own A or another one,
// adds nothing.
TEST_F(RemoteBatchTest, RelationsHeldAlreadyAreDuplicatesWhateverTheJobOrA) {
    const std::uint32_t n = Count(*items_);
    ASSERT_TRUE(DeliverAndReadBack(Batch()));
    TRelationKeys keys;
    keys.Seed(*ctx_, folder.path() / "siqsidx0.bin", folder.path() / "siqsdata0.bin");
    EXPECT_EQ(keys.Size(), n);

    // Delivers `batch` (of job 8) as rank 2 into other files, with `held` as what is held.
    auto deliver = [&](const std::vector<std::uint32_t>& batch, TRelationKeys* held) {
        TLargePrimeGraph graph;
        graph.ResetFor(ctx_->FactorBaseSize);
        TBatchChecker next(*ctx_, 8, 3, held);
        TRelationStore store;
        store.CreateFresh(folder.path() / "siqsidx1.bin", folder.path() / "siqsdata1.bin");
        TRelationSink sink(store, graph, 1u << 30);
        EXPECT_TRUE(next.Deliver(2, batch.data(), batch.size(), sink));
        store.Close();
        return next.Counts();
    };
    std::vector<std::uint32_t> again = Batch();
    again[0] = 8;
    TBatchCounts c = deliver(again, &keys);
    EXPECT_EQ(c.Accepted, 0u);
    EXPECT_EQ(c.Duplicates, n);

    // The first relation that can be written under another A, sent so.
    std::vector<std::uint32_t> otherA, otherItem;
    bool built = false;
    for (std::size_t at = 0; at < items_->size() && !built; at += 5 + (*items_)[at])
        built = UnderAnotherA(*ctx_, a_, s_, items_->data() + at, otherA, otherItem);
    ASSERT_TRUE(built);
    TBatchWriter w(8);
    w.Add(otherA.data(), s_, otherItem);
    const std::vector<std::uint32_t> spoofed = w.Take();
    c = deliver(spoofed, nullptr);
    EXPECT_EQ(c.Accepted, 1u) << "not a relation under the other A";
    c = deliver(spoofed, &keys);
    EXPECT_EQ(c.Accepted, 0u);
    EXPECT_EQ(c.Duplicates, 1u);
    EXPECT_EQ(c.Refused, 0u);
}

// Each rank's batches are checked against that rank's A, whatever came from the others in
// between: two ranks on two A values, their batches interleaved, all stored; the second rank's
// relations sent under the first rank's A are refused.
TEST_F(RemoteBatchTest, InterleavedRanksAreCheckedEachAgainstItsOwnA) {
    TMwcRandom random{999, 4321};
    TSieveWorker worker(*ctx_, random);
    std::vector<std::uint32_t> other;
    do {
        worker.NewA();
        other.clear();
        for (std::uint32_t i = 0; i < worker.Poly().PolyCount() && Count(other) < 4; ++i) {
            worker.Output().clear();
            worker.SieveBatch(i, 1);
            other.insert(other.end(), worker.Output().begin(), worker.Output().end());
        }
    } while (other.empty() ||
             std::equal(a_, a_ + s_, worker.Poly().AFactorIndex)); // another A, with relations
    const std::uint32_t* otherA = worker.Poly().AFactorIndex;
    // The fixture's items in two halves, one batch each.
    std::vector<std::uint32_t> firstHalf, secondHalf;
    const std::uint32_t n = Count(*items_);
    std::uint32_t k = 0;
    for (std::size_t at = 0; at < items_->size(); at += 5 + (*items_)[at], ++k)
        (k < n / 2 ? firstHalf : secondHalf)
            .insert((k < n / 2 ? firstHalf : secondHalf).end(), items_->begin() + long(at),
                    items_->begin() + long(at + 5 + (*items_)[at]));
    ASSERT_FALSE(firstHalf.empty());
    ASSERT_FALSE(secondHalf.empty());
    auto batch = [](const std::uint32_t* a, std::uint32_t s, const std::vector<std::uint32_t>& it) {
        TBatchWriter w(7);
        w.Add(a, s, it);
        return w.Take();
    };

    TLargePrimeGraph graph;
    graph.ResetFor(ctx_->FactorBaseSize);
    TBatchChecker check(*ctx_, 7, 3);
    TRelationStore store;
    store.CreateFresh(folder.path() / "siqsidx0.bin", folder.path() / "siqsdata0.bin");
    TRelationSink sink(store, graph, 1u << 30);
    const auto deliver = [&](int rank, const std::vector<std::uint32_t>& b) {
        EXPECT_TRUE(check.Deliver(rank, b.data(), b.size(), sink));
    };
    deliver(1, batch(a_, s_, firstHalf));
    deliver(2, batch(otherA, s_, other));
    deliver(1, batch(a_, s_, secondHalf));
    EXPECT_EQ(check.Counts().Accepted, n + Count(other));
    EXPECT_EQ(check.Counts().Refused, 0u);
    deliver(2, batch(a_, s_, other));
    EXPECT_EQ(check.Counts().Refused, Count(other));
    store.Close();
}

TEST_F(RemoteBatchTest, OnlySievingRanksOfTheJobAreHeard) {
    for (const int rank : {0, 3, -1}) {
        SCOPED_TRACE(rank);
        EXPECT_FALSE(DeliverAndReadBack(Batch(), rank));
        EXPECT_EQ(checker->Counts().Accepted, 0u);
    }
}

} // namespace
} // namespace qz::mpi
