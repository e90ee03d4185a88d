# shellcheck shell=bash
# Helpers shared by the project's scripts. Source it: . "$top/scripts/lib.sh"
#
# ensure_built [-v] [-B dir] [-Dname=value ...] <preset> [target...]
#   Configures the preset's build directory when it has not been configured yet
#   (or DIR instead of build/<preset>, with the extra cache settings), then builds
#   the named targets (everything without any). Quiet unless -v: on a failure the
#   end of the log is printed. Status 1 when configuring or building fails.
#
# wait_for SECONDS CMD...
#   Runs the command every 0.2 s until it succeeds; status 1 when SECONDS pass first.

pallowin_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# ccache keyed on paths relative to the checkout, so a fresh clone hits it too.
export CCACHE_BASEDIR=$pallowin_top CCACHE_NOHASHDIR=true

ensure_built() {
  local verbose=0 dir='' defs=() preset log rc
  while (($#)); do
    case $1 in
      -v) verbose=1; shift ;;
      -B) dir=$2; shift 2 ;;
      -D*) defs+=("$1"); shift ;;
      *) break ;;
    esac
  done
  preset=$1
  shift
  dir=${dir:-build/$preset}
  if ((verbose)); then
    (pallowin_configure_and_build "$dir" "$preset" "${defs[@]}" -- "$@")
    rc=$?
  else
    log=$(mktemp)
    (pallowin_configure_and_build "$dir" "$preset" "${defs[@]}" -- "$@") >"$log" 2>&1
    rc=$?
    ((rc == 0)) || tail -n 60 "$log" >&2
    rm -f "$log"
  fi
  ((rc == 0)) || { echo "building $preset${1:+ ($*)} failed" >&2; return 1; }
}

# pallowin_configure_and_build DIR PRESET [-D...] -- [target...]
pallowin_configure_and_build() {
  local dir=$1 preset=$2 defs=()
  shift 2
  while [ "$1" != -- ]; do defs+=("$1"); shift; done
  shift
  cd "$pallowin_top" || return 1
  if [ ! -f "$dir/build.ninja" ] || ((${#defs[@]})); then
    cmake --preset "$preset" -B "$dir" "${defs[@]}" >/dev/null || return 1
  fi
  cmake --build "$dir" -j "$(nproc)" ${1:+--target "$@"}
}

wait_for() {
  local until=$((SECONDS + $1))
  shift
  while ! "$@"; do
    ((SECONDS >= until)) && return 1
    sleep 0.2
  done
}
