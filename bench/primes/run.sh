#!/usr/bin/env bash
# Baillie-PSW and next prime against GMP in the same run; the ratios close the output.
# QUICK=1 leaves out the two Mersenne pairs (GMP needs most of a minute for 2^44497-1).
set -euo pipefail
BUILD=${BUILD:-build/release}
if [[ "${QUICK:-0}" == 1 ]]; then
  "$BUILD/bench/primes/primes_bench" --quick
else
  "$BUILD/bench/primes/primes_bench"
fi
