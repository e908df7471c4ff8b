// Repacks the caller's columns and multiplies blocks by B and by Bᵀ·B.
#include "packed_matrix.h"

#include <algorithm>
#include <numeric>

namespace gfsolve32 {

namespace {

// A group of dense rows costs sixteen table look-ups per column and product; with fewer entries
// than this per column, the same rows cost less as ordinary entries. (The wide kernels make a
// group far cheaper, but a lower threshold with them measured no faster.)
constexpr std::size_t dense_group_min_entries_per_column = 6;

// GCC's vectoriser turns the gathering loop below into shuffles that spread the offsets over
// vector lanes and back, more than doubling the instructions of the whole product; the plain
// loop is two per entry. Its callers carry the same options, or GCC would not inline it.
#if defined(__GNUC__) && !defined(__clang__)
#define GFSOLVE32_SCALAR_LOOPS __attribute__((optimize("no-tree-vectorize")))
#else
#define GFSOLVE32_SCALAR_LOOPS
#endif

// Sums src over the n offsets at idx in four independent chains, so the loads overlap.
GFSOLVE32_SCALAR_LOOPS inline uint64_t gather_words(const uint64_t* src, const uint16_t* idx,
                                                    std::size_t n) {
    uint64_t a = 0, b = 0, c = 0, d = 0;
    std::size_t e = 0;
    for (; e + 4 <= n; e += 4) {
        a ^= src[idx[e]];
        b ^= src[idx[e + 1]];
        c ^= src[idx[e + 2]];
        d ^= src[idx[e + 3]];
    }
    for (; e < n; ++e)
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
    const std::vector<uint32_t> row_index = order_rows(row_weight);
    order_columns(columns, row_index);
    fill_entries(columns, row_index);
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
    if (wide_kernels_)
        dense_affine_.resize(dense_groups_);
    else
        tables_.resize(dense_groups_);
}

void packed_matrix::order_columns(const matrix_column* columns,
                                  const std::vector<uint32_t>& row_index) {
    // The products run one loop per column and band, and a loop whose length changes from one
    // column to the next is a mispredicted branch per column; sorted, neighbouring columns have
    // the same lengths in the first band, which holds nearly all the entries.
    std::vector<std::size_t> key(ncols_);
    for (std::size_t j = 0; j < ncols_; ++j)
        for (uint32_t i = 0; i < columns[j].weight; ++i) {
            const uint32_t row = columns[j].row_indices[i];
            if (!is_dense(row)) key[j] += row_index[row] < band_rows ? first_band_key_weight : 1;
        }
    column_order_ = heaviest_first(ncols_, key);
    column_index_.resize(ncols_);
    for (std::size_t i = 0; i < ncols_; ++i)
        column_index_[column_order_[i]] = static_cast<uint32_t>(i);
}

std::vector<uint32_t> packed_matrix::order_rows(const std::vector<std::size_t>& row_weight) {
    std::vector<std::size_t> sparse_weight(row_weight);
    for (uint32_t row : dense_rows_)
        sparse_weight[row] = 0;
    row_order_ = heaviest_first(rows_, sparse_weight);
    std::size_t used = 0;
    while (used < rows_ && sparse_weight[row_order_[used]] > 0)
        ++used;
    row_order_.resize(used);
    std::vector<uint32_t> row_index(rows_, 0);
    for (std::size_t i = 0; i < used; ++i)
        row_index[row_order_[i]] = static_cast<uint32_t>(i);
    sparse_image_.resize(used);
    bands_ = (used + band_rows - 1) / band_rows;
    return row_index;
}

void packed_matrix::fill_entries(const matrix_column* columns,
                                 const std::vector<uint32_t>& row_index) {
    std::size_t total = 0;
    for (std::size_t c = 0; c < ncols_; ++c)
        total += columns[c].weight;
    entries_.reserve(total);
    band_count_.assign(ncols_ * bands_, 0);
    dense_bits_.assign(ncols_ * dense_groups_, 0);
    std::vector<uint32_t> rows;
    for (std::size_t c = 0; c < ncols_; ++c) {
        const matrix_column& column = columns[column_order_[c]];
        rows.clear();
        for (uint32_t i = 0; i < column.weight; ++i) {
            const uint32_t row = column.row_indices[i];
            if (is_dense(row)) {
                // XOR, not OR: a row listed twice cancels, as it does among the entries.
                const uint16_t slot = dense_slot_[row];
                const std::size_t word =
                    wide_kernels_ ? slot / 64 * ncols_ + c : c * dense_groups_ + slot / 64;
                dense_bits_[word] ^= bit_mask(slot % 64);
                continue;
            }
            rows.push_back(row_index[row]);
        }
        // Sorted, the rows fall into their bands in order and repeats sit side by side, where
        // they cancel in pairs.
        std::sort(rows.begin(), rows.end());
        uint16_t* count = band_count_.data() + c * bands_;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (i + 1 < rows.size() && rows[i + 1] == rows[i]) {
                ++i;
                continue;
            }
            entries_.push_back(static_cast<uint16_t>(rows[i] % band_rows));
            ++count[rows[i] / band_rows];
        }
    }
    entries_.shrink_to_fit();
}

void packed_matrix::to_external(const uint64_t* internal, uint64_t* external) const {
    for (std::size_t i = 0; i < ncols_; ++i)
        external[column_order_[i]] = internal[i];
}

namespace {

// One sweep of either product over the columns, with the number of dense groups fixed at
// compile time: a loop over a run-time count of one or two groups, and the registers its
// bookkeeping takes from the entry loops, cost more per column than the look-ups themselves.
struct column_sweep {
    std::size_t columns;
    std::size_t bands;
    std::size_t band_rows;
    const uint16_t* entry;
    const uint16_t* count;
    const uint64_t* bits;
};

template <unsigned Groups>
void scatter_columns(column_sweep s, const uint64_t* v, uint64_t* image, byte_tables* tables) {
    for (std::size_t c = 0; c < s.columns; ++c) {
        const uint64_t w = v[c];
        uint64_t* band = image;
        for (std::size_t b = 0; b < s.bands; ++b, band += s.band_rows) {
            const uint16_t* const end = s.entry + *s.count++;
            // Eight at a time: at four, the loop's own step, compare and branch were over a
            // quarter of its instructions.
            for (; s.entry + 8 <= end; s.entry += 8) {
                band[s.entry[0]] ^= w;
                band[s.entry[1]] ^= w;
                band[s.entry[2]] ^= w;
                band[s.entry[3]] ^= w;
                band[s.entry[4]] ^= w;
                band[s.entry[5]] ^= w;
                band[s.entry[6]] ^= w;
                band[s.entry[7]] ^= w;
            }
            if (s.entry + 4 <= end) {
                band[s.entry[0]] ^= w;
                band[s.entry[1]] ^= w;
                band[s.entry[2]] ^= w;
                band[s.entry[3]] ^= w;
                s.entry += 4;
            }
            for (; s.entry < end; ++s.entry)
                band[*s.entry] ^= w;
        }
        for (unsigned g = 0; g < Groups; ++g)
            tables[g].accumulate(s.bits[g], w);
        s.bits += Groups;
    }
}

template <unsigned Groups>
GFSOLVE32_SCALAR_LOOPS void gather_columns(column_sweep s, const uint64_t* image,
                                           const byte_tables* tables, uint64_t* z) {
    for (std::size_t c = 0; c < s.columns; ++c) {
        uint64_t sum = 0;
        const uint64_t* band = image;
        for (std::size_t b = 0; b < s.bands; ++b, band += s.band_rows) {
            const std::size_t n = *s.count++;
            sum ^= gather_words(band, s.entry, n);
            s.entry += n;
        }
        for (unsigned g = 0; g < Groups; ++g)
            sum ^= tables[g].times(s.bits[g]);
        s.bits += Groups;
        z[c] = sum;
    }
}

} // namespace

void packed_matrix::begin_product(const uint64_t* v) {
    clear_products();
    const column_sweep s{
        ncols_, bands_, band_rows, entries_.data(), band_count_.data(), dense_bits_.data()};
    uint64_t* image = sparse_image_.data();
    byte_tables* tables = tables_.data();
    static_assert(max_dense_groups == 4);
    constexpr decltype(&scatter_columns<0>) scatter[] = {scatter_columns<0>, scatter_columns<1>,
                                                         scatter_columns<2>, scatter_columns<3>,
                                                         scatter_columns<4>};
    if (!wide_kernels_) {
        scatter[dense_groups_](s, v, image, tables);
        finish_dense_rows();
        return;
    }
    scatter[0](s, v, image, tables);
    for (unsigned g = 0; g < dense_groups_; ++g) {
        dense_values_[g] = transpose_times_avx512_gfni(dense_bits_.data() + g * ncols_, v, ncols_);
        dense_affine_[g] = to_affine_blocks(dense_values_[g]);
    }
}

void packed_matrix::multiply_normal(const uint64_t* v, uint64_t* z) {
    begin_product(v);
    const column_sweep s{
        ncols_, bands_, band_rows, entries_.data(), band_count_.data(), dense_bits_.data()};
    const uint64_t* image = sparse_image_.data();
    const byte_tables* tables = tables_.data();
    constexpr decltype(&gather_columns<0>) gather[] = {gather_columns<0>, gather_columns<1>,
                                                       gather_columns<2>, gather_columns<3>,
                                                       gather_columns<4>};
    if (!wide_kernels_) {
        gather[dense_groups_](s, image, tables, z);
        return;
    }
    gather[0](s, image, tables, z);
    for (unsigned g = 0; g < dense_groups_; ++g)
        add_times_avx512_gfni(z, dense_bits_.data() + g * ncols_, ncols_, dense_affine_[g]);
}

void packed_matrix::clear_products() {
    std::fill(sparse_image_.begin(), sparse_image_.end(), 0);
    for (byte_tables& t : tables_)
        t.clear();
}

void packed_matrix::finish_dense_rows() {
    for (unsigned g = 0; g < dense_groups_; ++g) {
        dense_values_[g] = tables_[g].collapse();
        tables_[g].load(dense_values_[g]);
    }
}

void packed_matrix::multiply(const uint64_t* x, uint64_t* y) {
    begin_product(x);
    std::fill(y, y + rows_, 0);
    for (std::size_t r = 0; r < row_order_.size(); ++r)
        y[row_order_[r]] = sparse_image_[r];
    for (std::size_t slot = 0; slot < dense_rows_.size(); ++slot)
        y[dense_rows_[slot]] = dense_values_[slot / 64][slot % 64];
}

namespace {

// Splits [0, count) into `parts` ranges of about equal weight (prefix holds count + 1 partial
// sums), each starting at a multiple of eight, which suits the wide kernels. Returns parts + 1
// bounds; a range may be empty.
std::vector<std::size_t> split_by_weight(const std::vector<uint64_t>& prefix, unsigned parts) {
    const std::size_t count = prefix.size() - 1;
    std::vector<std::size_t> bounds(parts + 1, count);
    bounds[0] = 0;
    for (unsigned p = 1; p < parts; ++p) {
        const uint64_t goal = prefix.back() / parts * p + prefix.back() % parts * p / parts;
        std::size_t at = static_cast<std::size_t>(
            std::lower_bound(prefix.begin(), prefix.end(), goal) - prefix.begin());
        at = std::min(count, (at + 4) / 8 * 8);
        bounds[p] = std::max(bounds[p - 1], at);
    }
    return bounds;
}

} // namespace

void packed_matrix::prepare_pieces(unsigned wanted) {
    // Below this many columns (or rows) a piece costs more to hand out than to do.
    constexpr std::size_t min_piece = 256;
    const std::size_t sparse_rows = sparse_image_.size();
    std::vector<uint64_t> column_weight(ncols_ + 1, 0), column_entry(ncols_ + 1, 0);
    std::vector<uint64_t> row_weight(sparse_rows + 1, 0);
    {
        const uint16_t* entry = entries_.data();
        const uint16_t* count = band_count_.data();
        for (std::size_t c = 0; c < ncols_; ++c) {
            uint64_t here = 0;
            for (std::size_t b = 0; b < bands_; ++b) {
                const std::size_t n = *count++;
                for (std::size_t e = 0; e < n; ++e)
                    ++row_weight[b * band_rows + entry[e] + 1];
                entry += n;
                here += n;
            }
            column_entry[c + 1] = column_entry[c] + here;
            // A column also costs about eight entries' worth of block operations in a step.
            column_weight[c + 1] = column_weight[c] + here + 2 * dense_groups_ + 8;
        }
    }
    for (std::size_t r = 0; r < sparse_rows; ++r)
        row_weight[r + 1] += row_weight[r] + 1;
    const auto pieces = [&](std::size_t items) {
        return static_cast<unsigned>(std::clamp<std::size_t>(items / min_piece, 1, wanted));
    };
    column_bounds_ = split_by_weight(column_weight, pieces(ncols_));
    row_bounds_ = split_by_weight(row_weight, pieces(sparse_rows));
    // A block's offsets are 16 bits wide.
    for (std::size_t k = 0; k + 1 < row_bounds_.size(); ++k)
        if (row_bounds_[k + 1] - row_bounds_[k] > band_rows)
            row_bounds_.insert(row_bounds_.begin() + static_cast<long>(k) + 1,
                               row_bounds_[k] + band_rows);
    piece_first_entry_.resize(column_bounds_.size());
    for (std::size_t k = 0; k < column_bounds_.size(); ++k)
        piece_first_entry_[k] = column_entry[column_bounds_[k]];

    std::vector<uint32_t> block_of(sparse_rows);
    block_start_.assign(row_bounds_.size(), 0);
    for (std::size_t k = 0; k + 1 < row_bounds_.size(); ++k) {
        for (std::size_t r = row_bounds_[k]; r < row_bounds_[k + 1]; ++r)
            block_of[r] = static_cast<uint32_t>(k);
        block_start_[k + 1] = block_start_[k] +
                              (row_weight[row_bounds_[k + 1]] - row_bounds_[k + 1]) -
                              (row_weight[row_bounds_[k]] - row_bounds_[k]);
    }
    // First each block's columns and offsets in column order, then the blocks packed.
    std::vector<uint32_t> columns(entries_.size());
    std::vector<uint16_t> offsets(entries_.size());
    std::vector<std::size_t> at(block_start_.begin(), block_start_.end() - 1);
    const uint16_t* entry = entries_.data();
    const uint16_t* count = band_count_.data();
    for (std::size_t c = 0; c < ncols_; ++c)
        for (std::size_t b = 0; b < bands_; ++b) {
            const std::size_t n = *count++;
            for (std::size_t e = 0; e < n; ++e) {
                const std::size_t row = b * band_rows + entry[e];
                const uint32_t k = block_of[row];
                columns[at[k]] = static_cast<uint32_t>(c);
                offsets[at[k]++] = static_cast<uint16_t>(row - row_bounds_[k]);
            }
            entry += n;
        }
    // Each block's entries fall into its column bands in order: a band's count, then its
    // entries, each the column within the band (high half) and the row's offset (low half).
    column_bands_ = (ncols_ + band_rows) / (band_rows + 1);
    block_entries_.clear();
    block_entries_.reserve(entries_.size() + (block_start_.size() - 1) * column_bands_);
    std::vector<std::size_t> packed_start(block_start_.size(), 0);
    for (std::size_t k = 0; k + 1 < block_start_.size(); ++k) {
        std::size_t e = block_start_[k];
        for (std::size_t band = 0; band < column_bands_; ++band) {
            const std::size_t count_at = block_entries_.size();
            block_entries_.push_back(0);
            const std::size_t end = (band + 1) * (band_rows + 1);
            for (; e < block_start_[k + 1] && columns[e] < end; ++e)
                block_entries_.push_back((columns[e] & 0xffff) << 16 | offsets[e]);
            block_entries_[count_at] = static_cast<uint32_t>(block_entries_.size() - count_at - 1);
        }
        packed_start[k + 1] = block_entries_.size();
    }
    block_entries_.shrink_to_fit();
    block_start_ = std::move(packed_start);
}

GFSOLVE32_SCALAR_LOOPS void packed_matrix::image_rows(unsigned piece, const uint64_t* v) {
    uint64_t* image = sparse_image_.data() + row_bounds_[piece];
    std::fill(image, image + (row_bounds_[piece + 1] - row_bounds_[piece]), 0);
    const uint32_t* word = block_entries_.data() + block_start_[piece];
    for (std::size_t band = 0; band < column_bands_; ++band) {
        const uint64_t* source = v + band * (band_rows + 1);
        const uint32_t* const end = word + 1 + *word;
        for (++word; word + 4 <= end; word += 4) {
            image[word[0] & 0xffff] ^= source[word[0] >> 16];
            image[word[1] & 0xffff] ^= source[word[1] >> 16];
            image[word[2] & 0xffff] ^= source[word[2] >> 16];
            image[word[3] & 0xffff] ^= source[word[3] >> 16];
        }
        for (; word < end; ++word)
            image[*word & 0xffff] ^= source[*word >> 16];
    }
}

void packed_matrix::dense_part(unsigned piece, const uint64_t* v, small_matrix* part,
                               byte_tables* scratch) const {
    const std::size_t first = column_bounds_[piece], last = column_bounds_[piece + 1];
    if (wide_kernels_) {
        for (unsigned g = 0; g < dense_groups_; ++g)
            part[g] = transpose_times_avx512_gfni(dense_bits_.data() + g * ncols_ + first,
                                                  v + first, last - first);
        return;
    }
    for (unsigned g = 0; g < dense_groups_; ++g)
        scratch[g].clear();
    for (std::size_t c = first; c < last; ++c)
        for (unsigned g = 0; g < dense_groups_; ++g)
            scratch[g].accumulate(dense_bits_[c * dense_groups_ + g], v[c]);
    for (unsigned g = 0; g < dense_groups_; ++g)
        part[g] = scratch[g].collapse();
}

void packed_matrix::finish_dense(const small_matrix* parts) {
    for (unsigned g = 0; g < dense_groups_; ++g) {
        small_matrix value{};
        for (unsigned p = 0; p < column_pieces(); ++p)
            value = add(value, parts[p * dense_groups_ + g]);
        dense_values_[g] = value;
        if (wide_kernels_)
            dense_affine_[g] = to_affine_blocks(value);
        else
            tables_[g].load(value);
    }
}

void packed_matrix::gather_piece(unsigned piece, uint64_t* z) const {
    const std::size_t first = column_bounds_[piece], last = column_bounds_[piece + 1];
    const column_sweep s{last - first,
                         bands_,
                         band_rows,
                         entries_.data() + piece_first_entry_[piece],
                         band_count_.data() + first * bands_,
                         dense_bits_.data() + (wide_kernels_ ? 0 : first * dense_groups_)};
    constexpr decltype(&gather_columns<0>) gather[] = {gather_columns<0>, gather_columns<1>,
                                                       gather_columns<2>, gather_columns<3>,
                                                       gather_columns<4>};
    if (!wide_kernels_) {
        gather[dense_groups_](s, sparse_image_.data(), tables_.data(), z + first);
        return;
    }
    gather[0](s, sparse_image_.data(), tables_.data(), z + first);
    for (unsigned g = 0; g < dense_groups_; ++g)
        add_times_avx512_gfni(z + first, dense_bits_.data() + g * ncols_ + first, last - first,
                              dense_affine_[g]);
}

uint64_t packed_matrix::touch_columns(const uint64_t* v) const {
    uint64_t sum = 0;
    for (std::size_t c = 0; c < ncols_; c += 8)
        sum ^= v[c];
    return sum;
}

uint64_t packed_matrix::touch_image() const {
    uint64_t sum = 0;
    for (std::size_t r = 0; r < sparse_image_.size(); r += 8)
        sum ^= sparse_image_[r];
    return sum;
}

} // namespace gfsolve32
