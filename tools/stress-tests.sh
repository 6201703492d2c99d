#!/usr/bin/env bash
# Runs the tests that start processes many times, several at once,
# optionally under a CPU hog, and reports every test that failed even once.
# A test that waits for a guessed interval, or for the first sign of an
# event and then reads what has not arrived yet, shows up here long before
# it turns CI red.
#
#   tools/stress-tests.sh [--runs N] [--jobs J] [--hog] [--build DIR] [--list] [REGEX]
#
#   --runs N    rounds of the chosen tests (default 50)
#   --jobs J    tests run at once in each round (default: the core count)
#   --hog       keep every core busy with stress-ng (or busy shell loops
#               where stress-ng is missing) while the tests run
#   --build DIR the test build tree (default build/test, as ./ostrel.sh test
#               makes it)
#   --list      print the chosen tests' names and stop
#   REGEX       the names of the tests to run, as CTest matches them
#               (default: every test that starts a process, a daemon, a
#               browser or the program)
#
# Names are CTest's, with one addition: each file of the browser harness
# and of the page tests is a test of its own here, named after the CTest
# test that runs them all and the file, and run by the same command on that
# file alone. So, for instance:
#
#   tools/stress-tests.sh 'webui.harness:lending_two_nodes$'   one harness file
#   tools/stress-tests.sh '^webui\.harness:'                   every harness file
#   tools/stress-tests.sh '^WebUiProgram\.'                    the program's WebDriver tests
#   tools/stress-tests.sh '^Program\.TheProgramShowsTheWebUi'  one program test
#   tools/stress-tests.sh '^NotifyBackendTest\.'               the notification daemon's
#
# Exit status 0 when every run passed, 1 when any failed; the failures'
# output is kept under the build tree's stress/ folder.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."

# Suites whose tests start cores, relays, backends, the notification
# daemon, the program or child processes they kill, or make network
# namespaces; a new test of that kind joins its suite's name here.
suites=(
  # The core and its networks.
  TwoCoresTest TwoCoresRequestsTest OwnDevicesTest RelayTest RelayClientsTest RelayTwoCores RelayIceUpgrade
  LanBridgeTest IceAgents IceUpgradeTest UtpStreams CoreProgram CoreProgramIce CoreExitTest
  DhtPresenceTest HostilePeers SingleCore StateDirRefused StateFilesKillTest
  # Apps and the sync on top of cores.
  TwoApps SyncSignals StartSync AppCoreTest AppReconnect HubCore RemotePeer SigningThroughTheCore
  CoreAnswers StartTest StateLock ProgressDbTest NotifyBackendTest DashboardLinkTest
  # The backend's nodes.
  GateClient AskListener CoreStartTest TwoNodesTest RealCoreTest NodeScriptTest BackupEndToEnd
  SharedStateTest OneIdentityTwoDevicesTest BackupMethodsTest BlobStoreKillTest ForumMethodsTest
  ForumNodesTest AcceptTest InviteTwoNodesTest RemoteBackupTest LendingNodesTest TransferNodesTest
  # Stores and their files under a kill.
  StoreKill StoreWriteErrors ProviderRandom
  # The desktop program.
  CoreChild Program WebUiProgram
)
# A parameterised suite's tests carry their instantiation's name first.
default_regex="^([A-Za-z0-9_]+/)?($(IFS='|'; echo "${suites[*]}"))[./]|^webui\.(harness|browser):"

runs=50
jobs=$(nproc 2>/dev/null || echo 2)
hog=0
build=build/test
list=0
regex=$default_regex
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --hog) hog=1; shift ;;
    --build) build=$2; shift 2 ;;
    --list) list=1; shift ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1' "$0"; exit 0 ;;
    *) regex=$1; shift ;;
  esac
done

[ -f "$build/CTestTestfile.cmake" ] || { echo "stress-tests: no test build in $build (run ./ostrel.sh test first)" >&2; exit 2; }
build=$(readlink -f "$build")
out=$build/stress
rm -rf "$out" && mkdir -p "$out/tests"

# The tests as this script sees them: the build's own, and one per file of
# each Vitest run that drives a browser, with that run's command,
# environment and folder and the file as its filter.
ctest --test-dir "$build" --show-only=json-v1 -R '^webui\.(harness|browser)$' >"$out/vitest.json"
python3 - "$build" "$out/vitest.json" >"$out/tests/CTestTestfile.cmake" <<'EOF'
import json, pathlib, sys

def quoted(text):
    return "[==[" + text + "]==]"

build, listing = sys.argv[1], json.loads(pathlib.Path(sys.argv[2]).read_text())
print(f"subdirs({quoted(build)})")
folders = {"webui.harness": "tests/harness", "webui.browser": "tests/browser"}
for test in listing.get("tests", []):
    props = {p["name"]: p["value"] for p in test.get("properties", [])}
    workdir = pathlib.Path(props.get("WORKING_DIRECTORY", "."))
    folder = workdir / folders[test["name"]]
    for file in sorted(folder.rglob("*.test.ts")):
        name = f"{test['name']}:{str(file.relative_to(folder)).removesuffix('.test.ts')}"
        # Several run at once in one folder: none keeps Vitest's result cache there.
        command = test["command"] + ["--no-cache", str(file.relative_to(workdir))]
        print(f"add_test({quoted(name)} {' '.join(quoted(c) for c in command)})")
        env = ";".join(v.replace(";", "\\;") for v in props.get("ENVIRONMENT", []))
        print(f"set_tests_properties({quoted(name)} PROPERTIES WORKING_DIRECTORY {quoted(str(workdir))}"
              f" ENVIRONMENT {quoted(env)} TIMEOUT {props.get('TIMEOUT', 1500)})")
EOF
tests=$out/tests

names=$(ctest --test-dir "$tests" -N -R "$regex" | sed -n 's/^ *Test *#[0-9]*: //p')
count=$(printf '%s\n' "$names" | grep -c . || true)
[ "$count" -gt 0 ] || { echo "stress-tests: no test matches '$regex'" >&2; exit 2; }
if [ "$list" = 1 ]; then printf '%s\n' "$names"; exit 0; fi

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
  if ! "${runner[@]}" ctest --test-dir "$tests" -R "$regex" -j "$jobs" --output-on-failure >"$log" 2>&1; then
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
