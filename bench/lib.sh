# Shared by the bench scripts: source it, then call bench_tree VERB [TREE].
#
# bench_tree sets TREE to the absolute path of the tree to work on: the argument,
# else $KAVRI_BENCH_CORPUS, else the Linux tree the machine's kernel-corpus tool
# prints; without any it says what to give and exits 2. VERB names what the script
# does with the tree ("search", "index") in that message.
bench_tree() {
  local verb=$1
  TREE="${2:-${KAVRI_BENCH_CORPUS:-}}"
  if [[ -z "$TREE" && -x /work/shared/tools/kernel-corpus ]]; then
    TREE="$(/work/shared/tools/kernel-corpus)"
  fi
  if [[ -z "$TREE" || ! -d "$TREE" ]]; then
    echo "give a tree to $verb (for example a Linux 6.1 source tree) as the argument" >&2
    exit 2
  fi
  TREE="$(cd "$TREE" && pwd)"
}
