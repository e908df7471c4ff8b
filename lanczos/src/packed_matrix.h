// The caller's columns, repacked once per call for fast products with B and with Bᵀ·B.
#pragma once

#include "block_ops.h"
#include "gfsolve32.h"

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
// The other entries are stored twice, by rows and by columns, so that both B·v and Bᵀ·y are
// gathers that sum into a register and write each result word once: a scatter would read and
// write memory for every entry and stall on entries that hit the same word. Rows and columns
// are numbered heaviest first, which keeps the loop lengths predictable and the most-read words
// of B·v together.
class packed_matrix {
public:
    packed_matrix(uint32_t nrows, uint32_t ncols, const matrix_column* columns);

    // Number of rows of B·x: max(nrows, ncols).
    std::size_t rows() const { return rows_; }

    void to_external(const uint64_t* internal, uint64_t* external) const;
    std::size_t internal_column(std::size_t external) const { return column_index_[external]; }

    // z = Bᵀ·(B·v) over the ncols words of v and z, both in internal order.
    void multiply_normal(const uint64_t* v, uint64_t* z);
    // y = B·x: x in internal column order, y over all rows() in the caller's row numbers.
    void multiply(const uint64_t* x, uint64_t* y);

private:
    static constexpr unsigned max_dense_groups = 4;

    void choose_dense_rows(const std::vector<std::size_t>& row_weight);
    void order_columns(const matrix_column* columns);
    void order_rows(const std::vector<std::size_t>& row_weight);
    void fill_entries(const matrix_column* columns);
    bool is_dense(uint32_t row) const { return dense_groups_ > 0 && dense_slot_[row] != no_slot; }
    // sparse_image_ = B·v on the sparse rows.
    void multiply_sparse_rows(const uint64_t* v);
    // The values that the dense rows take in B·x, 64 to a small matrix, one per group.
    void dense_products(const uint64_t* x);

    std::size_t rows_;
    std::size_t ncols_;

    std::vector<uint32_t> column_order_; // internal column -> caller's column
    std::vector<uint32_t> column_index_; // caller's column -> internal column
    std::vector<uint32_t> row_order_;    // internal sparse row -> caller's row
    std::vector<uint32_t> row_index_;    // caller's row -> internal sparse row (if sparse)
    std::vector<std::size_t> row_start_; // rows' entries (internal columns)
    std::vector<uint32_t> row_entries_;
    std::vector<std::size_t> column_start_; // columns' entries (internal sparse rows)
    std::vector<uint32_t> column_entries_;

    unsigned dense_groups_ = 0;
    std::vector<uint32_t> dense_rows_; // 64 row numbers per group (fewer in a tiny matrix)
    std::vector<uint16_t> dense_slot_; // per row: group·64 + bit, or no_slot
    std::vector<uint64_t> dense_bits_; // per internal column, one word per group
    std::vector<small_matrix> dense_values_;
    std::vector<byte_tables> tables_; // one per group

    std::vector<uint64_t> sparse_image_; // B·v on the sparse rows, internal row order

    static constexpr uint16_t no_slot = 0xffff;
};

} // namespace gfsolve32
