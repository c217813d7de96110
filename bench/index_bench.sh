#!/usr/bin/env bash
# Cost of the lexical index over a large real tree, each figure beside the plain
# ripgrep work it replaces or accelerates, for people, not CI:
#   (a) a full `kavri index build` on a fresh store against one full ripgrep pass
#       that lists and reads every file (`rg -c -e zzzz_never TREE`); goal <= 5x;
#   (b) the upkeep of a second `kavri index build` after 10 files were touched
#       (and, for scale, a second build with nothing changed); goal < 1 s;
#   (c) `kavri search --mode fast` nominated by the index (backend sqlite, a live
#       owner lease held by kavri_lease_holder) against the full scan (backend
#       none) for a few queries; goal: faster.
#
#   bench/index_bench.sh [-n RUNS] [TREE]
#
# The tree is copied once into a private work directory, so the store, the lock
# files and the touched files never land in the original. TREE defaults to
# $KAVRI_BENCH_CORPUS, else to the Linux tree the machine's kernel-corpus tool
# prints. RUNS (default 3) rounds run interleaved for each comparison; medians are
# printed. KAVRI_BIN picks the program (default build-rel/bin/kavri, else
# build/bin/kavri of this checkout) and KAVRI_LEASE_HOLDER the lease holder (default
# beside the program). NLTK_DATA, when set, is passed on. Every run gets the same
# fresh private HOME.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
RUNS=3
while getopts "n:h" opt; do
  case $opt in
    n) RUNS=$OPTARG ;;
    *) sed -n '2,22p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

. "$ROOT/bench/lib.sh"
bench_tree index "${1:-}"
KAVRI="${KAVRI_BIN:-}"
if [[ -z "$KAVRI" ]]; then
  KAVRI="$ROOT/build-rel/bin/kavri"
  [[ -x "$KAVRI" ]] || KAVRI="$ROOT/build/bin/kavri"
fi
HOLDER="${KAVRI_LEASE_HOLDER:-$(dirname "$KAVRI")/kavri_lease_holder}"
for prog in "$KAVRI" "$HOLDER"; do
  [[ -x "$prog" ]] || { echo "no program at $prog (build kavri and kavri_lease_holder)" >&2; exit 2; }
done
command -v rg >/dev/null || { echo "rg is not on PATH" >&2; exit 2; }

WORK="$(mktemp -d "${TMPDIR:-/tmp}/kavri-index-bench-XXXXXX")"
holder_pid=""
cleanup() {
  [[ -n "$holder_pid" ]] && kill "$holder_pid" 2>/dev/null && wait "$holder_pid" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/home"
run_env=(env)
for v in $(compgen -e); do [[ $v == KAVRI_* ]] && run_env+=(-u "$v"); done
run_env+=("HOME=$WORK/home")
[[ -n "${NLTK_DATA:-}" ]] && run_env+=("NLTK_DATA=$NLTK_DATA")

now_ns() { date +%s%N; }
# Runs the command, appends its wall time in milliseconds to the file $1.
timed() {
  local into=$1
  shift
  local t0 t1
  t0=$(now_ns)
  "$@" >/dev/null 2>>"$WORK/stderr.log"
  t1=$(now_ns)
  echo "scale=3; ($t1 - $t0) / 1000000" | bc >>"$into"
}
median() { sort -n "$1" | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

COPY="$WORK/tree"
echo "copying $TREE to a private work directory ..."
cp -a "$TREE" "$COPY"
files=$(rg --files --hidden "$COPY" | wc -l)
printf 'kavri: %s\ntree: %s (%s files listed)\nruns: %s\n' "$KAVRI" "$TREE" "$files" "$RUNS"

# (a) full build on a fresh store against one full ripgrep read pass.
: >"$WORK/rg_ms"; : >"$WORK/build_ms"
rg -c -e zzzz_never "$COPY" >/dev/null 2>&1 || true  # warm the page cache
for ((i = 0; i < RUNS; i++)); do
  timed "$WORK/rg_ms" rg -c -e zzzz_never "$COPY" || true
  rm -rf "$COPY/.kavri"
  timed "$WORK/build_ms" "${run_env[@]}" "$KAVRI" index build "$COPY"
done
rg_ms=$(median "$WORK/rg_ms")
build_ms=$(median "$WORK/build_ms")
printf '\n(a) full build\n    rg -c -e zzzz_never      median %10.1f ms\n' "$rg_ms"
printf '    kavri index build        median %10.1f ms\n' "$build_ms"
printf '    ratio                    %10.2f   (goal <= 5)\n' "$(echo "scale=4; $build_ms / $rg_ms" | bc)"

# (b) incremental upkeep: nothing changed, then 10 files touched.
: >"$WORK/noop_ms"; : >"$WORK/touch_ms"
mapfile -t touched < <(rg --files "$COPY" -g '*.c' | sort | awk 'NR % 997 == 1' | head -n 10)
for ((i = 0; i < RUNS; i++)); do
  timed "$WORK/noop_ms" "${run_env[@]}" "$KAVRI" index build "$COPY"
  for f in "${touched[@]}"; do printf '/* touched %s */\n' "$i" >>"$f"; done
  timed "$WORK/touch_ms" "${run_env[@]}" "$KAVRI" index build "$COPY"
done
printf '\n(b) incremental build (%s touched files)\n' "${#touched[@]}"
printf '    nothing changed          median %10.1f ms\n' "$(median "$WORK/noop_ms")"
printf '    10 files touched         median %10.1f ms   (goal < 1000)\n' "$(median "$WORK/touch_ms")"
"${run_env[@]}" "$KAVRI" index build --json "$COPY" | python3 -c '
import json, sys
lex = json.load(sys.stdin)["lexical"]
print("    store: %d files, %.1f MB over %.1f MB of text" % (lex["files"], lex["store_bytes"] / 1048576, lex["bytes_indexed"] / 1048576))'

# (c) a nominated search against the full scan, with a live owner lease.
"$HOLDER" "$COPY" >"$WORK/holder.out" 2>>"$WORK/stderr.log" &
holder_pid=$!
for _ in $(seq 50); do
  grep -q held "$WORK/holder.out" 2>/dev/null && break
  sleep 0.1
done
grep -q held "$WORK/holder.out" || { echo "the lease holder did not take the lease" >&2; cat "$WORK/stderr.log" >&2; exit 1; }
# Identifiers the index narrows to a handful of files, and broad words it cannot.
QUERIES=("kvm_vcpu_ioctl_set_cpuid2" "rcu_nocb_gp_kthread" "ext4 fast commit replay" "timer expiry callback")
printf '\n(c) kavri search --mode fast, index nominated vs full scan\n'
for qi in "${!QUERIES[@]}"; do
  query="${QUERIES[$qi]}"
  : >"$WORK/idx_ms"; : >"$WORK/full_ms"
  # The nominated page must be the full scan's page.
  "${run_env[@]}" KAVRI_BM25_INDEX_BACKEND=sqlite "$KAVRI" search --mode fast --json "$query" "$COPY" >"$WORK/idx.json" || true
  "${run_env[@]}" KAVRI_BM25_INDEX_BACKEND=none "$KAVRI" search --mode fast --json "$query" "$COPY" >"$WORK/full.json" || true
  same=$(cmp -s "$WORK/idx.json" "$WORK/full.json" && echo identical || echo DIFFERENT)
  served=$("${run_env[@]}" KAVRI_BM25_INDEX_BACKEND=sqlite "$KAVRI" search --mode fast --json --verbose "$query" "$COPY" 2>&1 >/dev/null |
    grep -o -m1 -E '"index_dispatch": \{[^}]*\}' | head -n 1 | grep -o -E '"(mode|reason)": "[a-z_]+"' | tr '\n' ' ' || true)
  for ((i = 0; i < RUNS; i++)); do
    timed "$WORK/idx_ms" "${run_env[@]}" KAVRI_BM25_INDEX_BACKEND=sqlite "$KAVRI" search --mode fast --json "$query" "$COPY" || true
    timed "$WORK/full_ms" "${run_env[@]}" KAVRI_BM25_INDEX_BACKEND=none "$KAVRI" search --mode fast --json "$query" "$COPY" || true
  done
  idx_ms=$(median "$WORK/idx_ms")
  full_ms=$(median "$WORK/full_ms")
  printf '    %-40s index %9.1f ms   full %9.1f ms   ratio %5.2f   page %s   %s\n' "'$query'" "$idx_ms" "$full_ms" \
    "$(echo "scale=4; $idx_ms / $full_ms" | bc)" "$same" "${served:-}"
done
