#!/usr/bin/env bash
# scripts/deps against fake dpkg-query and apt-get: nothing is installed when all is there, and apt
# is never allowed to remove a package (a versioned Boost would make it remove the user's default one).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
cat >"$tmp/bin/dpkg-query" <<'FAKE'
#!/bin/sh
for last; do :; done
for p in $FAKE_MISSING; do [ "$p" = "$last" ] && exit 1; done
printf 'install ok installed'
FAKE
cat >"$tmp/bin/apt-get" <<'FAKE'
#!/bin/sh
echo "$*" >>"$FAKE_LOG"
FAKE
chmod +x "$tmp/bin/dpkg-query" "$tmp/bin/apt-get"

fail() { echo "FAIL: $*"; echo "apt-get calls:"; cat "$tmp/log" 2>/dev/null; exit 1; }
run() {
  rm -f "$tmp/log"; touch "$tmp/log"
  FAKE_MISSING="$1" FAKE_LOG="$tmp/log" PATH="$tmp/bin:$PATH" timeout 60 "$root/scripts/deps" >"$tmp/out" 2>&1 ||
    fail "scripts/deps with '$1' missing: status $?: $(cat "$tmp/out")"
}

run ""
[ ! -s "$tmp/log" ] || fail "apt-get ran although everything is installed"

run "xvfb chromium"
grep -qx 'install -y -qq --no-install-recommends --no-remove chromium xvfb' "$tmp/log" ||
  fail "expected one install of the missing packages with --no-remove"
! grep -q 'libboost1\.' "$tmp/log" || fail "a versioned Boost package was asked for"
echo "scripts/deps: installs only what is missing, never removes"
