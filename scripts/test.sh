#!/usr/bin/env bash
# Installs what is needed, builds and runs the whole test suite: a plain build, then the same
# suite under AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
# A sanitizer report must fail the test that caused it, even in a process that ends with _exit.
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# The recorder ends with _exit while its threads still run, on purpose: not a leak.
export TSAN_OPTIONS="halt_on_error=1:report_thread_leaks=0:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"

suite() {
  local dir=$1
  shift
  echo "=== $dir"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout 600
}

suite build/test
suite build/asan -DKAVREN_SANITIZE=address,undefined
suite build/tsan -DKAVREN_SANITIZE=thread
