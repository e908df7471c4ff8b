/* Peer for the sieve benchmark: FLINT's quadratic sieve on the number given as argument. */
#include <flint/fmpz.h>
#include <flint/fmpz_factor.h>
#include <flint/qsieve.h>
#include <stdio.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    fmpz_t n;
    fmpz_factor_t f;
    fmpz_init(n);
    fmpz_factor_init(f);
    if (fmpz_set_str(n, argv[1], 10) != 0) return 2;
    qsieve_factor(f, n);
    fmpz_factor_print(f);
    printf("\n");
    fmpz_factor_clear(f);
    fmpz_clear(n);
    return 0;
}
