#!/usr/bin/env bash
# Fuzzes the project's parsers for as long as you like.
#
#   fuzz/run.sh [--engine libfuzzer|afl] [--seconds N] [--jobs N]
#               [--parallel N] [target...]
#   fuzz/run.sh --list
#
# Builds every named fuzz entry point (fuzz_<target>, see cmake/fuzz.cmake;
# all of them by default) under the sanitizers, then fuzzes each for N
# seconds (default 300) from its seed corpus (<module>/fuzz/corpus/<target>),
# --parallel targets at a time (default 1), building with --jobs (default 3).
#
# --engine libfuzzer (the default): clang's libFuzzer, in build/fuzz-libfuzzer.
#   Inputs that reach new code are kept in build/fuzz-libfuzzer/corpus/<target>
#   (the seed corpus is only read); crashes, leaks and timeouts land in
#   build/fuzz-libfuzzer/findings/<target>/. Debian's newest clang that
#   builds the project (clang-19 with libclang-rt-19-dev) is installed when
#   missing.
# --engine afl: AFL++ (Debian's afl++, installed when missing), in
#   build/fuzz-afl, with its GCC plugin when that works with the installed
#   GCC, else the classic instrumentation; findings in
#   build/fuzz-afl/findings/<target>.
#
# A finding is a file to replay with the fuzz_<target> of an ordinary
# sanitizer build (build/test); once fixed, add it to the seed corpus.
# Each target ends with one line: executions, coverage, corpus and finds.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
engine=libfuzzer
seconds=300
jobs=3
parallel=1
list=0
targets=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --engine) engine=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --parallel) parallel=$2; shift 2 ;;
    --list) list=1; shift ;;
    -h|--help) sed -n '2,26p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
case "$engine" in
  libfuzzer|afl) ;;
  *) echo "fuzz/run.sh: unknown engine $engine (libfuzzer or afl)" >&2; exit 2 ;;
esac

corpus_of() {
  local dir
  for dir in "$root"/*/fuzz/corpus/"$1" "$root"/*/*/fuzz/corpus/"$1"; do
    [[ -d "$dir" ]] && { echo "$dir"; return 0; }
  done
  return 1
}

all_targets() {
  local dir
  for dir in "$root"/*/fuzz/corpus/*/ "$root"/*/*/fuzz/corpus/*/; do [[ -d "$dir" ]] && basename "$dir"; done | sort
}

if [[ $list == 1 ]]; then
  all_targets
  exit 0
fi
[[ ${#targets[@]} -gt 0 ]] || mapfile -t targets < <(all_targets)
for target in "${targets[@]}"; do
  corpus_of "$target" > /dev/null || { echo "fuzz/run.sh: no corpus for $target" >&2; exit 1; }
done

as_root() {
  if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}
install_packages() {
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -q "$@" ||
    { as_root apt-get update -q && DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -q "$@"; }
}

launcher=()
if command -v ccache > /dev/null; then
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

export ASAN_OPTIONS=abort_on_error=1:symbolize=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1

# --- libFuzzer ---------------------------------------------------------------

# clang 14 (bookworm's default) cannot compile the project's C++23.
CLANG_VERSION=19

libfuzzer_build() {
  build="$root/build/fuzz-libfuzzer"
  if ! command -v "clang++-$CLANG_VERSION" > /dev/null ||
      [[ ! -d /usr/lib/llvm-$CLANG_VERSION/lib/clang/$CLANG_VERSION/lib/linux ]]; then
    install_packages "clang-$CLANG_VERSION" "libclang-rt-$CLANG_VERSION-dev"
  fi
  cmake -S "$root" -B "$build" -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER="clang-$CLANG_VERSION" -DCMAKE_CXX_COMPILER="clang++-$CLANG_VERSION" \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DOSTREL_SANITIZE=ON -DOSTREL_TESTS=OFF \
    -DOSTREL_FUZZ=ON -DOSTREL_LIBFUZZER=ON > /dev/null
  cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}"
}

# One target for $seconds; its log in findings/<target>.log.
libfuzzer_run() {
  local target=$1 program seeds work findings log
  program=$(find "$build" -type f -name "fuzz_$target" -perm -u+x | head -n 1)
  seeds=$(corpus_of "$target")
  work="$build/corpus/$target"
  findings="$build/findings/$target"
  log="$build/findings/$target.log"
  mkdir -p "$work" "$findings"
  # New inputs go to the first folder only; the seeds are read, never changed.
  "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work" "$seeds" > "$log" 2>&1 || true
  local execs cov ft finds corpus
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -n 1 | cut -d' ' -f2)
  ft=$(grep -oE 'ft: [0-9]+' "$log" | tail -n 1 | cut -d' ' -f2)
  corpus=$(find "$work" -type f | wc -l)
  finds=$(find "$findings" -type f | wc -l)
  echo "$target: ${execs:-?} executions in $seconds s, cov ${cov:-?}, ft ${ft:-?}, corpus $corpus, finds $finds"
  [[ -n $execs ]] || echo "   libFuzzer did not finish; see $log" >&2
}

# --- AFL++ -------------------------------------------------------------------

afl_build() {
  build="$root/build/fuzz-afl"
  command -v afl-fuzz > /dev/null || install_packages afl++
  # The GCC plugin must match the installed GCC exactly; try it on a small file.
  local probe cc cxx
  probe=$(mktemp -d)
  echo 'int main() { return 0; }' > "$probe/probe.cpp"
  if afl-g++-fast -o "$probe/probe" "$probe/probe.cpp" > /dev/null 2>&1; then
    cc=afl-gcc-fast cxx=afl-g++-fast
  else
    echo "afl-g++-fast does not work with this GCC; using afl-g++" >&2
    cc=afl-gcc cxx=afl-g++
  fi
  rm -rf "$probe"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
    -DOSTREL_SANITIZE=ON -DOSTREL_TESTS=OFF -DOSTREL_FUZZ=ON > /dev/null
  cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}"
  export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
  # afl-fuzz wants the sanitizers to abort without symbolizing or leak checks.
  export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0
}

afl_run() {
  local target=$1 program corpus findings stats
  program=$(find "$build" -type f -name "fuzz_$target" -perm -u+x | head -n 1)
  corpus=$(corpus_of "$target")
  findings="$build/findings/$target"
  rm -rf "$findings"
  mkdir -p "$build/findings"
  afl-fuzz -i "$corpus" -o "$findings" -V "$seconds" -m none -t 2000 -- "$program" @@ > "$findings.log" 2>&1 || true
  stats="$findings/default/fuzzer_stats"
  if [[ -f $stats ]]; then
    local execs cvg corpus_count crashes hangs
    execs=$(awk '$1 == "execs_done" { print $3 }' "$stats")
    cvg=$(awk '$1 == "bitmap_cvg" { print $3 }' "$stats")
    corpus_count=$(awk '$1 == "corpus_count" { print $3 }' "$stats")
    crashes=$(awk '$1 == "saved_crashes" { print $3 }' "$stats")
    hangs=$(awk '$1 == "saved_hangs" { print $3 }' "$stats")
    echo "$target: $execs executions in $seconds s, bitmap $cvg, corpus $corpus_count, finds $((crashes + hangs))"
  else
    echo "$target: afl-fuzz did not start; see $findings.log" >&2
  fi
}

"${engine}_build"
running=0
for target in "${targets[@]}"; do
  if [[ $running -ge $parallel ]]; then
    wait -n || true
    running=$((running - 1))
  fi
  echo "== $target: $seconds s"
  "${engine}_run" "$target" &
  running=$((running + 1))
done
wait
