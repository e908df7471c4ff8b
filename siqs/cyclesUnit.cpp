// Cycle building: reads the relation files back, prunes relations that cannot close a cycle,
// checks the survivors arithmetically, removes duplicates and turns every non-tree edge of the
// large-prime graph's spanning forest into a set of relations whose large primes pair up.
#include "cyclesUnit.h"

#include "EngineError.h"
#include "polyUnit.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <new>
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
    if (wordCount < 4 || wordCount > MaxItemWords || s == 0 || s > MaxAFactors) return -4;
    const std::uint32_t n = wordCount - 4;
    const std::uint32_t bIndex = words[1];
    if (bIndex >= poly.PolyCount()) return -4;
    const std::uint32_t* listed = words + 2;
    const std::uint32_t f = ctx.FactorBaseSize;
    for (std::uint32_t i = 0; i < n; ++i)
        if (listed[i] >= f || (i > 0 && listed[i] < listed[i - 1])) return -4;

    const std::uint32_t count = n + s;
    std::unique_ptr<std::uint32_t[]> factors(new std::uint32_t[count]);
    std::merge(listed, listed + n, poly.AFactorIndex, poly.AFactorIndex + s, factors.get());

    // v = A*|x| + B for x >= 0, A*|x| - B for x < 0 (the same square as A*x + B).
    const bool negative = (words[0] & 0x80000000u) != 0;
    Mpz q;
    mpz_mul_ui(q, poly.PolyA, words[0] & 0x7FFFFFFFu);
    if (negative)
        mpz_sub(q, q, poly.PolyB[bIndex]);
    else
        mpz_add(q, q, poly.PolyB[bIndex]);
    mpz_mul(q, q, q);
    mpz_sub(q, q, ctx.KN);
    const bool signListed = count > 0 && factors[0] == 0;
    if ((mpz_sgn(q) > 0) == signListed) return -6;
    mpz_abs(q, q);
    for (std::uint32_t i = signListed ? 1 : 0; i < count; ++i) {
        if (factors[i] == 0) return -6;
        const std::uint32_t p = ctx.FactorBase[factors[i]].Prime;
        if (p < 2 || !mpz_divisible_ui_p(q, p)) return -6;
        mpz_divexact_ui(q, q, p);
    }
    for (const std::uint32_t lp : {words[wordCount - 2], words[wordCount - 1]}) {
        if (lp <= 1) continue;
        if (!mpz_divisible_ui_p(q, lp)) return -6;
        mpz_divexact_ui(q, q, lp);
    }
    if (mpz_cmp_ui(q, 1) != 0) return -6;

    out.Offset = words[0];
    out.PolyIndex = bIndex;
    out.FactorCount = count;
    out.LargePrime1 = words[wordCount - 2];
    out.LargePrime2 = words[wordCount - 1];
    out.Factors = factors.release();
    return 0;
}

void PruneSingletons(std::vector<TLargePrimePair>& entries, TLargePrimeGraph& graph) {
    ClearGraph(graph);
    for (const TLargePrimePair& e : entries)
        if (e.LargePrime1 != e.LargePrime2) AddLargePrimeEdge(graph, e.LargePrime1, e.LargePrime2);
    for (TLargePrimePair& e : entries) {
        if (e.LargePrime1 == e.LargePrime2) continue;
        e.Vertex1 = FindVertex(graph, e.LargePrime1);
        e.Vertex2 = FindVertex(graph, e.LargePrime2);
    }
    auto& t = graph.VertexTable;
    for (;;) {
        std::size_t kept = 0;
        for (const TLargePrimePair& e : entries) {
            bool keep = true;
            if (e.LargePrime1 != e.LargePrime2) {
                if (t[e.Vertex1].Degree < 2) {
                    --t[e.Vertex2].Degree;
                    keep = false;
                } else if (t[e.Vertex2].Degree < 2) {
                    --t[e.Vertex1].Degree;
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
                 const std::filesystem::path& dataPath, TLargePrimeGraph& graph, TCycleSet& out) {
    const std::uint32_t f = ctx.FactorBaseSize;
    const std::uint32_t s = ctx.AFactorCount;
    if (f < 2 || s == 0 || s > MaxAFactors)
        throw EngineError("SIQS error: cycle building needs a factor base and an A plan");
    FreeCycles(out.Cycles);
    FreeRelations(out.Relations);
    out.Polys.clear();
    out.AValues.clear();
    out.Counts = TReplayCounts{};

    try {
        TRelationFiles files(indexPath, dataPath);

        // Pass 1: the large primes of every well-formed relation, pruned before any arithmetic.
        std::vector<TLargePrimePair> work;
        // The sieve's graph counted the stored relations: room for them at once, rather than
        // doubling past them (a hint; the list still grows if the files hold more).
        work.reserve(
            std::max<std::size_t>(10000, std::size_t(graph.FullCount) + graph.PartialCount + 1024));
        const TRelationWalk first = WalkRelationFiles(
            files, f, s, nullptr,
            [&work](std::uint32_t record, const std::uint32_t* w, std::uint32_t n) {
                work.push_back(TLargePrimePair{record, w[n - 2], w[n - 1], 0, 0});
            });
        out.Counts = first.Counts;
        PruneSingletons(work, graph);
        // The graph of every stored relation is done with; the cycles are grown on a graph of
        // the survivors, a fraction of its size.
        graph.Release();

        // Pass 2: the survivors, checked against their polynomials. An A gets its value and
        // its B values only once one of its relations survived; an A written again (as the
        // sieve does when relations of several A values interleave) is the same A.
        // The B values of the A values met last are kept: with several sieving threads their
        // relations alternate in the files, and building every B of an A again at each turn
        // took most of this step (24,000 times for one two-thread run at 80 digits).
        // The locals of this pass (the B values, the A and polynomial maps) and the pruned list
        // end with it, before the cycles are grown.
        {
            // Each sieving thread has an A of its own on the go, so the files interleave as many
            // A values as the run had threads: with fewer kept than that, every turn rebuilt
            // the B values (2.2 s of one thread at 90 digits on 15 threads, with 8 kept). 64
            // cover the cores of any machine the sieve runs on; a slot is filled only when met.
            constexpr std::size_t KeptBValues = 64;
            struct TBValues {
                TPolyState Poly;
                std::uint32_t AIndex = UINT32_MAX;
                std::uint64_t LastUse = 0;
                bool Allocated = false;
            };
            std::vector<TBValues> kept(KeptBValues);
            std::uint64_t uses = 0;
            std::map<std::vector<std::uint32_t>, std::uint32_t> aIndexOf;
            std::unordered_map<std::uint64_t, std::uint32_t> polyIndexOf; // (A, B index) -> poly
            std::vector<std::uint32_t> currentA;
            std::size_t next = 0;
            out.Relations.reserve(work.size());
            auto onA = [&](std::uint32_t, const std::uint32_t* w, std::uint32_t n) {
                currentA.assign(w, w + n);
            };
            auto onRelation = [&](std::uint32_t record, const std::uint32_t* w, std::uint32_t n) {
                if (next >= work.size() || work[next].Record != record) return;
                ++next;
                auto [at, added] =
                    aIndexOf.try_emplace(currentA, static_cast<std::uint32_t>(out.AValues.size()));
                const std::uint32_t aIndex = at->second;
                if (added) {
                    auto a = std::make_unique<Mpz>();
                    mpz_set_ui(*a, 1);
                    for (const std::uint32_t k : currentA)
                        mpz_mul_ui(*a, *a, ctx.FactorBase[k].Prime);
                    out.AValues.push_back(std::move(a));
                }
                TBValues* slot = &kept[0];
                for (TBValues& k : kept) {
                    if (k.AIndex == aIndex) {
                        slot = &k;
                        break;
                    }
                    if (k.LastUse < slot->LastUse) slot = &k;
                }
                slot->LastUse = ++uses;
                TPolyState& poly = slot->Poly;
                if (slot->AIndex != aIndex) {
                    if (!slot->Allocated) {
                        AllocPolyB(ctx, slot->Poly);
                        slot->Allocated = true;
                    }
                    std::copy(currentA.begin(), currentA.end(), poly.AFactorIndex);
                    mpz_set(poly.PolyA, *out.AValues[aIndex]);
                    BuildPolyB(ctx, poly);
                    slot->AIndex = aIndex;
                }
                TRelation r;
                if (ReadRelation(ctx, poly, w, n, r) != 0) {
                    ++out.Counts.BadRecords;
                    return;
                }
                std::unique_ptr<std::uint32_t[]> factors(r.Factors);
                const std::uint32_t b = r.PolyIndex;
                auto [known, fresh] = polyIndexOf.try_emplace(
                    std::uint64_t(aIndex) << 32 | b, static_cast<std::uint32_t>(out.Polys.size()));
                if (fresh) {
                    auto sp = std::make_unique<TSievePoly>();
                    sp->AIndex = aIndex;
                    mpz_set(sp->BValue, poly.PolyB[b]);
                    out.Polys.push_back(std::move(sp));
                }
                r.PolyIndex = known->second;
                factors.release();
                out.Relations.push_back(r); // reserved: cannot throw
            };
            WalkRelationFiles(files, f, s, onA, onRelation);
        }
        std::vector<TLargePrimePair>().swap(work);

        SortUniqueRelations(out.Relations);
        out.Cycles = GrowCycles(out.Relations, graph);
    } catch (const std::bad_alloc&) {
        throw EngineError("SIQS error: Out of memory");
    }
}

} // namespace qz::siqs
