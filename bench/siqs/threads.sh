#!/usr/bin/env bash
# How well the sieve uses T threads: a T-thread run against T one-thread runs side by side, which
# slow each other through the shared caches and memory as the T threads of one run do. On the
# benchmark's balanced semiprimes, whole runs of `quanzop-cli factor --no-rho --no-ecm`.
#   bench/siqs/threads.sh [--sizes "80 85 90"] [--threads "2 N"] [--rounds R] [--stages] [BUILD_DIR]
# Default sizes 80 and 85 digits, threads 2 and every core (nproc), one round. BUILD_DIR
# (default build/release) must hold cli/quanzop-cli and bench/siqs/make_semiprime.
# --stages runs bench/siqs/siqs_bench in place of the CLI and also gives the efficiency of the
# sieving stage alone (its seconds from the split siqs_bench prints), apart from the one-thread
# parts after it (cycles, the matrix's packing, the square root) that bound a short run's.
#
# efficiency = (mean wall of the T one-thread runs) / (T x wall of the T-thread run): 1 when
# the T threads of one run get through the work as fast as T separate processes. The T-thread
# run also reports its CPUs used (CPU time / wall) and its peak memory against a one-thread
# run's. Each round runs the T-thread run first and then the side-by-side runs, so that a
# change in the machine's load shows up as a change between rounds; on a machine others use,
# compare rounds made in the same minutes, and repeat.
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
sizes="80 85"
threads="2 $(nproc)"
rounds=1
stages=0
build="$root/build/release"
while [ $# -gt 0 ]; do
    case "$1" in
    --sizes) sizes="$2"; shift ;;
    --threads) threads="$2"; shift ;;
    --rounds) rounds="$2"; shift ;;
    --stages) stages=1 ;;
    *) build="$1" ;;
    esac
    shift
done
cli="$build/cli/quanzop-cli"
semiprime="$build/bench/siqs/make_semiprime"
if [ ! -x "$cli" ] || [ ! -x "$semiprime" ]; then
    echo "threads.sh: $cli and $semiprime are needed (configure with -DQUANZOP_BENCH=ON)" >&2
    exit 2
fi
work=$(mktemp -d /tmp/siqs_threads_XXXXXX)
trap 'rm -rf "$work"' EXIT

# run TAG THREADS N: one run in a data folder of its own; "$work/TAG.time" gets
# "user+sys wall peakKiB", and the run must print the factorization.
run() {
    [ "$stages" = 1 ] && { run_stages "$@"; return; }
    mkdir -p "$work/$1.data"
    XDG_DATA_HOME="$work/$1.data" /usr/bin/time -f "%U %S %e %M" -o "$work/$1.time" \
        "$cli" factor --no-rho --no-ecm --threads "$2" "$3" >"$work/$1.out" 2>&1
    local rc=$?
    rm -rf "$work/$1.data"
    awk '{printf "%.2f %.2f %d\n", $1 + $2, $3, $4}' "$work/$1.time" >"$work/$1.t"
    [ $rc = 0 ] || { echo "# run $1 failed (exit $rc)" >&2; return 1; }
}

# run_stages TAG THREADS DIGITS: siqs_bench's run; "$work/TAG.t" gets "cpu wall peakKiB sieve".
run_stages() {
    /usr/bin/time -f "%U %S %e %M" -o "$work/$1.time" "$bench" --threads "$2" "$3" \
        >"$work/$1.out" 2>&1
    local rc=$?
    local row
    row=$(awk -v d="$3" '$1 == d && NF >= 15 { print $3, $7 }' "$work/$1.out")
    [ $rc = 0 ] && grep -q " yes$" "$work/$1.out" && [ -n "$row" ] ||
        { echo "# run $1 failed (exit $rc)" >&2; return 1; }
    # The wall is siqs_bench's own time of the run; the sieve's share of it from its split.
    awk -v row="$row" '{ split(row, r, " ")
        printf "%.2f %.2f %d %.3f\n", $1 + $2, r[1], $4, r[1] * r[2] / 100 }' \
        "$work/$1.time" >"$work/$1.t"
}

bench="$build/bench/siqs/siqs_bench"
if [ "$stages" = 1 ] && [ ! -x "$bench" ]; then
    echo "threads.sh: $bench is needed for --stages" >&2
    exit 2
fi

if [ "$stages" = 1 ]; then
    echo "# nproc $(nproc); whole runs of siqs_bench (the sieve entry, no process start); seconds, MiB"
else
    echo "# nproc $(nproc); whole runs of quanzop-cli factor --no-rho --no-ecm; seconds, MiB"
fi
printf "%-6s %-7s %-5s %-9s %-10s %-8s %-12s %-10s %-8s %-9s %s\n" digits threads round \
    "T-wall" "CPUs-used" "T-peak" "1-wall-mean" "1-peak" efficiency "mem/thr" \
    "$([ "$stages" = 1 ] && echo "T-sieve 1-sieve-mean sieve-efficiency")"
for d in $sizes; do
    n=$("$semiprime" "$d")
    # siqs_bench makes the same semiprime from its digit count.
    [ "$stages" = 1 ] && n=$d
    for t in $threads; do
        for ((r = 1; r <= rounds; ++r)); do
            run team "$t" "$n" || continue
            pids=()
            for ((k = 0; k < t; ++k)); do
                run "one$k" 1 "$n" &
                pids+=($!)
            done
            ok=1
            for p in "${pids[@]}"; do wait "$p" || ok=0; done
            [ $ok = 1 ] || continue
            cat "$work"/one*.t | awk -v d="$d" -v t="$t" -v r="$r" -v team="$(cat "$work/team.t")" '
                { wall += $2; peak = $3 > peak ? $3 : peak; sieve += $4; n++ }
                END {
                    split(team, x, " ")
                    mean = wall / n
                    extra = t > 1 ? (x[3] - peak) / 1024 / (t - 1) : 0
                    printf "%-6s %-7s %-5s %-9.2f %-10.2f %-8.1f %-12.2f %-10.1f %-8.3f %-9.2f", d, t, r,
                        x[2], x[1] / x[2], x[3] / 1024, mean, peak / 1024, mean / (t * x[2]), extra
                    if (x[4] > 0)
                        printf " %-7.2f %-12.2f %.3f", x[4], sieve / n, sieve / n / (t * x[4])
                    printf "\n"
                }'
            rm -f "$work"/one*.t
        done
    done
done
echo "# mem/thr: the T-thread run's peak less the largest one-thread peak, per thread past the first"
