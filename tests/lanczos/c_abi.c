/* Solves a small matrix through the public header from C: the header must compile as C, the
   record must have the layout the header promises, and the library must load and work. */
#include <gfsolve32.h>

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>

_Static_assert(offsetof(matrix_column, weight) == sizeof(void*), "weight follows the pointer");
_Static_assert(sizeof(matrix_column) == 2 * sizeof(void*) + 8, "record size");

enum { NROWS = 60, NCOLS = 140, WEIGHT = 6 };

static uint32_t state = 12345;
static uint32_t next_random(void) {
    state = state * 1664525u + 1013904223u;
    return state;
}

int main(void) {
    static uint32_t rows[NCOLS][WEIGHT];
    static matrix_column columns[NCOLS];
    static uint64_t deps[NCOLS];
    for (int j = 0; j < NCOLS; ++j) {
        for (int i = 0; i < WEIGHT; ++i)
            rows[j][i] = (uint32_t)(j * 7 + i * 13) % NROWS; /* distinct within a column */
        columns[j].row_indices = rows[j];
        columns[j].weight = WEIGHT;
        columns[j].caller_count = 0;
        columns[j].caller_data = NULL;
    }

    uint32_t iterations = 0;
    int32_t status = GFSOLVE32_BREAKDOWN;
    for (int attempt = 0; attempt < 10 && status != GFSOLVE32_SUCCESS; ++attempt)
        status = lancmatrix(&iterations, NROWS, NCOLS, columns, deps, next_random);
    if (status != GFSOLVE32_SUCCESS) {
        fprintf(stderr, "lancmatrix returned %d\n", (int)status);
        return 1;
    }

    uint64_t used = 0;
    uint64_t image[NCOLS] = {0};
    for (int j = 0; j < NCOLS; ++j) {
        used |= deps[j];
        for (int i = 0; i < WEIGHT; ++i)
            image[rows[j][i]] ^= deps[j];
    }
    for (int r = 0; r < NCOLS; ++r)
        if (image[r] != 0) {
            fprintf(stderr, "row %d does not cancel\n", r);
            return 1;
        }
    if (used == 0) {
        fprintf(stderr, "no dependency found\n");
        return 1;
    }
    printf("%u iterations\n", iterations);
    return 0;
}
