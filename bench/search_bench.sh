#!/usr/bin/env bash
# End-to-end cost of `kavri search --mode fast` beside bare ripgrep over a large real
# tree and a mid-size one (the tree's kernel/ folder when it has one). For each query
# and tree, N interleaved rounds run: the search (timed, its peak memory taken), bare
# `rg -n -i -F -e kw ...` with the keywords the search used (timed), and the search
# again with --verbose, whose trace report gives the per-stage times. Prints the median
# wall time of both, the ratio of the medians, the median of every stage and the peak
# resident memory. For people, not CI.
#
#   bench/search_bench.sh [-n RUNS] [TREE]
#
# TREE defaults to $KAVRI_BENCH_CORPUS, else to the Linux tree the machine's
# kernel-corpus tool prints. RUNS defaults to 5. KAVRI_BIN picks the program (default
# build/bin/kavri of this checkout); NLTK_DATA, when set, is passed on (the keyword step
# reads the English tagger there). Every run gets the same fresh private HOME, made
# once, so no user settings or caches leak in.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
RUNS=5
while getopts "n:h" opt; do
  case $opt in
    n) RUNS=$OPTARG ;;
    *) sed -n '2,16p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

. "$ROOT/bench/lib.sh"
bench_tree search "${1:-}"
KAVRI="${KAVRI_BIN:-$ROOT/build/bin/kavri}"
if [[ ! -x "$KAVRI" ]]; then
  echo "no kavri program at $KAVRI (build the release binary or set KAVRI_BIN)" >&2
  exit 2
fi
command -v rg >/dev/null || { echo "rg is not on PATH" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is needed for the peak memory" >&2; exit 2; }

WORK="$(mktemp -d "${TMPDIR:-/tmp}/kavri-search-bench-XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/home"
run_env=(env)
for v in $(compgen -e); do [[ $v == KAVRI_* ]] && run_env+=(-u "$v"); done
run_env+=("HOME=$WORK/home")
[[ -n "${NLTK_DATA:-}" ]] && run_env+=("NLTK_DATA=$NLTK_DATA")

# The queries, each with the keywords bare rg searches when the trace does not name
# the ones the search used.
QUERIES=(
  "spin lock irq save restore"
  "where is the scheduler tick handled"
  "timer expiry callback"
)
FALLBACK_KEYWORDS=(
  "spin,lock,irq,save,restore"
  "scheduler,tick,handled"
  "timer,expiry,callback"
)

TREES=("$TREE")
[[ -d "$TREE/kernel" ]] && TREES+=("$TREE/kernel")

now_ns() { date +%s%N; }

# Writes the trace report of one --verbose search of "$1" over "$2" to "$3".
traced_search() {
  "${run_env[@]}" "$KAVRI" search --mode fast --json --verbose "$1" "$2" 2>&1 >/dev/null |
    sed -n 's/.* - PERF REPORT //p' | tail -n 1 >"$3" || true
}

# The keywords the search used, one per line, from a trace report.
trace_keywords() {
  python3 - "$1" <<'EOF'
import json, sys
try:
    report = json.load(open(sys.argv[1]))
except ValueError:
    sys.exit(0)
seen = []
for kw in (report.get("noindex") or {}).get("keyword_diagnostics", {}).get("searched_keywords") or []:
    if kw not in seen:
        seen.append(kw)
print("\n".join(seen))
EOF
}

printf 'kavri: %s\nruns per query: %s\n' "$KAVRI" "$RUNS"
for tree in "${TREES[@]}"; do
  printf '\n=== %s (%s files)\n' "$tree" "$(rg --files "$tree" 2>/dev/null | wc -l)"
  for qi in "${!QUERIES[@]}"; do
    query="${QUERIES[$qi]}"
    out="$WORK/q$qi"
    mkdir -p "$out"
    : >"$out/kavri_ms"; : >"$out/rg_ms"; : >"$out/kavri_kb"; : >"$out/rg_kb"; : >"$out/stages"
    # A first traced search warms the page cache and names the keywords.
    traced_search "$query" "$tree" "$out/warm.json"
    mapfile -t keywords < <(trace_keywords "$out/warm.json")
    keyword_source="trace"
    if [[ ${#keywords[@]} -eq 0 ]]; then
      IFS=, read -r -a keywords <<<"${FALLBACK_KEYWORDS[$qi]}"
      keyword_source="fixed list"
    fi
    rg_cmd=(rg -n -i -F)
    for kw in "${keywords[@]}"; do rg_cmd+=(-e "$kw"); done
    rg_cmd+=("$tree")
    status=0
    for ((i = 0; i < RUNS; i++)); do
      t0=$(now_ns)
      "${run_env[@]}" /usr/bin/time -f %M -o "$out/mem" "$KAVRI" search --mode fast --json "$query" "$tree" \
        >/dev/null 2>"$out/err" || status=$?
      t1=$(now_ns)
      echo $(((t1 - t0) / 1000)) >>"$out/kavri_ms"
      tail -n 1 "$out/mem" >>"$out/kavri_kb"
      t0=$(now_ns)
      /usr/bin/time -f %M -o "$out/mem" "${rg_cmd[@]}" >/dev/null 2>&1 || true
      t1=$(now_ns)
      echo $(((t1 - t0) / 1000)) >>"$out/rg_ms"
      tail -n 1 "$out/mem" >>"$out/rg_kb"
      traced_search "$query" "$tree" "$out/trace.json"
      cat "$out/trace.json" >>"$out/stages"
    done
    python3 - "$query" "$keyword_source" "$status" "$out" "${keywords[@]}" <<'EOF'
import json, statistics, sys
query, source, status, out = sys.argv[1:5]
keywords = sys.argv[5:]
def nums(name):
    return [float(x) for x in open(f"{out}/{name}").read().split()]
kavri_ms = statistics.median(nums("kavri_ms")) / 1000
rg_ms = statistics.median(nums("rg_ms")) / 1000
print(f"\n  query: {query!r}  (exit {status})")
print(f"    rg keywords ({source}): {', '.join(map(repr, keywords))}")
print(f"    kavri search --mode fast   median {kavri_ms:9.1f} ms   peak {max(nums('kavri_kb')) / 1024:7.1f} MB")
print(f"    bare rg                    median {rg_ms:9.1f} ms   peak {max(nums('rg_kb')) / 1024:7.1f} MB")
print(f"    ratio of medians           {kavri_ms / rg_ms:9.2f}")
stages = {}
totals = []
for line in open(f"{out}/stages"):
    line = line.strip()
    if not line:
        continue
    report = json.loads(line)
    totals.append(report.get("total_ms", 0.0))
    for name, ms in (report.get("stages_ms") or {}).items():
        stages.setdefault(name, []).append(ms)
if stages:
    print(f"    stages (median of {len(totals)} traced runs; total {statistics.median(totals):.1f} ms):")
    for name, values in stages.items():
        print(f"      {name:<28} {statistics.median(values):9.1f} ms")
else:
    print("    stages: no trace report (is --verbose logging the PERF REPORT line?)")
EOF
  done
done
