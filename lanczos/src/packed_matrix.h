// The caller's columns, repacked once per call for fast products with B and with Bᵀ·B.
#pragma once

#include "block_ops.h"
#include "gfsolve32.h"
#include "thread_team.h"
#include "vector_kernels.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace gfsolve32 {

// True when every listed row is below max(nrows, ncols) and every non-empty list is readable.
bool columns_are_valid(uint32_t nrows, uint32_t ncols, const matrix_column* columns);

// Every block product of the iteration sums over the columns one word at a time, so the order
// of the columns does not change its result. The iteration therefore runs in an internal column
// order of our choosing (internal_column and to_external convert), and rows are renumbered freely.
//
// The heaviest rows (in a sieve matrix: the sign and the smallest primes, which most columns
// contain) are held as bit masks, one word per column for each group of 64 such rows; their
// part of a product is a table-driven block product instead of one memory access per entry.
//
// The other entries are stored once, by columns, so that both halves of Bᵀ·B·v stream the
// same array in the same order: B·v scatters each v word into the rows of its column, and
// Bᵀ·y gathers each column's rows back. Only the row-sized vector is accessed at random, and
// rows are numbered heaviest first, so most of those accesses fall in its first few thousand
// words, which stay in cache. A row number is kept as a 16-bit offset within a band of
// band_rows rows, with a count per column and band: half the memory traffic (and the memory)
// of a full index.
class packed_matrix {
public:
    packed_matrix(uint32_t nrows, uint32_t ncols, const matrix_column* columns);

    // Number of rows of B·x: max(nrows, ncols).
    std::size_t rows() const { return rows_; }

    void to_external(const uint64_t* internal, uint64_t* external) const;
    std::size_t internal_column(std::size_t external) const { return column_index_[external]; }

    // Cuts the columns into `count` lanes of about equal work (fewer for a small matrix; at
    // least one) and returns how many. A lane is a range of internal columns with its own
    // partial image of B·v, so that the members of a thread team each take one lane of a product.
    unsigned set_lanes(unsigned count);
    unsigned lanes() const { return static_cast<unsigned>(lanes_.size()); }
    // The internal columns [first, last) of a lane.
    std::size_t lane_first(unsigned lane) const { return lanes_[lane].first; }
    std::size_t lane_last(unsigned lane) const { return lanes_[lane].last; }

    // z = Bᵀ·(B·v) over the ncols words of v and z, both in internal order.
    void multiply_normal(const uint64_t* v, uint64_t* z);
    // The same, run by a team with one member per lane: member `lane` writes the lane's words of
    // z. It reads every word of v, so all of v must be written before any member starts, and a
    // barrier must separate one product's end from the next one's start.
    void multiply_normal(thread_team& team, unsigned lane, const uint64_t* v, uint64_t* z);
    // y = B·x: x in internal column order, y over all rows() in the caller's row numbers.
    void multiply(const uint64_t* x, uint64_t* y);

private:
    static constexpr unsigned max_dense_groups = 4;

    void choose_dense_rows(const std::vector<std::size_t>& row_weight);
    // Returns the caller's row -> internal sparse row map.
    std::vector<uint32_t> order_rows(const std::vector<std::size_t>& row_weight);
    void order_columns(const matrix_column* columns, const std::vector<uint32_t>& row_index);
    void fill_entries(const matrix_column* columns, const std::vector<uint32_t>& row_index);
    bool is_dense(uint32_t row) const { return dense_groups_ > 0 && dense_slot_[row] != no_slot; }

    // One lane's share of a product.
    struct lane {
        std::size_t first = 0, last = 0;         // internal columns
        std::size_t first_entry = 0;             // where column `first` starts in entries_
        std::size_t row_first = 0, row_last = 0; // the sparse rows whose sum it takes
        std::vector<uint64_t> image;     // its columns' part of B·v (lane 0: in sparse_image_)
        std::vector<small_matrix> dense; // its columns' part of the dense rows of B·v
        // Portable kernels: the sums keyed by the dense bits, then the products by Bᵀ.
        std::vector<byte_tables> tables;
        std::vector<affine_blocks> affine; // wide kernels: the products by Bᵀ
    };
    // The lane's columns' part of B·v, in its image and its dense values.
    void scatter_lane(unsigned lane, const uint64_t* v);
    // After every lane's scatter: the lane's rows of the sum of the images, in sparse_image_.
    void sum_lane_rows(unsigned lane);
    // After every lane's scatter: the dense rows of B·v in the lane's tables (and, for lane 0,
    // in dense_values_).
    void sum_dense_rows(unsigned lane);
    // After the sums: the lane's words of z = Bᵀ·(B·v).
    void gather_lane(unsigned lane, uint64_t* z);
    // Reads sparse_image_ through once, before a gather on another thread than the sum's.
    void touch_image() const;
    // sparse_image_ and dense_values_ = B·v, on this thread.
    void image_of(const uint64_t* v);

    std::size_t rows_;
    std::size_t ncols_;

    std::vector<uint32_t> column_order_; // internal column -> caller's column
    std::vector<uint32_t> column_index_; // caller's column -> internal column
    std::vector<uint32_t> row_order_;    // internal sparse row -> caller's row

    // Rows b·band_rows .. (b+1)·band_rows - 1 form band b. A column lists each row at most once
    // (a row listed twice cancels when packing), so a band holds at most band_rows entries of a
    // column and a 16-bit count suffices.
    static constexpr std::size_t band_rows = 0xffff;
    // In the column order, one entry in the first band outweighs any number elsewhere (an
    // overflow with more than 2^32 entries in a column would only cost speed).
    static constexpr std::size_t first_band_key_weight = std::size_t{1} << 32;
    std::size_t bands_ = 0;
    // Column by column, band by band: the offsets within the band of the column's sparse rows.
    std::vector<uint16_t> entries_;
    std::vector<uint16_t> band_count_; // per column, bands_ counts

    // With wide kernels the dense rows take separate sweeps of their own rather than table
    // look-ups inside the column loops, and their bits are stored group by group so that each
    // sweep reads one contiguous array.
    bool wide_kernels_ = active_kernel_set() == kernel_set::avx512_gfni;

    unsigned dense_groups_ = 0;
    std::vector<uint32_t> dense_rows_; // 64 row numbers per group (fewer in a tiny matrix)
    std::vector<uint16_t> dense_slot_; // per row: group·64 + bit, or no_slot
    // Per internal column, one word per group; with wide kernels, per group one word per column.
    std::vector<uint64_t> dense_bits_;
    std::vector<small_matrix> dense_values_;
    std::vector<lane> lanes_;
    std::vector<uint64_t> sparse_image_;       // B·v on the sparse rows, internal row order
    mutable std::atomic<uint64_t> touched_{0}; // keeps touch_image's reads

    static constexpr uint16_t no_slot = 0xffff;
};

} // namespace gfsolve32
