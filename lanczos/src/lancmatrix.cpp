// lancmatrix: vectors of the null space of a sparse GF(2) matrix by Montgomery's block Lanczos.
//
// The iteration works on A = Bᵀ·B, never formed, and keeps 64 vectors per block: each step
// makes the next block A-orthogonal to the last three, picks the columns that can be kept with
// select_subspace, and adds the current block's share of the solution of A·x = A·x0 to x. What
// is left of x (and of the final block) in the null space of A is then combined into vectors in
// the null space of B itself.
#include "gfsolve32.h"

#include "block_ops.h"
#include "combine_null_vectors.h"
#include "packed_matrix.h"
#include "select_subspace.h"
#include "thread_team.h"
#include "vector_kernels.h"

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace gfsolve32 {
namespace {

using block = std::vector<uint64_t>;

struct gram_products {
    small_matrix vav;  // vᵀ·A·v
    small_matrix va2v; // (A·v)ᵀ·(A·v)
    small_matrix vv0;  // vᵀ·v0
};

struct work_tables {
    pair_tables keyed_by_av; // (A·v)ᵀ·(A·v) and (A·v)ᵀ·v; later v·D and v·G
    byte_tables keyed_by_v;  // vᵀ·v0; later v_prev1·E
    byte_tables third;       // v_prev2·F
};

// All three inner products of a step in one sweep. vᵀ·A·v is taken as the transpose of
// (A·v)ᵀ·v so that it shares its tables with (A·v)ᵀ·(A·v).
gram_products inner_products(const uint64_t* v, const uint64_t* av, const uint64_t* v0,
                             std::size_t count, work_tables& t) {
    if (active_kernel_set() == kernel_set::avx512_gfni) {
        gram_products p;
        small_matrix av_v;
        inner_products_avx512_gfni(v, av, v0, count, p.va2v, av_v, p.vv0);
        p.vav = transpose(av_v);
        return p;
    }
    t.keyed_by_av.clear();
    t.keyed_by_v.clear();
    for (std::size_t j = 0; j < count; ++j) {
        t.keyed_by_av.accumulate(av[j], av[j], v[j]);
        t.keyed_by_v.accumulate(v[j], v0[j]);
    }
    gram_products p;
    small_matrix av_v;
    t.keyed_by_av.collapse(p.va2v, av_v);
    p.vav = transpose(av_v);
    p.vv0 = t.keyed_by_v.collapse();
    return p;
}

struct step_matrices {
    small_matrix d, e, f, g;
};

// vnext = (vnext & mask) + v·D + v_prev1·E + v_prev2·F and x += v·G, in one sweep.
void next_block(uint64_t* vnext, uint64_t mask, const uint64_t* v, const uint64_t* v_prev1,
                const uint64_t* v_prev2, uint64_t* x, std::size_t count, const step_matrices& m,
                work_tables& t) {
    if (active_kernel_set() == kernel_set::avx512_gfni) {
        next_block_avx512_gfni(vnext, mask, v, v_prev1, v_prev2, x, count, to_affine_blocks(m.d),
                               to_affine_blocks(m.e), to_affine_blocks(m.f), to_affine_blocks(m.g));
        return;
    }
    t.keyed_by_av.load(m.d, m.g);
    t.keyed_by_v.load(m.e);
    t.third.load(m.f);
    for (std::size_t j = 0; j < count; ++j) {
        const word_pair dg = t.keyed_by_av.times(v[j]);
        vnext[j] =
            (vnext[j] & mask) ^ dg[0] ^ t.keyed_by_v.times(v_prev1[j]) ^ t.third.times(v_prev2[j]);
        x[j] ^= dg[1];
    }
}

// The recurrence of the block Lanczos method: with W the inverse Gram matrix on the kept
// columns, D, E and F make the next block A-orthogonal to the current one and the two before it
// (older ones are A-orthogonal to it by construction); G adds the current block's share of x.
struct history {
    small_matrix winv_prev1{};
    small_matrix winv_prev2{};
    small_matrix vav_prev{};
    small_matrix va2v_prev{};
    subspace chosen_prev = initial_subspace();
};

step_matrices recurrence(const gram_products& p, const subspace& chosen, const history& h) {
    const uint64_t mask = chosen.mask();
    const small_matrix identity = identity_matrix();
    step_matrices m;
    m.d = add(small_times_small(chosen.winv, add(mask_columns(p.va2v, mask), p.vav)), identity);
    m.e = mask_columns(small_times_small(h.winv_prev1, p.vav), mask);
    const small_matrix f1 =
        small_times_small(h.winv_prev2, add(small_times_small(h.vav_prev, h.winv_prev1), identity));
    const small_matrix f2 =
        mask_columns(add(mask_columns(h.va2v_prev, h.chosen_prev.mask()), h.vav_prev), mask);
    m.f = small_times_small(f1, f2);
    m.g = small_times_small(chosen.winv, p.vv0);
    return m;
}

// What one member of the team found in its lane of a step, for the others to add up.
struct alignas(64) lane_products {
    gram_products p;
};

gram_products sum_products(const std::vector<lane_products>& parts) {
    gram_products sum = parts[0].p;
    for (std::size_t l = 1; l < parts.size(); ++l) {
        sum.vav = add(sum.vav, parts[l].p.vav);
        sum.va2v = add(sum.va2v, parts[l].p.va2v);
        sum.vv0 = add(sum.vv0, parts[l].p.vv0);
    }
    return sum;
}

// Runs in the packed matrix's column order throughout; the caller's order only matters for the
// start block and the result.
//
// On several threads each member of the team owns a lane of columns: its words of every block,
// its part of B·v, and its part of each inner product. After the products of a step every
// member adds up the lanes' inner products and works out the same recurrence for itself (the
// 64x64 algebra costs less than a barrier), so a step takes three barriers and the blocks are
// exactly those of one thread.
int32_t solve(uint32_t* iterations, uint32_t nrows, uint32_t ncols, const matrix_column* columns,
              uint64_t* dependencies, uint32_t (*random_source)(void), unsigned threads) {
    packed_matrix b(nrows, ncols, columns);
    const std::size_t n = b.rows();
    block x(ncols), v(ncols), v_prev1(ncols), v_prev2(ncols), vnext(ncols), vstart(ncols);

    for (std::size_t j = 0; j < ncols; ++j) {
        const uint64_t hi = random_source();
        const uint64_t lo = random_source();
        x[b.internal_column(j)] = (hi << 32) | lo;
    }
    thread_team team(b.set_lanes(threads));
    // A team the system would not give in full runs on fewer lanes.
    if (team.size() < b.lanes()) b.set_lanes(team.size());
    const unsigned members = b.lanes();
    std::vector<std::unique_ptr<work_tables>> tables(members);
    for (auto& t : tables)
        t = std::make_unique<work_tables>();
    std::vector<lane_products> parts(members);
    b.multiply_normal(x.data(), v.data());
    vstart = v;

    // Written by member 0 when the iteration ends.
    unsigned final_dim = 0;
    uint32_t final_count = 0;
    uint64_t* v_block = v.data();
    team.run([&](unsigned member) {
        const std::size_t first = b.lane_first(member);
        const std::size_t count_here = b.lane_last(member) - first;
        work_tables& t = *tables[member];
        // Every member turns the same blocks round in the same way.
        uint64_t* cur = v.data();
        uint64_t* prev1 = v_prev1.data();
        uint64_t* prev2 = v_prev2.data();
        uint64_t* next = vnext.data();
        history h;
        unsigned dim = 0;
        uint32_t count = 0;
        // In exact arithmetic every step adds at least one vector independent of all before it,
        // so more steps than columns can only mean a fault; stop rather than spin.
        const uint64_t step_limit = uint64_t{ncols} + 64;
        for (;;) {
            if (++count > step_limit) {
                dim = 0;
                break;
            }
            if (members == 1)
                b.multiply_normal(cur, next);
            else
                b.multiply_normal(team, member, cur, next);
            parts[member].p =
                inner_products(cur + first, next + first, vstart.data() + first, count_here, t);
            team.barrier();
            const gram_products p = sum_products(parts);
            if (is_zero(p.vav)) break;
            const subspace chosen = select_subspace(p.vav, h.chosen_prev);
            dim = chosen.dim;
            if (dim == 0) break;

            const step_matrices m = recurrence(p, chosen, h);
            next_block(next + first, chosen.mask(), cur + first, prev1 + first, prev2 + first,
                       x.data() + first, count_here, m, t);

            std::swap(prev2, prev1);
            std::swap(prev1, cur);
            std::swap(cur, next);
            h.winv_prev2 = h.winv_prev1;
            h.winv_prev1 = chosen.winv;
            h.vav_prev = p.vav;
            h.va2v_prev = p.va2v;
            h.chosen_prev = chosen;
        }
        if (member == 0) {
            final_dim = dim;
            final_count = count;
            v_block = cur;
        }
    });
    const unsigned dim = final_dim;
    const uint32_t count = final_count;
    *iterations = count;
    if (dim == 0) return GFSOLVE32_BREAKDOWN;

    // The combination only looks at columns through their bits, so it can run in internal
    // column order; the images are in the caller's row order, whose first ncols rows it uses.
    block ax(n), av(n);
    b.multiply(x.data(), ax.data());
    b.multiply(v_block, av.data());
    combine_null_vectors(x.data(), v_block, ax.data(), av.data(), ncols);

    b.to_external(x.data(), dependencies);
    std::fill(dependencies + ncols, dependencies + n, 0);
    b.multiply(x.data(), ax.data());
    if (std::any_of(ax.begin(), ax.begin() + ncols, [](uint64_t word) { return word != 0; }))
        return GFSOLVE32_CHECK_FAILED;
    return GFSOLVE32_SUCCESS;
}

} // namespace
} // namespace gfsolve32

extern "C" int32_t lancmatrix_threads(uint32_t* iterations, uint32_t nrows, uint32_t ncols,
                                      const matrix_column* columns, uint64_t* dependencies,
                                      uint32_t (*random_source)(void), uint32_t threads) {
    if (iterations == nullptr) return GFSOLVE32_INVALID_ARGUMENT;
    *iterations = 0;
    const bool has_columns = ncols == 0 || (columns != nullptr && random_source != nullptr);
    const bool has_result = (nrows == 0 && ncols == 0) || dependencies != nullptr;
    if (!has_columns || !has_result || !gfsolve32::columns_are_valid(nrows, ncols, columns))
        return GFSOLVE32_INVALID_ARGUMENT;
    // Nothing else may leave a C entry point, and running out of memory must not end the
    // program that called us.
    try {
        if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
        return gfsolve32::solve(iterations, nrows, ncols, columns, dependencies, random_source,
                                threads);
    } catch (const std::bad_alloc&) {
        return GFSOLVE32_OUT_OF_MEMORY;
    } catch (const std::length_error&) {
        return GFSOLVE32_OUT_OF_MEMORY;
    }
}

extern "C" int32_t lancmatrix(uint32_t* iterations, uint32_t nrows, uint32_t ncols,
                              const matrix_column* columns, uint64_t* dependencies,
                              uint32_t (*random_source)(void)) {
    return lancmatrix_threads(iterations, nrows, ncols, columns, dependencies, random_source, 1);
}
