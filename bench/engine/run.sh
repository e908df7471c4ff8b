#!/usr/bin/env bash
# Whole-command timings of quanzop-cli against plain GMP doing the same parse-compute-print.
set -euo pipefail
BUILD=${BUILD:-build/release}
CLI=$BUILD/cli/quanzop-cli
REF=$BUILD/bench/engine/gmp_reference
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$BUILD/bench/engine/make_operands" 1000000 2 > "$work/two"
head -n 1 "$work/two" > "$work/one"

hyperfine --warmup 1 --runs ${RUNS:-5} --export-json "$work/h.json" \
  -n "cli mul 1M x 1M digits" "$CLI mul - - < $work/two" \
  -n "gmp mul 1M x 1M digits" "$REF mul < $work/two" \
  -n "cli factorial 1000000" "$CLI factorial 1000000" \
  -n "gmp factorial 1000000" "$REF factorial 1000000" \
  -n "cli convert 1M digits 10->16" "$CLI convert - 10 16 --lower < $work/one" \
  -n "gmp convert 1M digits 10->16" "$REF convert < $work/one" \
  -n "cli 1/3 at 1000000 bits" "$CLI --precision 1000000 div 1 3 --float" \
  -n "gmp 1/3 at 1000000 bits" "$REF div3 1000000" > /dev/null

python3 - "$work/h.json" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
for task in ["mul 1M x 1M digits", "factorial 1000000", "convert 1M digits 10->16", "1/3 at 1000000 bits"]:
    c, g = r["cli " + task], r["gmp " + task]
    print(f"{task:28s} cli {c*1000:8.1f} ms   gmp {g*1000:8.1f} ms   ratio {c/g:5.3f}")
PY
