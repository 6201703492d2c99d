#!/usr/bin/env bash
# Fuzzes the project's parsers with AFL++ for as long as you like.
#
#   fuzz/run.sh [--seconds N] [--jobs N] [target...]
#   fuzz/run.sh --list
#
# Builds every fuzz entry point (fuzz_<target>, see cmake/fuzz.cmake) with
# AFL++'s compiler under the sanitizers in build/fuzz-afl, then runs
# afl-fuzz on each named target (all of them by default) for N seconds
# (default 300), starting from the target's seed corpus
# (<module>/fuzz/corpus/<target>). Findings land in
# build/fuzz-afl/findings/<target>; a crash there is a file to replay with
# build/fuzz-afl/<module>/fuzz/fuzz_<target> <file> in an ordinary
# sanitizer build, and, once fixed, to add to the corpus.
#
# AFL++ comes from Debian's afl++ package, installed here when missing. Its
# GCC plugin (afl-g++-fast) is used when it works with the installed GCC;
# otherwise the classic assembler instrumentation (afl-g++).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz-afl"
seconds=300
jobs=3
list=0
targets=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --list) list=1; shift ;;
    -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done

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

if ! command -v afl-fuzz > /dev/null; then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo=sudo
  $sudo apt-get install -y afl++ || { $sudo apt-get update && $sudo apt-get install -y afl++; }
fi

# The GCC plugin must match the installed GCC exactly; try it on a small file.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'int main() { return 0; }' > "$probe/probe.cpp"
if afl-g++-fast -o "$probe/probe" "$probe/probe.cpp" > /dev/null 2>&1; then
  cc=afl-gcc-fast cxx=afl-g++-fast
else
  echo "afl-g++-fast does not work with this GCC; using afl-g++" >&2
  cc=afl-gcc cxx=afl-g++
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DOSTREL_SANITIZE=ON -DOSTREL_TESTS=OFF -DOSTREL_FUZZ=ON > /dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}"

export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1
for target in "${targets[@]}"; do
  corpus=$(corpus_of "$target") || { echo "no corpus for $target" >&2; exit 1; }
  program=$(find "$build" -type f -name "fuzz_$target" -perm -u+x | head -n 1)
  findings="$build/findings/$target"
  rm -rf "$findings"
  mkdir -p "$build/findings"
  echo "== $target: $seconds s"
  afl-fuzz -i "$corpus" -o "$findings" -V "$seconds" -m none -t 2000 -- "$program" @@ > "$findings.log" 2>&1 || true
  stats="$findings/default/fuzzer_stats"
  if [[ -f $stats ]]; then
    grep -E '^(execs_done|execs_per_sec|corpus_count|bitmap_cvg|saved_crashes|saved_hangs) ' "$stats" | tr -s ' ' | sed 's/^/   /'
  else
    echo "   afl-fuzz did not start; see $findings.log" >&2
  fi
done
