// The matrix step: columns from cycles, filtering, and the hand-off to lancmatrix with retries
// and a check of every dependency it returns.
#include "gf2Unit.h"

#include "EngineError.h"
#include "RNDGen.h"

#include <gfsolve32.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <thread>

namespace qz::siqs {

namespace {

// Only breakdowns and failed checks use up these attempts in SolveMatrix; an invalid-argument or
// out-of-memory result ends the loop at once.
constexpr int MaxSolveAttempts = 32;

[[noreturn]] void Corrupted() {
    throw EngineError("SIQS error: Matrix is corrupted");
}

// The row lists belong to the matrix step only: whatever happens, none outlives it.
struct TRowListsGuard {
    // Refers to the caller's cycle list, whose Relations lists are left alone, so the cycles still
    // name their relations after the rows are gone.
    std::vector<TCycle>& Columns;
    ~TRowListsGuard() {
        for (TCycle& c : Columns) {
            delete[] c.Rows;
            c.Rows = nullptr;
            c.Weight = 0;
        }
    }
};

// Numbers the rows in use 0, 1, ... in their order, so the matrix handed on has no empty rows.
std::uint32_t RenumberRows(std::uint32_t nrows, std::vector<TCycle>& columns) {
    // First a mark for rows in use, then the new index: rows 2, 5 and 9 become 0, 1 and 2. Unused
    // rows also read 0, but no column looks them up. The numbering is monotonic, so ascending row
    // lists stay ascending.
    std::vector<std::uint32_t> number(nrows, 0);
    for (const TCycle& c : columns)
        for (std::uint32_t k = 0; k < c.Weight; ++k)
            number[c.Rows[k]] = 1;
    std::uint32_t used = 0;
    for (std::uint32_t& n : number)
        n = n ? used++ : 0;
    for (TCycle& c : columns)
        for (std::uint32_t k = 0; k < c.Weight; ++k)
            c.Rows[k] = number[c.Rows[k]];
    return used;
}

// Clears every dependency bit whose columns do not cancel in some row, so that no false
// congruence reaches the square root (lancmatrix checks only rows below ncols).
void KeepTrueDependencies(std::uint32_t nrows, const std::vector<TCycle>& columns,
                          std::vector<std::uint64_t>& deps) {
    // Bit b of deps[j] says that column j belongs to dependency b, so one XOR word per row tests
    // 64 dependencies at once. With columns {0,1} and {1} both in dependency 0, row 1 cancels but
    // sum[0] is 1, so bit 0 is cleared in every word.
    std::vector<std::uint64_t> sum(nrows, 0);
    for (std::size_t j = 0; j < columns.size(); ++j)
        for (std::uint32_t k = 0; k < columns[j].Weight; ++k)
            sum[columns[j].Rows[k]] ^= deps[j];
    std::uint64_t bad = 0;
    for (const std::uint64_t s : sum)
        bad |= s;
    for (std::uint64_t& d : deps)
        d &= ~bad;
}

} // namespace

// Adds two ascending lists modulo 2, counting repeats within a list as well as across both. For a
// = {1,3,3} and b = {1,1,4}, index 1 occurs three times and stays, 3 occurs twice and goes, 4
// stays: the result is {1,4}. The output needs room for na + nb entries.
std::uint32_t MergeOddIndices(const std::uint32_t* a, std::uint32_t na, const std::uint32_t* b,
                              std::uint32_t nb, std::uint32_t* out) {
    std::uint32_t i = 0, j = 0, n = 0;
    while (i < na || j < nb) {
        std::uint32_t v;
        if (j >= nb || (i < na && a[i] <= b[j]))
            v = a[i];
        else
            v = b[j];
        std::uint32_t copies = 0;
        while (i < na && a[i] == v)
            ++i, ++copies;
        while (j < nb && b[j] == v)
            ++j, ++copies;
        if (copies & 1) out[n++] = v;
    }
    return n;
}

void BuildColumns(std::uint32_t ncols, std::vector<TCycle>& cycles,
                  const std::vector<TRelation>& relations, unsigned threads) {
    ncols = std::min<std::uint32_t>(ncols, static_cast<std::uint32_t>(cycles.size()));
    // The odd exponents of column j, left in `current`.
    const auto merge = [&](std::uint32_t j, std::vector<std::uint32_t>& current,
                           std::vector<std::uint32_t>& merged) {
        const TCycle& c = cycles[j];
        std::uint32_t length = 0;
        for (std::uint32_t k = 0; k < c.RelationCount; ++k) {
            if (c.Relations[k] >= relations.size()) Corrupted();
            const TRelation& r = relations[c.Relations[k]];
            merged.resize(std::size_t(length) + r.FactorCount);
            length =
                MergeOddIndices(current.data(), length, r.Factors, r.FactorCount, merged.data());
            std::swap(current, merged);
        }
        current.resize(length);
    };
    const auto place = [&](std::uint32_t j, const std::uint32_t* rows, std::size_t length) {
        TCycle& c = cycles[j];
        delete[] c.Rows;
        c.Rows = nullptr;
        c.Weight = 0;
        c.Rows = new std::uint32_t[length > 0 ? length : 1];
        std::copy(rows, rows + length, c.Rows);
        c.Weight = static_cast<std::uint32_t>(length);
    };

    // Threads merge rounds of columns into buffers of their own, taking runs of them in turn
    // from a shared counter (the cycles come shortest first, so fixed shares would leave the
    // longest to one thread); this thread then gives each column its row list, in column
    // order. Lists made by the threads themselves spread the matrix over every thread's heap,
    // and filtering it (a pass over it for every round of drops then) took three times as long.
    constexpr std::uint32_t Run = 256, RunsPerThread = 16;
    const unsigned parts = std::clamp<unsigned>(ncols / (4 * Run), 1, std::max(1u, threads));
    if (parts == 1) {
        std::vector<std::uint32_t> current, merged;
        for (std::uint32_t j = 0; j < ncols; ++j) {
            merge(j, current, merged);
            place(j, current.data(), current.size());
        }
    } else {
        const std::uint32_t round = parts * Run * RunsPerThread;
        std::vector<std::vector<std::uint32_t>> buffers(parts);
        std::vector<std::uint32_t> part(round), offset(round), length(round);
        for (std::uint32_t from = 0; from < ncols; from += round) {
            const std::uint32_t to = std::min(ncols, from + round);
            std::atomic<std::uint32_t> nextRun{from};
            RunParts(parts, [&](unsigned k) {
                std::vector<std::uint32_t>& buffer = buffers[k];
                buffer.clear();
                std::vector<std::uint32_t> current, merged;
                for (;;) {
                    const std::uint32_t first = nextRun.fetch_add(Run, std::memory_order_relaxed);
                    if (first >= to) return;
                    for (std::uint32_t j = first; j < std::min(to, first + Run); ++j) {
                        merge(j, current, merged);
                        part[j - from] = k;
                        offset[j - from] = static_cast<std::uint32_t>(buffer.size());
                        length[j - from] = static_cast<std::uint32_t>(current.size());
                        buffer.insert(buffer.end(), current.begin(), current.end());
                    }
                }
            });
            for (std::uint32_t j = from; j < to; ++j)
                place(j, buffers[part[j - from]].data() + offset[j - from], length[j - from]);
        }
    }
    std::vector<TCycle> rest(cycles.begin() + ncols, cycles.end());
    cycles.resize(ncols);
    FreeCycles(rest);
    std::sort(cycles.begin(), cycles.end(),
              [](const TCycle& x, const TCycle& y) { return x.Weight < y.Weight; });
}

std::uint32_t FilterColumns(std::uint32_t nrows, std::vector<TCycle>& columns) {
    // A row met in a single column cannot cancel: that column is in no dependency. Which
    // columns go does not depend on the order they go in (a column with a lonely row keeps it
    // as others go), so they are peeled off a list of lonely rows. Every row keeps the sum of
    // the numbers of its columns: for a row of one column, that column's number. The matrix is
    // read once, where a pass over it for every round of drops took ten passes or more.
    std::vector<std::uint32_t> counts(nrows, 0);
    std::vector<std::uint64_t> sums(nrows, 0);
    for (std::size_t j = 0; j < columns.size(); ++j)
        for (std::uint32_t k = 0; k < columns[j].Weight; ++k) {
            const std::uint32_t r = columns[j].Rows[k];
            if (r >= nrows) Corrupted();
            ++counts[r];
            sums[r] += j;
        }
    std::vector<std::uint32_t> lonely;
    for (std::uint32_t r = 0; r < nrows; ++r)
        if (counts[r] == 1) lonely.push_back(r);
    std::vector<std::uint8_t> gone(columns.size(), 0);
    std::size_t alive = columns.size();
    const auto drop = [&](std::size_t j) {
        TCycle& c = columns[j];
        for (std::uint32_t k = 0; k < c.Weight; ++k) {
            const std::uint32_t r = c.Rows[k];
            sums[r] -= j;
            if (--counts[r] == 1) lonely.push_back(r);
        }
        delete[] c.Rows;
        delete[] c.Relations;
        c.Rows = nullptr;
        c.Relations = nullptr;
        c.Weight = 0;
        gone[j] = 1;
        --alive;
    };
    std::uint32_t used = nrows;
    for (;;) {
        while (!lonely.empty()) {
            const std::uint32_t r = lonely.back();
            lonely.pop_back();
            if (counts[r] == 1) drop(static_cast<std::size_t>(sums[r]));
        }
        const auto nowUsed = static_cast<std::uint32_t>(
            std::count_if(counts.begin(), counts.end(), [](std::uint32_t n) { return n != 0; }));
        // 64 surplus columns are enough; the heaviest (the last) go.
        const std::size_t keep = std::size_t(nowUsed) + 64;
        const bool cut = alive > keep;
        if (cut) {
            std::size_t seen = 0;
            for (std::size_t j = 0; j < columns.size(); ++j)
                if (!gone[j] && ++seen > keep) drop(j);
        }
        if (!cut && nowUsed == used) break;
        used = nowUsed;
    }
    std::size_t kept = 0;
    for (std::size_t j = 0; j < columns.size(); ++j)
        if (!gone[j]) columns[kept++] = columns[j];
    columns.resize(kept);
    return used;
}

namespace {

// Abort and Suspend reach the solver within one of its steps: a matrix of 100 digits takes it
// many seconds, and the relations it would solve are safe on disk.
std::int32_t stopWhenAborted(void* abortRequested) {
    return static_cast<const std::atomic<bool>*>(abortRequested)->load(std::memory_order_relaxed);
}

} // namespace

std::vector<std::uint64_t> SolveMatrix(const TSiqsContext& ctx, TCycleSet& set,
                                       std::uint32_t& ncols,
                                       const std::atomic<bool>& abortRequested,
                                       const std::function<void(const std::string&)>& status,
                                       unsigned threads) {
    return SolveMatrix(ctx, set, ncols, abortRequested, status, &NextRandom, threads);
}

std::vector<std::uint64_t> SolveMatrix(const TSiqsContext& ctx, TCycleSet& set,
                                       std::uint32_t& ncols,
                                       const std::atomic<bool>& abortRequested,
                                       const std::function<void(const std::string&)>& status,
                                       TRandomSource random, unsigned threads) {
    std::vector<TCycle>& columns = set.Cycles;
    TRowListsGuard guard{columns};
    const std::uint32_t nrows = ctx.FactorBaseSize;
    try {
        ncols = static_cast<std::uint32_t>(
            std::min<std::size_t>(std::size_t(nrows) + 64, columns.size()));
        const unsigned buildThreads =
            threads ? threads : std::max(1u, std::thread::hardware_concurrency());
        BuildColumns(ncols, columns, set.Relations, buildThreads);
        if (abortRequested.load()) return {};
        FilterColumns(nrows, columns);
        if (abortRequested.load()) return {};
        ncols = static_cast<std::uint32_t>(columns.size());
        const std::uint32_t used = RenumberRows(nrows, columns);
        // Fewer columns than rows (duplicates in the files, say, that the sieve's count took
        // for relations): dependencies are luck, and where none come, it is for want of
        // relations, not a fault in the matrix.
        const bool short_ = ncols <= used;
        if (ncols == 0) throw TooFewRelations(ncols, used);

        if (status) status("Running Block Lanczos algorithm");
        std::vector<std::uint64_t> deps;
        std::uint32_t iterations = 0;
        if (used == 0) {
            // Only empty columns: each one alone is a square.
            deps.resize(ncols);
            for (std::uint32_t j = 0; j < ncols; ++j)
                deps[j] = std::uint64_t(1) << (j % 64);
        } else {
            for (int attempt = 1;; ++attempt) {
                deps.assign(std::max(used, ncols), 0);
                const std::int32_t rc = lancmatrix_threads(
                    &iterations, used, ncols,
                    reinterpret_cast<const matrix_column*>(columns.data()), deps.data(), random,
                    threads, &stopWhenAborted,
                    const_cast<void*>(static_cast<const void*>(&abortRequested)));
                if (rc == GFSOLVE32_SUCCESS) break;
                if (rc == GFSOLVE32_STOPPED) return {};
                if (rc == GFSOLVE32_INVALID_ARGUMENT) {
                    if (short_) throw TooFewRelations(ncols, used);
                    Corrupted();
                }
                if (rc == GFSOLVE32_OUT_OF_MEMORY) throw EngineError("SIQS error: Out of memory");
                // A breakdown or a failed check: a new random start usually gets through.
                if (abortRequested.load()) return {};
                if (attempt == MaxSolveAttempts && short_) throw TooFewRelations(ncols, used);
                if (attempt == MaxSolveAttempts)
                    throw EngineError("SIQS error: Block Lanczos failed " +
                                      std::to_string(MaxSolveAttempts) + " times");
            }
            if (status)
                status("Block Lanczos halted after " + std::to_string(iterations) + " iterations");
            deps.resize(ncols);
        }
        KeepTrueDependencies(used, columns, deps);
        std::uint64_t any = 0;
        for (const std::uint64_t d : deps)
            any |= d;
        if (any == 0 && short_) throw TooFewRelations(ncols, used);
        if (any == 0) throw EngineError("SIQS error: Only trivial dependencies found");
        return deps;
    } catch (const std::bad_alloc&) {
        throw EngineError("SIQS error: Out of memory");
    }
}

} // namespace qz::siqs
