#!/usr/bin/env bash
# Type-checks every Objective-C++ file of the macOS backend for an arm64/x86_64 macOS 13 target,
# against the stand-in SDK declarations beside this script, so that a wrong selector, type or
# enum value fails here instead of on the first Mac build.
#
# Usage: check_macos_sources.sh CLANG SOURCE_ROOT
set -euo pipefail

clang=${1:-}
root=${2:-}
if [[ -z "$clang" || -z "$root" ]]; then
  echo "usage: $0 CLANG SOURCE_ROOT" >&2
  exit 2
fi
if ! command -v "$clang" >/dev/null 2>&1; then
  echo "clang not found ('$clang'): the macOS sources cannot be type-checked" >&2
  exit 1
fi

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
sdk="$here/sdk"

# The C and C++ standard library headers come from this machine (libstdc++ on glibc), so take
# the host's own search list; -nostdinc keeps the Darwin target from looking for libc++.
mapfile -t host_dirs < <("$clang" -x c++ -std=c++20 -E -v - </dev/null 2>&1 |
  sed -n '/^#include <\.\.\.> search starts here:/,/^End of search list\./p' |
  sed '1d;$d' | sed 's/^ *//')
if [[ ${#host_dirs[@]} -eq 0 ]]; then
  echo "could not read the host's include search list from $clang" >&2
  exit 1
fi
host_flags=()
for dir in "${host_dirs[@]}"; do host_flags+=(-isystem "$dir"); done

# x86_64 rather than arm64: glibc's headers pick their word size and libstdc++ its spin-wait
# builtin from the host architecture, and only x86_64 headers are installed. Both are LP64 macOS
# targets with the same API; BOOL follows the target (see sdk/objc/objc.h).
# -U__nonnull: on Darwin clang predefines it as a nullability keyword, which glibc uses as a
# function-like macro. -D_GNU_SOURCE: libstdc++ needs it, and clang sets it only for Linux.
flags=(
  -fsyntax-only -x objective-c++ -std=c++20 -fobjc-arc -fblocks
  -target x86_64-apple-macos13
  -U__nonnull -D_GNU_SOURCE
  -nostdinc -nostdinc++
  -isystem "$sdk" "${host_flags[@]}"
  -I "$root/src"
  -Wall -Wextra -Wpedantic -Wthread-safety -Werror
)

mapfile -t sources < <(find "$root/src/platform/mac" -name '*.mm' | sort)
if [[ ${#sources[@]} -eq 0 ]]; then
  echo "no .mm files under $root/src/platform/mac" >&2
  exit 1
fi

status=0
for source in "${sources[@]}"; do
  if "$clang" "${flags[@]}" "$source"; then
    echo "ok      ${source#"$root"/}"
  else
    echo "FAILED  ${source#"$root"/}"
    status=1
  fi
done
exit "$status"
