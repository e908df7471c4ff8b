/* The reference prover for bench/primes/proof.sh: FLINT's fmpz_is_prime (a proof: Pocklington
 * or Morrison where the factors of N -/+ 1 allow, APR-CL otherwise; no certificate) on the
 * decimal number on the command line. Prints 1 for prime, 0 for composite. */
#include <flint/fmpz.h>
#include <stdio.h>

int main(int argc, char** argv) {
    fmpz_t n;
    if (argc != 2) return 2;
    fmpz_init(n);
    if (fmpz_set_str(n, argv[1], 10) != 0) return 2;
    printf("%d\n", fmpz_is_prime(n));
    fmpz_clear(n);
    return 0;
}
