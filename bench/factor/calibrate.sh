#!/usr/bin/env bash
# One-thread sieve seconds by size: the size table of the sieve's predicted time (Rows in
# factor/SieveSpeed.cpp, of which only the ratios count): `quanzop-cli factor --no-rho --no-ecm
# --threads 1` on the benchmark's balanced semiprimes, the faster of two runs.
#   bash bench/factor/calibrate.sh [--sizes "40 45 ..."] [BUILD_DIR]
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
sizes="40 45 50 55 60 65 70 75 80"
build="$root/build/release"
while [ $# -gt 0 ]; do
    case "$1" in
    --sizes) sizes="$2"; shift ;;
    *) build="$1" ;;
    esac
    shift
done
cli="$build/cli/quanzop-cli"
semi="$build/bench/siqs/make_semiprime"
work=$(mktemp -d /tmp/calibrate_XXXXXX)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data"
echo "| digits | one-thread seconds |"
echo "|---|---|"
for d in $sizes; do
    n=$("$semi" "$d" 1)
    best=999999
    for round in 1 2; do
        s=$(date +%s.%N)
        "$cli" factor --no-rho --no-ecm --threads 1 "$n" >/dev/null 2>&1
        e=$(date +%s.%N)
        best=$(echo "t = $e - $s; if (t < $best) t else $best" | bc -l)
    done
    printf "| %s | %.3f |\n" "$d" "$best"
done
