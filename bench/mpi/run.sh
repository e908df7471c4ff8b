#!/usr/bin/env bash
# Sieving ranks under Open MPI against one sieving rank, on the benchmark's balanced semiprime:
# relations stored per second by rank 0 (from `quanzop-mpi --stats`), the speed-up, and rank 0's
# CPU per stored relation, from which the rank count at which rank 0 would saturate follows.
# Reported, never asserted.
#   bash bench/mpi/run.sh [--digits D] [--ranks "1 2"] [--seconds S] [BUILD_DIR]
# Ranks counts are sieving ranks (rank 0 only receives, checks and writes); each runs one thread.
# --seconds S suspends each run after S seconds (SIGTERM to mpirun; rank 0 prints its figures
# on the way out): sizes whose whole runs take hours are measured on their first S seconds.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
digits=75
ranks="1 2"
seconds=""
build="$root/build/release"
while [ $# -gt 0 ]; do
    case "$1" in
    --digits) digits="$2"; shift ;;
    --ranks) ranks="$2"; shift ;;
    --seconds) seconds="$2"; shift ;;
    *) build="$1" ;;
    esac
    shift
done
mpi="$build/mpi/quanzop-mpi"
semi="$build/bench/siqs/make_semiprime"
for f in "$mpi" "$semi"; do
    [ -x "$f" ] || { echo "run.sh: $f is needed (Open MPI and -DQUANZOP_BENCH=ON)" >&2; exit 2; }
done
command -v mpirun >/dev/null || { echo "run.sh: mpirun is needed (openmpi-bin)" >&2; exit 2; }
if [ "$(id -u)" = 0 ]; then
    export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
fi
work=$(mktemp -d /tmp/mpi_bench_XXXXXX)
trap 'rm -rf "$work"' EXIT
n=$("$semi" "$digits" 1)
echo "| sieving ranks | relations stored | feed seconds | relations/s | speed-up | rank 0 us/relation (all) | of it per batch | saturates at ranks |"
echo "|---|---|---|---|---|---|---|---|"
base=""
for r in $ranks; do
    rm -rf "$work/data"
    XDG_DATA_HOME="$work/data" mpirun -n $((r + 1)) --oversubscribe "$mpi" --yes factor \
        --threads 1 --stats "$n" >"$work/out" 2>"$work/err" &
    job=$!
    if [ -n "$seconds" ]; then
        # The rate below is over rank 0's feed time, so the set-up before it does not count.
        sleep "$seconds"
        kill -TERM "$job" 2>/dev/null
    fi
    wait "$job"
    line=$(grep "^rank 0:" "$work/err")
    stored=$(echo "$line" | sed -n 's/.* \([0-9]*\) relations stored.*/\1/p')
    feed=$(echo "$line" | sed -n 's/.* CPU in \([0-9.]*\) s.*/\1/p')
    all=$(echo "$line" | sed -n 's/.*, \([0-9.]*\) us per relation.*/\1/p')
    per=$(echo "$line" | sed -n 's/.*, \([0-9.]*\) us of it checking.*/\1/p')
    rate=$(awk -v a="$stored" -v b="$feed" 'BEGIN { printf "%.0f", a / b }')
    [ -z "$base" ] && base=$rate
    speed=$(awk -v a="$rate" -v b="$base" 'BEGIN { printf "%.2f", a / b }')
    # Rank 0 is busy for per x rate microseconds a second with r ranks: saturated at 1e6. The
    # per-batch cost is the one that grows with the ranks; the rest of "all" is the waiting
    # between messages (a poll each millisecond), which a busier rank 0 does less of.
    sat=$(awk -v p="$per" -v q="$rate" -v r="$r" 'BEGIN { printf "%.0f", 1e6 / (p * q / r) }')
    echo "| $r | $stored | $feed | $rate | $speed | $all | $per | $sat |"
done
