#!/usr/bin/env bash
# How much the ripgrep runner adds to bare ripgrep's wall time on a multi-keyword
# scan that streams 100,000+ matches over a large real tree (a Linux source tree
# is the reference), and how much the main fixed-string scan of the same keywords
# (scope, cap, presence repair, filters) adds to bare ripgrep running its own
# command line, and how much one merged dispatch of three plans (the keywords dealt
# out round-robin) costs beside bare ripgrep running the union of their keywords.
# For people, not CI.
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
# A regex on paths under src/kavri and bench: the main scan reaches most of the
# library, so every library source (none ends in _bench.cpp) and this driver only.
DEV_ONLY="${KAVRI_BENCH_DEV_ONLY:-([^h]|[^c]h|[^n]ch|[^e]nch|[^b]ench|[^_]bench)\.cpp\$|^rg_scan_bench\.cpp\$}"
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
"$BUILD/bin/kavri_bench" --benchmark_filter='BM_Rg(Scan(Bare|Pipe|Runner)|MainScan|Merged)' \
  --benchmark_repetitions="$RUNS" --benchmark_enable_random_interleaving=true \
  --benchmark_format=csv 2>/dev/null |
  awk -F, '
    /_median"?,/ {
      name = $1; gsub(/"/, "", name)
      if (name ~ /MergedUnionBare/) merged_bare = $3
      else if (name ~ /MergedDispatch/) merged = $3
      else if (name ~ /MainScanBare/) main_bare = $3
      else if (name ~ /MainScan/) main_scan = $3
      else if (name ~ /Bare/) bare = $3
      else if (name ~ /Pipe/) pipe = $3
      else runner = $3
    }
    END {
      if (bare == "" || pipe == "" || runner == "" || main_bare == "" || main_scan == "" || merged_bare == "" ||
          merged == "") {
        print "no result" > "/dev/stderr"; exit 1
      }
      printf "bare rg --json > /dev/null   median %.1f ms\n", bare
      printf "rg into a discarding pipe     median %.1f ms  (%.3f of bare)\n", pipe, pipe / bare
      printf "runner (parsed into matches)  median %.1f ms\n", runner
      printf "ratio runner / bare           %.3f (goal: at most 1.10)\n", runner / bare
      printf "bare rg, main scan command    median %.1f ms\n", main_bare
      printf "main fixed-string scan        median %.1f ms\n", main_scan
      printf "ratio main scan / bare        %.3f\n", main_scan / main_bare
      printf "bare rg, union of plan keywords median %.1f ms\n", merged_bare
      printf "merged dispatch of 3 plans    median %.1f ms\n", merged
      printf "ratio merged dispatch / bare  %.3f (goal: at most 1.2)\n", merged / merged_bare
    }'
