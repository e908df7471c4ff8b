#!/usr/bin/env bash
# How soon stops land, in the library (latency_bench) and for a user of quanzop-cli: Ctrl+C in
# the safe-prime search, and Ctrl+C in the middle of the sieve (Suspend: the state is saved
# before the program ends). Reported, never asserted; the tests check only that stops land.
# Usage: bash bench/latency/run.sh [tries]     (BUILD defaults to build/release)
set -euo pipefail
BUILD=${BUILD:-build/release}
TRIES=${1:-5}
CLI="$BUILD/cli/quanzop-cli"
"$BUILD/bench/latency/latency_bench" "$TRIES"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data"
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Waits for TEXT in FILE, then sends SIGINT to PID and prints the milliseconds to its end.
stop_after() {
  local pid=$1 file=$2 text=$3
  until grep -q "$text" "$file" 2>/dev/null; do sleep 0.01; done
  local sent
  sent=$(now_ms)
  kill -INT "$pid"
  wait "$pid" || true
  echo $(($(now_ms) - sent))
}

report() {
  sort -n | awk -v what="$1" '{ v[NR] = $1 } END {
    printf "%-46s median %8d ms   worst %8d ms   (%d tries)\n", what, v[int((NR + 1) / 2)], v[NR], NR }'
}

for ((i = 0; i < TRIES; i++)); do
  "$CLI" --progress nextprime --safe "1$(printf '0%.0s' {1..500})" 2>"$work/err" >/dev/null &
  pid=$!
  # The handler is in place once the program has started its search: give it that moment.
  until grep -q SigCgt /proc/$pid/status 2>/dev/null &&
    (($(printf '%d' 0x"$(awk '/SigCgt/ { print $2 }' /proc/$pid/status)") & 2)); do sleep 0.01; done
  sleep 0.2
  sent=$(now_ms)
  kill -INT $pid
  wait $pid || true
  echo $(($(now_ms) - sent))
done | report "quanzop-cli nextprime --safe: Ctrl+C to exit"

N72=600000000000000000000000000000000410300000000000000000000000000000008159
for ((i = 0; i < TRIES; i++)); do
  rm -rf "$XDG_DATA_HOME"
  "$CLI" --progress factor --threads 1 --no-rho --no-ecm "$N72" 2>"$work/err" >/dev/null &
  stop_after $! "$work/err" "Relations found"
done | report "quanzop-cli factor: Ctrl+C mid-sieve to saved"

# Ctrl+C in the matrix step (Suspend: the relations are kept). MATRIX_DIGITS picks the size of
# the semiprime (85 by default: about a minute on one core; 100 digits shows a long solve).
MATRIX_DIGITS=${MATRIX_DIGITS:-85}
half=$((MATRIX_DIGITS / 2))
p=$("$CLI" nextprime "1$(printf '0%.0s' $(seq 1 $((half - 1))))")
q=$("$CLI" nextprime "3$(printf '0%.0s' $(seq 1 $((MATRIX_DIGITS - half - 1))))")
N=$("$CLI" mul "$p" "$q")
for ((i = 0; i < TRIES; i++)); do
  rm -rf "$XDG_DATA_HOME"
  "$CLI" --progress --yes factor --no-rho --no-ecm "$N" 2>"$work/err" >/dev/null &
  stop_after $! "$work/err" "Running Block Lanczos"
done | report "quanzop-cli factor: Ctrl+C in the matrix step, ${#N} digits"
