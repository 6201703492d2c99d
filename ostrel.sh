#!/usr/bin/env bash
# Set up, build and run Ostrel.
#   ./ostrel.sh          build and run Ostrel: the desktop program when a display
#                        exists, else the headless node (see run_program)
#   ./ostrel.sh test     build and run every test (under ASan/UBSan)
#   ./ostrel.sh bench    build optimised and run the benchmarks
# Installs what is missing (Debian 12 packages) on the first run; later runs skip that.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")"

# Every Debian package the build, the tests and the program need.
PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libfmt-dev nlohmann-json3-dev libssl-dev libsodium-dev libre2-dev libicu-dev
  libsqlcipher-dev sqlcipher sqlite3 libmbedtls-dev libnice-dev libasio-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libnotify-dev libsecret-1-dev
  libjpeg-dev libpng-dev libwebp-dev libheif-dev libbrotli-dev python3-mnemonic
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth dbus dbus-x11 gnome-keyring webkit2gtk-driver x11-utils
  ccache stress-ng chromium
  notification-daemon iproute2
)
# The web UI builds with Node.js (20.19 or later) and npm. A machine that
# has both keeps its own, however they were installed; one without gets
# Debian's.
NODE_PACKAGES=(nodejs npm)

node_packages() {
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    echo "${NODE_PACKAGES[@]}"
  fi
}
# SQLCipher 4.6 comes from bookworm-backports; bookworm itself ships 3.4.
SQLCIPHER_PACKAGES=(libsqlcipher-dev libsqlcipher1 libsqlcipher0 sqlcipher)
SQLCIPHER_MIN_VERSION=4.6

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing_packages() {
  local p status
  for p in "${PACKAGES[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [ "$status" = installed ] || echo "$p"
  done
  node_packages
}

sqlcipher_is_new_enough() {
  local v
  v=$(dpkg-query -W -f='${Version}' libsqlcipher-dev 2>/dev/null || true)
  [ -n "$v" ] && dpkg --compare-versions "$v" ge "$SQLCIPHER_MIN_VERSION"
}

has_backports_source() {
  grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/
}

# Add bookworm-backports from the machine's own Debian entry: same URIs and keyring.
add_backports_source() {
  local uris="" keyring=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    # deb822: take the stanza whose Suites include plain "bookworm".
    read -r uris keyring < <(awk '
      BEGIN { RS=""; FS="\n" }
      {
        u=""; s=""; k=""
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^URIs:/)      { sub(/^URIs:[ \t]*/, "", $i); u=$i }
          if ($i ~ /^Suites:/)    { sub(/^Suites:[ \t]*/, "", $i); s=" " $i " " }
          if ($i ~ /^Signed-By:/) { sub(/^Signed-By:[ \t]*/, "", $i); k=$i }
        }
        if (s ~ / bookworm / && u != "") { print u, k; exit }
      }' /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "$uris" ] && [ -f /etc/apt/sources.list ]; then
    uris=$(awk '$1 == "deb" && $0 ~ / bookworm / {
      for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) { print $i; exit } }' /etc/apt/sources.list)
  fi
  if [ -z "$uris" ]; then
    echo "ostrel.sh: found no Debian bookworm source entry to derive bookworm-backports from" >&2
    exit 1
  fi
  {
    echo "Types: deb"
    echo "URIs: $uris"
    echo "Suites: bookworm-backports"
    echo "Components: main"
    [ -n "$keyring" ] && echo "Signed-By: $keyring"
  } | as_root tee /etc/apt/sources.list.d/ostrel-backports.sources >/dev/null
}

pin_sqlcipher() {
  local f=/etc/apt/preferences.d/ostrel-sqlcipher
  [ -f "$f" ] && return 0
  printf 'Package: %s\nPin: release n=bookworm-backports\nPin-Priority: 990\n' \
    "${SQLCIPHER_PACKAGES[*]}" | as_root tee "$f" >/dev/null
}

install_dependencies() {
  local missing
  missing=$(missing_packages)
  if [ -z "$missing" ] && sqlcipher_is_new_enough; then
    return 0
  fi
  echo "ostrel.sh: installing Debian packages:" $missing
  has_backports_source || add_backports_source
  pin_sqlcipher
  as_root apt-get update -q
  # shellcheck disable=SC2046
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -q "${PACKAGES[@]}" $(node_packages)
  if ! sqlcipher_is_new_enough; then
    echo "ostrel.sh: libsqlcipher-dev $SQLCIPHER_MIN_VERSION or later is required" >&2
    exit 1
  fi
}

jobs() { nproc 2>/dev/null || echo 2; }

# ccache keeps compiled objects between builds and between clones: paths
# are hashed relative to the checkout, so a fresh clone in another folder
# (as CI makes) reuses what an earlier one compiled.
LAUNCHER=()
use_ccache() {
  if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
    LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
}

configure_and_build() {
  local dir=$1; shift
  use_ccache
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja "${LAUNCHER[@]}" "$@"
  fi
  cmake --build "$dir" -j "$(jobs)"
}

run_tests() {
  # CI also builds the benchmarks (in this tree, not run) so that one that
  # no longer compiles fails it.
  local ci_flags=()
  [ "${CI:-}" != true ] || ci_flags=(-DOSTREL_BENCHMARKS=ON)
  configure_and_build build/test -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=ON \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" "${ci_flags[@]}"
  # GTK and WebKit tests need a display; a virtual one serves headless machines.
  local runner=()
  if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then runner=(xvfb-run -a); fi
  "${runner[@]}" ctest --test-dir build/test --output-on-failure -j "$(jobs)"
}

run_benchmarks() {
  configure_and_build build/bench -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF \
    -DOSTREL_BENCHMARKS=ON
  local b found=0
  for b in $(find build/bench -type f -name 'bench_*' -perm -u+x | sort); do
    found=1
    echo "== $b"
    "$b" "$@"
  done
  [ "$found" = 1 ] || echo "ostrel.sh: no benchmarks built"
}

# One Ostrel node in the foreground: the core (quon-core) in the background
# and the headless backend on the user's state directory. Ctrl-C stops the
# backend first (sync ends, what it keeps in memory is written), then the
# core, and removes the core's socket.
#   --home DIR   a node of its own: its core, backend and socket under DIR
#                (XDG_DATA_HOME=DIR), its core on a free core-to-core port
#   --name NAME  the name of the identity made on the node's first start
#   --peer DIR   another node's backend state directory (DIR/ostrel of its
#                --home): the two become contacts and connect
#   --headless   the node without a window even when a display exists
#                (--name and --peer are the headless node's)
# With a display the desktop program runs instead: it starts the core itself
# when none answers on the socket and stops it when its window closes.
run_program() {
  local home="" node_args=() core_args=() headless=0
  while [ $# -gt 0 ]; do
    case "$1" in
      --home) [ $# -ge 2 ] || usage; home=$2; shift 2 ;;
      --name|--peer) [ $# -ge 2 ] || usage; node_args+=("$1" "$2"); headless=1; shift 2 ;;
      --headless) headless=1; shift ;;
      *) usage ;;
    esac
  done
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then headless=1; fi
  local dir=build/run
  use_ccache
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja "${LAUNCHER[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_TESTS=OFF
  fi
  local programs=(quon-core ostrel-backend)
  [ "$headless" = 1 ] || programs=(quon-core ostrel)
  cmake --build "$dir" -j "$(jobs)" --target "${programs[@]}"

  if [ -n "$home" ]; then
    mkdir -p -m 0700 "$home"
    home=$(cd "$home" && pwd)
    export XDG_DATA_HOME="$home"
    export QUON_SOCKET="$home/core.sock"
    core_args+=(-p 0)
  fi
  if [ "$headless" = 0 ]; then
    local desktop_args=(--core "$dir/core/quon-core") a
    for a in "${core_args[@]}"; do desktop_args+=(--core-arg "$a"); done
    exec "$dir/shell/ostrel" "${desktop_args[@]}"
  fi
  local data=${XDG_DATA_HOME:-$HOME/.local/share}
  local socket=${QUON_SOCKET:-}
  if [ -z "$socket" ]; then
    if [ -n "${XDG_RUNTIME_DIR:-}" ]; then socket=$XDG_RUNTIME_DIR/quon/core.sock; else socket=$HOME/.quon/core.sock; fi
  fi
  mkdir -p -m 0700 "$data/ostrel"
  local core_log=$data/ostrel/quon-core.log
  echo "ostrel.sh: core log $core_log"
  # Started from a script, the core ignores Ctrl-C: it stops after the backend.
  "$dir/core/quon-core" "${core_args[@]}" -t "unix:$socket" >>"$core_log" 2>&1 &
  local core_pid=$!
  trap 'true' INT
  local status=0
  "$dir/backend/ostrel-backend" --socket "$socket" "${node_args[@]}" || status=$?
  # A core that already ended (its socket was taken by another core) leaves
  # that socket alone.
  local ours=0
  if kill -TERM "$core_pid" 2>/dev/null; then ours=1; fi
  wait "$core_pid" 2>/dev/null || true
  # A core ended by a signal leaves its socket file behind.
  if [ "$ours" = 1 ] && [ -S "$socket" ]; then rm -f "$socket"; fi
  echo "ostrel.sh: node stopped"
  return "$status"
}

usage() {
  echo "usage: $0 [run [--headless] [--home DIR] [--name NAME] [--peer DIR]...|test|bench]" >&2
  exit 2
}

main() {
  local cmd=${1:-run}
  [ $# -gt 0 ] && shift
  install_dependencies
  case "$cmd" in
    run)   run_program "$@" ;;
    test)  run_tests ;;
    bench) run_benchmarks "$@" ;;
    *) usage ;;
  esac
}

main "$@"
