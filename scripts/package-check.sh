#!/usr/bin/env bash
# Builds the Debian package from a configured build directory and checks it as a packager and
# a user would meet it: the manual page renders without warnings, lintian finds no error, the
# package installs, the installed program and manual page are found, and it removes cleanly.
# Run as root (it installs the package, then removes it again); reads nothing from stdin.
#
#   scripts/package-check.sh BUILD_DIR
set -euo pipefail
exec </dev/null
export DEBIAN_FRONTEND=noninteractive

fail() {
  echo "package-check: $*" >&2
  exit 1
}

[ $# -eq 1 ] || fail "usage: scripts/package-check.sh BUILD_DIR"
[ "$(id -u)" -eq 0 ] || fail "run as root: it installs and removes the package"
build=$(cd "$1" && pwd) || fail "no build directory $1"
[ -f "$build/CPackConfig.cmake" ] || fail "$build is not a configured build directory"
if grep -q '^KAVREN_SANITIZE:STRING=..*' "$build/CMakeCache.txt"; then
  fail "$build is a sanitizer build; package a plain one"
fi
package=kavren-sysaudio
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
  fail "$package is already installed here; remove it first (this check removes what it installs)"
fi

echo "== build"
cmake --build "$build" -j6
out="$build/package"
rm -rf "$out"
(cd "$build" && cpack -G DEB -B "$out" --config CPackConfig.cmake >/dev/null)
debs=("$out"/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb in $out"
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes," \
  "installed size $(dpkg-deb -f "$deb" Installed-Size) KiB"
echo "Depends: $(dpkg-deb -f "$deb" Depends)"

changelog=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/$package/changelog.gz | zcat | head -n 1)
case "$changelog" in
  "$package ($version) "*) ;;
  *) fail "packaging/changelog's latest entry is '$changelog', not version $version" ;;
esac

echo "== manual page"
page="$build/man/kavren-sysaudio.1"
warnings=$( { groff -man -ww -z "$page"; } 2>&1) || fail "groff failed: $warnings"
[ -z "$warnings" ] || fail "groff warns about $page:"$'\n'"$warnings"
warnings=$(mandoc -T lint "$page" 2>&1) || fail "mandoc -T lint:"$'\n'"$warnings"
[ -z "$warnings" ] || fail "mandoc -T lint:"$'\n'"$warnings"
echo "groff -man -ww -z and mandoc -T lint: clean"

echo "== lintian"
# Every tag is printed (warnings and notes stay visible); only errors fail the check.
set +e
report=$(lintian --fail-on error --display-info --pedantic "$deb" 2>&1)
status=$?
set -e
printf '%s\n' "$report" | grep -v '^running with root privileges is not recommended!$' || true
[ $status -eq 0 ] || fail "lintian reports errors (status $status)"
! printf '%s\n' "$report" | grep -q '^E: ' || fail "lintian reports errors"

echo "== install"
remove() {
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    echo "== remove"
    apt-get purge -y -q "$package" >/dev/null
  fi
}
trap remove EXIT
apt-get install -y -q --no-install-recommends "$deb" >/dev/null

got=$(/usr/bin/kavren-sysaudio --version)
[ "$got" = "kavren-sysaudio $version" ] || fail "--version printed '$got', not 'kavren-sysaudio $version'"
echo "installed --version: $got"
manpage=$(man -w kavren-sysaudio) || fail "man -w finds no kavren-sysaudio page"
[ "$manpage" = /usr/share/man/man1/kavren-sysaudio.1.gz ] || fail "man -w found $manpage"
echo "man -w: $manpage"
for doc in README.md docs/events.schema.json docs/events.d.ts examples/node-host/README.md \
  examples/node-host/host.js copyright changelog.gz; do
  [ -f "/usr/share/doc/$package/$doc" ] || fail "/usr/share/doc/$package/$doc is not installed"
done

trap - EXIT
remove
dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" &&
  fail "$package is still installed"
[ ! -e /usr/bin/kavren-sysaudio ] || fail "/usr/bin/kavren-sysaudio is left behind"
[ ! -e "/usr/share/doc/$package" ] || fail "/usr/share/doc/$package is left behind"
echo "package-check: ok"
