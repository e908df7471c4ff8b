#!/usr/bin/env bash
# Block Lanczos on sieve-like matrices: time, iterations and peak memory at three sizes.
set -euo pipefail
BUILD=${BUILD:-build/release}
for n in 20000 50000 100000; do
  "$BUILD/bench/lanczos/lancmatrix_bench" "$n"
done
