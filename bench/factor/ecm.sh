#!/usr/bin/env bash
# The factoring pipeline as a user runs it: what P-1 and ECM cost where they find nothing, how
# soon they find the factors they are for, and the time per curve against the `ecm` program (the
# same library) on the same number and B1. Reported, never asserted.
#   bash bench/factor/ecm.sh [--quick] [BUILD_DIR]
# --quick leaves out the 80-digit semiprime and the 30-digit factor. The `ecm` program (Debian
# gmp-ecm) is installed when missing and running as root, else its comparison is skipped.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
quick=0
build="$root/build/release"
for a in "$@"; do
    case "$a" in
    --quick) quick=1 ;;
    *) build="$a" ;;
    esac
done
cli="$build/cli/quanzop-cli"
ecmb="$build/bench/factor/ecm_bench"
semi="$build/bench/siqs/make_semiprime"
for f in "$cli" "$ecmb" "$semi"; do
    [ -x "$f" ] || { echo "ecm.sh: $f is needed (configure with -DQUANZOP_BENCH=ON)" >&2; exit 2; }
done
work=$(mktemp -d /tmp/ecm_bench_XXXXXX)
trap 'rm -rf "$work"' EXIT
# A data folder of our own: no saved state of another run is resumed.
export XDG_DATA_HOME="$work/data"

# Seconds of wall time of one run of quanzop-cli with the given arguments.
wall() {
    local s e
    s=$(date +%s.%N)
    "$cli" --yes "$@" >"$work/out" 2>"$work/err"
    e=$(date +%s.%N)
    echo "$e - $s" | bc -l | xargs printf "%.2f"
}

echo "## Where the pretest finds nothing: balanced semiprimes, every core"
echo "| digits | default | --no-rho --no-ecm | ratio |"
echo "|---|---|---|---|"
sizes="60 70 80"
[ "$quick" = 1 ] && sizes="60 70"
for d in $sizes; do
    n=$("$semi" "$d" 1)
    best_d=999999; best_s=999999
    # Alternating runs, the faster of two kept for each.
    for round in 1 2; do
        t=$(wall factor "$n"); best_d=$(echo "if ($t < $best_d) $t else $best_d" | bc -l)
        t=$(wall factor --no-rho --no-ecm "$n"); best_s=$(echo "if ($t < $best_s) $t else $best_s" | bc -l)
    done
    printf "| %s | %.2f | %.2f | %.2f |\n" "$d" "$best_d" "$best_s" "$(echo "$best_d / $best_s" | bc -l)"
done

echo
echo "## Factors the pretest is for (default settings, every core)"
echo "| number | seconds | found |"
echo "|---|---|---|"
cases="25:75 22:138"
[ "$quick" = 1 ] || cases="25:75 30:70 22:138"
for c in $cases; do
    f=${c%%:*}; g=${c##*:}
    read -r n p < <("$ecmb" number "$f" "$g" 7)
    t=$(wall factor "$n")
    if grep -q "^$p x \|x $p\$\| x $p x " "$work/out"; then ok=yes; else ok=no; fi
    printf "| %s-digit factor of %s digits | %s | %s |\n" "$f" "${#n}" "$t" "$ok"
done

echo
echo "## Seconds per curve, one core, against the ecm program (same library, same B1)"
have_ecm=0
if command -v ecm >/dev/null 2>&1; then have_ecm=1
elif [ "$(id -u)" = 0 ] && apt-get install -y gmp-ecm >/dev/null 2>&1; then have_ecm=1
fi
echo "| digits | B1 | curves | ours | ecm | ratio |"
echo "|---|---|---|---|---|---|"
for run in 100:50000:20 100:250000:6 150:250000:4; do
    d=${run%%:*}; rest=${run#*:}; b1=${rest%%:*}; count=${rest##*:}
    half=$((d / 2))
    n=$("$ecmb" number "$half" "$((d - half))" 3 | cut -d' ' -f1)
    ours=999; ref=999
    for round in 1 2; do
        o=$(taskset -c 0 "$ecmb" curves "$n" "$b1" "$count" | cut -d' ' -f1)
        ours=$(echo "if ($o < $ours) $o else $ours" | bc -l)
        if [ "$have_ecm" = 1 ]; then
            s=$(date +%s.%N)
            echo "$n" | taskset -c 0 ecm -q -c "$count" "$b1" >/dev/null
            e=$(date +%s.%N)
            r=$(echo "($e - $s) / $count" | bc -l)
            ref=$(echo "if ($r < $ref) $r else $ref" | bc -l)
        fi
    done
    if [ "$have_ecm" = 1 ]; then
        printf "| %s | %s | %s | %.4f | %.4f | %.2f |\n" "$d" "$b1" "$count" "$ours" "$ref" "$(echo "$ours / $ref" | bc -l)"
    else
        printf "| %s | %s | %s | %.4f | - | - |\n" "$d" "$b1" "$count" "$ours"
    fi
done
