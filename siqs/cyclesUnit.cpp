// Cycle building: reads the relation files back, prunes relations that cannot close a cycle,
// checks the survivors arithmetically, removes duplicates and turns every non-tree edge of the
// large-prime graph's spanning forest into a set of relations whose large primes pair up.
#include "cyclesUnit.h"

#include "EngineError.h"
#include "polyUnit.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <new>
#include <thread>
#include <unordered_map>

namespace qz::siqs {

namespace {

// Walks the tree from the two ends of a closing edge up to their lowest common ancestor,
// collecting the tree edges on each side. False when the two sides do not meet or a side is
// longer than MaxTreePath.
bool TreePaths(const std::vector<TLargePrimeVertex>& t, const std::vector<std::uint32_t>& depth,
               std::uint32_t a, std::uint32_t b, std::vector<std::uint32_t>& left,
               std::vector<std::uint32_t>& right) {
    left.clear();
    right.clear();
    auto up = [&](std::uint32_t& v, std::vector<std::uint32_t>& path) {
        path.push_back(t[v].Degree); // the tree edge to the parent
        v = t[v].Parent;
        return path.size() <= MaxTreePath;
    };
    while (depth[a] > depth[b])
        if (!up(a, left)) return false;
    while (depth[b] > depth[a])
        if (!up(b, right)) return false;
    while (a != b) {
        if (depth[a] == 0) return false; // two roots: not one component
        if (!up(a, left) || !up(b, right)) return false;
    }
    return true;
}

std::uint32_t* CopyList(const std::vector<std::uint32_t>& list) {
    auto* out = new std::uint32_t[list.size()];
    std::copy(list.begin(), list.end(), out);
    return out;
}

// Clears the graph's vertices and counters for a rebuild, keeping its tables' storage.
void ClearGraph(TLargePrimeGraph& graph) {
    if (graph.VertexHash.size() != graph.HashSize()) {
        graph.Reset();
        return;
    }
    graph.VertexHash.assign(graph.HashSize(), 0); // fresh zero pages, cheaper than writing them
    graph.VertexUsed = 1;
    graph.VertexCount = 0;
    graph.ComponentCount = 0;
    graph.FullCount = 0;
    graph.PartialCount = 0;
}

// B_l = (A/p_l)*d_l for each factor p_l of A, as BuildPolyB makes them.
void BTerms(const TSiqsContext& ctx, const std::uint32_t* aFactors, mpz_srcptr a, Mpz* terms) {
    Mpz t;
    for (std::uint32_t l = 0; l < ctx.AFactorCount; ++l) {
        const std::uint32_t k = aFactors[l];
        const std::uint32_t p = ctx.Primes[k];
        mpz_divexact_ui(t, a, p);
        const std::uint32_t g = ModInverse(static_cast<std::uint32_t>(mpz_fdiv_ui(t, p)), p);
        std::uint32_t d = ModMul(g, ctx.SqrtKN[k], p);
        if (d > p / 2) d = p - d;
        mpz_mul_ui(terms[l], t, d);
    }
}

// B number `index`: BuildPolyB's Gray-code walk flips the sign of B_v at every step i with v
// trailing zero bits, starting from all signs +, and keeps the sum reduced into [0, A). So
// B_l is subtracted when it has been flipped an odd number of times, ((index >> l) + 1) / 2.
void BFromTerms(const Mpz* terms, std::uint32_t s, mpz_srcptr a, std::uint32_t index, Mpz& b) {
    mpz_set_ui(b, 0);
    for (std::uint32_t l = 0; l < s; ++l) {
        if ((((index >> l) + 1) >> 1) & 1)
            mpz_sub(b, b, terms[l]);
        else
            mpz_add(b, b, terms[l]);
    }
    mpz_fdiv_r(b, b, a);
}

// The B terms of the A values one checker met last: a B value is then s additions, where
// building all 2^(s-1) of them at every turn of an A took most of the check (with several
// sieving threads their relations alternate in the files). Each sieving thread has an A of
// its own on the go, so the files interleave as many A values as the run had threads; 64
// cover the cores of any machine the sieve runs on.
class TKeptBTerms {
public:
    // Sets `b` to B number `index` of A number `aIndex` (factors `aFactors`, value `a`).
    void BValue(const TSiqsContext& ctx, std::uint32_t aIndex, const std::uint32_t* aFactors,
                mpz_srcptr a, std::uint32_t index, Mpz& b) {
        TSlot* slot = &slots_[0];
        for (TSlot& k : slots_) {
            if (k.AIndex == aIndex) {
                slot = &k;
                break;
            }
            if (k.LastUse < slot->LastUse) slot = &k;
        }
        slot->LastUse = ++uses_;
        if (slot->AIndex != aIndex) {
            slot->AIndex = UINT32_MAX; // until its terms are whole
            BTerms(ctx, aFactors, a, slot->Terms);
            slot->AIndex = aIndex;
        }
        BFromTerms(slot->Terms, ctx.AFactorCount, a, index, b);
    }

private:
    static constexpr std::size_t Slots = 64;
    struct TSlot {
        std::uint32_t AIndex = UINT32_MAX;
        std::uint64_t LastUse = 0;
        Mpz Terms[MaxAFactors];
    };
    std::vector<TSlot> slots_ = std::vector<TSlot>(Slots);
    std::uint64_t uses_ = 0;
};

// The shape checks of ReadRelation for an A of s factors: -4 when the item is malformed or its
// indices are out of order, else 0.
int RelationShape(const TSiqsContext& ctx, std::uint32_t s, const std::uint32_t* words,
                  std::uint32_t wordCount) {
    if (wordCount < 4 || wordCount > MaxItemWords || s == 0 || s > MaxAFactors) return -4;
    if (words[1] >= (1u << (s - 1))) return -4;
    const std::uint32_t n = wordCount - 4;
    const std::uint32_t* listed = words + 2;
    const std::uint32_t f = ctx.FactorBaseSize;
    for (std::uint32_t i = 0; i < n; ++i)
        if (listed[i] >= f || (i > 0 && listed[i] < listed[i - 1])) return -4;
    return 0;
}

// The arithmetic of ReadRelation for an item of good shape, with its B value given; q and
// product are scratch. Q(x) is compared with the product of its listed primes and large
// primes, the same test as dividing them out one by one.
int CheckRelation(const TSiqsContext& ctx, const std::uint32_t* aFactors, std::uint32_t s,
                  mpz_srcptr a, mpz_srcptr b, const std::uint32_t* words, std::uint32_t wordCount,
                  TRelation& out, Mpz& q, Mpz& product) {
    out.Factors = nullptr;
    out.FactorCount = 0;
    const std::uint32_t n = wordCount - 4;
    const std::uint32_t* listed = words + 2;
    const std::uint32_t count = n + s;
    std::unique_ptr<std::uint32_t[]> factors(new std::uint32_t[count]);
    std::merge(listed, listed + n, aFactors, aFactors + s, factors.get());

    // v = A*|x| + B for x >= 0, A*|x| - B for x < 0 (the same square as A*x + B).
    const bool negative = (words[0] & 0x80000000u) != 0;
    mpz_mul_ui(q, a, words[0] & 0x7FFFFFFFu);
    if (negative)
        mpz_sub(q, q, b);
    else
        mpz_add(q, q, b);
    mpz_mul(q, q, q);
    mpz_sub(q, q, ctx.KN);
    const bool signListed = count > 0 && factors[0] == 0;
    if ((mpz_sgn(q) > 0) == signListed) return -6;
    mpz_abs(q, q);
    mpz_set_ui(product, 1);
    for (std::uint32_t i = signListed ? 1 : 0; i < count; ++i) {
        if (factors[i] == 0) return -6;
        const std::uint32_t p = ctx.FactorBase[factors[i]].Prime;
        if (p < 2) return -6;
        mpz_mul_ui(product, product, p);
    }
    for (const std::uint32_t lp : {words[wordCount - 2], words[wordCount - 1]})
        if (lp > 1) mpz_mul_ui(product, product, lp);
    if (mpz_cmp(q, product) != 0) return -6;

    out.Offset = words[0];
    out.PolyIndex = words[1];
    out.FactorCount = count;
    out.LargePrime1 = words[wordCount - 2];
    out.LargePrime2 = words[wordCount - 1];
    out.Factors = factors.release();
    return 0;
}

// A pruned relation on its way through the check: its index record and the number of its A.
struct TSurvivor {
    std::uint32_t Record = 0;
    std::uint32_t AIndex = 0;
};

// The A values met so far, each once whatever the number of its records: the files write an A
// again after another sieving thread's relations.
struct TAValues {
    std::map<std::vector<std::uint32_t>, std::uint32_t> IndexOf;
    std::vector<std::uint32_t> Factors; // s per A, in the order of their numbers

    // The number of the A with these s factors, made (with its value) when it is new.
    std::uint32_t NumberOf(const TSiqsContext& ctx, const std::uint32_t* factors,
                           std::vector<std::unique_ptr<Mpz>>& values) {
        const std::uint32_t s = ctx.AFactorCount;
        auto [known, added] = IndexOf.try_emplace(std::vector<std::uint32_t>(factors, factors + s),
                                                  static_cast<std::uint32_t>(values.size()));
        if (added) {
            auto a = std::make_unique<Mpz>();
            mpz_set_ui(*a, 1);
            for (std::uint32_t l = 0; l < s; ++l)
                mpz_mul_ui(*a, *a, ctx.FactorBase[factors[l]].Prime);
            Factors.insert(Factors.end(), factors, factors + s);
            values.push_back(std::move(a));
        }
        return known->second;
    }
};

// One thread's contiguous share of a batch of survivors. A checked relation's PolyIndex is the
// share's own numbering of the polynomials it met; a relation that failed keeps null Factors.
struct TCheckShare {
    std::size_t Begin = 0, End = 0; // survivors of the batch, and their places in the results
    TKeptBTerms Kept;
    Mpz B, Q, Product;                                       // scratch
    std::unordered_map<std::uint64_t, std::uint32_t> PolyOf; // (A, B index) -> Polys
    std::vector<std::unique_ptr<TSievePoly>> Polys;
    std::vector<std::uint64_t> Keys; // (A, B index) of each of Polys
};

void CheckShare(const TSiqsContext& ctx, const TRelationFiles& files,
                const std::vector<TSurvivor>& batch, const TAValues& as,
                const std::vector<std::unique_ptr<Mpz>>& aValues, TRelation* results,
                TCheckShare& share) {
    const std::uint32_t s = ctx.AFactorCount;
    std::uint32_t words[MaxItemWords];
    for (std::size_t i = share.Begin; i < share.End; ++i) {
        TRelation& r = results[i];
        r = TRelation{};
        std::uint32_t n = 0;
        // The walk read the item before, from the same mapping: it reads again the same.
        if (!files.ReadItem(files.Record(batch[i].Record), words, n)) continue;
        const std::uint32_t a = batch[i].AIndex;
        if (RelationShape(ctx, s, words, n) != 0) continue;
        const std::uint32_t* aFactors = &as.Factors[std::size_t(a) * s];
        const std::uint32_t b = words[1];
        share.Kept.BValue(ctx, a, aFactors, *aValues[a], b, share.B);
        if (CheckRelation(ctx, aFactors, s, *aValues[a], share.B, words, n, r, share.Q,
                          share.Product) != 0)
            continue;
        const std::uint64_t key = std::uint64_t(a) << 32 | b;
        auto [at, fresh] =
            share.PolyOf.try_emplace(key, static_cast<std::uint32_t>(share.Polys.size()));
        if (fresh) { // a failure here fails the whole build: nothing to undo
            auto sp = std::make_unique<TSievePoly>();
            sp->AIndex = a;
            mpz_set(sp->BValue, share.B);
            share.Keys.push_back(key);
            share.Polys.push_back(std::move(sp));
        }
        r.PolyIndex = at->second;
    }
}

// Pass 2: the survivors, checked against their polynomials, into out.Relations, out.Polys and
// out.AValues. An A gets its value once one of its relations survived pruning; an A written
// again is the same A. The survivors go in batches, each split into contiguous shares checked
// in parallel; the batch's results are then taken in file order, so the relations, their
// polynomials and their numbers are those of a single thread, whatever the thread count.
// Each batch covers a window of the data file: the pages behind it are let go, as the walk does.
void CheckSurvivors(const TSiqsContext& ctx, const TRelationFiles& files,
                    const std::vector<TLargePrimePair>& survivors,
                    const std::vector<std::uint32_t>& aRecords, unsigned threads,
                    std::uint64_t window, TCycleSet& out) {
    // Fewer survivors than this to a share are not worth a thread.
    constexpr std::size_t MinShare = 256;
    const std::uint32_t s = ctx.AFactorCount;

    TAValues as;
    std::vector<TCheckShare> shares(threads);
    std::unordered_map<std::uint64_t, std::uint32_t> polyIndexOf; // (A, B index) -> out.Polys
    polyIndexOf.reserve(survivors.size());
    out.Relations.reserve(survivors.size());
    out.Polys.reserve(survivors.size());
    std::vector<TSurvivor> batch;
    std::vector<std::uint32_t> aWords(MaxItemWords);
    std::size_t nextA = 0;                    // into aRecords: the first A record after the last
    std::uint32_t currentAIndex = UINT32_MAX; // the A of the last survivor
    // A batch spans as many records as hold `window` bytes of data on average: reading every
    // survivor's index record to see where its data lies cost more than the window is worth.
    const std::uint64_t span = std::max<std::uint64_t>(
        1, window * files.RecordCount() / std::max<std::size_t>(1, files.DataBytes()));
    bool releasePending = false;
    std::uint32_t releaseRecord = 0;
    std::size_t releaseBytes = 0;
    std::size_t next = 0;
    while (next < survivors.size()) {
        // The batch: its survivors with the number of their A.
        batch.clear();
        const std::uint64_t end = survivors[next].Record + span;
        for (; next < survivors.size(); ++next) {
            const std::uint32_t record = survivors[next].Record;
            if (!batch.empty() && record >= end) break;
            std::size_t at = nextA;
            while (at < aRecords.size() && aRecords[at] < record)
                ++at;
            if (at != nextA || currentAIndex == UINT32_MAX) {
                nextA = at;
                // The walk accepted this A record and passed no relation without one.
                if (at == 0) throw EngineError("SIQS error: relation without its A");
                std::uint32_t n = 0;
                if (!files.ReadItem(files.Record(aRecords[at - 1]), aWords.data(), n) || n != s)
                    throw EngineError("SIQS error: relation files changed while read");
                currentAIndex = as.NumberOf(ctx, aWords.data(), out.AValues);
            }
            batch.push_back(TSurvivor{record, currentAIndex});
        }

        // The check, in shares of at least MinShare survivors.
        const std::size_t count = batch.size();
        const std::size_t used = std::clamp<std::size_t>(count / MinShare, 1, threads);
        const std::size_t base = out.Relations.size();
        out.Relations.resize(base + count); // reserved: the places do not move
        TRelation* results = out.Relations.data() + base;
        for (std::size_t k = 0; k < used; ++k) {
            TCheckShare& share = shares[k];
            share.Begin = count * k / used;
            share.End = count * (k + 1) / used;
            share.PolyOf.clear();
            share.Polys.clear();
            share.Keys.clear();
        }
        // The pages behind the last batch are let go beside the check: letting go of them
        // stops every thread that touched them.
        RunParts(static_cast<unsigned>(used) + releasePending, [&](unsigned k) {
            if (k < used)
                CheckShare(ctx, files, batch, as, out.AValues, results, shares[k]);
            else
                files.Release(releaseRecord, releaseBytes);
        });

        // The results in file order: the failed ones counted and dropped, every polynomial
        // numbered where a single thread would have met it first. A relation moves only once
        // nothing more can throw for it, so none is ever held twice.
        std::size_t kept = base;
        for (std::size_t k = 0; k < used; ++k) {
            TCheckShare& share = shares[k];
            std::vector<std::uint32_t> global(share.Polys.size(), UINT32_MAX);
            for (std::size_t i = share.Begin; i < share.End; ++i) {
                TRelation& r = results[i];
                if (!r.Factors) {
                    ++out.Counts.BadRecords;
                    continue;
                }
                std::uint32_t& g = global[r.PolyIndex];
                if (g == UINT32_MAX) {
                    auto [at, fresh] = polyIndexOf.try_emplace(
                        share.Keys[r.PolyIndex], static_cast<std::uint32_t>(out.Polys.size()));
                    if (fresh) out.Polys.push_back(std::move(share.Polys[r.PolyIndex])); // reserved
                    g = at->second;
                }
                r.PolyIndex = g;
                TRelation& place = out.Relations[kept++];
                if (&place != &r) {
                    place = r;
                    r.Factors = nullptr;
                }
            }
        }
        out.Relations.resize(kept);
        for (std::size_t k = 0; k < used; ++k) {
            shares[k].PolyOf.clear();
            shares[k].Polys.clear();
            shares[k].Keys.clear();
        }
        releasePending = true;
        releaseRecord = batch.back().Record + 1;
        releaseBytes = next < survivors.size() ? files.Record(survivors[next].Record).DataStart
                                               : files.DataBytes();
    }
    if (releasePending) files.Release(releaseRecord, releaseBytes);
}

} // namespace

TCycleSet::~TCycleSet() {
    FreeCycles(Cycles);
    FreeRelations(Relations);
}

void FreeRelations(std::vector<TRelation>& relations) {
    for (TRelation& r : relations) {
        delete[] r.Factors;
        r.Factors = nullptr;
    }
    relations.clear();
}

void FreeCycles(std::vector<TCycle>& cycles) {
    for (TCycle& c : cycles) {
        delete[] c.Rows;
        delete[] c.Relations;
        c.Rows = nullptr;
        c.Relations = nullptr;
    }
    cycles.clear();
}

int ReadRelation(const TSiqsContext& ctx, const TPolyState& poly, const std::uint32_t* words,
                 std::uint32_t wordCount, TRelation& out) {
    out.Factors = nullptr;
    out.FactorCount = 0;
    const std::uint32_t s = poly.AFactorCount;
    if (RelationShape(ctx, s, words, wordCount) != 0) return -4;
    Mpz q, product;
    return CheckRelation(ctx, poly.AFactorIndex, s, poly.PolyA, poly.PolyB[words[1]], words,
                         wordCount, out, q, product);
}

void PolyBTerms(const TSiqsContext& ctx, const std::uint32_t* aFactors, mpz_srcptr a,
                Mpz* terms) {
    BTerms(ctx, aFactors, a, terms);
}

void PolyBFromTerms(const Mpz* terms, std::uint32_t s, mpz_srcptr a, std::uint32_t index,
                    Mpz& b) {
    BFromTerms(terms, s, a, index, b);
}

void PolyBValue(const TSiqsContext& ctx, const std::uint32_t* aFactors, mpz_srcptr a,
                std::uint32_t index, Mpz& b) {
    Mpz terms[MaxAFactors];
    BTerms(ctx, aFactors, a, terms);
    BFromTerms(terms, ctx.AFactorCount, a, index, b);
}

void PruneSingletons(std::vector<TLargePrimePair>& entries, TLargePrimeGraph& graph) {
    // The graph's tables serve as the hash of the large primes only: one lookup numbers each end
    // of an edge, with no union-find, and the degrees go to a compact array that the passes
    // below read at random (a few MB, where the vertex table is tens). The lookups are bound by
    // memory latency, so the chain heads of the entries a little ahead are fetched early.
    ClearGraph(graph);
    auto& t = graph.VertexTable;
    if (t.empty()) t.resize(1024);
    graph.VertexCapacity = static_cast<std::uint32_t>(t.size());
    std::vector<std::uint32_t> degree;
    const auto vertexOf = [&](std::uint32_t prime) {
        if (graph.VertexUsed >= t.size()) {
            if (t.size() > 0x3FFFFFFFu) throw EngineError("SIQS error: Out of memory");
            t.resize(t.size() * 2);
            graph.VertexCapacity = static_cast<std::uint32_t>(t.size());
        }
        const std::uint32_t v = FindOrAddVertex(graph, prime, graph.VertexUsed);
        if (v == graph.VertexUsed) ++graph.VertexUsed;
        return v;
    };
    constexpr std::size_t Ahead = 16;
    const std::size_t n = entries.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i + Ahead < n) {
            const TLargePrimePair& a = entries[i + Ahead];
            __builtin_prefetch(&graph.VertexHash[graph.Hash(a.LargePrime1)]);
            __builtin_prefetch(&graph.VertexHash[graph.Hash(a.LargePrime2)]);
        }
        TLargePrimePair& e = entries[i];
        if (e.LargePrime1 == e.LargePrime2) continue;
        e.Vertex1 = vertexOf(e.LargePrime1);
        e.Vertex2 = vertexOf(e.LargePrime2);
        if (degree.size() < graph.VertexUsed)
            degree.resize(std::max<std::size_t>(graph.VertexUsed, degree.size() * 2));
        ++degree[e.Vertex1];
        ++degree[e.Vertex2];
    }
    graph.VertexCount = graph.VertexUsed - 1;
    for (;;) {
        std::size_t kept = 0;
        for (const TLargePrimePair& e : entries) {
            bool keep = true;
            if (e.LargePrime1 != e.LargePrime2) {
                if (degree[e.Vertex1] < 2) {
                    --degree[e.Vertex2];
                    keep = false;
                } else if (degree[e.Vertex2] < 2) {
                    --degree[e.Vertex1];
                    keep = false;
                }
            }
            if (keep) entries[kept++] = e;
        }
        if (kept == entries.size()) break;
        entries.resize(kept);
    }
    entries.shrink_to_fit();
}

bool RelationLess(const TRelation& a, const TRelation& b) {
    if (a.LargePrime2 != b.LargePrime2) return a.LargePrime2 < b.LargePrime2;
    if (a.LargePrime1 != b.LargePrime1) return a.LargePrime1 < b.LargePrime1;
    if (a.FactorCount != b.FactorCount) return a.FactorCount < b.FactorCount;
    return std::lexicographical_compare(a.Factors, a.Factors + a.FactorCount, b.Factors,
                                        b.Factors + b.FactorCount);
}

void SortUniqueRelations(std::vector<TRelation>& relations) {
    std::sort(relations.begin(), relations.end(), RelationLess);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < relations.size(); ++i) {
        if (kept > 0 && !RelationLess(relations[kept - 1], relations[i])) {
            delete[] relations[i].Factors;
            relations[i].Factors = nullptr;
            continue;
        }
        relations[kept++] = relations[i];
    }
    relations.resize(kept);
}

std::vector<TCycle> GrowCycles(std::vector<TRelation>& relations, TLargePrimeGraph& graph) {
    ClearGraph(graph);
    for (const TRelation& r : relations)
        CountRelation(graph, r.LargePrime1, r.LargePrime2);
    // Independent cycles plus full relations: the number of sets to expect.
    const std::uint32_t expected = graph.RelationCount();

    // Every component's root is reached from the start; other vertices once a tree edge hangs
    // them on a reached vertex. Degree now holds that tree edge.
    auto& t = graph.VertexTable;
    for (std::uint32_t v = 1; v < graph.VertexUsed; ++v)
        if (t[v].Parent != v) t[v].Parent = 0;
    std::vector<std::uint32_t> depth(graph.VertexUsed, 0);

    std::vector<TCycle> cycles;
    cycles.reserve(expected);
    try {
        std::vector<std::uint32_t> left, right;
        const std::uint32_t n = static_cast<std::uint32_t>(relations.size());
        std::uint32_t placedUpTo = 0; // relations before this position are placed
        for (;;) {
            std::uint32_t placed = 0;
            for (std::uint32_t i = placedUpTo; i < n && cycles.size() < expected; ++i) {
                const TRelation r = relations[i];
                const std::uint32_t at = placedUpTo;
                if (r.LargePrime1 == r.LargePrime2) {
                    std::swap(relations[i], relations[at]);
                    cycles.push_back(TCycle{nullptr, 0, 1, CopyList({at})});
                } else {
                    const std::uint32_t a = FindVertex(graph, r.LargePrime1);
                    const std::uint32_t b = FindVertex(graph, r.LargePrime2);
                    const bool reachedA = t[a].Parent != 0, reachedB = t[b].Parent != 0;
                    if (!reachedA && !reachedB) continue; // for a later pass
                    std::swap(relations[i], relations[at]);
                    if (!reachedA) {
                        t[a].Parent = b;
                        t[a].Degree = at;
                        depth[a] = depth[b] + 1;
                    } else if (!reachedB) {
                        t[b].Parent = a;
                        t[b].Degree = at;
                        depth[b] = depth[a] + 1;
                    } else if (TreePaths(t, depth, a, b, left, right)) {
                        left.insert(left.end(), right.begin(), right.end());
                        left.push_back(at);
                        const auto size = static_cast<std::uint32_t>(left.size());
                        cycles.push_back(TCycle{nullptr, 0, size, CopyList(left)});
                    }
                }
                ++placedUpTo;
                ++placed;
            }
            // A pass that places nothing leaves only relations no tree can reach.
            if (placed == 0 || placedUpTo >= n || cycles.size() >= expected) break;
        }
    } catch (...) {
        FreeCycles(cycles);
        throw;
    }
    std::sort(cycles.begin(), cycles.end(),
              [](const TCycle& x, const TCycle& y) { return x.RelationCount < y.RelationCount; });
    return cycles;
}

void BuildCycles(const TSiqsContext& ctx, const std::filesystem::path& indexPath,
                 const std::filesystem::path& dataPath, TLargePrimeGraph& graph, TCycleSet& out,
                 unsigned threads, std::uint32_t batchBytes) {
    const std::uint32_t f = ctx.FactorBaseSize;
    const std::uint32_t s = ctx.AFactorCount;
    if (f < 2 || s == 0 || s > MaxAFactors)
        throw EngineError("SIQS error: cycle building needs a factor base and an A plan");
    FreeCycles(out.Cycles);
    FreeRelations(out.Relations);
    out.Polys.clear();
    out.AValues.clear();
    out.Counts = TReplayCounts{};
    threads = threads ? threads : std::max(1u, std::thread::hardware_concurrency());

    try {
        using Clock = std::chrono::steady_clock;
        auto t0 = Clock::now();
        const auto lap = [&t0](double& seconds) {
            const auto now = Clock::now();
            seconds = std::chrono::duration<double>(now - t0).count();
            t0 = now;
        };
        TRelationFiles files(indexPath, dataPath);

        // Pass 1: the large primes of every well-formed relation, pruned before any arithmetic,
        // and where each accepted A record stands: a relation belongs to the last A before it.
        std::vector<TLargePrimePair> work;
        // The sieve's graph counted the stored relations: room for them at once, rather than
        // doubling past them (a hint; the list still grows if the files hold more).
        work.reserve(
            std::max<std::size_t>(10000, std::size_t(graph.FullCount) + graph.PartialCount + 1024));
        std::vector<std::uint32_t> aRecords;
        const TRelationWalk first = WalkRelationFiles(
            files, f, s,
            [&aRecords](std::uint32_t record, const std::uint32_t*, std::uint32_t) {
                aRecords.push_back(record);
            },
            [&work](std::uint32_t record, const std::uint32_t* w, std::uint32_t n) {
                work.push_back(TLargePrimePair{record, w[n - 2], w[n - 1], 0, 0});
            });
        out.Counts = first.Counts;
        lap(out.Seconds.Walk);
        PruneSingletons(work, graph);
        // The graph of every stored relation is done with; the cycles are grown on a graph of
        // the survivors, a fraction of its size.
        graph.Release();
        lap(out.Seconds.Prune);

        // 16 MB of data as the walk keeps, and a little more for every further thread.
        const std::uint64_t window =
            batchBytes ? batchBytes
                       : (std::uint64_t(16) << 20) + (std::uint64_t(threads - 1) << 21);
        CheckSurvivors(ctx, files, work, aRecords, threads, window, out);
        std::vector<TLargePrimePair>().swap(work);
        lap(out.Seconds.Check);
        SortUniqueRelations(out.Relations);
        lap(out.Seconds.Unique);
        out.Cycles = GrowCycles(out.Relations, graph);
        lap(out.Seconds.Grow);
    } catch (const std::bad_alloc&) {
        throw EngineError("SIQS error: Out of memory");
    }
}

} // namespace qz::siqs
