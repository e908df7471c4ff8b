// The matrix step: cycles become the columns of a sparse GF(2) matrix (a row per factor-base
// index, a 1 where the cycle's product has an odd exponent), which is thinned and handed to
// lancmatrix for up to 64 dependencies.
#pragma once

#include "EngineError.h"
#include "SIQSAuxiliaryUnit.h"
#include "cyclesUnit.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qz::siqs {

// The matrix step had fewer columns than rows once it was thinned: no dependency is to be
// expected, and more relations are what it needs, not a repair.
class TooFewRelations : public EngineError {
public:
    TooFewRelations(std::uint32_t columns, std::uint32_t rows)
        : EngineError("SIQS error: too few relations for the matrix (" + std::to_string(columns) +
                      " columns for " + std::to_string(rows) + " rows)"),
          Columns(columns), Rows(rows) {}
    std::uint32_t Columns, Rows;
};

// The random source lancmatrix draws its start block from.
using TRandomSource = std::uint32_t (*)();

// Builds the columns from the shortest cycles, filters them, solves, and returns one word per
// kept column (bit k set: the column belongs to dependency k). Every dependency returned sums
// to zero in every row. On return set.Cycles holds exactly the `ncols` kept columns, with their
// Relations lists and without Rows. Returns an empty vector when `abortRequested` is seen while
// retrying. Throws TooFewRelations when the thinned matrix has no columns, or no more columns
// than rows and no dependency, and otherwise EngineError "SIQS error: Matrix is corrupted", "SIQS
// error: Out of memory", "SIQS error: Only trivial dependencies found" and "SIQS error: Block
// Lanczos failed ..." (32 failed starts). `status` receives "Running Block Lanczos algorithm" and
// "Block Lanczos halted after %d iterations". Building the columns and Block Lanczos run on up to
// `threads` threads (0: one per core); the result does not depend on how many.
std::vector<std::uint64_t> SolveMatrix(const TSiqsContext& ctx, TCycleSet& set,
                                       std::uint32_t& ncols,
                                       const std::atomic<bool>& abortRequested,
                                       const std::function<void(const std::string&)>& status,
                                       unsigned threads = 1);
// The same with a chosen random source (the one above uses NextRandom).
std::vector<std::uint64_t> SolveMatrix(const TSiqsContext& ctx, TCycleSet& set,
                                       std::uint32_t& ncols,
                                       const std::atomic<bool>& abortRequested,
                                       const std::function<void(const std::string&)>& status,
                                       TRandomSource random, unsigned threads = 1);

// Every value whose number of occurrences in the two ascending lists together is odd, once,
// ascending, into `out` (room for na + nb); returns how many were written.
std::uint32_t MergeOddIndices(const std::uint32_t* a, std::uint32_t na, const std::uint32_t* b,
                              std::uint32_t nb, std::uint32_t* out);
// Fills Rows and Weight of the first `ncols` cycles from their relations' factors, frees and
// drops the cycles after them, and sorts the columns by Weight. A column may hold any number of
// rows. Runs on up to `threads` threads; the columns do not depend on how many.
void BuildColumns(std::uint32_t ncols, std::vector<TCycle>& cycles,
                  const std::vector<TRelation>& relations, unsigned threads = 1);
// Drops columns (freeing their lists) until every row in use occurs in at least two columns and
// there are at most 64 more columns than rows in use; the columns keep their order. Returns the
// number of rows in use.
std::uint32_t FilterColumns(std::uint32_t nrows, std::vector<TCycle>& columns);

} // namespace qz::siqs
