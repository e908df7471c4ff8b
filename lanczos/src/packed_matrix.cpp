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

unsigned packed_matrix::set_lanes(unsigned count) {
    // Below this many columns a lane's share is too small to repay the barriers.
    constexpr std::size_t min_lane_columns = 256;
    count = static_cast<unsigned>(
        std::clamp<std::size_t>(std::min<std::size_t>(count, ncols_ / min_lane_columns), 1, 64));
    // A column costs its entries in the products and about eight entries' worth of block
    // operations in the rest of a step.
    std::vector<uint64_t> prefix(ncols_ + 1, 0), entry_start(ncols_ + 1, 0);
    for (std::size_t c = 0; c < ncols_; ++c) {
        uint64_t entries = 0;
        for (std::size_t b = 0; b < bands_; ++b)
            entries += band_count_[c * bands_ + b];
        entry_start[c + 1] = entry_start[c] + entries;
        prefix[c + 1] = prefix[c] + entries + 2 * dense_groups_ + 8;
    }
    const std::vector<std::size_t> bounds = split_by_weight(prefix, count);
    const std::size_t sparse_rows = sparse_image_.size();
    lanes_.assign(count, lane{});
    for (unsigned l = 0; l < count; ++l) {
        lane& ln = lanes_[l];
        ln.first = bounds[l];
        ln.last = bounds[l + 1];
        ln.first_entry = entry_start[ln.first];
        ln.row_first = sparse_rows * l / count;
        ln.row_last = sparse_rows * (l + 1) / count;
        if (l > 0) ln.image.resize(sparse_rows);
        ln.dense.resize(dense_groups_);
        if (wide_kernels_)
            ln.affine.resize(dense_groups_);
        else
            ln.tables.resize(dense_groups_);
    }
    return count;
}

void packed_matrix::scatter_lane(unsigned index, const uint64_t* v) {
    lane& ln = lanes_[index];
    uint64_t* image = index == 0 ? sparse_image_.data() : ln.image.data();
    std::fill(image, image + sparse_image_.size(), 0);
    const std::size_t count = ln.last - ln.first;
    const column_sweep s{count,
                         bands_,
                         band_rows,
                         entries_.data() + ln.first_entry,
                         band_count_.data() + ln.first * bands_,
                         dense_bits_.data() + (wide_kernels_ ? 0 : ln.first * dense_groups_)};
    const uint64_t* w = v + ln.first;
    static_assert(max_dense_groups == 4);
    constexpr decltype(&scatter_columns<0>) scatter[] = {scatter_columns<0>, scatter_columns<1>,
                                                         scatter_columns<2>, scatter_columns<3>,
                                                         scatter_columns<4>};
    if (!wide_kernels_) {
        for (byte_tables& t : ln.tables)
            t.clear();
        scatter[dense_groups_](s, w, image, ln.tables.data());
        for (unsigned g = 0; g < dense_groups_; ++g)
            ln.dense[g] = ln.tables[g].collapse();
        return;
    }
    scatter[0](s, w, image, nullptr);
    for (unsigned g = 0; g < dense_groups_; ++g)
        ln.dense[g] =
            transpose_times_avx512_gfni(dense_bits_.data() + g * ncols_ + ln.first, w, count);
}

void packed_matrix::sum_lane_rows(unsigned index) {
    const lane& ln = lanes_[index];
    uint64_t* sum = sparse_image_.data();
    for (std::size_t l = 1; l < lanes_.size(); ++l) {
        const uint64_t* part = lanes_[l].image.data();
        for (std::size_t r = ln.row_first; r < ln.row_last; ++r)
            sum[r] ^= part[r];
    }
}

void packed_matrix::sum_dense_rows(unsigned index) {
    lane& ln = lanes_[index];
    for (unsigned g = 0; g < dense_groups_; ++g) {
        small_matrix value = lanes_[0].dense[g];
        for (std::size_t l = 1; l < lanes_.size(); ++l)
            value = add(value, lanes_[l].dense[g]);
        if (index == 0) dense_values_[g] = value;
        if (wide_kernels_)
            ln.affine[g] = to_affine_blocks(value);
        else
            ln.tables[g].load(value);
    }
}

void packed_matrix::gather_lane(unsigned index, uint64_t* z) {
    const lane& ln = lanes_[index];
    const std::size_t count = ln.last - ln.first;
    const column_sweep s{count,
                         bands_,
                         band_rows,
                         entries_.data() + ln.first_entry,
                         band_count_.data() + ln.first * bands_,
                         dense_bits_.data() + (wide_kernels_ ? 0 : ln.first * dense_groups_)};
    constexpr decltype(&gather_columns<0>) gather[] = {gather_columns<0>, gather_columns<1>,
                                                       gather_columns<2>, gather_columns<3>,
                                                       gather_columns<4>};
    uint64_t* out = z + ln.first;
    if (lanes_.size() > 1) touch_image();
    if (!wide_kernels_) {
        gather[dense_groups_](s, sparse_image_.data(), ln.tables.data(), out);
        return;
    }
    gather[0](s, sparse_image_.data(), nullptr, out);
    for (unsigned g = 0; g < dense_groups_; ++g)
        add_times_avx512_gfni(out, dense_bits_.data() + g * ncols_ + ln.first, count, ln.affine[g]);
}

// The image was just summed on the other threads, so this core holds little of it, and a gather
// that met each line first at random would wait out a transfer per line; read in order, the
// lines stream in at the memory system's full rate.
void packed_matrix::touch_image() const {
    const uint64_t* image = sparse_image_.data();
    const std::size_t words = sparse_image_.size();
    uint64_t sum = 0;
    for (std::size_t r = 0; r < words; r += 8)
        sum ^= image[r];
    touched_ = sum;
}

void packed_matrix::image_of(const uint64_t* v) {
    if (lanes_.empty()) set_lanes(1);
    for (unsigned l = 0; l < lanes(); ++l)
        scatter_lane(l, v);
    for (unsigned l = 0; l < lanes(); ++l) {
        sum_lane_rows(l);
        sum_dense_rows(l);
    }
}

void packed_matrix::multiply_normal(const uint64_t* v, uint64_t* z) {
    image_of(v);
    for (unsigned l = 0; l < lanes(); ++l)
        gather_lane(l, z);
}

void packed_matrix::multiply_normal(thread_team& team, unsigned index, const uint64_t* v,
                                    uint64_t* z) {
    scatter_lane(index, v);
    team.barrier();
    sum_lane_rows(index);
    sum_dense_rows(index);
    team.barrier();
    gather_lane(index, z);
}

void packed_matrix::multiply(const uint64_t* x, uint64_t* y) {
    image_of(x);
    std::fill(y, y + rows_, 0);
    for (std::size_t r = 0; r < row_order_.size(); ++r)
        y[row_order_[r]] = sparse_image_[r];
    for (std::size_t slot = 0; slot < dense_rows_.size(); ++slot)
        y[dense_rows_[slot]] = dense_values_[slot / 64][slot % 64];
}

} // namespace gfsolve32
