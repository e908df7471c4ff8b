#!/usr/bin/env bash
# Baillie-PSW and next prime against GMP in the same run; the ratios close the output. Then the
# primality proofs against FLINT's (proof.sh). QUICK=1 leaves out the two Mersenne pairs (GMP
# needs most of a minute for 2^44497-1) and proves only 100 and 300 digits.
set -euo pipefail
BUILD=${BUILD:-build/release}
if [[ "${QUICK:-0}" == 1 ]]; then
  "$BUILD/bench/primes/primes_bench" --quick
  DIGITS="100 300" BUILD="$BUILD" bash "$(dirname "$0")/proof.sh"
else
  "$BUILD/bench/primes/primes_bench"
  BUILD="$BUILD" bash "$(dirname "$0")/proof.sh"
fi
