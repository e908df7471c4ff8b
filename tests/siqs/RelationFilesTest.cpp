// Relation files and the large-prime graph: the byte format, the flush points, the usable-
// relation count, and reading back files that were cut short, damaged or never ours.
#include "EngineError.h"
#include "SiqsTestRelations.h"
#include "relationsUnit.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <random>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qz::siqs {
namespace {

using testing::TTempDir;

// Reads raw bytes through stream-buffer iterators, which skip no whitespace. A file that cannot be
// opened comes back as an empty vector.
std::vector<std::uint8_t> ReadAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content of the file, so a shorter vector also shortens it. The truncation and
// damage tests rely on this to plant cut or altered files.
void WriteAll(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The four counters of the graph as one value, so that one EXPECT_EQ compares them together and
// the stream operator below names each of them on a mismatch.
struct TGraphCounts {
    std::uint32_t Full, Partial, Components, Vertices;
    bool operator==(const TGraphCounts&) const = default;
};
TGraphCounts CountsOf(const TLargePrimeGraph& g) {
    return {g.FullCount, g.PartialCount, g.ComponentCount, g.VertexCount};
}
std::ostream& operator<<(std::ostream& os, const TGraphCounts& c) {
    return os << "{full " << c.Full << ", partial " << c.Partial << ", components " << c.Components
              << ", vertices " << c.Vertices << "}";
}

// A relation as written: only what the store and the replay look at.
struct TItem {
    // Decides how Words is read. An A record stores Words and nothing else, and the fields of the
    // next line are then ignored.
    bool IsA = false;
    std::vector<std::uint32_t> Words; // A: factor indices; relation: the factor indices only
    std::uint32_t X = 0, B = 0, LP1 = 1, LP2 = 1;
};

// The limits handed to every replay in these tests: a stored factor index must be below F, so 199
// is the last good one.
constexpr std::uint32_t F = 200;
// The number of factors in an A record. It also bounds a relation's B index, which stays below 1
// << (S - 1), that is 0 to 3.
constexpr std::uint32_t S = 3;

// A deterministic mix of A records and relations with (1,1), (1,p), (p,q) and (p,p) primes
// drawn from a small pool, so that the graph gets cycles.
std::vector<TItem> MakeItems(std::uint32_t relations, std::uint32_t seed) {
    // The standard fixes the output sequence of mt19937, so one seed keeps giving the same kinds
    // of items and the same cycles.
    std::mt19937 rng(seed);
    const std::uint32_t pool[] = {1, 1, 1, 1009, 1013, 1019, 1021, 1031, 1033, 1039, 1049, 1051};
    std::vector<TItem> items;
    for (std::uint32_t k = 0; k < relations; ++k) {
        // An A comes before the relations that belong to it, at k = 0, 40, 80 and so on. The item
        // list is therefore longer than the relation count: 120 relations make 123 items, with A
        // records at 0, 41 and 82.
        if (k % 40 == 0) {
            TItem a;
            a.IsA = true;
            // base is 10 to 159, the second index at most 10 above it and the third 20 to 29 above
            // it. The three are thus strictly increasing, and the largest possible, 188, stays
            // below F, as the replay demands.
            const std::uint32_t base = 10 + rng() % 150;
            a.Words = {base, base + 1 + std::uint32_t(rng() % 10),
                       base + 20 + std::uint32_t(rng() % 10)};
            items.push_back(a);
        }
        TItem r;
        // The top bit of X is set for about half of the relations, over a magnitude below 70000.
        r.X = rng() % 70000 | (rng() % 2 ? 0x80000000u : 0);
        r.B = rng() % (1u << (S - 1));
        const std::uint32_t n = rng() % 12;
        for (std::uint32_t i = 0; i < n; ++i)
            r.Words.push_back(rng() % F);
        // The replay refuses descending factor indices, so they are sorted. Repeats are allowed,
        // except for index 0, the sign, which may appear once. After sorting, zeros stand in
        // front, so erasing them from the second position on leaves at most one: 0, 0, 5, 5
        // becomes 0, 5, 5.
        std::sort(r.Words.begin(), r.Words.end());
        r.Words.erase(std::remove(r.Words.begin() + (r.Words.empty() ? 0 : 1), r.Words.end(), 0u),
                      r.Words.end());
        r.LP1 = pool[rng() % std::size(pool)];
        // One relation in five gets its first prime twice, which gives squares such as (1009,
        // 1009) as well as more (1, 1) pairs. Otherwise the two come in either order, and the
        // store has to sort them.
        r.LP2 = rng() % 5 == 0 ? r.LP1 : pool[rng() % std::size(pool)];
        items.push_back(r);
    }
    return items;
}

// Sends items through the store in order, so each relation follows its A. RelationWrite also
// counts the relation in g, so no separate CountRelation is needed. The function returns void
// because ASSERT_TRUE requires it.
void Write(TRelationStore& store, TLargePrimeGraph& g, const std::vector<TItem>& items) {
    for (const TItem& it : items) {
        if (it.IsA)
            store.AppendA(it.Words.data(), S);
        else
            ASSERT_TRUE(store.RelationWrite(g, it.X, it.Words.data(),
                                            static_cast<std::uint32_t>(it.Words.size()), it.LP1,
                                            it.LP2, it.B));
    }
}

// Bytes of each item, for working out where a cut falls.
std::uint32_t ItemBytes(const TItem& it) {
    // A relation carries four words besides its factor indices: X, B and the two large primes.
    // With four indices it takes 8 words, or 32 bytes; an A of three indices takes 12.
    return 4 * static_cast<std::uint32_t>(it.IsA ? it.Words.size() : it.Words.size() + 4);
}

// Pins the on-disk layout byte by byte, since files written by one run are read by another. The
// input values have distinct bytes, such as 0x0102030D, so a wrong byte order would show.
TEST(RelationFiles, RecordsAndWordsAreLittleEndianOnDisk) {
    TTempDir dir;
    TLargePrimeGraph g;
    // A graph that is filled by writing must be reset first. Only OpenForResume starts it afresh
    // by itself.
    g.Reset();
    {
        TRelationStore store;
        store.CreateFresh(dir.Index(), dir.Data());
        const std::uint32_t a[] = {11, 12, 0x0102030D};
        store.AppendA(a, 3);
        const std::uint32_t factors[] = {0, 1, 1, 7};
        // Large primes given larger first are stored smaller first.
        ASSERT_TRUE(store.RelationWrite(g, 0x80000005, factors, 4, 1009, 1, 3));
        // DataSize already includes items still in the buffer: 12 bytes for the A plus 32 for the
        // relation, before Close has written them out.
        EXPECT_EQ(store.DataSize(), 44u);
        store.Close();
    }
    // Each record has 13 bytes: the kind, then the offsets of the item's first word, its last word
    // and its smaller large prime. The relation starts at 12 and has 8 words, so its last word is
    // at 12 + 28 = 40 and its large primes begin at 36. An A has 0 in the third field.
    const std::vector<std::uint8_t> index = {1, 0,  0, 0, 0, 8,  0, 0, 0, 0,  0, 0, 0, //
                                             2, 12, 0, 0, 0, 40, 0, 0, 0, 36, 0, 0, 0};
    // After the three words of the A come X, B, the factor indices 0, 1, 1, 7 and then the large
    // primes 1 and 1009 (0x3F1).
    const std::vector<std::uint8_t> data = {11,   0, 0, 0, 12, 0, 0, 0, 0x0D, 3, 2,    1, 5, 0, 0,
                                            0x80, 3, 0, 0, 0,  0, 0, 0, 0,    1, 0,    0, 0, 1, 0,
                                            0,    0, 7, 0, 0,  0, 1, 0, 0,    0, 0xF1, 3, 0, 0};
    EXPECT_EQ(ReadAll(dir.Index()), index);
    EXPECT_EQ(ReadAll(dir.Data()), data);
    EXPECT_EQ(CountsOf(g), (TGraphCounts{0, 1, 1, 2}));
}

// The file sizes on disk show when a buffer was written. Both limits matter to a resumed run,
// because records still in memory are lost if the process dies.
TEST(RelationFiles, BuffersFlushAtTheirLimits) {
    TTempDir dir;
    TRelationStore store;
    store.CreateFresh(dir.Index(), dir.Data());
    // Index: the 1024th append finds 1023 records (13299 bytes) buffered and writes them first.
    const std::uint32_t a[] = {5};
    for (int k = 0; k < 1023; ++k)
        store.AppendA(a, 1);
    EXPECT_EQ(std::filesystem::file_size(dir.Index()), 0u);
    store.AppendA(a, 1);
    EXPECT_EQ(std::filesystem::file_size(dir.Index()), 1023u * 13);
    // An explicit flush writes the data buffer too, so all 1024 one-word items are now on disk and
    // the next part begins with empty buffers.
    store.StoreFlush();
    EXPECT_EQ(std::filesystem::file_size(dir.Data()), 1024u * 4);

    // Data: an item that would bring the buffer to 65536 bytes goes after a flush.
    std::vector<std::uint32_t> words(256, 3);
    // StoreAppend takes a ready-made entry, so the caller fills in the offsets from DataSize
    // before every call. DataLast is the offset of the last word, not the end: a 1024-byte item
    // ends its words at start + 1020.
    TRelationIndexEntry e;
    e.Kind = KindA;
    for (int k = 0; k < 63; ++k) {
        e.DataStart = store.DataSize();
        e.DataLast = e.DataStart + 1020;
        store.StoreAppend(e, words.data(), 1024);
    }
    // 63 items make 64512 bytes, which still fit, so the file has not grown since the flush. The
    // 64th would make exactly 65536 and pushes those 63 out first, while it stays in the buffer
    // itself.
    EXPECT_EQ(std::filesystem::file_size(dir.Data()), 1024u * 4);
    e.DataStart = store.DataSize();
    e.DataLast = e.DataStart + 1020;
    store.StoreAppend(e, words.data(), 1024);
    EXPECT_EQ(std::filesystem::file_size(dir.Data()), 1024u * 4 + 63 * 1024);
}

// The usable count is full + partial + components - vertices, that is the full relations plus the
// independent cycles. For the three-relation cycle this is 0 + 3 + 1 - 3 = 1, and for two separate
// components 0 + 2 + 2 - 4 = 0.
TEST(RelationFiles, GraphCountsUsableRelations) {
    const std::uint32_t p = 1009, q = 1013, r = 1019;
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
        TGraphCounts counts;
        std::uint32_t usable;
    };
    // A pair of equal primes counts as full and adds no vertex, whether it is (1,1) or (p,p). In
    // the other pairs the order of the primes makes no difference.
    const Case cases[] = {
        {"full", {{1, 1}}, {1, 0, 0, 0}, 1},
        {"one large prime", {{1, p}}, {0, 1, 1, 2}, 0},
        {"one large prime given second", {{p, 1}}, {0, 1, 1, 2}, 0},
        {"square of a large prime", {{p, p}}, {1, 0, 0, 0}, 1},
        {"two with the same prime", {{1, p}, {1, p}}, {0, 2, 1, 2}, 1},
        {"three-relation cycle", {{1, p}, {p, q}, {1, q}}, {0, 3, 1, 3}, 1},
        {"cycle away from 1", {{p, q}, {q, r}, {p, r}}, {0, 3, 1, 3}, 1},
        {"two components", {{p, q}, {1, r}}, {0, 2, 2, 4}, 0},
    };
    TLargePrimeGraph g; // one for all: a fresh 16 MB hash per case is slow
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g.Reset();
        for (auto [a, b] : c.pairs)
            CountRelation(g, a, b);
        EXPECT_EQ(CountsOf(g), c.counts);
        EXPECT_EQ(g.RelationCount(), c.usable);
    }
    // The vertex 1 stays the root of its component, whatever joins it.
    g.Reset();
    // The vertex 1 arrives last here and joins a component that already holds p, q and r, so it
    // becomes the root although it is the newcomer.
    CountRelation(g, q, r);
    CountRelation(g, p, q);
    CountRelation(g, 1, r);
    std::uint32_t v = FindVertex(g, q);
    // A root is its own parent, which ends the walk.
    while (g.VertexTable[v].Parent != v)
        v = g.VertexTable[v].Parent;
    EXPECT_EQ(g.VertexTable[v].Prime, 1u);
    // 7 was never added, and 0 is the answer for a prime without a vertex.
    EXPECT_EQ(FindVertex(g, 7), 0u);
}

TEST(RelationFiles, ReplayRestoresCountsAndDataSizeAndAppendsAfterThem) {
    TTempDir dir;
    const std::vector<TItem> first = MakeItems(3000, 1), later = MakeItems(500, 2);
    TLargePrimeGraph written;
    written.Reset();
    std::uint32_t dataSize = 0;
    {
        TRelationStore store;
        store.CreateFresh(dir.Index(), dir.Data());
        Write(store, written, first);
        dataSize = store.DataSize();
        store.Close();
    }
    // Without enough usable relations the comparisons below would say little, as the graph might
    // hold hardly any cycles.
    ASSERT_GT(written.RelationCount(), 100u);
    TLargePrimeGraph replayed;
    {
        TRelationStore store;
        // The replay rebuilds the graph from the two files alone. It must agree with the graph
        // that was counted while writing.
        const TReplayCounts counts = store.OpenForResume(dir.Index(), dir.Data(), replayed, F, S);
        EXPECT_EQ(counts.BadRecords + counts.DroppedAs + counts.DroppedRelations, 0u);
        EXPECT_EQ(counts.Records, first.size());
        EXPECT_EQ(store.DataSize(), dataSize);
        EXPECT_EQ(CountsOf(replayed), CountsOf(written));
        EXPECT_EQ(replayed.RelationCount(), written.RelationCount());
        // As a resumed run on several threads does before its workers start: the replayed
        // chains must survive it, or the relations below would count their primes anew.
        replayed.VertexHash.prefault();
        Write(store, replayed, later);
        // The same later relations are counted directly into the uninterrupted graph, so it shows
        // what the resumed one should have reached. MakeItems starts with an A, so they do not
        // hang on the last A of the first batch.
        for (const TItem& it : later)
            if (!it.IsA) CountRelation(written, it.LP1, it.LP2);
        EXPECT_EQ(CountsOf(replayed), CountsOf(written));
        dataSize = store.DataSize();
    } // the destructor flushes
    TLargePrimeGraph again;
    TRelationStore store;
    // A second replay reads both batches, which shows that the appended items landed right behind
    // the old ones with correct offsets.
    const TReplayCounts counts = store.OpenForResume(dir.Index(), dir.Data(), again, F, S);
    EXPECT_EQ(counts.BadRecords, 0u);
    EXPECT_EQ(store.DataSize(), dataSize);
    EXPECT_EQ(CountsOf(again), CountsOf(written));
}

// A crash can leave either file shorter than the other. The replay should keep the longest run of
// items that is whole in both files and cut both back to it, so that appending can go on.
TEST(RelationFiles, TruncatedFilesLoseOnlyTheCutRecords) {
    TTempDir dir;
    const std::vector<TItem> items = MakeItems(120, 3);
    {
        TLargePrimeGraph g;
        g.Reset();
        TRelationStore store;
        store.CreateFresh(dir.Index(), dir.Data());
        Write(store, g, items);
    }
    const std::vector<std::uint8_t> index = ReadAll(dir.Index()), data = ReadAll(dir.Data());
    std::vector<std::uint32_t> ends; // data end of each item
    for (std::uint32_t end = 0; const TItem& it : items)
        ends.push_back(end += ItemBytes(it));
    const std::uint32_t secondA = 41; // MakeItems writes an A before every 40 relations

    struct Case {
        const char* name;
        std::size_t indexBytes, dataBytes;
    };
    // In the last case the index holds 60 whole records and 7 bytes of another, while the data
    // reaches one byte past item 99. The index is the tighter limit, so items 0 to 59 survive.
    const Case cases[] = {
        {"data cut inside the last item", index.size(), data.size() - 6},
        {"data cut inside an item midway", index.size(), ends[70] - 4},
        {"data cut inside an A record", index.size(), ends[secondA] - 4},
        {"data cut at an item boundary", index.size(), ends[90]},
        {"index cut inside a record", index.size() - 5, data.size()},
        {"both cut", 13 * 60 + 7, ends[99] + 1},
    };
    TLargePrimeGraph expected, g, again; // reused: a fresh 16 MB hash per case is slow
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteAll(dir.Index(),
                 std::vector<std::uint8_t>(index.begin(), index.begin() + c.indexBytes));
        WriteAll(dir.Data(), std::vector<std::uint8_t>(data.begin(), data.begin() + c.dataBytes));
        // What survives: the items whose record is whole and whose words all lie in the file.
        expected.Reset();
        std::uint32_t kept = 0;
        for (std::size_t i = 0; i < items.size(); ++i) {
            // Stopping at the first incomplete item is enough, because both the record positions
            // and the data ends only grow.
            if (13 * (i + 1) > c.indexBytes || ends[i] > c.dataBytes) break;
            if (!items[i].IsA) CountRelation(expected, items[i].LP1, items[i].LP2);
            kept = ends[i];
        }
        {
            TRelationStore store;
            // The graph g still holds the counts of the previous case, and the replay has to clear
            // them.
            const TReplayCounts counts = store.OpenForResume(dir.Index(), dir.Data(), g, F, S);
            // The division rounds up, since a torn record counts as one: 13 * 60 + 7 bytes give 61
            // records.
            EXPECT_EQ(counts.Records, (c.indexBytes + 12) / 13);
            EXPECT_GT(counts.BadRecords, 0u);
            EXPECT_EQ(CountsOf(g), CountsOf(expected));
            EXPECT_EQ(store.DataSize(), kept);
            // The torn tail is gone: new items follow the last complete one.
            const std::uint32_t a[] = {20, 21, 22};
            store.AppendA(a, S);
            const std::uint32_t f[] = {2, 3};
            store.RelationWrite(g, 7, f, 2, 1, 1, 0);
            CountRelation(expected, 1, 1);
        }
        TRelationStore store;
        const TReplayCounts counts = store.OpenForResume(dir.Index(), dir.Data(), again, F, S);
        EXPECT_EQ(counts.BadRecords, 0u);
        EXPECT_EQ(CountsOf(again), CountsOf(expected));
        // The A takes 12 bytes and the relation with two factor indices 6 words, or 24 bytes. That
        // this second replay finds nothing bad shows that the torn ends were removed from the
        // files and not merely skipped.
        EXPECT_EQ(store.DataSize(), kept + 12 + 24);
    }
}

TEST(RelationFiles, DamagedRecordsAreSkippedAndCounted) {
    TTempDir dir;
    // A, eight relations, A, eight relations; one damage at a time.
    std::vector<TItem> items;
    // Items 0 and 9 are the A records, 1 to 8 and 10 to 17 their relations. The relations of a
    // block alternate between full and partial with the prime 1009, so losing one changes the
    // graph counts.
    for (int block = 0; block < 2; ++block) {
        items.push_back(TItem{true, {30u + block, 40, 50}});
        for (std::uint32_t k = 0; k < 8; ++k)
            items.push_back(TItem{false, {0, 2, 2, 9}, k, k % 4, 1, k % 2 ? 1009u : 1u});
    }
    // This item brings the data from 536 to 1352 bytes. The case of an item longer than 256 words
    // needs them: its 1028 bytes then lie inside the file, and its length is what is wrong.
    items.push_back(TItem{false, std::vector<std::uint32_t>(200, 7), 1, 1, 1, 1}); // long item
    TLargePrimeGraph g;
    g.Reset();
    {
        TRelationStore store;
        store.CreateFresh(dir.Index(), dir.Data());
        Write(store, g, items);
    }
    const std::vector<std::uint8_t> index = ReadAll(dir.Index()), data = ReadAll(dir.Data());
    std::vector<std::uint32_t> starts;
    for (std::uint32_t at = 0; const TItem& it : items)
        starts.push_back(at), at += ItemBytes(it);

    // Overwrites four bytes in place in the byte order of the files, so a case can alter a single
    // field or word.
    auto put32 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
        for (int k = 0; k < 4; ++k)
            b[at + k] = std::uint8_t(v >> (8 * k));
    };
    const std::uint32_t r1 = 1, a2 = 9; // the first relation and the second A
    struct Case {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&, std::vector<std::uint8_t>&)> damage;
        std::uint32_t bad, droppedAs, droppedRelations;
        std::vector<std::uint32_t> lost; // items whose relations no longer count
        std::uint32_t dataSize;          // where appends would go
    };
    // Byte position of a field in record i, past the kind byte: field 0 is the first word's
    // offset, 1 the last word's, 2 that of the large primes. For example rec(1, 1) = 13 + 1 + 4 =
    // 18.
    const auto rec = [](std::uint32_t i, std::uint32_t field) { return 13 * i + 1 + 4 * field; };
    // A refused A takes its relations along, and the files are cut back to the last usable
    // item before it.
    const std::vector<std::uint32_t> secondBlock = {10, 11, 12, 13, 14, 15, 16, 17, 18};
    const auto whole = static_cast<std::uint32_t>(data.size());
    const std::uint32_t cutAtA = starts[a2];
    // In these relations X is at +0, B at +4, the factor indices 0, 2, 2, 9 at +8 to +20 and the
    // large primes at +24 and +28. Most cases break one rule while keeping the others: 1000 as the
    // second prime is still larger than the first but even, and F as the last factor index still
    // ascends.
    const Case cases[] = {
        {"unknown kind", [&](auto& ix, auto&) { ix[13 * r1] = 7; }, 1, 0, 0, {r1}, whole},
        {"offset past the end",
         [&](auto& ix, auto&) { put32(ix, rec(r1, 1), std::uint32_t(data.size())); },
         1,
         0,
         0,
         {r1},
         whole},
        {"offsets reversed",
         [&](auto& ix, auto&) {
             // Both offsets stay on word boundaries and inside the file; only their order is
             // wrong.
             put32(ix, rec(r1, 0), starts[r1] + 8);
             put32(ix, rec(r1, 1), starts[r1]);
         },
         1,
         0,
         0,
         {r1},
         whole},
        {"offset not on a word",
         [&](auto& ix, auto&) { put32(ix, rec(r1, 0), starts[r1] + 2); },
         1,
         0,
         0,
         {r1},
         whole},
        {"negative offset",
         [&](auto& ix, auto&) { put32(ix, rec(r1, 1), 0x80000010u); },
         1,
         0,
         0,
         {r1},
         whole},
        {"item longer than 256 words",
         [&](auto& ix, auto&) {
             // From 0 to a last word at 1024 makes 257 words, one more than an item may have.
             put32(ix, rec(r1, 0), 0);
             put32(ix, rec(r1, 1), 1024);
         },
         1,
         0,
         0,
         {r1},
         whole},
        {"large-prime offset elsewhere",
         [&](auto& ix, auto&) { put32(ix, rec(r1, 2), starts[r1] + 8); },
         1,
         0,
         0,
         {r1},
         whole},
        {"factor index not below F",
         [&](auto&, auto& d) { put32(d, starts[r1] + 4 * 5, F); },
         1,
         0,
         0,
         {r1},
         whole},
        {"factor indices descending",
         [&](auto&, auto& d) { put32(d, starts[r1] + 4 * 4, 1); },
         1,
         0,
         0,
         {r1},
         whole},
        {"sign listed twice",
         [&](auto&, auto& d) { put32(d, starts[r1] + 4 * 3, 0); },
         1,
         0,
         0,
         {r1},
         whole},
        {"B index out of range",
         [&](auto&, auto& d) { put32(d, starts[r1] + 4, 4); },
         1,
         0,
         0,
         {r1},
         whole},
        {"even large prime",
         [&](auto&, auto& d) { put32(d, starts[r1] + 4 * 7, 1000); },
         1,
         0,
         0,
         {r1},
         whole},
        {"large primes out of order",
         [&](auto&, auto& d) { put32(d, starts[r1] + 4 * 6, 1011); },
         1,
         0,
         0,
         {r1},
         whole},
        {"A index not below F", [&](auto&, auto& d) { put32(d, starts[a2] + 8, F); }, 1, 1, 9,
         secondBlock, cutAtA},
        {"A indices not increasing", [&](auto&, auto& d) { put32(d, starts[a2] + 4, 30); }, 1, 1, 9,
         secondBlock, cutAtA},
        {"A index for the prime 2", [&](auto&, auto& d) { put32(d, starts[a2], 1); }, 1, 1, 9,
         secondBlock, cutAtA},
        {"A of the wrong size", [&](auto& ix, auto&) { put32(ix, rec(a2, 1), starts[a2] + 4); }, 1,
         1, 9, secondBlock, cutAtA},
    };
    TLargePrimeGraph expected, replayed; // reused: a fresh 16 MB hash per case is slow
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from fresh copies, so the damages do not add up.
        std::vector<std::uint8_t> ix = index, d = data;
        c.damage(ix, d);
        WriteAll(dir.Index(), ix);
        WriteAll(dir.Data(), d);
        expected.Reset();
        for (std::uint32_t i = 0; i < items.size(); ++i)
            if (!items[i].IsA && std::find(c.lost.begin(), c.lost.end(), i) == c.lost.end())
                CountRelation(expected, items[i].LP1, items[i].LP2);
        TRelationStore store;
        const TReplayCounts counts = store.OpenForResume(dir.Index(), dir.Data(), replayed, F, S);
        // Refused and dropped records are still counted as records. With the second A refused
        // there is 1 bad record and 9 dropped relations: its eight and the long one, which also
        // belongs to it.
        EXPECT_EQ(counts.Records, items.size());
        EXPECT_EQ(counts.BadRecords, c.bad);
        EXPECT_EQ(counts.DroppedAs, c.droppedAs);
        EXPECT_EQ(counts.DroppedRelations, c.droppedRelations);
        EXPECT_EQ(CountsOf(replayed), CountsOf(expected));
        EXPECT_EQ(store.DataSize(), c.dataSize);
    }
}

// Arbitrary content must neither crash the replay nor be counted twice. The exact outcome is
// unknown, so the test checks bounds.
TEST(RelationFiles, RandomBytesAreRefusedWithACount) {
    TTempDir dir;
    std::mt19937 rng(4);
    TLargePrimeGraph g;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // The extra bytes give the index a torn end in most rounds, and from round 13 on another
        // whole record as well. The data stays a whole number of words.
        std::vector<std::uint8_t> ix(13 * 500 + round), d(20000 + 4 * round);
        for (auto& b : ix)
            b = std::uint8_t(rng());
        for (auto& b : d)
            b = std::uint8_t(rng());
        // Now and then a plausible kind and small offsets, so that deeper checks run too.
        for (std::size_t r = 0; r < 500; r += 3) {
            ix[13 * r] = std::uint8_t(1 + rng() % 2);
            // The start falls on one of the first 5000 words, which exist in every round, and the
            // length is 1 to 12 words. Such records pass the simple offset checks more often and
            // reach the checks of the words themselves.
            const std::uint32_t start = 4 * (rng() % 5000);
            for (int k = 0; k < 4; ++k) {
                ix[13 * r + 1 + k] = std::uint8_t(start >> (8 * k));
                ix[13 * r + 5 + k] = std::uint8_t((start + 4 * (rng() % 12)) >> (8 * k));
            }
        }
        WriteAll(dir.Index(), ix);
        WriteAll(dir.Data(), d);
        TRelationStore store;
        const TReplayCounts counts = store.OpenForResume(dir.Index(), dir.Data(), g, F, S);
        EXPECT_EQ(counts.Records, (ix.size() + 12) / 13); // a torn record counts
        EXPECT_GT(counts.BadRecords, 450u);
        // A record ends up in at most one of these four counts. The sum may be smaller, because
        // accepted and dropped A records are in none of them.
        EXPECT_LE(g.FullCount + g.PartialCount + counts.BadRecords + counts.DroppedRelations,
                  counts.Records);
    }
}

TEST(RelationFiles, RelationTooLongForAnItemIsDroppedWhenWritten) {
    TTempDir dir;
    TLargePrimeGraph g;
    g.Reset();
    TRelationStore store;
    store.CreateFresh(dir.Index(), dir.Data());
    const std::uint32_t a[] = {20, 21, 22};
    store.AppendA(a, S);
    // An item holds at most 256 words and a relation needs four besides its factor indices, so one
    // index more than the limit would make 257.
    const std::vector<std::uint32_t> factors(MaxRelationFactors + 1, 5);
    EXPECT_FALSE(store.RelationWrite(g, 1, factors.data(), MaxRelationFactors + 1, 1, 1, 0));
    EXPECT_EQ(store.Dropped(), 1u);
    // Only the A was stored. A dropped relation leaves the data and the graph untouched, so the
    // two still agree at the next replay.
    EXPECT_EQ(store.DataSize(), 12u);
    EXPECT_EQ(g.FullCount, 0u);
    // The longest relation that fits is an item of 256 words and reads back.
    EXPECT_TRUE(store.RelationWrite(g, 1, factors.data(), MaxRelationFactors, 1, 1, 0));
    EXPECT_EQ(store.DataSize(), 12u + 1024);
    store.Close();
    TLargePrimeGraph replayed;
    const TReplayCounts counts = store.OpenForResume(dir.Index(), dir.Data(), replayed, F, S);
    EXPECT_EQ(counts.BadRecords, 0u);
    EXPECT_EQ(replayed.FullCount, 1u);
}

// The offsets in the index are refused from 2^31 on, so the store has to stop before an item would
// cross that line.
TEST(RelationFiles, DataFileStopsBelowTwoGiB) {
    TTempDir dir;
    // A sparse data file whose one A record ends 64 bytes below 2^31.
    const std::uint32_t end = 0x80000000u - 64;
    {
        TLargePrimeGraph g;
        g.Reset();
        TRelationStore store;
        store.CreateFresh(dir.Index(), dir.Data());
    }
    // Growing the file by resizing leaves a hole that reads as zeros, so on file systems with
    // sparse files nearly 2 GiB take almost no space. The A itself is appended next.
    std::filesystem::resize_file(dir.Data(), end - 12);
    {
        std::ofstream out(dir.Data(), std::ios::binary | std::ios::app);
        const std::uint8_t words[] = {20, 0, 0, 0, 21, 0, 0, 0, 22, 0, 0, 0};
        out.write(reinterpret_cast<const char*>(words), sizeof words);
    }
    std::vector<std::uint8_t> record(13);
    PackIndexEntry(TRelationIndexEntry{KindA, end - 12, end - 4, 0}, record.data());
    WriteAll(dir.Index(), record);

    TLargePrimeGraph g;
    TRelationStore store;
    const TReplayCounts counts = store.OpenForResume(dir.Index(), dir.Data(), g, F, S);
    EXPECT_EQ(counts.BadRecords, 0u);
    ASSERT_EQ(store.DataSize(), end);
    const std::uint32_t factors[12] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    EXPECT_TRUE(store.RelationWrite(g, 1, factors, 8, 1, 1, 0)); // ends at 2^31 - 16
    try {
        // This relation has 12 + 4 = 16 words, so its 64 bytes would run from 2^31 - 16 to 2^31 +
        // 48. The error leaves both the size and the graph as they were.
        store.RelationWrite(g, 1, factors, 12, 1, 1, 0);
        ADD_FAILURE() << "no error past 2 GiB";
    } catch (const EngineError& e) {
        EXPECT_STREQ(e.what(), "SIQS error: relation data file is full (2 GiB)");
    }
    EXPECT_EQ(store.DataSize(), 0x80000000u - 16);
    EXPECT_EQ(g.FullCount, 1u);
}

TEST(RelationFiles, ShortWriteStopsTheRunWithAMessage) {
    TTempDir dir;
    TRelationStore store;
    store.CreateFresh(dir.Index(), dir.Data());
    const std::uint32_t a[] = {5};
    for (int k = 0; k < 1023; ++k)
        store.AppendA(a, 1);
    // A file size limit stands in for a full disk: the 13299-byte index write stops at 4096.
    struct rlimit old;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Exceeding the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
    // write fail with an error that the store can report, so this must come before the limit is
    // set.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered; the hard one stays, so the old value can be put back
    // afterwards without privileges.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string message;
    try {
        // This is the 1024th append, the one that writes the 1023 buffered records first.
        store.AppendA(a, 1);
    } catch (const EngineError& e) {
        message = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    // rfind with position 0 tests for a prefix. The system's own error text follows the colon and
    // is not compared.
    EXPECT_EQ(message.rfind("SIQS error: Can't write " + dir.Index().string() + ": ", 0), 0u)
        << message;
    // The partial write is taken back, and nothing is written again.
    EXPECT_EQ(std::filesystem::file_size(dir.Index()), 0u);
    // The limit is lifted by now, so a write could succeed. The store still refuses to flush after
    // its failure, and Close drops the buffered records without an error.
    EXPECT_THROW(store.StoreFlush(), EngineError);
    EXPECT_NO_THROW(store.Close());
    EXPECT_EQ(std::filesystem::file_size(dir.Index()), 0u);
}

// The file names are known in advance, so something else may already stand in their place. The
// victim's bytes show whether anything was written through the link.
TEST(RelationFiles, SlotFilesAreCreatedSafely) {
    TTempDir dir;
    const std::filesystem::path victim = dir.path() / "victim";
    WriteAll(victim, {1, 2, 3});
    WriteAll(dir.Data(), {9, 9, 9, 9});
    std::filesystem::create_symlink(victim, dir.Index());

    TLargePrimeGraph g;
    // A planted link is not followed when resuming ...
    {
        TRelationStore store;
        EXPECT_THROW(store.OpenForResume(dir.Index(), dir.Data(), g, F, S), EngineError);
        // After the failed call the store counts as closed, with no file left half open.
        EXPECT_FALSE(store.IsOpen());
    }
    // ... and a fresh start replaces it (and the old data file) with new empty files.
    {
        TRelationStore store;
        store.CreateFresh(dir.Index(), dir.Data());
        store.Close();
    }
    EXPECT_EQ(ReadAll(victim), (std::vector<std::uint8_t>{1, 2, 3}));
    for (const auto& p : {dir.Index(), dir.Data()}) {
        struct stat st;
        // lstat looks at the entry itself, so a link that had survived would fail the regular-file
        // check instead of passing as its target.
        ASSERT_EQ(::lstat(p.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0022, 0u) << "group- or world-writable";
        EXPECT_EQ(st.st_size, 0);
    }
    // Something in the way that cannot be deleted stops a fresh start.
    std::filesystem::remove(dir.Index());
    // A directory with something in it cannot be removed by a plain delete, which makes the fresh
    // start fail for any user.
    std::filesystem::create_directories(dir.Index() / "inside");
    TRelationStore store;
    try {
        store.CreateFresh(dir.Index(), dir.Data());
        ADD_FAILURE() << "no error";
    } catch (const EngineError& e) {
        EXPECT_EQ(std::string(e.what()), "Can't delete " + dir.Index().string());
    }
}

} // namespace
} // namespace qz::siqs
