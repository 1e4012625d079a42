#!/usr/bin/env bash
# What the compiler and clang-tidy can prove before any test runs: a clang build of the program
# with the lock annotations checked as errors, then clang-tidy over the core and the Linux
# backend (their sources and the headers they include), failing on any finding.
#
# Usage: scripts/static-checks.sh BUILD_DIR
#   JOBS (default: the cores this process may use) bounds the parallel work.
set -euo pipefail

build=${1:-}
if [[ -z "$build" ]]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${JOBS:-$(nproc)}

for tool in clang clang++ clang-tidy run-clang-tidy; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool not found: the static checks cannot run" >&2
    exit 1
  fi
done

# Debug: nothing here runs the code, and unoptimised translation units build fastest. The tests
# are left out; they are not what the annotations and the tidy rules are about.
echo "== clang build with -Wthread-safety as errors ($build)"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DKAVREN_THREAD_SAFETY=ON -DBUILD_TESTING=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
cmake --build "$build" -j"$jobs"

# Every translation unit under src/ in the build's compile database: on Linux that is the core
# and the Linux backend (the .mm files are type-checked by tests/platform/mac instead). The
# headers come along through .clang-tidy's HeaderFilterRegex. Any finding fails the check, as
# does a translation unit clang-tidy cannot read.
echo "== clang-tidy over src/"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
run-clang-tidy -p "$build" -j "$jobs" -quiet "^$root/src/" >"$log" 2>&1 || status=$?
# The macOS backend's plain C++ files build into no Linux target but are portable: checked with
# the project's language settings.
for source in "$root"/src/platform/mac/*.cpp; do
  clang-tidy --quiet "$source" -- -std=c++20 -I"$root/src" >>"$log" 2>&1 || status=$?
done
# Without colour codes, one line per finding however many translation units include it.
findings=$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '(warning|error): ' | sort -u || true)
if [[ -n "$findings" ]]; then
  echo "$findings"
  echo "clang-tidy: $(wc -l <<<"$findings") finding(s) in src/" >&2
  exit 1
fi
if [[ $status -ne 0 ]]; then
  sed 's/\x1b\[[0-9;]*m//g' "$log"
  echo "clang-tidy failed (status $status)" >&2
  exit 1
fi
echo "static checks: clean"
