#!/usr/bin/env bash
# Set up, build and run Ostrel.
#   ./ostrel.sh          build and run Ostrel: the desktop program when a display
#                        exists, else the headless node (see run_program)
#   ./ostrel.sh test     build and run every test (under ASan/UBSan)
#   ./ostrel.sh bench    build optimised and run the benchmarks
#   ./ostrel.sh --help   every command and option
# Installs what is missing (Debian 12 packages) on the first run; later runs skip that.
set -euo pipefail
# Paths the user gives are relative to where the user is, not to the
# checkout the script works in.
CALLER_DIR=$PWD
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
  gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav gstreamer1.0-tools libgstreamer1.0-dev
  ccache lld stress-ng chromium
  openbox libxtst-dev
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

# What dpkg knows of every package, asked once: "name status version" lines.
DPKG_STATUS=""
read_package_status() {
  DPKG_STATUS=$(dpkg-query -W -f='${Package} ${db:Status-Status} ${Version}\n' "${PACKAGES[@]}" 2>/dev/null || true)
}

missing_packages() {
  local p name status version
  local -A installed=()
  while read -r name status version; do
    if [ "$status" = installed ]; then installed[$name]=1; fi
  done <<<"$DPKG_STATUS"
  for p in "${PACKAGES[@]}"; do
    [ -n "${installed[$p]:-}" ] || echo "$p"
  done
  node_packages
}

sqlcipher_is_new_enough() {
  local name status version v=""
  while read -r name status version; do
    if [ "$name" = libsqlcipher-dev ] && [ "$status" = installed ]; then v=$version; fi
  done <<<"$DPKG_STATUS"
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
  read_package_status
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
  read_package_status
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

# Configured every time (quick when nothing changed), so a tree made
# before a setting was added gets it too.
configure_and_build() {
  local dir=$1; shift
  use_ccache
  cmake -S . -B "$dir" -G Ninja "${LAUNCHER[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$(jobs)"
}

run_tests() {
  # Warnings are errors here: CI runs this, so no change brings one in. CI
  # also builds the benchmarks (in this tree, not run) so that one that no
  # longer compiles fails it.
  local ci_flags=()
  [ "${CI:-}" != true ] || ci_flags=(-DOSTREL_BENCHMARKS=ON)
  # Line tables (-g1) are all the sanitizers' reports need, and lld links
  # the hundred large test programs several times faster than the default
  # linker; on two cores the build is the larger part of a CI run.
  local link_flags=()
  if command -v ld.lld >/dev/null; then
    link_flags=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld
                -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld)
  fi
  configure_and_build build/test -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=ON \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" "${link_flags[@]}" -DOSTREL_WERROR=ON "${ci_flags[@]}"
  # GTK and WebKit tests need a display; a virtual one serves headless machines.
  local runner=()
  if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then runner=(xvfb-run -a); fi
  "${runner[@]}" ctest --test-dir build/test --output-on-failure -j "$(jobs)"
}

run_benchmarks() {
  # The fuzz programs replay their corpora in the tests only.
  configure_and_build build/bench -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF \
    -DOSTREL_BENCHMARKS=ON -DOSTREL_FUZZ=OFF
  local b found=0
  for b in $(find build/bench -type f -name 'bench_*' -perm -u+x | sort); do
    found=1
    echo "== $b"
    "$b" "$@"
  done
  [ "$found" = 1 ] || echo "ostrel.sh: no benchmarks built"
}

# Lines of the script itself, in the programs' form: time stamp, name, message.
say() { printf '%(%Y-%m-%d %H:%M:%S)T ostrel.sh: %s\n' -1 "$*"; }
complain() { say "$@" >&2; }

# Copies lines from standard input to standard output, each given a time
# stamp and `name` unless it has a stamp already. Signals from the terminal
# are the script's to handle: the copy goes on until its writer ends.
stamp_lines() {
  local name=$1 line
  trap '' INT HUP TERM
  while IFS= read -r line || [ -n "$line" ]; do
    if [[ $line =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\  ]]; then
      printf '%s\n' "$line"
    else
      printf '%(%Y-%m-%d %H:%M:%S)T %s: %s\n' -1 "$name" "$line"
    fi
  done
}

# The core's log: its lines stamped and appended to `file`; past `cap`
# bytes the file becomes `file.1` (replacing the older one) and a new one
# starts, so the log never grows past twice the cap.
CORE_LOG_CAP=$((4 * 1024 * 1024))
stamp_into() {
  local file=$1 cap=$2 name=$3 line size LC_ALL=C
  trap '' INT HUP TERM
  size=$(stat -c %s "$file" 2>/dev/null || echo 0)
  exec 3>>"$file"
  while IFS= read -r line || [ -n "$line" ]; do
    printf -v line '%(%Y-%m-%d %H:%M:%S)T %s: %s\n' -1 "$name" "$line"
    if [ $((size + ${#line})) -gt "$cap" ] && [ "$size" -gt 0 ]; then
      exec 3>&-
      mv -f "$file" "$file.1"
      exec 3>>"$file"
      size=0
    fi
    printf '%s' "$line" >&3
    size=$((size + ${#line}))
  done
  exec 3>&-
}

# Whether a process answers on the Unix socket `path`.
socket_answers() {
  python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(5)
s.connect(sys.argv[1])' "$1" 2>/dev/null
}

# What run parsed from the command line.
HOME_DIR="" HEADLESS=0 NODE_ARGS=()

# The path `p` as the user meant it: relative to the caller's directory.
from_caller() {
  case $1 in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s\n' "$CALLER_DIR/$1" ;;
  esac
}

parse_run_args() {
  while [ $# -gt 0 ]; do
    case "$1" in
      --home) [ $# -ge 2 ] || bad_usage "--home needs a directory"; HOME_DIR=$(from_caller "$2"); shift 2 ;;
      --name) [ $# -ge 2 ] || bad_usage "--name needs a name"; NODE_ARGS+=(--name "$2"); HEADLESS=1; shift 2 ;;
      --peer) [ $# -ge 2 ] || bad_usage "--peer needs a directory"
              NODE_ARGS+=(--peer "$(from_caller "$2")"); HEADLESS=1; shift 2 ;;
      --headless) HEADLESS=1; shift ;;
      *) bad_usage "unknown option: $1" ;;
    esac
  done
}

# Ends process `pid` (a child of the script) with SIGTERM and waits for it;
# its exit status.
end_child() {
  local pid=$1 status=0
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || status=$?
  return "$status"
}

# The programs of `dir` are built there (build/run), unless OSTREL_BUILT
# names a build tree that holds them already (the tests run the script so).
build_programs() {
  local dir=$1; shift
  [ -n "${OSTREL_BUILT:-}" ] && return 0
  use_ccache
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja "${LAUNCHER[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_TESTS=OFF
  fi
  cmake --build "$dir" -j "$(jobs)" --target "$@"
}

# Ostrel in the foreground: the desktop program when a display exists and
# none of the node's options asks for the headless node, else one Ostrel
# node: the core (quon-core) and the headless backend on the user's state
# directory. Ctrl-C, SIGTERM and a closed terminal (SIGHUP) stop the
# backend first (sync ends, what it keeps in memory is written), then the
# core, which removes its socket. A core that ends on its own stops the node
# with an error.
run_program() {
  local home=$HOME_DIR headless=$HEADLESS core_args=()
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then headless=1; fi
  local dir=${OSTREL_BUILT:-build/run}
  local programs=(quon-core ostrel-backend)
  [ "$headless" = 1 ] || programs=(quon-core ostrel)
  build_programs "$dir" "${programs[@]}"

  # Everything the node writes is this user's alone.
  umask 077
  if [ -n "$home" ]; then
    mkdir -p "$home"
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
  run_node "$dir" "${core_args[@]}"
}

STOP_SIGNAL=""
run_node() {
  local dir=$1; shift
  local core_args=("$@")
  local data=${XDG_DATA_HOME:-$HOME/.local/share}
  local socket=${QUON_SOCKET:-}
  if [ -z "$socket" ]; then
    if [ -n "${XDG_RUNTIME_DIR:-}" ]; then socket=$XDG_RUNTIME_DIR/quon/core.sock; else socket=$HOME/.quon/core.sock; fi
  fi
  mkdir -p "$data/ostrel"
  local core_log=$data/ostrel/quon-core.log
  say "core log $core_log"
  # The lines this start adds, shown when the core fails.
  local from_line
  from_line=1
  if [ -f "$core_log" ]; then from_line=$(($(wc -l <"$core_log") + 1)); fi

  # From here on a stop request is noted and acted on in order.
  trap 'STOP_SIGNAL=INT' INT
  trap 'STOP_SIGNAL=TERM' TERM
  trap 'STOP_SIGNAL=HUP' HUP

  # The core in a session of its own, so that only this script stops it
  # (after the backend); its output stamped into its log.
  local log_fd logger_pid core_pid
  exec {log_fd}> >(stamp_into "$core_log" "$CORE_LOG_CAP" quon-core)
  logger_pid=$!
  setsid "$dir/core/quon-core" "${core_args[@]}" -t "unix:$socket" >&"$log_fd" 2>&1 </dev/null &
  core_pid=$!
  exec {log_fd}>&-

  # Its socket must answer before the backend starts.
  local waited=0 limit=600  # tenths of a second
  until socket_answers "$socket"; do
    if [ -n "$STOP_SIGNAL" ] || ! kill -0 "$core_pid" 2>/dev/null || [ "$waited" -ge "$limit" ]; then
      local status=0
      if kill -0 "$core_pid" 2>/dev/null; then
        end_child "$core_pid" || true
      else
        wait "$core_pid" 2>/dev/null || status=$?
      fi
      wait "$logger_pid" 2>/dev/null || true
      if [ -n "$STOP_SIGNAL" ]; then
        say "node stopped"
        return 0
      fi
      if [ "$waited" -ge "$limit" ]; then
        complain "the core did not answer on $socket within $((limit / 10)) s; its log:"
      else
        complain "the core could not start (exit status $status); its log:"
      fi
      tail -n "+$from_line" "$core_log" | tail -n 20 >&2
      return 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done

  # The backend, its error lines stamped like the rest. In the background,
  # so that the script notices whichever program ends first.
  local err_fd err_pid backend_pid
  exec {err_fd}> >(stamp_lines ostrel-backend >&2)
  err_pid=$!
  "$dir/backend/ostrel-backend" --socket "$socket" "${NODE_ARGS[@]}" 2>&"$err_fd" </dev/null &
  backend_pid=$!
  exec {err_fd}>&-

  local ended="" status=0
  while [ -z "$STOP_SIGNAL" ] && [ -z "${ended:-}" ]; do
    status=0
    wait -n -p ended "$core_pid" "$backend_pid" || status=$?
  done
  if [ "${ended:-}" = "$core_pid" ]; then
    complain "the core ended on its own (exit status $status): stopping the node; the end of its log:"
    end_child "$backend_pid" || true
    wait "$logger_pid" "$err_pid" 2>/dev/null || true
    tail -n "+$from_line" "$core_log" | tail -n 10 >&2
    say "node stopped"
    return 1
  fi
  # The backend ended on its own (its status is the node's), or is asked to.
  if [ "${ended:-}" != "$backend_pid" ]; then
    status=0
    end_child "$backend_pid" || status=$?
  fi
  end_child "$core_pid" || true
  wait "$logger_pid" "$err_pid" 2>/dev/null || true
  say "node stopped"
  # A stop the user asked for is a clean end.
  [ -n "$STOP_SIGNAL" ] && return 0
  return "$status"
}

usage() {
  cat <<EOF
usage: ./ostrel.sh [run] [OPTION]...   build and run Ostrel
       ./ostrel.sh test               build and run every test (ASan/UBSan)
       ./ostrel.sh bench [ARG]...     build optimised and run the benchmarks
                                      (ARGs go to each benchmark program);
                                      among them the web UI's in Chromium
                                      (bench_webui_harness; OSTREL_WEBUI_DIST=DIR
                                      measures another build of the UI)
       ./ostrel.sh --help             this text

Ostrel runs as the desktop program when a display exists, else as a node
in the foreground: its core (quon-core) and its backend. Options of run:
  --home DIR    a node of its own under DIR: its data in DIR, its socket
                DIR/core.sock, its core on a free port (default: the
                user's data directory and the core's default socket)
  --name NAME   the name of the identity made on the node's first start
                (default: \$USER)
  --peer DIR    another node's backend state directory (DIR/ostrel of its
                --home); the two become contacts and connect. May be given
                more than once
  --headless    the node without a window even when a display exists
                (--name and --peer imply it)
Relative paths are taken from the directory you run the script in.
Ctrl-C stops the node. Missing Debian packages are installed first (with
sudo unless run as root).
EOF
}

bad_usage() {
  echo "ostrel.sh: $1" >&2
  echo "Try './ostrel.sh --help'." >&2
  exit 2
}

main() {
  local cmd=run
  case "${1:-}" in
    -h|--help|help) usage; exit 0 ;;
    run|test|bench) cmd=$1; shift ;;
    --*|"") ;;
    *) bad_usage "unknown command: $1" ;;
  esac
  local a
  for a in "$@"; do
    case "$a" in -h|--help) [ "$cmd" = bench ] || { usage; exit 0; } ;; esac
  done
  # Everything on the command line is checked before anything is installed.
  case "$cmd" in
    run) parse_run_args "$@" ;;
    test) [ $# -eq 0 ] || bad_usage "test takes no arguments" ;;
  esac
  install_dependencies
  case "$cmd" in
    run)   run_program ;;
    test)  run_tests ;;
    bench) run_benchmarks "$@" ;;
  esac
}

main "$@"
