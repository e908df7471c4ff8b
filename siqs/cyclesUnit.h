// Cycle building: the relation files read back into relations, their polynomials and A values,
// and the sets of relations (cycles) in which every large prime occurs an even number of times.
// A cycle is also a column of the GF(2) matrix, laid out as gfsolve32's matrix_column.
#pragma once

#include "SIQSAuxiliaryUnit.h"
#include "relationsUnit.h"

#include <gfsolve32.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace qz::siqs {

struct TRelation {
    std::uint32_t Offset = 0;      // x, sign in bit 31
    std::uint32_t PolyIndex = 0;   // index into TCycleSet::Polys
    std::uint32_t FactorCount = 0; // entries of Factors
    std::uint32_t LargePrime1 = 1; // smaller, 1 = none
    std::uint32_t LargePrime2 = 1;
    std::uint32_t* Factors = nullptr; // all factor-base indices of Q(x), A's included, ascending
};

struct TSievePoly {
    std::uint32_t AIndex = 0; // into TCycleSet::AValues
    Mpz BValue;
};

// Field order and size are gfsolve32's matrix_column: the library reads Rows and Weight.
struct TCycle {
    std::uint32_t* Rows = nullptr;
    std::uint32_t Weight = 0;
    std::uint32_t RelationCount = 0;
    std::uint32_t* Relations = nullptr; // indices into TCycleSet::Relations
};
static_assert(sizeof(TCycle) == sizeof(matrix_column));
static_assert(offsetof(TCycle, Rows) == offsetof(matrix_column, row_indices));
static_assert(offsetof(TCycle, Weight) == offsetof(matrix_column, weight));

// A cycle of more relations than this on either side of its closing relation is left out.
constexpr std::uint32_t MaxTreePath = 100;

// Everything cycle building hands on to the matrix and the square root; frees what it owns.
struct TCycleSet {
    std::vector<TRelation> Relations;
    std::vector<std::unique_ptr<TSievePoly>> Polys;
    std::vector<std::unique_ptr<Mpz>> AValues;
    std::vector<TCycle> Cycles;
    TReplayCounts Counts; // what reading back could not use
    // Seconds of the stages of BuildCycles: the walk through the files, pruning, the arithmetic
    // check (with its reading of the survivors), removing duplicates, growing the cycles.
    struct {
        double Walk = 0, Prune = 0, Check = 0, Unique = 0, Grow = 0;
    } Seconds;
    TCycleSet() = default;
    ~TCycleSet();
    TCycleSet(const TCycleSet&) = delete;
    TCycleSet& operator=(const TCycleSet&) = delete;
};

// Reads the slot's files back and builds the cycles (sorted by relation count). `graph` is
// rebuilt from the unique relations. Damaged or unusable records are skipped and counted in
// out.Counts; throws EngineError only when the files cannot be read at all. The relations are
// checked on up to `threads` threads (0: one per core); everything in `out` is the same for any
// thread count. They are checked in batches, each over `batchBytes` of the data file (0: 16 MB
// and 2 MB more for every further thread; the tests take less, for many batches).
void BuildCycles(const TSiqsContext& ctx, const std::filesystem::path& indexPath,
                 const std::filesystem::path& dataPath, TLargePrimeGraph& graph, TCycleSet& out,
                 unsigned threads = 1, std::uint32_t batchBytes = 0);
// Reads one stored relation item (x word, B index, factor indices, the two large primes) of the
// A in `poly` (whose PolyB holds that A's B values) and checks that Q(x) = (A*x + B)^2 - kN is
// exactly the product of its listed primes and large primes. Fills `out` (Factors merged with
// A's indices, PolyIndex = the B index) and returns 0; returns -4 when the item is malformed or
// its indices are out of order, -6 when the arithmetic fails; `out.Factors` is then null.
int ReadRelation(const TSiqsContext& ctx, const TPolyState& poly, const std::uint32_t* words,
                 std::uint32_t wordCount, TRelation& out);
// B number `index` (below 2^(s-1)) of the A with factor-base indices `aFactors` (ctx.AFactorCount
// of them) and value `a`: the same as PolyB[index] after BuildPolyB, computed alone.
// The same in two steps, for many B values of one A: its s terms B_l = (A/p_l)*d_l once
// (`terms` holds ctx.AFactorCount of them), then each B value from them with s additions.
void PolyBTerms(const TSiqsContext& ctx, const std::uint32_t* aFactors, mpz_srcptr a, Mpz* terms);
void PolyBFromTerms(const Mpz* terms, std::uint32_t s, mpz_srcptr a, std::uint32_t index, Mpz& b);
void PolyBValue(const TSiqsContext& ctx, const std::uint32_t* aFactors, mpz_srcptr a,
                std::uint32_t index, Mpz& b);
// Frees every Factors list and empties the array.
void FreeRelations(std::vector<TRelation>& relations);
// Frees every Rows and Relations list and empties the array.
void FreeCycles(std::vector<TCycle>& cycles);

// The stages of BuildCycles, for the tests.

// A stored relation reduced to what pruning needs.
struct TLargePrimePair {
    std::uint32_t Record = 0; // index record of the relation
    std::uint32_t LargePrime1 = 1;
    std::uint32_t LargePrime2 = 1;
    std::uint32_t Vertex1 = 0; // filled by PruneSingletons
    std::uint32_t Vertex2 = 0;
};
// Drops, until none is left, every relation with two different large primes one of which
// occurs in no other relation: it cannot lie on a cycle. Kept entries keep their order; `graph`'s
// tables are rebuilt from the input to number the vertices.
void PruneSingletons(std::vector<TLargePrimePair>& entries, TLargePrimeGraph& graph);
// Orders relations by LargePrime2, LargePrime1, FactorCount, then Factors.
bool RelationLess(const TRelation& a, const TRelation& b);
// Sorts the relations and keeps one of every run of equal ones (x and polynomial aside),
// freeing the others' Factors.
void SortUniqueRelations(std::vector<TRelation>& relations);
// Rebuilds `graph` from the relations (only their large primes are read; FullCount and
// PartialCount become the counts of these relations), grows spanning trees and makes every
// non-tree edge a cycle. The relations are reordered; the cycles index the new order and come
// sorted by RelationCount. A cycle longer than MaxTreePath on either side is skipped.
std::vector<TCycle> GrowCycles(std::vector<TRelation>& relations, TLargePrimeGraph& graph);

} // namespace qz::siqs
