#!/usr/bin/env bash
# What the pretest costs where it finds nothing: `quanzop-cli factor` with default settings
# against `factor --no-rho --no-ecm` (the sieve alone) on the benchmark's balanced semiprimes,
# run in turn in the same minutes, the faster of R runs kept for each; the ratio default /
# sieve alone is printed per size. Reported, never asserted (the goal is 1.3 at most).
#   bash bench/factor/pretest.sh [--sizes "60 70 80 90"] [--threads T] [--cpus LIST] [--rounds R]
#        [--against OTHER_BUILD_DIR] [--progress] [BUILD_DIR]
# --threads T pins both runs to T threads (default: one per core, as a user runs it); --cpus LIST
# runs them under `taskset -c LIST` (e.g. --cpus 0-1 --threads 2 for a two-core machine).
# --against runs another build's default `factor` in the same turns (before a change, say) and
# prints its ratio to the same sieve-alone runs beside this build's.
# The data folder is a fresh one; `quanzop-cli tune` measures the sieve's speed into it first
# (its figures and time are printed), so no default run measures and every one reads it back.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
sizes="60 70 80 90"
build="$root/build/release"
threads=""
cpus=""
rounds=2
progress=0
against=""
while [ $# -gt 0 ]; do
    case "$1" in
    --sizes) sizes="$2"; shift ;;
    --threads) threads="$2"; shift ;;
    --cpus) cpus="$2"; shift ;;
    --rounds) rounds="$2"; shift ;;
    --progress) progress=1 ;;
    --against) against="$2"; shift ;;
    *) build="$1" ;;
    esac
    shift
done
cli="$build/cli/quanzop-cli"
semi="$build/bench/siqs/make_semiprime"
for f in "$cli" "$semi"; do
    [ -x "$f" ] || { echo "pretest.sh: $f is needed (configure with -DQUANZOP_BENCH=ON)" >&2; exit 2; }
done
work=$(mktemp -d /tmp/pretest_bench_XXXXXX)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data"
run=()
[ -n "$cpus" ] && run=(taskset -c "$cpus")
targs=()
[ -n "$threads" ] && targs=(--threads "$threads")

# Seconds of wall time of one run of quanzop-cli factor with the given arguments; WALL_CLI
# names another program.
wall() {
    local s e
    s=$(date +%s.%N)
    "${run[@]}" "${WALL_CLI:-$cli}" --yes --progress factor "${targs[@]}" "$@" >"$work/out" 2>"$work/err"
    e=$(date +%s.%N)
    echo "$e - $s" | bc -l | xargs printf "%.2f"
}

if "$cli" --help 2>&1 | grep -q "^ *tune"; then
    s=$(date +%s.%N)
    "${run[@]}" "$cli" tune "${targs[@]}" >"$work/tune" 2>&1
    e=$(date +%s.%N)
    printf "tune (%.2f s):\n" "$(echo "$e - $s" | bc -l)"
    sed 's/^/    /' "$work/tune"
fi
echo "cpus: ${cpus:-all}, threads: ${threads:-one per core} ($(nproc) cores)"
if [ -n "$against" ]; then
    [ -x "$against/cli/quanzop-cli" ] || { echo "pretest.sh: $against/cli/quanzop-cli is needed" >&2; exit 2; }
    echo "| digits | default | --no-rho --no-ecm | ratio | other build's default | its ratio |"
    echo "|---|---|---|---|---|---|"
else
    echo "| digits | default | --no-rho --no-ecm | ratio |"
    echo "|---|---|---|---|"
fi
for d in $sizes; do
    n=$("$semi" "$d" 1)
    best_d=999999; best_s=999999; best_o=999999
    for ((round = 1; round <= rounds; ++round)); do
        t=$(wall "$n"); best_d=$(echo "if ($t < $best_d) $t else $best_d" | bc -l)
        [ "$progress" = 1 ] && tr '\r' '\n' <"$work/err" | grep -v "^ *$" | tail -5
        t=$(wall --no-rho --no-ecm "$n"); best_s=$(echo "if ($t < $best_s) $t else $best_s" | bc -l)
        if [ -n "$against" ]; then
            t=$(WALL_CLI="$against/cli/quanzop-cli" wall "$n")
            best_o=$(echo "if ($t < $best_o) $t else $best_o" | bc -l)
        fi
    done
    if [ -n "$against" ]; then
        printf "| %s | %.2f | %.2f | %.2f | %.2f | %.2f |\n" "$d" "$best_d" "$best_s" \
            "$(echo "$best_d / $best_s" | bc -l)" "$best_o" "$(echo "$best_o / $best_s" | bc -l)"
        continue
    fi
    printf "| %s | %.2f | %.2f | %.2f |\n" "$d" "$best_d" "$best_s" "$(echo "$best_d / $best_s" | bc -l)"
done
