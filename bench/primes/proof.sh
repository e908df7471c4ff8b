#!/usr/bin/env bash
# Primality proofs on one core: quanzop-cli isprime N --prove --cert (PARI's ECPP in the
# prover's worker process) against FLINT's fmpz_is_prime (APR-CL, no certificate) in the same
# run, each certificate checked again by PARI/GP's primecertisvalid from the file written; then
# what the default proofs add to factor (a semiprime with and without --no-prove, hyperfine).
#   bash bench/primes/proof.sh                 100, 300, 600 and 1000 digits (about 5 minutes)
#   DIGITS="100 300" bash bench/primes/proof.sh
#   CALIBRATE=1 bash bench/primes/proof.sh     ours only, 20 to 1000 digits (ExpectedProofSeconds)
#   FULL=1 bash bench/primes/proof.sh          also factor of a 100-digit semiprime (half an hour)
# CORE picks the core (default 0). Primes: nextprime(10^(d-1) + a random share), seeded by d.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
BUILD=${BUILD:-$root/build/release}
cli=$BUILD/cli/quanzop-cli
core=${CORE:-0}
work=$(mktemp -d /tmp/proof_bench_XXXXXX)
trap 'rm -rf "$work"' EXIT
note() { echo "# $*"; }
[ -x "$cli" ] || { echo "build $cli first" >&2; exit 1; }
command -v gp >/dev/null || { echo "PARI/GP (pari-gp) is needed for the primes and the check" >&2; exit 1; }
have_flint=0
if [ -z "${CALIBRATE:-}" ] && [ -e /usr/include/flint/fmpz.h ] &&
    cc -O2 -o "$work/flint_isprime" "$here/flint_isprime.c" -lflint -lgmp 2>"$work/cc.log"; then
    have_flint=1
else
    [ -n "${CALIBRATE:-}" ] || note "FLINT skipped: libflint-dev missing or the driver did not build"
fi

if [ -n "${CALIBRATE:-}" ]; then
    DIGITS=${DIGITS:-"20 40 60 80 100 150 200 250 300 400 600 1000"}
else
    DIGITS=${DIGITS:-"100 300 600 1000"}
fi

prime() { echo "setrand($1); print(nextprime(10^($1-1) + random(8*10^($1-1))))" | gp -q -f; }

# Runs a command pinned to the core; prints "wall peakKiB" of it, its output in $work/out.
timed() {
    /usr/bin/time -f "%e %M" -o "$work/time" taskset -c "$core" "$@" >"$work/out" 2>"$work/err" || true
    tail -1 "$work/time"
}

note "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), core $core"
printf "%-7s %-10s %-9s %-7s %-14s %-12s %-10s\n" digits "ours s" "peak MiB" steps "gp check" "flint s" "ours/flint"
for d in $DIGITS; do
    n=$(prime "$d")
    read -r wall kib < <(timed "$cli" isprime "$n" --prove --cert "$work/cert.txt")
    grep -q "Value is a Proven Prime" "$work/out" || { note "$d digits: not proven: $(tail -1 "$work/out")"; continue; }
    steps=$(grep -o 'Certificate of [0-9]*' "$work/out" | grep -o '[0-9]*$' || echo 0)
    check=$(CERT="$work/cert.txt" gp -q "$here/primecert_check.gp" </dev/null 2>/dev/null | cut -c1-5)
    [ "$check" = "valid" ] || check="INVALID"
    flint="-"; ratio="-"
    if [ $have_flint = 1 ]; then
        read -r fwall _ < <(timed "$work/flint_isprime" "$n")
        if [ "$(cat "$work/out")" = 1 ]; then
            flint=$fwall
            ratio=$(awk -v a="$wall" -v b="$fwall" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
        else
            flint="no proof"
        fi
    fi
    printf "%-7s %-10s %-9s %-7s %-14s %-12s %-10s\n" "$d" "$wall" "$((kib / 1024))" "$steps" "$check" "$flint" "$ratio"
done
[ -n "${CALIBRATE:-}" ] && exit 0

# What the default proofs add to a factorization: a 60-digit semiprime (two 30-digit primes,
# both above 2^64, found by the sieve) with the defaults against --no-prove, one thread.
p=$(prime 30); q=$(echo "setrand(31); print(nextprime(10^29 + random(8*10^29)))" | gp -q -f)
n=$(echo "print($p * $q)" | gp -q -f)
export XDG_DATA_HOME=$work/data
if command -v hyperfine >/dev/null; then
    note "factor of a 60-digit semiprime, one thread on core $core: defaults (proofs) against --no-prove"
    hyperfine -N --warmup 1 --runs "${RUNS:-10}" --export-json "$work/h.json" \
        "taskset -c $core $cli factor --threads 1 $n" \
        "taskset -c $core $cli factor --threads 1 --no-prove $n" | grep -E "Time|±|faster|Benchmark"
fi
# The proofs' own time (as the prover reports it for each factor) against a whole run's.
proofSeconds() {
    local total=0 f s
    for f in "$@"; do
        timed "$cli" isprime "$f" --prove >/dev/null
        s=$(grep -o 'Certificate of [0-9]* steps, [0-9.]* s' "$work/out" | grep -o '[0-9.]* s$' | grep -o '^[0-9.]*')
        total=$(awk -v a="$total" -v b="${s:-0}" 'BEGIN { print a + b }')
    done
    echo "$total"
}
share() { # N P Q: one factor run of N with the defaults, and the proofs of P and Q
    local wall secs
    read -r wall _ < <(timed "$cli" --yes factor --threads 1 "$1")
    grep -q 'Primality proven by ECPP for 2 factors' "$work/out" || note "no proof line in the run"
    secs=$(proofSeconds "$2" "$3")
    echo "one run: ${wall} s; the proofs of its two factors: ${secs} s"
    awk -v p="$secs" -v w="$wall" 'BEGIN { if (w > 0) printf "the proofs: %.2f%% of the run\n", 100 * p / w }'
}
share "$n" "$p" "$q"
if [ -n "${FULL:-}" ]; then
    p=$(prime 50); q=$(echo "setrand(51); print(nextprime(10^49 + random(8*10^49)))" | gp -q -f)
    n=$(echo "print($p * $q)" | gp -q -f)
    note "factor of a 100-digit semiprime with the defaults, one thread on core $core"
    share "$n" "$p" "$q"
fi
