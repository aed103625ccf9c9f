#!/usr/bin/env bash
# Tests of scripts/fetch-source that need no network: the deb-src list it
# makes from apt sources in both formats, and its messages when the archive
# cannot be reached or no archive is named. The archive here is a file:
# address with nothing behind it.
set -euo pipefail
fetch=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Sources in both formats: several URIs and suites in one deb822 entry, an
# entry that is disabled, one of source packages only, a one-line entry
# with options, and comments.
etc=$work/etc
mkdir -p "$etc/sources.list.d"
cat > "$etc/sources.list.d/main.sources" <<SRC
# the archive
Types: deb
URIs: file://$work/none/a file://$work/none/b
Suites: stable stable-updates
Components: main contrib
Signed-By: /usr/share/keyrings/none.gpg

Types: deb
URIs: file://$work/none/off
Suites: stable
Enabled: no

Types: deb-src
URIs: file://$work/none/src-only
Suites: stable
SRC
cat > "$etc/sources.list" <<SRC
# one-line form
deb [arch=amd64 signed-by=/usr/share/keyrings/other.gpg] file://$work/none/c bookworm main
deb-src file://$work/none/d bookworm main
SRC
expected="deb-src [signed-by=/usr/share/keyrings/none.gpg] file://$work/none/a stable main contrib
deb-src [signed-by=/usr/share/keyrings/none.gpg] file://$work/none/a stable-updates main contrib
deb-src [signed-by=/usr/share/keyrings/none.gpg] file://$work/none/b stable main contrib
deb-src [signed-by=/usr/share/keyrings/none.gpg] file://$work/none/b stable-updates main contrib
deb-src [signed-by=/usr/share/keyrings/other.gpg] file://$work/none/c bookworm main"

if QUARL_APT_ETC=$etc QUARL_SOURCE_CACHE=$work/cache "$fetch" bzip2 > "$work/out" 2> "$work/err"; then
  fail "a fetch from an archive that is not there succeeded"
fi
grep -q "^fetch-source: cannot reach the Debian archive" "$work/err" ||
  fail "no clear message for an unreachable archive: $(cat "$work/err")"
[[ ! -s "$work/out" ]] || fail "a failed fetch printed a folder: $(cat "$work/out")"
[[ ! -e "$work/cache/bzip2" ]] || fail "a failed fetch left the package in the cache"
if [[ "$(cat "$work/cache/apt/sources.list" 2> /dev/null)" != "$expected" ]]; then
  fail "deb-src list differs:"
  diff <(echo "$expected") "$work/cache/apt/sources.list" || true
fi

# The machine's own apt configuration is never written.
if grep -rq "deb-src \[signed-by=/usr/share/keyrings/none.gpg\]" "$etc"; then
  fail "the apt configuration was changed"
fi

# No archive at all.
mkdir -p "$work/empty/sources.list.d"
if QUARL_APT_ETC=$work/empty QUARL_SOURCE_CACHE=$work/cache2 "$fetch" bzip2 > /dev/null 2> "$work/err"; then
  fail "a fetch with no archive named succeeded"
fi
grep -q "name no archive" "$work/err" || fail "no clear message without sources: $(cat "$work/err")"

# Names that are not package names are refused before anything runs.
for bad in "../x" "-o" "Upper"; do
  if QUARL_APT_ETC=$etc QUARL_SOURCE_CACHE=$work/cache3 "$fetch" "$bad" > /dev/null 2> "$work/err"; then
    fail "package name '$bad' accepted"
  fi
  grep -q "not a package name" "$work/err" || fail "'$bad': $(cat "$work/err")"
done

# A package already in the cache is not fetched again (no archive needed).
mkdir -p "$work/cache4/lua5.4/lua5.4-5.4.4"
echo "$work/cache4/lua5.4/lua5.4-5.4.4" > "$work/cache4/lua5.4/.complete"
got=$(QUARL_APT_ETC=$work/none QUARL_SOURCE_CACHE=$work/cache4 "$fetch" lua5.4 2> "$work/err") ||
  fail "a cached package was fetched again: $(cat "$work/err")"
[[ "${got:-}" == "$work/cache4/lua5.4/lua5.4-5.4.4" ]] || fail "cached package: got '${got:-}'"

((failures == 0)) && echo "all passed"
exit $((failures > 0))
