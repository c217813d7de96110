#!/usr/bin/env bash
# How much the ripgrep runner adds to bare ripgrep's wall time on a multi-keyword
# scan that streams 100,000+ matches over a large real tree (a Linux source tree
# is the reference). For people, not CI.
#
#   KAVRI_BENCH_CORPUS=/path/to/linux-6.1 bench/rg_runner_bench.sh
#
# Optional: KAVRI_BENCH_KEYWORDS (comma-separated, default mutex,spin_lock,kmalloc),
# KAVRI_BENCH_RG_ARGS (extra ripgrep arguments, comma-separated, e.g. -C,5),
# RUNS (default 9), BUILD_DIR (default build-rg-bench, a Release build of the
# runner and this driver only), KAVRI_BENCH_DEV_ONLY (the module filter of that build).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CORPUS="${KAVRI_BENCH_CORPUS:-}"
RUNS="${RUNS:-9}"
BUILD="${BUILD_DIR:-$ROOT/build-rg-bench}"
# The modules the runner links with (a regex on paths under src/kavri and bench).
DEV_ONLY="${KAVRI_BENCH_DEV_ONLY:-^(rt/|rg_(status|process|argv|nomination|contract|scan_bench)|fast_search|nlp|errors)}"
if [[ -z "$CORPUS" || ! -d "$CORPUS" ]]; then
  echo "set KAVRI_BENCH_CORPUS to a large source tree (for example a Linux 6.1 tree)" >&2
  exit 2
fi
export KAVRI_BENCH_CORPUS="$CORPUS"

cd "$ROOT"
[[ -f scripts/env.sh ]] && . scripts/env.sh
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRI_BUILD_TESTS=OFF -DKAVRI_BUILD_BENCH=ON \
  -DKAVRI_DEV_ONLY="$DEV_ONLY" >/dev/null
cmake --build "$BUILD" -j8 --target kavri_bench >/dev/null

# Warm the page cache so that both sides read from memory.
rg --no-config --json -F -e warmup -- "$CORPUS" >/dev/null || true

# Interleaved repetitions: both sides see the same machine state.
"$BUILD/bin/kavri_bench" --benchmark_filter='BM_RgScan(Bare|Pipe|Runner)' \
  --benchmark_repetitions="$RUNS" --benchmark_enable_random_interleaving=true \
  --benchmark_format=csv 2>/dev/null |
  awk -F, '
    /_median"?,/ {
      name = $1; gsub(/"/, "", name)
      if (name ~ /Bare/) bare = $3; else if (name ~ /Pipe/) pipe = $3; else runner = $3
    }
    END {
      if (bare == "" || pipe == "" || runner == "") { print "no result" > "/dev/stderr"; exit 1 }
      printf "bare rg --json > /dev/null   median %.1f ms\n", bare
      printf "rg into a discarding pipe     median %.1f ms  (%.3f of bare)\n", pipe, pipe / bare
      printf "runner (parsed into matches)  median %.1f ms\n", runner
      printf "ratio runner / bare           %.3f (goal: at most 1.10)\n", runner / bare
    }'
