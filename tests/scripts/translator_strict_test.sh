#!/usr/bin/env bash
# The translator on a boot file that reaches two instructions it has no
# translated form for: both are listed with their addresses and counted in
# the summary; --strict fails and writes nothing.
#   translator_strict_test.sh TRANSLATOR
set -uo pipefail
translator=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# 0x8C010000 BSR 0x8C010008 (slot NOP); LDTLB; NOP; then at 0x8C010008
# LDTLB; RTS; NOP. LDTLB has no TLB to load here: it stays untranslated.
python3 -c '
import struct, sys
words = [0xB002, 0x0009, 0x0038, 0x0009, 0x0038, 0x000B, 0x0009, 0x0009]
open(sys.argv[1], "wb").write(struct.pack("<%dH" % len(words), *words))
' "$work/boot.bin"
cat > "$work/game.toml" <<'TOML'
[binary]
path = "boot.bin"
load_address = 0x8C010000
entry = 0x8C010000

[functions]
pointers = false
sweep = false
TOML

"$translator" --game "$work/game.toml" --name t --out "$work/out" > "$work/plain.out" 2> "$work/plain.err" \
  || { cat "$work/plain.err"; fail "the translator failed without --strict"; }
for text in "main: ldtlb at 0x0c010004 is not translated" "main: ldtlb at 0x0c010008 is not translated"; do
  grep -qF "$text" "$work/plain.err" || { cat "$work/plain.err"; fail "no '$text'"; }
done
grep -qF "translator: t: 2 functions in 1 tables, 2 instructions not translated" "$work/plain.out" \
  || { cat "$work/plain.out"; fail "the summary does not count them"; }

"$translator" --game "$work/game.toml" --name t --out "$work/strict" --strict > "$work/strict.out" 2> "$work/strict.err"
rc=$?
[[ $rc == 1 ]] || { cat "$work/strict.out" "$work/strict.err"; fail "--strict ended with status $rc, expected 1"; }
grep -qF "translator: t: 2 instructions not translated (listed above); --strict refuses them" "$work/strict.err" \
  || { cat "$work/strict.err"; fail "no --strict message"; }
[[ ! -e $work/strict ]] || fail "--strict wrote output"

# Without them --strict changes nothing.
python3 -c '
import struct, sys
open(sys.argv[1], "wb").write(struct.pack("<2H", 0x000B, 0x0009))
' "$work/boot.bin"
"$translator" --game "$work/game.toml" --name t --out "$work/clean" --strict > "$work/clean.out" 2> "$work/clean.err" \
  || { cat "$work/clean.err"; fail "--strict failed on a clean boot file"; }
grep -qF "1 functions in 1 tables, 0 instructions not translated" "$work/clean.out" || { cat "$work/clean.out"; fail "clean summary"; }
echo "PASS"
