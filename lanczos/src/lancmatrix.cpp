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
#include <atomic>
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

// next_block with the portable tables already loaded with D and G, E, and F.
void next_block_loaded(uint64_t* vnext, uint64_t mask, const uint64_t* v, const uint64_t* v_prev1,
                       const uint64_t* v_prev2, uint64_t* x, std::size_t count,
                       const work_tables& t) {
    for (std::size_t j = 0; j < count; ++j) {
        const word_pair dg = t.keyed_by_av.times(v[j]);
        vnext[j] =
            (vnext[j] & mask) ^ dg[0] ^ t.keyed_by_v.times(v_prev1[j]) ^ t.third.times(v_prev2[j]);
        x[j] ^= dg[1];
    }
}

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
    next_block_loaded(vnext, mask, v, v_prev1, v_prev2, x, count, t);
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

// The blocks of the iteration as it turns them round: cur is v, next is being made.
struct blocks {
    uint64_t* cur;
    uint64_t* prev1;
    uint64_t* prev2;
    uint64_t* next;
    void rotate() {
        std::swap(prev2, prev1);
        std::swap(prev1, cur);
        std::swap(cur, next);
    }
};

void remember(history& h, const gram_products& p, const subspace& chosen) {
    h.winv_prev2 = h.winv_prev1;
    h.winv_prev1 = chosen.winv;
    h.vav_prev = p.vav;
    h.va2v_prev = p.va2v;
    h.chosen_prev = chosen;
}

// What the iteration ends with.
struct outcome {
    unsigned dim = 0;
    uint32_t count = 0;
    bool stopped = false; // the caller asked it to stop
};

// The caller's stop question, asked once a step.
struct stop_check {
    int32_t (*requested)(void*) = nullptr;
    void* context = nullptr;
    bool operator()() const { return requested != nullptr && requested(context) != 0; }
};

// In exact arithmetic every step adds at least one vector independent of all before it, so
// more steps than columns can only mean a fault; stop rather than spin.
uint64_t step_limit(std::size_t ncols) {
    return uint64_t{ncols} + 64;
}

outcome iterate_alone(packed_matrix& b, std::size_t ncols, blocks& w, uint64_t* x,
                      const uint64_t* vstart, const stop_check& stop) {
    auto tables = std::make_unique<work_tables>();
    history h;
    outcome o;
    for (;;) {
        if (stop()) {
            o.stopped = true;
            break;
        }
        if (++o.count > step_limit(ncols)) {
            o.dim = 0;
            break;
        }
        b.multiply_normal(w.cur, w.next);
        const gram_products p = inner_products(w.cur, w.next, vstart, ncols, *tables);
        if (is_zero(p.vav)) break;
        const subspace chosen = select_subspace(p.vav, h.chosen_prev);
        o.dim = chosen.dim;
        if (o.dim == 0) break;

        const step_matrices m = recurrence(p, chosen, h);
        next_block(w.next, chosen.mask(), w.cur, w.prev1, w.prev2, x, ncols, m, *tables);
        w.rotate();
        remember(h, p, chosen);
    }
    return o;
}

// The iteration on a team. Each step is three stages, each cut into pieces: the image B·v (row
// pieces, and the dense rows' parts by columns); the gathers of Bᵀ·(B·v) with their inner
// products (column pieces); the next block (column pieces). Each member first takes the pieces
// that are its own (every members-th), the same ones at every step, so the part of the matrix
// and of the blocks that they read stays in its core's cache from one step to the next (taken
// by whoever came first, an 80-digit matrix's entries came from the shared cache at every step,
// and its loads were most of the time); then it takes any piece still left, so a member that
// the system holds back delays only the piece it holds. Whoever finishes a stage's last piece
// does what the stage ends with (the sums, the 64x64 algebra, turning the blocks round) and
// opens the next stage. The blocks are word for word those of one thread: every sum is an
// exclusive or, whatever its order.
class team_iteration {
public:
    team_iteration(packed_matrix& b, std::size_t ncols, blocks& w, uint64_t* x,
                   const uint64_t* vstart, unsigned members, const stop_check& stop)
        : b_(b), ncols_(ncols), w_(w), x_(x), vstart_(vstart), stop_(stop),
          dense_parts_(std::size_t{b.column_pieces()} * b.dense_groups()),
          parts_(b.column_pieces()), members_(members),
          claimed_(std::max(b.row_pieces() + b.column_pieces(), b.column_pieces())) {
        for (unsigned m = 0; m < members; ++m) {
            spaces_.push_back(std::make_unique<workspace>());
            spaces_.back()->member = m;
        }
        o_.count = 1;
    }

    outcome run(thread_team& team) {
        team.run([this](unsigned member) { serve(*spaces_[member]); });
        return o_;
    }

private:
    // A member's own scratch, and the stages it has already prepared for.
    struct workspace {
        work_tables tables;
        byte_tables dense[4];
        uint32_t loaded = ~0u; // stage whose step matrices are in tables
        uint32_t touched = ~0u;
        uint64_t keep = 0;
        unsigned member = 0;
    };
    // The stage (plus one) a piece was last taken for; a member takes a piece by raising it.
    struct alignas(64) piece_claim {
        std::atomic<uint32_t> stage{0};
    };
    struct alignas(64) piece_products {
        gram_products p;
    };
    enum { image_stage, gather_stage, block_stage };

    unsigned kind(uint32_t stage) const { return stage % 3; }
    unsigned pieces(uint32_t stage) const {
        switch (kind(stage)) {
        case image_stage:
            return b_.row_pieces() + (b_.dense_groups() ? b_.column_pieces() : 0);
        default:
            return b_.column_pieces();
        }
    }

    void serve(workspace& ws) {
        uint32_t seen = stage_.load(std::memory_order_acquire);
        while (!finished_.load(std::memory_order_acquire)) {
            work(seen, ws);
            wait_change(stage_, seen);
            seen = stage_.load(std::memory_order_acquire);
        }
    }

    // True when this member took piece k for `stage`. A member still looking at a stage that
    // others have already ended finds the claim at a later stage and leaves the piece alone.
    bool take(uint32_t k, uint32_t stage) {
        std::atomic<uint32_t>& c = claimed_[k].stage;
        uint32_t old = c.load(std::memory_order_acquire);
        while (old < stage + 1)
            if (c.compare_exchange_weak(old, stage + 1, std::memory_order_acq_rel,
                                        std::memory_order_acquire))
                return true;
        return false;
    }

    // False once the stage is over (this member ended it, or found every piece taken).
    bool run_piece(uint32_t k, uint32_t stage, uint32_t total, workspace& ws) {
        if (!take(k, stage)) return true;
        do_piece(stage, k, ws);
        if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 != total) return true;
        done_.store(0, std::memory_order_relaxed);
        if (!finish(stage)) finished_.store(true, std::memory_order_release);
        stage_.store(stage + 1, std::memory_order_release);
        stage_.notify_all();
        return false;
    }

    void work(uint32_t stage, workspace& ws) {
        const uint32_t total = pieces(stage);
        for (uint32_t k = ws.member; k < total; k += members_)
            if (!run_piece(k, stage, total, ws)) return;
        for (uint32_t k = 0; k < total; ++k)
            if (k % members_ != ws.member && !run_piece(k, stage, total, ws)) return;
    }

    void do_piece(uint32_t stage, uint32_t k, workspace& ws) {
        switch (kind(stage)) {
        case image_stage:
            if (k < b_.row_pieces()) {
                if (ws.touched != stage) ws.keep ^= b_.touch_columns(w_.cur);
                ws.touched = stage;
                b_.image_rows(k, w_.cur);
            } else {
                const unsigned piece = k - b_.row_pieces();
                b_.dense_part(piece, w_.cur, &dense_parts_[std::size_t{piece} * b_.dense_groups()],
                              ws.dense);
            }
            return;
        case gather_stage: {
            if (ws.touched != stage) ws.keep ^= b_.touch_image();
            ws.touched = stage;
            b_.gather_piece(k, w_.next);
            const std::size_t first = b_.piece_first(k), count = b_.piece_last(k) - first;
            parts_[k].p =
                inner_products(w_.cur + first, w_.next + first, vstart_ + first, count, ws.tables);
            return;
        }
        default: {
            const std::size_t first = b_.piece_first(k), count = b_.piece_last(k) - first;
            if (active_kernel_set() == kernel_set::avx512_gfni) {
                next_block_avx512_gfni(w_.next + first, mask_, w_.cur + first, w_.prev1 + first,
                                       w_.prev2 + first, x_ + first, count, affine_[0], affine_[1],
                                       affine_[2], affine_[3]);
                return;
            }
            if (ws.loaded != stage) {
                ws.tables.keyed_by_av.load(m_.d, m_.g);
                ws.tables.keyed_by_v.load(m_.e);
                ws.tables.third.load(m_.f);
                ws.loaded = stage;
            }
            next_block_loaded(w_.next + first, mask_, w_.cur + first, w_.prev1 + first,
                              w_.prev2 + first, x_ + first, count, ws.tables);
            return;
        }
        }
    }

    // What a stage ends with; false when the iteration is over.
    bool finish(uint32_t stage) {
        switch (kind(stage)) {
        case image_stage:
            b_.finish_dense(dense_parts_.data());
            return true;
        case gather_stage: {
            gram_products p = parts_[0].p;
            for (std::size_t k = 1; k < parts_.size(); ++k) {
                p.vav = add(p.vav, parts_[k].p.vav);
                p.va2v = add(p.va2v, parts_[k].p.va2v);
                p.vv0 = add(p.vv0, parts_[k].p.vv0);
            }
            if (is_zero(p.vav)) return false;
            const subspace chosen = select_subspace(p.vav, h_.chosen_prev);
            o_.dim = chosen.dim;
            if (o_.dim == 0) return false;
            m_ = recurrence(p, chosen, h_);
            mask_ = chosen.mask();
            affine_[0] = to_affine_blocks(m_.d);
            affine_[1] = to_affine_blocks(m_.e);
            affine_[2] = to_affine_blocks(m_.f);
            affine_[3] = to_affine_blocks(m_.g);
            remember(h_, p, chosen);
            return true;
        }
        default:
            w_.rotate();
            if (stop_()) {
                o_.stopped = true;
                return false;
            }
            if (++o_.count > step_limit(ncols_)) {
                o_.dim = 0;
                return false;
            }
            return true;
        }
    }

    packed_matrix& b_;
    std::size_t ncols_;
    blocks& w_;
    uint64_t* x_;
    const uint64_t* vstart_;
    stop_check stop_;
    std::vector<small_matrix> dense_parts_;
    std::vector<piece_products> parts_;
    std::vector<std::unique_ptr<workspace>> spaces_;
    // Written only by whoever ends a stage, read by the members after it opens the next.
    history h_;
    outcome o_;
    step_matrices m_;
    uint64_t mask_ = 0;
    affine_blocks affine_[4];
    unsigned members_;
    std::vector<piece_claim> claimed_;
    alignas(64) std::atomic<uint32_t> done_{0};
    alignas(64) std::atomic<uint32_t> stage_{0};
    std::atomic<bool> finished_{false};
};

// Runs in the packed matrix's column order throughout; the caller's order only matters for the
// start block and the result.
int32_t solve(uint32_t* iterations, uint32_t nrows, uint32_t ncols, const matrix_column* columns,
              uint64_t* dependencies, uint32_t (*random_source)(void), unsigned threads,
              const stop_check& stop) {
    packed_matrix b(nrows, ncols, columns);
    const std::size_t n = b.rows();
    block x(ncols), v(ncols), v_prev1(ncols), v_prev2(ncols), vnext(ncols), vstart(ncols);

    for (std::size_t j = 0; j < ncols; ++j) {
        const uint64_t hi = random_source();
        const uint64_t lo = random_source();
        x[b.internal_column(j)] = (hi << 32) | lo;
    }
    b.multiply_normal(x.data(), v.data());
    vstart = v;

    blocks w{v.data(), v_prev1.data(), v_prev2.data(), vnext.data()};
    outcome o;
    // Below about a thousand columns a step takes microseconds: a team would only wait.
    if (threads > 1 && ncols >= 1024) {
        thread_team team(static_cast<unsigned>(std::min<std::size_t>(threads, ncols / 256)));
        // A few pieces per member even out pieces of unequal cost and members the system
        // holds back.
        b.prepare_pieces(3 * team.size());
        team_iteration it(b, ncols, w, x.data(), vstart.data(), team.size(), stop);
        o = it.run(team);
    } else {
        o = iterate_alone(b, ncols, w, x.data(), vstart.data(), stop);
    }
    if (o.stopped) {
        *iterations = o.count;
        return GFSOLVE32_STOPPED;
    }
    const unsigned dim = o.dim;
    const uint32_t count = o.count;
    *iterations = count;
    if (dim == 0) return GFSOLVE32_BREAKDOWN;

    // The combination only looks at columns through their bits, so it can run in internal
    // column order; the images are in the caller's row order, whose first ncols rows it uses.
    block ax(n), av(n);
    b.multiply(x.data(), ax.data());
    b.multiply(w.cur, av.data());
    combine_null_vectors(x.data(), w.cur, ax.data(), av.data(), ncols);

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
                                      uint32_t (*random_source)(void), uint32_t threads,
                                      int32_t (*stop_requested)(void*), void* stop_context) {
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
                                std::min(threads, 256u),
                                gfsolve32::stop_check{stop_requested, stop_context});
    } catch (const std::bad_alloc&) {
        return GFSOLVE32_OUT_OF_MEMORY;
    } catch (const std::length_error&) {
        return GFSOLVE32_OUT_OF_MEMORY;
    }
}

extern "C" int32_t lancmatrix(uint32_t* iterations, uint32_t nrows, uint32_t ncols,
                              const matrix_column* columns, uint64_t* dependencies,
                              uint32_t (*random_source)(void)) {
    return lancmatrix_threads(iterations, nrows, ncols, columns, dependencies, random_source, 1,
                              nullptr, nullptr);
}
