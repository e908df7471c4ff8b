#!/usr/bin/env bash
# Pollard-rho steps per second against a plain GMP loop; the ratios close the output.
set -euo pipefail
BUILD=${BUILD:-build/release}
"$BUILD/bench/factor/rho_bench"
