# Sourced by the build scripts: compiler cache settings that let every clone of the
# repository share one cache, and the number of parallel jobs.
export CCACHE_BASEDIR=/
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}
KAVRI_JOBS=${KAVRI_JOBS:-$(nproc)}

# kavri_configure DIR [cmake args...]: configures DIR, again only when the arguments
# changed since the last time (so a changed option reaches an existing tree).
kavri_configure() {
  local dir=$1; shift
  local stamp="$dir/.kavri-configure-args" args="$*"
  if [ ! -f "$dir/build.ninja" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$args" ]; then
    mkdir -p "$dir"
    cmake -S "$top" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || {
      cat "$dir.configure.log" >&2; rm -f "$dir.configure.log"; return 1; }
    rm -f "$dir.configure.log"
    printf '%s' "$args" >"$stamp"
  fi
}

# kavri_build DIR [ninja args...]: builds DIR with ninja's own progress line; off a
# terminal (CI logs) each finished step is a line of its own.
kavri_build() {
  local dir=$1; shift
  local start=$SECONDS
  echo "build: $dir with $KAVRI_JOBS jobs" >&2
  cmake --build "$dir" -j "$KAVRI_JOBS" -- "$@"
  echo "build: $dir done in $((SECONDS - start)) s" >&2
}
