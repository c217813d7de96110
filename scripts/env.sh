# Sourced by the build scripts: compiler cache settings that let every clone of the
# repository share one cache, and the number of parallel jobs.
export CCACHE_BASEDIR=/
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}
KAVRI_JOBS=${KAVRI_JOBS:-$(nproc)}

# kavri_configure DIR [cmake args...]: configures DIR once; later runs reuse it.
kavri_configure() {
  local dir=$1; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$top" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || {
      cat "$dir.configure.log" >&2; rm -f "$dir.configure.log"; return 1; }
    rm -f "$dir.configure.log"
  fi
}
