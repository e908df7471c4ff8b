// Repacks the caller's columns and multiplies blocks by B and by Bᵀ·B.
#include "packed_matrix.h"

#include <algorithm>
#include <numeric>

namespace gfsolve32 {

namespace {

// A group of dense rows costs sixteen table look-ups per column and product; with fewer entries
// than this per column, the same rows cost less as ordinary entries.
constexpr std::size_t dense_group_min_entries_per_column = 6;

// Sums src over idx[first, last) in four independent chains, so the loads overlap.
inline uint64_t gather(const uint64_t* src, const uint32_t* idx, std::size_t first,
                       std::size_t last) {
    uint64_t a = 0, b = 0, c = 0, d = 0;
    std::size_t e = first;
    for (; e + 4 <= last; e += 4) {
        a ^= src[idx[e]];
        b ^= src[idx[e + 1]];
        c ^= src[idx[e + 2]];
        d ^= src[idx[e + 3]];
    }
    for (; e < last; ++e)
        a ^= src[idx[e]];
    return a ^ b ^ c ^ d;
}

// Indices 0..count-1 ordered by decreasing weight, ties by index.
std::vector<uint32_t> heaviest_first(std::size_t count, const std::vector<std::size_t>& weight) {
    std::vector<uint32_t> order(count);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return weight[a] > weight[b]; });
    return order;
}

} // namespace

bool columns_are_valid(uint32_t nrows, uint32_t ncols, const matrix_column* columns) {
    const uint64_t rows = std::max(nrows, ncols);
    for (uint32_t j = 0; j < ncols; ++j) {
        const matrix_column& column = columns[j];
        if (column.weight == 0) continue;
        if (column.row_indices == nullptr) return false;
        for (uint32_t i = 0; i < column.weight; ++i)
            if (column.row_indices[i] >= rows) return false;
    }
    return true;
}

packed_matrix::packed_matrix(uint32_t nrows, uint32_t ncols, const matrix_column* columns)
    : rows_(std::max(nrows, ncols)), ncols_(ncols) {
    std::vector<std::size_t> row_weight(rows_);
    for (std::size_t j = 0; j < ncols_; ++j)
        for (uint32_t i = 0; i < columns[j].weight; ++i)
            ++row_weight[columns[j].row_indices[i]];
    choose_dense_rows(row_weight);
    order_columns(columns);
    order_rows(row_weight);
    fill_entries(columns);
}

void packed_matrix::choose_dense_rows(const std::vector<std::size_t>& row_weight) {
    const std::vector<uint32_t> order = heaviest_first(rows_, row_weight);
    const std::size_t candidates = std::min<std::size_t>(rows_, 64 * max_dense_groups);
    for (std::size_t first = 0; first < candidates; first += 64) {
        const std::size_t last = std::min(first + 64, candidates);
        std::size_t entries = 0;
        for (std::size_t i = first; i < last; ++i)
            entries += row_weight[order[i]];
        if (entries < dense_group_min_entries_per_column * ncols_) break;
        dense_rows_.insert(dense_rows_.end(), order.begin() + static_cast<long>(first),
                           order.begin() + static_cast<long>(last));
        ++dense_groups_;
    }
    if (dense_groups_ == 0) return;
    dense_slot_.assign(rows_, no_slot);
    for (std::size_t slot = 0; slot < dense_rows_.size(); ++slot)
        dense_slot_[dense_rows_[slot]] = static_cast<uint16_t>(slot);
    dense_values_.resize(dense_groups_);
    tables_.resize(dense_groups_);
}

void packed_matrix::order_columns(const matrix_column* columns) {
    std::vector<std::size_t> sparse_weight(ncols_);
    for (std::size_t j = 0; j < ncols_; ++j)
        for (uint32_t i = 0; i < columns[j].weight; ++i)
            sparse_weight[j] += is_dense(columns[j].row_indices[i]) ? 0 : 1;
    column_order_ = heaviest_first(ncols_, sparse_weight);
    column_index_.resize(ncols_);
    for (std::size_t i = 0; i < ncols_; ++i)
        column_index_[column_order_[i]] = static_cast<uint32_t>(i);
}

void packed_matrix::order_rows(const std::vector<std::size_t>& row_weight) {
    std::vector<std::size_t> sparse_weight(row_weight);
    for (uint32_t row : dense_rows_)
        sparse_weight[row] = 0;
    row_order_ = heaviest_first(rows_, sparse_weight);
    std::size_t used = 0;
    while (used < rows_ && sparse_weight[row_order_[used]] > 0)
        ++used;
    row_order_.resize(used);
    row_index_.assign(rows_, 0);
    for (std::size_t i = 0; i < used; ++i)
        row_index_[row_order_[i]] = static_cast<uint32_t>(i);
    sparse_image_.resize(used);
}

void packed_matrix::fill_entries(const matrix_column* columns) {
    const std::size_t sparse_rows = row_order_.size();
    column_start_.assign(ncols_ + 1, 0);
    row_start_.assign(sparse_rows + 1, 0);
    dense_bits_.assign(ncols_ * dense_groups_, 0);
    for (std::size_t c = 0; c < ncols_; ++c) {
        const matrix_column& column = columns[column_order_[c]];
        for (uint32_t i = 0; i < column.weight; ++i) {
            const uint32_t row = column.row_indices[i];
            if (is_dense(row)) {
                // XOR, not OR: a row listed twice cancels, as it does among the entries.
                const uint16_t slot = dense_slot_[row];
                dense_bits_[c * dense_groups_ + slot / 64] ^= bit_mask(slot % 64);
                continue;
            }
            ++column_start_[c + 1];
            ++row_start_[row_index_[row] + 1];
        }
    }
    std::partial_sum(column_start_.begin(), column_start_.end(), column_start_.begin());
    std::partial_sum(row_start_.begin(), row_start_.end(), row_start_.begin());

    column_entries_.resize(column_start_.back());
    row_entries_.resize(row_start_.back());
    std::vector<std::size_t> row_cursor(row_start_.begin(), row_start_.end() - 1);
    for (std::size_t c = 0; c < ncols_; ++c) {
        const matrix_column& column = columns[column_order_[c]];
        std::size_t cursor = column_start_[c];
        for (uint32_t i = 0; i < column.weight; ++i) {
            const uint32_t row = column.row_indices[i];
            if (is_dense(row)) continue;
            const uint32_t r = row_index_[row];
            column_entries_[cursor++] = r;
            row_entries_[row_cursor[r]++] = static_cast<uint32_t>(c);
        }
    }
}

void packed_matrix::to_external(const uint64_t* internal, uint64_t* external) const {
    for (std::size_t i = 0; i < ncols_; ++i)
        external[column_order_[i]] = internal[i];
}

void packed_matrix::dense_products(const uint64_t* x) {
    for (byte_tables& t : tables_)
        t.clear();
    const uint64_t* bits = dense_bits_.data();
    for (std::size_t c = 0; c < ncols_; ++c, bits += dense_groups_)
        for (unsigned g = 0; g < dense_groups_; ++g)
            tables_[g].accumulate(bits[g], x[c]);
    for (unsigned g = 0; g < dense_groups_; ++g)
        dense_values_[g] = tables_[g].collapse();
}

void packed_matrix::multiply_sparse_rows(const uint64_t* v) {
    const uint32_t* entries = row_entries_.data();
    const std::size_t* start = row_start_.data();
    uint64_t* image = sparse_image_.data();
    for (std::size_t r = 0; r < sparse_image_.size(); ++r)
        image[r] = gather(v, entries, start[r], start[r + 1]);
}

void packed_matrix::multiply_normal(const uint64_t* v, uint64_t* z) {
    multiply_sparse_rows(v);
    const uint32_t* entries = column_entries_.data();
    const std::size_t* start = column_start_.data();
    const uint64_t* image = sparse_image_.data();
    if (dense_groups_ == 0) {
        for (std::size_t c = 0; c < ncols_; ++c)
            z[c] = gather(image, entries, start[c], start[c + 1]);
        return;
    }
    dense_products(v);
    for (unsigned g = 0; g < dense_groups_; ++g)
        tables_[g].load(dense_values_[g]);
    const uint64_t* bits = dense_bits_.data();
    for (std::size_t c = 0; c < ncols_; ++c, bits += dense_groups_) {
        uint64_t sum = gather(image, entries, start[c], start[c + 1]);
        for (unsigned g = 0; g < dense_groups_; ++g)
            sum ^= tables_[g].times(bits[g]);
        z[c] = sum;
    }
}

void packed_matrix::multiply(const uint64_t* x, uint64_t* y) {
    multiply_sparse_rows(x);
    std::fill(y, y + rows_, 0);
    for (std::size_t r = 0; r < row_order_.size(); ++r)
        y[row_order_[r]] = sparse_image_[r];
    if (dense_groups_ == 0) return;
    dense_products(x);
    for (std::size_t slot = 0; slot < dense_rows_.size(); ++slot)
        y[dense_rows_[slot]] = dense_values_[slot / 64][slot % 64];
}

} // namespace gfsolve32
