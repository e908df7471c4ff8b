// The caller's columns, repacked once per call for fast products with B and with Bᵀ·B.
#pragma once

#include "block_ops.h"
#include "gfsolve32.h"
#include "vector_kernels.h"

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

    // z = Bᵀ·(B·v) over the ncols words of v and z, both in internal order.
    void multiply_normal(const uint64_t* v, uint64_t* z);
    // y = B·x: x in internal column order, y over all rows() in the caller's row numbers.
    void multiply(const uint64_t* x, uint64_t* y);

    // Bᵀ·(B·v) in pieces that threads take in any order, for a team. For B·v the sparse rows
    // are cut into blocks, and each block's entries are copied out in column order: a piece
    // streams through v and writes only its own block of the image, which its cache holds, so
    // no thread's partial image has to be added to another's, and a thread the system holds
    // back delays only the piece it holds. The order:
    //   every row piece (image_rows) and every column piece's dense_part; then finish_dense;
    //   then every column piece of gather_piece.
    // Cuts the work into about `wanted` pieces of each kind; builds the copy by row blocks.
    void prepare_pieces(unsigned wanted);
    unsigned row_pieces() const { return static_cast<unsigned>(row_bounds_.size() - 1); }
    unsigned column_pieces() const { return static_cast<unsigned>(column_bounds_.size() - 1); }
    std::size_t piece_first(unsigned piece) const { return column_bounds_[piece]; }
    std::size_t piece_last(unsigned piece) const { return column_bounds_[piece + 1]; }
    unsigned dense_groups() const { return dense_groups_; }
    // The sparse rows of row piece `piece` of B·v.
    void image_rows(unsigned piece, const uint64_t* v);
    // Column piece `piece`'s part of the dense rows of B·v, one matrix per group in `part`;
    // `scratch` holds dense_groups() tables of the caller's.
    void dense_part(unsigned piece, const uint64_t* v, small_matrix* part,
                    byte_tables* scratch) const;
    // The dense rows of B·v from every column piece's part (piece p's at parts[p * groups]).
    void finish_dense(const small_matrix* parts);
    // Column piece `piece` of z = Bᵀ·(B·v).
    void gather_piece(unsigned piece, uint64_t* z) const;
    // Reads v (ncols words) or the image through once, in order: data the other threads just
    // wrote streams into this core's cache far faster than the gathers would fetch it line by
    // line. Returns a value only to keep the reads.
    uint64_t touch_columns(const uint64_t* v) const;
    uint64_t touch_image() const;

private:
    static constexpr unsigned max_dense_groups = 4;

    void choose_dense_rows(const std::vector<std::size_t>& row_weight);
    // Returns the caller's row -> internal sparse row map.
    std::vector<uint32_t> order_rows(const std::vector<std::size_t>& row_weight);
    void order_columns(const matrix_column* columns, const std::vector<uint32_t>& row_index);
    void fill_entries(const matrix_column* columns, const std::vector<uint32_t>& row_index);
    bool is_dense(uint32_t row) const { return dense_groups_ > 0 && dense_slot_[row] != no_slot; }
    // sparse_image_ = B·v on the sparse rows, and the dense rows' part of it in tables_.
    void begin_product(const uint64_t* v);
    void clear_products();
    // From the dense-row sums gathered by begin_product: the values of the dense rows in B·v,
    // and the tables that multiply them back by Bᵀ.
    void finish_dense_rows();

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
    // Portable kernels, one per group: sums of v keyed by the group's bits in begin_product,
    // then the products of the group's rows of Bᵀ with B·v.
    std::vector<byte_tables> tables_;
    // Wide kernels, one per group: the same products in the form the wide sweeps take.
    std::vector<affine_blocks> dense_affine_;

    std::vector<uint64_t> sparse_image_; // B·v on the sparse rows, internal row order

    // The pieces: the sparse entries again, block by block of rows, and in each block by bands
    // of 65536 columns in column order: for each band a count and then one word per entry, the
    // column within the band in the high half and the row's offset in its block in the low
    // half (two thirds of the bytes of a column and an offset side by side).
    std::size_t column_bands_ = 0;
    std::vector<uint32_t> block_entries_;
    std::vector<std::size_t> block_start_; // per row piece, and one past the last
    std::vector<std::size_t> row_bounds_{0, 0};
    std::vector<std::size_t> column_bounds_{0, 0};
    std::vector<std::size_t> piece_first_entry_;

    static constexpr uint16_t no_slot = 0xffff;
};

} // namespace gfsolve32
