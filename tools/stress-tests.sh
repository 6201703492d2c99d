#!/usr/bin/env bash
# Runs the network and multi-process tests many times, several at once,
# optionally under a CPU hog, and reports every test that failed even once.
# A test that waits for a guessed interval or races the machine shows up
# here long before it turns CI red.
#
#   tools/stress-tests.sh [--runs N] [--jobs J] [--hog] [--build DIR] [REGEX]
#
#   --runs N    rounds of the chosen tests (default 50)
#   --jobs J    tests run at once in each round (default: the core count)
#   --hog       keep every core busy with stress-ng (or busy shell loops
#               where stress-ng is missing) while the tests run
#   --build DIR the test build tree (default build/test, as ./ostrel.sh test
#               makes it)
#   REGEX       the CTest names to run (default: the tests that start cores,
#               relays, backends or network namespaces)
#
# Exit status 0 when every run passed, 1 when any failed; the failures'
# output is kept under the build tree's stress/ folder.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."

runs=50
jobs=$(nproc 2>/dev/null || echo 2)
hog=0
build=build/test
regex='^(TwoCoresTest|TwoCoresRequestsTest|RelayTest|RelayClientsTest|RelayTwoCores|RelayIceUpgrade|LanBridgeTest|IceAgents|IceUpgradeTest|UtpStreams|TwoApps|SyncSignals|StartSync|GateClient|AskListener|StartTest|CoreStartTest|TwoNodesTest|AppCoreTest|AppReconnect|HubCore|RemotePeer|SigningThroughTheCore|CoreAnswers)[./]'
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --hog) hog=1; shift ;;
    --build) build=$2; shift 2 ;;
    -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
    *) regex=$1; shift ;;
  esac
done

[ -f "$build/CTestTestfile.cmake" ] || { echo "stress-tests: no test build in $build (run ./ostrel.sh test first)" >&2; exit 2; }
names=$(ctest --test-dir "$build" -N -R "$regex" | sed -n 's/^ *Test *#[0-9]*: //p')
count=$(printf '%s\n' "$names" | grep -c . || true)
[ "$count" -gt 0 ] || { echo "stress-tests: no test matches '$regex'" >&2; exit 2; }

out=$build/stress
rm -rf "$out" && mkdir -p "$out"
hog_pids=()
stop_hog() {
  local p
  for p in "${hog_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${hog_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  hog_pids=()
}
trap stop_hog EXIT
if [ "$hog" = 1 ]; then
  cores=$(nproc 2>/dev/null || echo 2)
  if command -v stress-ng >/dev/null; then
    stress-ng --cpu "$cores" --quiet &
    hog_pids+=($!)
  else
    for _ in $(seq "$cores"); do (while :; do :; done) & hog_pids+=($!); done
  fi
fi

runner=()
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then runner=(xvfb-run -a); fi

echo "stress-tests: $count tests x $runs runs, $jobs at once, hog $([ "$hog" = 1 ] && echo on || echo off)"
failed=0
declare -A failures=()
start=$(date +%s)
for run in $(seq "$runs"); do
  log=$out/run-$run.log
  if ! "${runner[@]}" ctest --test-dir "$build" -R "$regex" -j "$jobs" --output-on-failure >"$log" 2>&1; then
    failed=$((failed + 1))
    while read -r name; do
      failures[$name]=$(( ${failures[$name]:-0} + 1 ))
    done < <(sed -n 's/^ *[0-9]* - \(.*\) (\(Failed\|Timeout\|SEGFAULT\|Subprocess aborted\|Exception\|Not Run\)).*/\1/p' "$log")
  else
    rm -f "$log"
  fi
  printf '\rstress-tests: run %d/%d, %d failed' "$run" "$runs" "$failed"
done
echo
echo "stress-tests: $((runs - failed)) of $runs runs passed in $(( $(date +%s) - start )) s"
for name in "${!failures[@]}"; do
  echo "  FLAKY ${failures[$name]}x: $name"
done
[ "$failed" = 0 ] || { echo "stress-tests: the failing runs' output is in $out/"; exit 1; }
