#!/usr/bin/env bash
# Installs what is needed, builds and runs the whole test suite: a plain build, then the same
# suite under AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer.
#
# Sized for a small machine (two cores): most tests wait on real time rather than use the CPU,
# so the sanitized builds (and the static checks) compile at idle CPU priority while the plain
# suite runs. The kernel runs idle-class work only when nothing else wants a core, so it does
# not take time from the sound servers and players of the real-time tests. The test suites
# themselves run one configuration at a time, since their timing is what many tests check;
# within one, ctest shares a CPU budget among the tests that need a quiet machine and those that
# compute (tests/CMakeLists.txt, KAVREN_TEST_BUDGET), and runs the ones that only wait beside
# them.
#
# Every suite runs even when an earlier one failed; the summary at the end names each failed
# configuration and test. Exits non-zero on any failed build, test or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
# A sanitizer report must fail the test that caused it, even in a process that ends with _exit.
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# The recorder ends with _exit while its threads still run, on purpose: not a leak.
export TSAN_OPTIONS="halt_on_error=1:report_thread_leaks=0:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"

logs=build/logs
mkdir -p "$logs"
rm -f "$logs"/*.rc
# Every test's scratch directory and private sound server lives under this run's own
# directory, so that the end of the run can find and stop any server a crashed test left.
scratch=$(mktemp -d /tmp/kavren-ci.XXXXXX)
export TMPDIR=$scratch
# Every sanitizer report also lands in a file here, whichever process wrote it and whether or
# not its test was tried again: any file here fails the run.
reports=$scratch/sanitizer-reports
mkdir -p "$reports"
export ASAN_OPTIONS="$ASAN_OPTIONS:log_path=$reports/asan"
export UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$reports/ubsan"
export TSAN_OPTIONS="$TSAN_OPTIONS:log_path=$reports/tsan"

background=
cleanup() {
  if [ -n "$background" ] && kill -0 "$background" 2>/dev/null; then
    kill -- -"$background" 2>/dev/null || true
    wait "$background" 2>/dev/null || true
  fi
  local pids stray=0
  for pids in build/*/tests/platform/linux/*-server/server.pids "$scratch"/*/*/server.pids \
    "$scratch"/*/server.pids; do
    [ -f "$pids" ] || continue
    stray=1
    echo "stopping a sound server left in ${pids%/server.pids}" >&2
    sh tests/support/pulse_server.sh stop "${pids%/server.pids}" || true
  done
  [ $stray -eq 0 ] || echo "(a test ended without stopping its sound server)" >&2
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

failures=()
retried=()
fail() {
  failures+=("$1")
  echo "=== FAILED: $1" >&2
}

elapsed() {
  printf '%dm%02ds' $(($1 / 60)) $(($1 % 60))
}

configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVREN_TEST_BUDGET=ON "$@" \
    >/dev/null
}

# Runs a step of the background into its own log; its status lands in $logs/NAME.rc.
logged() {
  local name=$1 start=$SECONDS rc=0
  shift
  "$@" >"$logs/$name.log" 2>&1 || rc=$?
  echo "$rc $((SECONDS - start))" >"$logs/$name.rc"
}

# Waits for a step of the background; says how it went, and on failure shows the end of its log.
await() {
  local name=$1 rc took since=$SECONDS
  until [ -f "$logs/$name.rc" ]; do
    if ! kill -0 "$background" 2>/dev/null && [ ! -f "$logs/$name.rc" ]; then
      fail "$name: the background ended before it"
      return 1
    fi
    sleep 1
  done
  read -r rc took <"$logs/$name.rc"
  if [ "$rc" -ne 0 ]; then
    tail -n 60 "$logs/$name.log" >&2
    fail "$name (status $rc, full log: $logs/$name.log)"
    return 1
  fi
  # A wait here is time the suite before it left the background short of.
  echo "=== $name: done in $(elapsed "$took") (in the background; waited $(elapsed $((SECONDS - since))))"
}

# Runs one configuration's suite. The budget keeps the tests that need a quiet machine from the
# ones that compute; the few that load the whole machine are RUN_SERIAL and run alone.
# A failed test is tried once more: on a small machine a player beside a busy recorder now and
# then runs dry, and its gap is in every recording of it. A fault that is really there fails
# twice; each test that needed the second try is named at the end of the run, and whatever the
# sanitizers find is caught by their report files, retried or not.
run_suite() {
  local name=$1 dir=$2 parallel=$3 start=$SECONDS rc=0
  local output=$logs/$name-tests.log
  echo "=== $name: tests"
  ctest --test-dir "$dir" -j"$parallel" --resource-spec-file "$PWD/$dir/tests/cpu-budget.json" \
    --output-on-failure --timeout 600 --repeat until-pass:2 2>&1 | tee "$output" || rc=$?
  local failed=$dir/Testing/Temporary/LastTestsFailed.log
  # A first try that failed, of a test that is not among the final failures.
  local first
  while IFS= read -r first; do
    if [ "$rc" -eq 0 ] || ! grep -qF ":${first}" "$failed" 2>/dev/null; then
      retried+=("$name: $first")
    fi
  done < <(sed -n 's/^[0-9]*\/[0-9]* Test *#[0-9]*: \(.*[^ ]\) \.\.*\*\*\*\(Failed\|Timeout\|Exception\).*/\1/p' "$output" | sed 's/ *#.*//' | sort -u)
  if [ "$rc" -eq 0 ]; then
    echo "=== $name: all tests passed in $(elapsed $((SECONDS - start)))"
  elif [ -f "$failed" ]; then
    while IFS= read -r line; do fail "$name: ${line#*:}"; done <"$failed"
  else
    fail "$name: ctest"
  fi
}

configure build/test
configure build/asan -DKAVREN_SANITIZE=address,undefined
configure build/tsan -DKAVREN_SANITIZE=thread

echo "=== plain: build"
start=$SECONDS
if cmake --build build/test -j"$jobs"; then
  echo "=== plain: built in $(elapsed $((SECONDS - start)))"
  plain_built=1
else
  fail "plain: build"
  plain_built=0
fi

# What needs CPU but no timing runs in the background at idle priority, one step after the
# other, in a session of its own so that an interrupted run can stop every compiler it started.
if chrt --idle 0 true 2>/dev/null; then idle=(chrt --idle 0); else idle=(nice -n 19); fi
export -f logged
export jobs logs
setsid "${idle[@]}" bash -c '
  logged asan-build cmake --build build/asan -j"$jobs"
  logged tsan-build cmake --build build/tsan -j"$jobs"
  # A clang build with the lock annotations as errors, and clang-tidy over src/.
  JOBS=$jobs logged static-checks bash scripts/static-checks.sh build/static
' </dev/null &
background=$!

# Most tests wait on real time, so more of them run than there are cores: the budget, not the
# number of tests, keeps the cores free for the quiet ones. Beside a full budget (four quiet
# plain recordings, two sanitized), that many tests that only wait still find a place.
[ "$plain_built" -eq 0 ] || run_suite plain build/test $((jobs < 6 ? 6 : jobs))
if await asan-build; then run_suite asan build/asan $((jobs < 4 ? 4 : jobs)); fi
if await tsan-build; then run_suite tsan build/tsan $((jobs < 4 ? 4 : jobs)); fi
await static-checks || true
wait "$background" || true
background=

# The Debian package as a packager and a user meet it: built from the plain build, linted,
# installed, run, and removed again.
echo "=== package: build, lint, install, remove"
if [ "$plain_built" -eq 1 ]; then
  bash scripts/package-check.sh build/test || fail "package-check"
fi

for report in "$reports"/*; do
  [ -f "$report" ] || continue
  echo "=== sanitizer report ${report##*/}:" >&2
  cat "$report" >&2
  fail "sanitizer report ${report##*/}"
done

echo
if [ ${#retried[@]} -gt 0 ]; then
  echo "=== ${#retried[@]} test(s) failed their first try (see $logs/*-tests.log):"
  printf '  %s\n' "${retried[@]}"
fi
if [ ${#failures[@]} -gt 0 ]; then
  echo "=== ${#failures[@]} failure(s):"
  printf '  %s\n' "${failures[@]}"
  exit 1
fi
echo "=== every configuration passed"
