// The serial end of a sieve run on several threads: cycle building and column building must give
// exactly what one thread gives, on the files of a real run (with damaged records in them) and on
// matrices large enough for every thread to get a share; filtering what a plain reference keeps.
#include "EngineError.h"
#include "SiqsTestRelations.h"
#include "cyclesUnit.h"
#include "gf2Unit.h"
#include "gmpUnit.h"
#include "polyUnit.h"
#include "sieveUnit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>

namespace qz::siqs {
namespace {

// Turns a GMP integer into decimal text so that gtest compares values and can print both sides of
// a mismatch; the raw mpz types are arrays and pointers, whose comparison would look at addresses.
std::string Text(mpz_srcptr v) {
    return IntToText(v, 10);
}

// BuildPolyB fills the whole PolyB table for one A, while PolyBValue is given just the A factors,
// A and a number i. Agreement at each i means a B can be had without walking through the ones
// before it.
TEST(CycleThreads, BValuesAloneMatchTheGrayCodeWalk) {
    Mpz n;
    mpz_set_str(n, "1000000000000000000000000000000000000000000000000000000000000000000007", 10);
    for (const std::uint32_t s : {2u, 3u, 7u, 11u}) {
        SCOPED_TRACE(s);
        TSiqsContext ctx;
        testing::MakeContext(ctx, n, 1, 120, s);
        TPolyState poly;
        AllocPolyState(ctx, poly);
        // Factors spread over the base, A's value whatever it comes to.
        std::uint32_t picked = 0;
        // The index moves on by 7 whether or not an entry is taken, so the picks are distinct and
        // ascending. Entries with a zero root are passed over; with s = 3 and none of those, the
        // picks are 5, 12 and 19.
        for (std::uint32_t i = 5; picked < s; i += 7)
            if (ctx.SqrtKN[i] != 0) poly.AFactorIndex[picked++] = i;
        // A must equal the product of the primes at AFactorIndex, since PolyBValue is handed both
        // and they have to agree.
        mpz_set_ui(poly.PolyA, 1);
        for (std::uint32_t l = 0; l < s; ++l)
            mpz_mul_ui(poly.PolyA, poly.PolyA, ctx.Primes[poly.AFactorIndex[l]]);
        BuildPolyB(ctx, poly);
        Mpz b;
        for (std::uint32_t i = 0; i < poly.PolyCount(); ++i) {
            PolyBValue(ctx, poly.AFactorIndex, poly.PolyA, i, b);
            ASSERT_EQ(Text(b), Text(poly.PolyB[i])) << "B number " << i;
        }
    }
}

TEST(CycleThreads, RunPartsRunsEveryPartAndRethrowsTheFirstFailure) {
    for (const unsigned count : {1u, 2u, 9u}) {
        SCOPED_TRACE(count);
        // Sized up front because atomics can be neither copied nor moved, so the vector could not
        // grow. The counters start at zero, and the exact check for 1 catches a part that is
        // skipped as well as one that runs twice.
        std::vector<std::atomic<int>> ran(count);
        RunParts(count, [&](unsigned k) { ran[k].fetch_add(1); });
        for (unsigned k = 0; k < count; ++k)
            EXPECT_EQ(ran[k].load(), 1) << "part " << k;
    }
    std::vector<std::atomic<int>> ran(6);
    try {
        // Each part counts itself before it may throw, so failing parts show up in the tally too.
        // Parts 2 and 4 both fail, and the lower part number must win, whichever thread happens to
        // throw earlier.
        RunParts(6, [&](unsigned k) {
            ran[k].fetch_add(1);
            // A plain std::runtime_error does not match the EngineError handler below, so handing
            // back part 4's failure would fail the test.
            if (k == 4) throw std::runtime_error("part 4");
            if (k == 2) throw EngineError("part 2");
        });
        ADD_FAILURE() << "no failure came back";
    } catch (const EngineError& e) {
        EXPECT_STREQ(e.what(), "part 2");
    }
    // A failure must not stop the others: parts 3 and 5 are expected to have run as well.
    for (unsigned k = 0; k < 6; ++k)
        EXPECT_EQ(ran[k].load(), 1) << "part " << k;
}

// A real run's files: three sieving threads (so their A values interleave), then a full
// relation that survives any pruning given a wrong x, and one index record of no known kind.
class CycleThreadsOnARun : public ::testing::Test {
protected:
    // Runs once for the whole suite, since sieving is the costly step. n is the product of the
    // primes following 10^24 and 3 * 10^25, about 3 * 10^49, a number of 50 digits.
    static void SetUpTestSuite() {
        dir_ = new testing::TTempDir;
        ctx_ = new TSiqsContext;
        Mpz p, q, n;
        mpz_ui_pow_ui(p, 10, 24);
        mpz_nextprime(p, p);
        mpz_ui_pow_ui(q, 10, 25);
        mpz_mul_ui(q, q, 3);
        mpz_nextprime(q, q);
        mpz_mul(n, p, q);
        PrepareSieveContext(*ctx_, n);
        TRelationStore store;
        store.CreateFresh(dir_->Index(), dir_->Data());
        TLargePrimeGraph graph;
        graph.ResetFor(ctx_->FactorBaseSize);
        TRelationSink sink(store, graph, ctx_->RelationTarget());
        TCollectOptions options;
        options.Threads = 3;
        options.SyncSeconds = 0;
        GatherRelations(*ctx_, sink, options);
        // The store is closed before Damage opens the same two files through streams of its own.
        store.Close();
        Damage();
    }
    static void TearDownTestSuite() {
        delete ctx_;
        delete dir_;
    }

    // Returns void because the ASSERT macros leave the function with a plain return.
    static void Damage() {
        // Opening for both reading and writing keeps the contents; out alone would truncate the
        // files.
        std::fstream index(dir_->Index(), std::ios::in | std::ios::out | std::ios::binary);
        std::fstream data(dir_->Data(), std::ios::in | std::ios::out | std::ios::binary);
        index.seekg(0, std::ios::end);
        const auto records = static_cast<std::uint32_t>(index.tellg() / IndexRecordSize);
        ASSERT_GT(records, 2000u);
        // Reads index record i by position. The index is widened to streamoff before the
        // multiplication, so the byte offset is not computed in 32 bits.
        auto record = [&](std::uint32_t i) {
            std::uint8_t bytes[IndexRecordSize];
            index.seekg(std::streamoff(i) * IndexRecordSize);
            index.read(reinterpret_cast<char*>(bytes), IndexRecordSize);
            return UnpackIndexEntry(bytes);
        };
        // Assembles four bytes lowest first, whatever the byte order of the host: 01 02 00 00
        // gives 0x0201, or 513.
        auto word = [&](std::uint32_t offset) {
            std::uint8_t b[4];
            data.seekg(offset);
            data.read(reinterpret_cast<char*>(b), 4);
            return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
                   std::uint32_t(b[3]) << 24;
        };
        bool wrongX = false;
        // Looks from the middle of the index for a relation whose last two data words are both 1,
        // which marks it as full: it has no large prime that would need a partner.
        for (std::uint32_t i = records / 2; i < records && !wrongX; ++i) {
            const TRelationIndexEntry e = record(i);
            if (e.Kind != KindRelation || word(e.DataLast) != 1 || word(e.DataLast - 4) != 1)
                continue;
            // Flipping the lowest bit always changes x, and by just one: 10 becomes 11 and 11
            // becomes 10. The bytes go back lowest first, as word read them.
            const std::uint32_t x = word(e.DataStart) ^ 1;
            const char bytes[4] = {char(x), char(x >> 8), char(x >> 16), char(x >> 24)};
            // The seek is needed for more than the position: a file stream must be repositioned
            // when it turns from reading to writing.
            data.seekp(e.DataStart);
            data.write(bytes, 4);
            wrongX = true;
        }
        ASSERT_TRUE(wrongX);
        // This search starts at a third and the one for x at half, so the two kinds of damage fall
        // in different records as long as a relation record lies between.
        std::uint32_t unknown = records / 3;
        while (record(unknown).Kind != KindRelation)
            ++unknown;
        // The kind is the record's first byte, so one put changes it and leaves the rest of the
        // record as it was.
        index.seekp(std::streamoff(unknown) * IndexRecordSize);
        index.put(char(9));
    }

    static testing::TTempDir* dir_;
    static TSiqsContext* ctx_;
};
testing::TTempDir* CycleThreadsOnARun::dir_ = nullptr;
TSiqsContext* CycleThreadsOnARun::ctx_ = nullptr;

// Compares two sets element by element, order included, with `one` as the reference. The counts
// use EXPECT so that all differences are reported; the sizes use ASSERT because the loops index
// both sides by the reference's size.
void ExpectSameSets(const TCycleSet& one, const TCycleSet& many) {
    EXPECT_EQ(many.Counts.Records, one.Counts.Records);
    EXPECT_EQ(many.Counts.BadRecords, one.Counts.BadRecords);
    EXPECT_EQ(many.Counts.DroppedAs, one.Counts.DroppedAs);
    EXPECT_EQ(many.Counts.DroppedRelations, one.Counts.DroppedRelations);
    ASSERT_EQ(many.AValues.size(), one.AValues.size());
    for (std::size_t k = 0; k < one.AValues.size(); ++k)
        ASSERT_EQ(Text(*many.AValues[k]), Text(*one.AValues[k])) << "A number " << k;
    ASSERT_EQ(many.Polys.size(), one.Polys.size());
    for (std::size_t k = 0; k < one.Polys.size(); ++k) {
        ASSERT_EQ(many.Polys[k]->AIndex, one.Polys[k]->AIndex) << "polynomial " << k;
        ASSERT_EQ(Text(many.Polys[k]->BValue), Text(one.Polys[k]->BValue)) << "polynomial " << k;
    }
    ASSERT_EQ(many.Relations.size(), one.Relations.size());
    for (std::size_t k = 0; k < one.Relations.size(); ++k) {
        const TRelation &a = one.Relations[k], &b = many.Relations[k];
        ASSERT_EQ(b.Offset, a.Offset) << "relation " << k;
        ASSERT_EQ(b.PolyIndex, a.PolyIndex) << "relation " << k;
        ASSERT_EQ(b.LargePrime1, a.LargePrime1) << "relation " << k;
        ASSERT_EQ(b.LargePrime2, a.LargePrime2) << "relation " << k;
        // Factors is a bare pointer with a separate count, so both lists are copied into vectors
        // to compare contents instead of addresses.
        ASSERT_EQ(std::vector<std::uint32_t>(b.Factors, b.Factors + b.FactorCount),
                  std::vector<std::uint32_t>(a.Factors, a.Factors + a.FactorCount))
            << "relation " << k;
    }
    ASSERT_EQ(many.Cycles.size(), one.Cycles.size());
    for (std::size_t k = 0; k < one.Cycles.size(); ++k) {
        const TCycle &a = one.Cycles[k], &b = many.Cycles[k];
        ASSERT_EQ(std::vector<std::uint32_t>(b.Relations, b.Relations + b.RelationCount),
                  std::vector<std::uint32_t>(a.Relations, a.Relations + a.RelationCount))
            << "cycle " << k;
    }
}

TEST_F(CycleThreadsOnARun, EveryThreadCountAndBatchGivesOneThreadsRelationsAndCycles) {
    const TSiqsContext& ctx = *ctx_;
    TLargePrimeGraph graph;
    TCycleSet one;
    // The single-threaded result is the yardstick for the cases below, all of which are given the
    // same graph.
    BuildCycles(ctx, dir_->Index(), dir_->Data(), graph, one, 1);
    // The wrong x fails the check, the unknown kind the walk; every other relation is sound.
    EXPECT_EQ(one.Counts.BadRecords, 2u);
    EXPECT_EQ(one.Counts.DroppedAs + one.Counts.DroppedRelations, 0u);
    ASSERT_GT(one.Relations.size(), 4 * 256u) << "too few relations for four shares";
    ASSERT_GE(one.Cycles.size(), ctx.FactorBaseSize);
    // Equality with the yardstick proves nothing if the yardstick is wrong, so its relations are
    // first checked on their own.
    for (const TRelation& r : one.Relations)
        ASSERT_NO_FATAL_FAILURE(testing::ExpectRelationHolds(ctx, one, r));

    struct Case {
        unsigned threads;
        std::uint32_t batchBytes;
    };
    // Shares of uneven size, batches of a few thousand relations in two or three shares, a
    // batch per few relations, a batch smaller than any item.
    const auto third = static_cast<std::uint32_t>(std::filesystem::file_size(dir_->Data()) / 3);
    // The case with one thread and batches of 3000 bytes tests batching apart from threading.
    for (const Case c :
         {Case{4, 0}, Case{3, 0}, Case{3, third}, Case{1, 3000}, Case{4, 20000}, Case{7, 4}}) {
        SCOPED_TRACE(::testing::Message() << c.threads << " threads, batches of " << c.batchBytes);
        TCycleSet many;
        BuildCycles(ctx, dir_->Index(), dir_->Data(), graph, many, c.threads, c.batchBytes);
        ExpectSameSets(one, many);
    }
}

// Random sorted factor lists and random cycles over them: columns of any length to build, and
// enough of them (40,000) for every thread to get a share of the building.
struct TRandomMatrix {
    std::vector<TRelation> Relations;
    std::vector<TCycle> Cycles;
    // The same arguments give the same matrix each time: mt19937's sequence is fixed by the
    // standard and is reduced with % alone. The test relies on this to make a fresh copy for each
    // thread count, because building and filtering alter the cycles.
    TRandomMatrix(std::uint32_t rows, std::uint32_t relations, std::uint32_t columns,
                  unsigned seed) {
        std::mt19937 rng(seed);
        for (std::uint32_t i = 0; i < relations; ++i) {
            // Between 2 and 13 factors. Repeats are possible and wanted, as a row that occurs an
            // even number of times must cancel out of its column.
            std::vector<std::uint32_t> f(2 + rng() % 12);
            for (std::uint32_t& x : f)
                x = rng() % 4 == 0 ? rng() % 30 : rng() % rows; // small rows are common
            std::sort(f.begin(), f.end());
            TRelation r;
            r.FactorCount = static_cast<std::uint32_t>(f.size());
            r.Factors = new std::uint32_t[f.size()];
            std::copy(f.begin(), f.end(), r.Factors);
            Relations.push_back(r);
        }
        for (std::uint32_t j = 0; j < columns; ++j) {
            TCycle c;
            // Two thirds of the cycles hold one relation, the others 1 to 9. A relation may be
            // drawn twice in the same cycle and then cancels itself.
            c.RelationCount = 1 + (rng() % 3 == 0 ? rng() % 9 : 0);
            c.Relations = new std::uint32_t[c.RelationCount];
            for (std::uint32_t k = 0; k < c.RelationCount; ++k)
                c.Relations[k] = rng() % relations;
            Cycles.push_back(c);
        }
    }
    // Releases the arrays allocated in the constructor, along with whatever the cycles still hold
    // after filtering.
    ~TRandomMatrix() {
        FreeCycles(Cycles);
        FreeRelations(Relations);
    }
};

// Filtering as plainly as it can be said: pass after pass, drop every column with a row no other
// column has, until a pass drops none; then keep the first (lightest) rows-in-use + 64 columns,
// and start again until nothing changes.
std::uint32_t ReferenceFilter(std::uint32_t nrows, std::vector<TCycle>& columns) {
    auto countRows = [&] {
        std::vector<std::uint32_t> counts(nrows, 0);
        for (const TCycle& c : columns)
            for (std::uint32_t k = 0; k < c.Weight; ++k)
                ++counts[c.Rows[k]];
        return counts;
    };
    // Frees the column's arrays before erasing it, as nothing else would release them. Erasing
    // keeps the remaining columns in order, which the cut from the end depends on.
    auto dropAt = [&](std::size_t j) {
        delete[] columns[j].Rows;
        delete[] columns[j].Relations;
        columns.erase(columns.begin() + std::ptrdiff_t(j));
    };
    std::uint32_t used = nrows;
    for (;;) {
        for (bool dropped = true; dropped;) {
            dropped = false;
            // Counts are taken once per pass and not lowered as columns go, so a row that becomes
            // lonely through a drop is noticed in the next pass.
            const std::vector<std::uint32_t> counts = countRows();
            // Going backwards means that erasing column j does not shift those still to be
            // visited.
            for (std::size_t j = columns.size(); j-- > 0;) {
                const TCycle& c = columns[j];
                if (std::any_of(c.Rows, c.Rows + c.Weight,
                                [&](std::uint32_t r) { return counts[r] == 1; })) {
                    dropAt(j);
                    dropped = true;
                }
            }
        }
        const std::vector<std::uint32_t> counts = countRows();
        const auto nowUsed = static_cast<std::uint32_t>(
            std::count_if(counts.begin(), counts.end(), [](std::uint32_t n) { return n != 0; }));
        // Recorded before the loop, which makes its own condition false. With 20 rows in use and
        // 85 columns, one is cut and 84 stay.
        const bool cut = columns.size() > std::size_t(nowUsed) + 64;
        while (columns.size() > std::size_t(nowUsed) + 64)
            dropAt(columns.size() - 1);
        // A cut can leave new lonely rows, so the result stands only after a round that cut
        // nothing and found the same number of rows in use as the round before.
        if (!cut && nowUsed == used) return used;
        used = nowUsed;
    }
}

TEST(CycleThreads, ColumnsBuiltOnThreadsAndFilteredAreTheReferenceColumns) {
    constexpr std::uint32_t Relations = 50000, Columns = 40000;
    struct Case {
        std::uint32_t rows;
        const char* what;
    };
    for (const Case c : {Case{60000, "a few lonely rows"}, Case{30000, "surplus columns cut"}}) {
        SCOPED_TRACE(c.what);
        TRandomMatrix one(c.rows, Relations, Columns, 11);
        // The last 100 cycles are not to become columns, which leaves 39,900 to filter.
        BuildColumns(Columns - 100, one.Cycles, one.Relations, 1);
        const std::uint32_t used = ReferenceFilter(c.rows, one.Cycles);
        // These two bounds keep the comparison meaningful: a filter that dropped nearly
        // everything, or nothing, would exercise little.
        ASSERT_GT(one.Cycles.size(), 20000u) << "filtering should leave most columns";
        ASSERT_LT(one.Cycles.size(), Columns - 100) << "filtering should drop some";
        for (const unsigned threads : {1u, 2u, 5u, 16u}) {
            SCOPED_TRACE(threads);
            TRandomMatrix many(c.rows, Relations, Columns, 11);
            BuildColumns(Columns - 100, many.Cycles, many.Relations, threads);
            EXPECT_EQ(FilterColumns(c.rows, many.Cycles), used);
            ASSERT_EQ(many.Cycles.size(), one.Cycles.size());
            for (std::size_t j = 0; j < one.Cycles.size(); ++j) {
                const TCycle &a = one.Cycles[j], &b = many.Cycles[j];
                // Position matters, so columns of equal weight must also come out in the same
                // order for any number of threads.
                ASSERT_EQ(std::vector<std::uint32_t>(b.Rows, b.Rows + b.Weight),
                          std::vector<std::uint32_t>(a.Rows, a.Rows + a.Weight))
                    << "column " << j;
                // The relation list has to travel with its column through sorting and filtering,
                // since a dependency found among columns is turned back into relations through it.
                ASSERT_EQ(std::vector<std::uint32_t>(b.Relations, b.Relations + b.RelationCount),
                          std::vector<std::uint32_t>(a.Relations, a.Relations + a.RelationCount))
                    << "column " << j;
            }
        }
    }
}

} // namespace
} // namespace qz::siqs
