#!/usr/bin/env bash
# How well the sieve uses T threads: a T-thread run against T one-thread runs side by side, which
# slow each other through the shared caches and memory as the T threads of one run do. On the
# benchmark's balanced semiprimes, whole runs of `quanzop-cli factor --no-rho --no-ecm`.
#   bench/siqs/threads.sh [--sizes "80 85 90"] [--threads "2 N"] [--rounds R] [BUILD_DIR]
# Default sizes 80 and 85 digits, threads 2 and every core (nproc), one round. BUILD_DIR
# (default build/release) must hold cli/quanzop-cli and bench/siqs/make_semiprime.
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
build="$root/build/release"
while [ $# -gt 0 ]; do
    case "$1" in
    --sizes) sizes="$2"; shift ;;
    --threads) threads="$2"; shift ;;
    --rounds) rounds="$2"; shift ;;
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
    mkdir -p "$work/$1.data"
    XDG_DATA_HOME="$work/$1.data" /usr/bin/time -f "%U %S %e %M" -o "$work/$1.time" \
        "$cli" factor --no-rho --no-ecm --threads "$2" "$3" >"$work/$1.out" 2>&1
    local rc=$?
    rm -rf "$work/$1.data"
    awk '{printf "%.2f %.2f %d\n", $1 + $2, $3, $4}' "$work/$1.time" >"$work/$1.t"
    [ $rc = 0 ] || { echo "# run $1 failed (exit $rc)" >&2; return 1; }
}

echo "# nproc $(nproc); whole runs of quanzop-cli factor --no-rho --no-ecm; seconds, MiB"
printf "%-6s %-7s %-5s %-9s %-10s %-8s %-12s %-10s %-8s %-9s\n" digits threads round \
    "T-wall" "CPUs-used" "T-peak" "1-wall-mean" "1-peak" efficiency "mem/thr"
for d in $sizes; do
    n=$("$semiprime" "$d")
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
                { wall += $2; peak = $3 > peak ? $3 : peak; n++ }
                END {
                    split(team, x, " ")
                    mean = wall / n
                    extra = t > 1 ? (x[3] - peak) / 1024 / (t - 1) : 0
                    printf "%-6s %-7s %-5s %-9.2f %-10.2f %-8.1f %-12.2f %-10.1f %-8.3f %-9.2f\n", d, t, r,
                        x[2], x[1] / x[2], x[3] / 1024, mean, peak / 1024, mean / (t * x[2]), extra
                }'
            rm -f "$work"/one*.t
        done
    done
done
echo "# mem/thr: the T-thread run's peak less the largest one-thread peak, per thread past the first"
