#!/usr/bin/env bash
# The sieve against the quadratic sieves a user would otherwise pick (PARI/GP's factorint, FLINT's
# qsieve_factor, FlintQS), on the benchmark's balanced semiprimes, in one table.
#   bench/siqs/run.sh [--full] [--sizes "50 55 ..."] [BUILD_DIR]
#   bench/siqs/run.sh --project [--sizes "90 95 ..."] [BUILD_DIR]
# Quick mode runs 50-65 digits, --full 50-85. --project (default 90-130 digits) projects whole
# runs too long to make here, see project() below. BUILD_DIR (default build/release) must hold
# bench/siqs/siqs_bench and make_semiprime (configure with -DQUANZOP_BENCH=ON); when it also holds
# cli/quanzop-cli, our times are those of `quanzop-cli factor --no-rho --no-ecm`, else siqs_bench's.
# Peers that are not installed are installed with apt-get when running as root, else skipped.
#
# Times are seconds. "cpu" is user + system time: on a shared machine it is the fair measure of
# one-thread runs, and the ratios use it; "wall" is elapsed time.
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
sizes=""
build="$root/build/release"
mode=compare
while [ $# -gt 0 ]; do
    case "$1" in
    --full) sizes="50 55 60 65 70 75 80 85" ;;
    --project) mode=project ;;
    --sizes) sizes="$2"; shift ;;
    *) build="$1" ;;
    esac
    shift
done
if [ -z "$sizes" ]; then
    if [ $mode = project ]; then sizes="90 95 100 105 110 115 120 125 130"; else sizes="50 55 60 65"; fi
fi
bench="$build/bench/siqs/siqs_bench"
semiprime="$build/bench/siqs/make_semiprime"
cli="$build/cli/quanzop-cli"
if [ ! -x "$bench" ] || [ ! -x "$semiprime" ]; then
    echo "run.sh: $bench and $semiprime are needed (configure with -DQUANZOP_BENCH=ON)" >&2
    exit 2
fi
[ -x "$cli" ] || cli=""
cores=$(nproc)

# The projection of a whole run from a sample. On each core at once, as a whole run sieves, one
# thread sieves every polynomial of the first A values (sieve_rate: about 8000 polynomials, the
# faster of two passes) and gives that core's seconds per relation found, full or with large
# primes. A run ends when the fulls and the cycles among the partials reach the factor base
# size; the relations it has found by then are R times the factor base. With two large primes (from 282 bits, about 85 digits, up) R grows with the size
# and with the large-prime bounds: runs to the target (siqs_bench --threads 2 and lp_bounds
# --over 1, full + partial over the factor base) gave 10.2 at 90 digits, 10.65 at 95 and 10.88
# at 100 (the rows from 95 digits up allow large primes of 150 times the largest prime, against
# 80 at 90, and pairs up to that bound to the power 1.75, against 1.8 at 90). So
#   R(d) = 10.2 up to 90 digits, then linear to 10.65 at 95, then 10.65 + 0.046 (d - 95)
# The cycles, Lanczos and the square root add about 4%. So, the cores' rates adding up,
#   wall seconds = R(d) * FB / (sum over the cores of relations per second) / 0.96
# core-seconds are that times the cores, and the one-thread seconds take the cores' mean time
# per relation. R comes from the whole runs at 90-100 digits, so there the projection checks the
# samples' rates against the whole run; beyond 100 digits R is extended.
project() {
    local rate="$build/bench/siqs/sieve_rate"
    if [ ! -x "$rate" ]; then echo "run.sh: $rate is needed" >&2; exit 2; fi
    note "projection: one sample (sieve_rate) on each of the $cores cores at once, R(d) as above, 4% for the rest"
    printf "%-6s %-7s %-7s %-7s %-9s %-6s %-13s %-13s %-10s\n" digits FB polys found us/found R \
        one-thread-s "wall $cores cores" core-s
    for d in $sizes; do
        # As a whole run sieves on every core at once, so do the samples: the cores' speeds
        # differ and they share the caches and the memory.
        local c ok=1 pids=()
        rm -f "$work"/rate.*
        for ((c = 0; c < cores; ++c)); do
            "$rate" --reps 2 "$d" >"$work/rate.$c" 2>&1 &
            pids+=($!)
        done
        for c in "${pids[@]}"; do wait "$c" || ok=0; done
        [ $ok = 1 ] || { note "$d digits: sieve_rate failed"; continue; }
        # us/found is the cores' mean (one thread's time); the cores' rates add up in a run.
        awk -v d="$d" -v cores="$cores" 'FNR == 2 { fb = $2; polys = $3; found = $5; us += $6; rate += 1 / $6; n++ }
        END {
            if (n == 0) exit 1
            us /= n
            r = d <= 90 ? 10.2 : d <= 95 ? 10.2 + 0.09 * (d - 90) : 10.65 + 0.046 * (d - 95)
            one = r * fb * us * 1e-6 / 0.96; wall = r * fb * 1e-6 / rate / 0.96
            printf "%-6s %-7s %-7s %-7s %-9.1f %-6.1f %-13.0f %-13s %-10.0f\n", d, fb, polys, found, us, r,
                one, (wall >= 3600 ? sprintf("%.1f h", wall / 3600) : sprintf("%.1f min", wall / 60)),
                cores * wall
        }' "$work"/rate.* || note "$d digits: no sample"
    done
}
work=$(mktemp -d /tmp/siqs_run_XXXXXX)
trap 'rm -rf "$work"' EXIT

note() { echo "# $*"; }
if [ $mode = project ]; then project; exit 0; fi

# Installs the Debian package $1 when the command/file $2 is missing and we may; 0 = available.
need() {
    if [ -e "$2" ] || command -v "$2" >/dev/null 2>&1; then return 0; fi
    if [ "$(id -u)" = 0 ]; then
        apt-get install -y "$1" >/dev/null 2>&1 || { apt-get update >/dev/null 2>&1 && apt-get install -y "$1" >/dev/null 2>&1; }
    fi
    [ -e "$2" ] || command -v "$2" >/dev/null 2>&1
}

have_pari=0; have_flint=0; have_flintqs=0
if need pari-gp gp; then have_pari=1; else note "PARI/GP skipped: pari-gp not installed and not root"; fi
if need libflint-dev /usr/include/flint/qsieve.h &&
    cc -O2 -o "$work/flint_qsieve" "$here/flint_qsieve.c" -lflint -lgmp 2>"$work/cc.log"; then
    have_flint=1
else
    note "FLINT skipped: libflint-dev missing or the driver did not build"
fi
if need flintqs QuadraticSieve; then have_flintqs=1; else note "FlintQS skipped: flintqs not installed and not root"; fi

# Runs a command, prints "cpu wall peakKiB" of it; the command's output goes to $work/out.
timed() {
    /usr/bin/time -f "%U %S %e %M" -o "$work/time" "$@" >"$work/out" 2>&1
    awk '{printf "%.2f %.2f %d\n", $1 + $2, $3, $4}' "$work/time"
}

# On a shared machine one run can be slowed by others: runs under 20 s are made three times and
# the fastest (by elapsed time) is kept, for us and for the peers alike.
timed_best() {
    local best="" line i
    for i in 1 2 3; do
        line=$(timed "$@")
        if [ -z "$best" ] || awk -v a="$line" -v b="$best" 'BEGIN {split(a, x, " "); split(b, y, " "); exit !(x[2] < y[2])}'; then
            best=$line
            cp "$work/out" "$work/out.best"
        fi
        awk -v a="$line" 'BEGIN {split(a, x, " "); exit !(x[2] >= 20)}' && break
    done
    cp "$work/out.best" "$work/out"
    echo "$best"
}

ours() { # digits threads(0 = default) n
    if [ -n "$cli" ]; then
        if [ "$2" = 0 ]; then timed_best "$cli" factor --no-rho --no-ecm "$3"
        else timed_best "$cli" factor --no-rho --no-ecm --threads "$2" "$3"; fi
    else
        timed "$bench" --threads "$([ "$2" = 0 ] && echo "$cores" || echo "$2")" "$1"
    fi
}

note "ours: ${cli:-$bench} ($cores cores); ratio = our one-thread cpu / fastest peer's cpu"
printf "%-6s %-13s %-13s %-7s %-13s %-13s %-13s %-7s %-7s %-7s %-8s %-6s %-7s %-8s %-6s\n" \
    digits "ours1 cpu/wl" "oursN cpu/wl" speedup "pari cpu/wl" "flint cpu/wl" "flintqs cpu/wl" \
    ratio wlratio peakMiB rel/s sieve% cycles% lanczos% sqrt%
for d in $sizes; do
    n=$("$semiprime" "$d")
    # The split of the time, relations per second and peak memory, from one bench run.
    timed "$bench" --threads 1 "$d" >/dev/null
    split=$(awk 'NR == 2 {printf "%s %s %s %s %s %s", $4, $7, $8, $9, $10, $15}' "$work/out")
    read -r rate sieve cycles lanczos sqrtp ok <<<"$split"
    read -r c1 w1 m1 <<<"$(ours "$d" 1 "$n")"
    [ -n "$cli" ] || read -r c1 w1 m1 <<<"$(awk '{printf "%.2f %.2f %d\n", $1 + $2, $3, $4}' "$work/time")"
    read -r cn wn mn <<<"$(ours "$d" 0 "$n")"
    best=""; bestw=""
    peer() { # name cpu wall
        if [ -z "$best" ] || awk "BEGIN {exit !($2 < $best)}"; then best=$2; bestw=$3; fi
    }
    pari="-"; flint="-"; flintqs="-"
    if [ $have_pari = 1 ]; then
        printf 'default(parisizemax,2^30)\ndefault(nbthreads,1)\nfactorint(%s)\n' "$n" >"$work/in.gp"
        read -r c w m <<<"$(timed_best sh -c "gp -q -f <'$work/in.gp'")"; pari="$c/$w"; peer pari "$c" "$w"
    fi
    if [ $have_flint = 1 ]; then
        read -r c w m <<<"$(timed_best "$work/flint_qsieve" "$n")"; flint="$c/$w"; peer flint "$c" "$w"
    fi
    if [ $have_flintqs = 1 ]; then
        read -r c w m <<<"$(timed_best sh -c "echo $n | QuadraticSieve")"; flintqs="$c/$w"; peer flintqs "$c" "$w"
    fi
    ratio="-"; wratio="-"
    if [ -n "$best" ]; then
        ratio=$(awk "BEGIN {printf \"%.2f\", $c1 / $best}")
        wratio=$(awk "BEGIN {printf \"%.2f\", $w1 / $bestw}")
    fi
    speedup=$(awk "BEGIN {printf \"%.2f\", $w1 / ($wn > 0 ? $wn : 1)}")
    peak=$(awk "BEGIN {printf \"%.1f\", ($m1 > $mn ? $m1 : $mn) / 1024}")
    printf "%-6s %-13s %-13s %-7s %-13s %-13s %-13s %-7s %-7s %-7s %-8s %-6s %-7s %-8s %-6s\n" \
        "$d" "$c1/$w1" "$cn/$wn" "$speedup" "$pari" "$flint" "$flintqs" "$ratio" "$wratio" "$peak" \
        "$rate" "$sieve" "$cycles" "$lanczos" "$sqrtp"
    [ "$ok" = yes ] || note "$d digits: the bench run did not find the factor ($ok)"
done
