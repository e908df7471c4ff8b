#!/usr/bin/env bash
# Continued-fraction expansion speed and memory (whole action, output file included).
set -euo pipefail
BUILD=${BUILD:-build/release}
"$BUILD/bench/contfrac/contfrac_bench"
