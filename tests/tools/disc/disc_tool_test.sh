#!/usr/bin/env bash
# quarl_disc on the sample's disc in its three forms: the listing agrees
# with isoinfo's on the ISO image the disc was made from, files come off
# byte for byte, a wrong SHA-1 is status 3; damaged images and wrong names
# are clean errors that leave the output file as it was.
#   disc_tool_test.sh QUARL_DISC GAMES_DIR SAMPLE_BUILD_DIR ISOINFO
set -uo pipefail
tool=$1 games=$2 sample=$3 isoinfo=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# isoinfo's long listing: "size lba path" for every file, in its order.
"$isoinfo" -l -N 45000 -i "$sample/sample.iso" | python3 -c '
import re, sys
folder = ""
for line in sys.stdin:
    m = re.match(r"Directory listing of (/.*)", line)
    if m:
        folder = m[1].lstrip("/")
        continue
    m = re.match(r"^-\S+\s+\S+\s+\S+\s+\S+\s+(\d+) .*\[\s*(\d+) \d+\]\s+(.+?);1\s*$", line)
    if m:
        print(m[1], m[2], folder + m[3])
' > "$work/isoinfo.list"
[[ -s $work/isoinfo.list ]] || fail "isoinfo listed nothing"

for image in sample.gdi sample.cue sample.chd; do
  "$tool" ls "$games/$image" > "$work/ls.out" 2> "$work/ls.err" || { cat "$work/ls.err"; fail "ls $image failed"; }
  awk '$1 != "-" { print $1, $2, $3 }' "$work/ls.out" > "$work/ours.list"
  diff "$work/isoinfo.list" "$work/ours.list" || fail "ls $image differs from isoinfo"
  "$tool" extract "$games/$image" -o "$work/boot.bin" > "$work/x.out" || fail "extract $image failed"
  cmp -s "$work/boot.bin" "$sample/1ST_READ.BIN" || fail "the boot file off $image differs"
  grep -qE "^extracted 1ST_READ.BIN \($(stat -c %s "$sample/1ST_READ.BIN") bytes, SHA-1 $(sha1sum "$sample/1ST_READ.BIN" | cut -c1-40)\) to " \
    "$work/x.out" || { cat "$work/x.out"; fail "extract line"; }
  "$tool" extract "$games/$image" /data.bin -o "$work/data.bin" > /dev/null || fail "extract DATA.BIN off $image failed"
  cmp -s "$work/data.bin" "$sample/files/DATA.BIN" || fail "DATA.BIN off $image differs"
  # The boot sectors: the start of the ISO image genisoimage made, 32 KiB.
  "$tool" extract "$games/$image" --boot-sectors -o "$work/ip.bin" > "$work/ip.out" || fail "boot sectors off $image"
  head -c 32768 "$sample/sample.iso" | cmp -s - "$work/ip.bin" || fail "the boot sectors off $image differ"
  grep -qE "^extracted the boot sectors \(32768 bytes, SHA-1 [0-9a-f]{40}\) to " "$work/ip.out" || { cat "$work/ip.out"; fail "boot sectors line"; }
done

sha1=$(sha1sum "$sample/1ST_READ.BIN" | cut -d' ' -f1)
"$tool" extract "$games/sample.chd" -o "$work/ok.bin" --sha1 "${sha1^^}" > /dev/null || fail "the right SHA-1 (in capitals) was refused"

# expect_error STATUS TEXT ARGS...: fails with STATUS, says TEXT, and the
# output file keeps its contents.
expect_error() {
  local want=$1 text=$2
  shift 2
  echo "untouched" > "$work/out.bin"
  "$tool" "$@" -o "$work/out.bin" > "$work/e.out" 2> "$work/e.err"
  local rc=$?
  [[ $rc == "$want" ]] || { cat "$work/e.out" "$work/e.err"; fail "$* ended with status $rc, expected $want"; }
  grep -qF -- "$text" "$work/e.err" || { cat "$work/e.err"; fail "$*: no '$text'"; }
  [[ $(cat "$work/out.bin") == untouched ]] || fail "$*: the output file was changed"
  ls "$work"/out.bin.* > /dev/null 2>&1 && fail "$*: a temporary file was left behind"
  return 0
}
expect_error 3 "This is a different release or revision of the game" extract "$games/sample.gdi" --sha1 0123456789abcdef0123456789abcdef01234567
expect_error 2 "no file NOSUCH.BIN on the disc" extract "$games/sample.gdi" NOSUCH.BIN
expect_error 2 "disc: " extract "$work/missing.gdi"
expect_error 2 "unsupported disc image type: .iso" extract "$sample/sample.iso"

# Damaged images: a sheet naming a missing track, a CHD cut short, a CHD
# whose track metadata holds a non-number, a data track cut inside the boot
# file.
mkdir -p "$work/damaged"
cp "$games"/sample.gdi "$games"/sample_track0* "$games/sample.chd" "$work/damaged/"
rm "$work/damaged/sample_track03.bin"
expect_error 2 "disc: " extract "$work/damaged/sample.gdi"
head -c 4000 "$games/sample.chd" > "$work/damaged/cut.chd"
expect_error 2 "disc: " extract "$work/damaged/cut.chd"
python3 - "$games/sample.chd" "$work/damaged/badmeta.chd" <<'PY'
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
at = data.find(b'TRACK:3')
assert at >= 0, "no track 3 metadata"
data[at + 6] = ord(';')
open(sys.argv[2], 'wb').write(data)
PY
expect_error 2 "disc: invalid stoul argument" extract "$work/damaged/badmeta.chd"
mkdir -p "$work/short"
cp "$games"/sample.gdi "$games"/sample_track0* "$work/short/"
truncate -s $((2352 * 30)) "$work/short/sample_track03.bin"
expect_error 2 "disc: " extract "$work/short/sample.gdi"
truncate -s $((2352 * 10)) "$work/short/sample_track03.bin"
expect_error 2 "cannot read boot sector 10" extract "$work/short/sample.gdi" --boot-sectors
expect_error 2 "disc: " extract "$work/damaged/cut.chd" --boot-sectors
expect_error 2 "--boot-sectors takes an image" extract "$games/sample.gdi" --boot-sectors --sha1 0123

"$tool" ls "$work/damaged/badmeta.chd" > /dev/null 2> "$work/ls.err" && fail "ls of a damaged CHD succeeded"
grep -qF "disc: invalid stoul argument" "$work/ls.err" || { cat "$work/ls.err"; fail "ls: no message for a damaged CHD"; }
"$tool" frobnicate > /dev/null 2>&1; [[ $? == 2 ]] || fail "an unknown command is not status 2"
echo "PASS"
