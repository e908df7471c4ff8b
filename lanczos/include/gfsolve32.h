/* gfsolve32: up to 64 vectors of the null space of a sparse matrix over GF(2), by block Lanczos.
 *
 * The library keeps no state between calls: each call allocates its working storage and frees it
 * before it returns, so separate calls on separate threads do not interfere. It needs nothing but
 * the C++ runtime, and it never ends the process that loaded it.
 */
#ifndef GFSOLVE32_H
#define GFSOLVE32_H

#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define GFSOLVE32_API __attribute__((visibility("default")))
#else
#define GFSOLVE32_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One column of the matrix B: the rows in which the column holds a 1.
 *
 * lancmatrix reads the column array as consecutive records of exactly this size, so a caller that
 * keeps its own per-column record (the sieve keeps the column's relations in it) must give that
 * record this size and these first two fields. The library never reads or writes the caller's
 * fields, and it only reads the row lists.
 */
typedef struct matrix_column {
    uint32_t* row_indices; /* `weight` row numbers, each below max(nrows, ncols) */
    uint32_t weight;       /* number of entries in row_indices; a row listed twice cancels out */
    uint32_t caller_count; /* belongs to the caller */
    void* caller_data;     /* belongs to the caller */
} matrix_column;

/* lancmatrix results. Anything but GFSOLVE32_SUCCESS leaves the dependency words meaningless. */
#define GFSOLVE32_SUCCESS 1
/* The iteration broke down for this start block; call again, and the random source gives a new
 * one. */
#define GFSOLVE32_BREAKDOWN 0
/* The combined vectors failed the final check B·x = 0; treat it like a breakdown. */
#define GFSOLVE32_CHECK_FAILED (-1)
/* A required pointer is null, or a column lists a row number not below max(nrows, ncols).
 * Nothing was drawn from the random source; calling again with the same arguments cannot help. */
#define GFSOLVE32_INVALID_ARGUMENT (-2)
/* The working storage (about 8·max(nrows, ncols) words plus one 16-bit copy of the entries)
 * could not be allocated. */
#define GFSOLVE32_OUT_OF_MEMORY (-3)
/* lancmatrix_threads only: the caller's stop_requested answered nonzero; the dependency words are
 * meaningless. */
#define GFSOLVE32_STOPPED (-4)

/* Finds vectors x with B·x = 0, where B has `nrows` rows and `ncols` columns.
 *
 * iterations    receives the number of Lanczos iterations run, on success and on failure (0
 *               when the call was rejected before the first iteration). Must not be null.
 * columns       `ncols` records; read only. May be null only when ncols is 0.
 * dependencies  max(nrows, ncols) words owned by the caller. On success, bit k of word j (j <
 *               ncols) says that column j belongs to dependency k: for every bit k set in some
 *               word, the columns holding it sum to zero in every row below ncols (rows at ncols
 *               and above take no part when nrows > ncols). Bits below the rank the final
 *               combination meets are zero in every word, so some or all of the 64 dependencies
 *               may be empty. Words at ncols and above hold no meaning. May be null only when
 *               max(nrows, ncols) is 0.
 * random_source called exactly 2·ncols times per call, before the iteration: word j of the start
 *               block is the j-th pair of values, the first value of each pair the upper half.
 *               May be null only when ncols is 0.
 *               The values must not be a GF(2)-linear function of the source's state: raw
 *               xorshift or LFSR output gives a start block on which every call breaks down at
 *               iteration 2 (the literal algorithm too), so a caller that calls again on
 *               GFSOLVE32_BREAKDOWN would loop for ever. A multiply-with-carry source, or any
 *               generator whose output is scrambled by a multiplication or an addition
 *               (xorshift*, xoshiro**, PCG), serves.
 *
 * Returns one of the GFSOLVE32_ results above. A source that only returns 0, and ncols = 0, give
 * GFSOLVE32_BREAKDOWN after one iteration.
 *
 * Runs on the calling thread alone.
 */
GFSOLVE32_API int32_t lancmatrix(uint32_t* iterations, uint32_t nrows, uint32_t ncols,
                                 const matrix_column* columns, uint64_t* dependencies,
                                 uint32_t (*random_source)(void));

/* lancmatrix on up to `threads` threads, the calling thread one of them; 0 takes one per core
 * the system reports. A matrix of fewer than 1024 columns runs on the calling thread alone, and
 * each thread has at least 256 columns to work on; when the system refuses to start a thread
 * the call goes on with those it has. The arguments, the calls to random_source (all on the
 * calling thread) and the results are those of lancmatrix: for the same random values the
 * dependency words and the iteration count are the same whatever the number of threads. On
 * more than one thread the working storage grows by a second copy of the entries, 32 bits
 * each, and about 128 KB per thread.
 *
 * stop_requested, when not null, is called with stop_context once per iteration (on any one of
 * the threads, never two at once); a nonzero answer ends the call with GFSOLVE32_STOPPED within
 * that iteration, so a caller can abandon a long solve (a step takes milliseconds even at
 * hundreds of thousands of columns).
 */
GFSOLVE32_API int32_t lancmatrix_threads(uint32_t* iterations, uint32_t nrows, uint32_t ncols,
                                         const matrix_column* columns, uint64_t* dependencies,
                                         uint32_t (*random_source)(void), uint32_t threads,
                                         int32_t (*stop_requested)(void* stop_context),
                                         void* stop_context);

#ifdef __cplusplus
}
#endif

#endif /* GFSOLVE32_H */
