#!/usr/bin/env bash
# Runs every benchmark of the project against its reference in the same run and prints ratios.
# Usage: bash bench/run.sh [build-folder]    (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
export BUILD
for script in bench/*/run.sh; do
  echo "== ${script}"
  bash "$script"
done
