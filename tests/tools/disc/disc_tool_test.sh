#!/usr/bin/env bash
# quarl_disc on the sample's disc in its three forms: the listing agrees
# with isoinfo's on the ISO image the disc was made from, files come off
# byte for byte, a wrong SHA-1 is status 3; damaged images and wrong names
# are clean errors that leave the output file as it was, and -o writes
# through links and refuses what it must not replace.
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
expect_error 2 "disc: $work/damaged/badmeta.chd: track metadata field TRACK (TRACK:;): invalid stoul argument" \
  extract "$work/damaged/badmeta.chd"
mkdir -p "$work/short"
cp "$games"/sample.gdi "$games"/sample_track0* "$work/short/"
truncate -s $((2352 * 30)) "$work/short/sample_track03.bin"
expect_error 2 "disc: " extract "$work/short/sample.gdi"
truncate -s $((2352 * 10)) "$work/short/sample_track03.bin"
expect_error 2 "no readable ISO 9660 file system on its data track" extract "$work/short/sample.gdi" --boot-sectors
expect_error 2 "disc: " extract "$work/damaged/cut.chd" --boot-sectors
expect_error 2 "--boot-sectors takes an image" extract "$games/sample.gdi" --boot-sectors --sha1 0123

# Images whose sectors read but whose file system or boot file does not.
# bend NAME SECTOR PYTHON: a copy of the GDI in $work/NAME/ whose track-3
# sector SECTOR (from the track's start) is changed by PYTHON acting on `s`
# (its 2352 bytes); with the EDC made right again unless PYTHON sets keep.
bend() {
  mkdir -p "$work/$1"
  cp "$games"/sample.gdi "$games"/sample_track0* "$work/$1/"
  python3 - "$work/$1/sample_track03.bin" "$2" "$3" <<'PY'
import sys
path, at, change = sys.argv[1], int(sys.argv[2]), sys.argv[3]
data = bytearray(open(path, 'rb').read())
s = data[at * 2352:(at + 1) * 2352]
keep = False
exec(change)
if not keep:
    e = 0
    for b in s[:2064]:
        e ^= b
        for _ in range(8):
            e = (e >> 1) ^ (0xD8018001 if e & 1 else 0)
    s[2064:2068] = e.to_bytes(4, 'little')
data[at * 2352:(at + 1) * 2352] = s
open(path, 'wb').write(data)
PY
}
boot_lba=$(awk '$3 == "1ST_READ.BIN" { print $2 - 45000 }' < <("$tool" ls "$games/sample.gdi"))
[[ -n $boot_lba ]] || fail "no boot file in the listing"
bend nofs 16 's[16 + 1:16 + 6] = b"XXXXX"'
bend noname 0 's[16 + 96:16 + 112] = b"NOSUCH.BIN      "'
bend flipped "$((boot_lba + 2))" 's[16 + 700] ^= 0x08; keep = True'
bend flipped_ip 5 's[16 + 100] ^= 0x01; keep = True'
right=$(sha1sum "$sample/1ST_READ.BIN" | cut -d' ' -f1)
# status|message|arguments after "extract" (split on blanks)
damaged=(
  "2|disc: $work/nofs/sample.gdi: no readable ISO 9660 file system on its data track|$work/nofs/sample.gdi --boot-sectors"
  "2|disc: $work/nofs/sample.gdi: no readable ISO 9660 file system on its data track|$work/nofs/sample.gdi"
  "2|disc: $work/noname/sample.gdi: no boot file in the image's filesystem (the boot sector names \"NOSUCH.BIN\")|$work/noname/sample.gdi --boot-sectors"
  "2|disc: $work/noname/sample.gdi: no boot file in the image's filesystem|$work/noname/sample.gdi"
  "2|disc: $work/flipped/sample.gdi: cannot read 1ST_READ.BIN: a sector of it is missing or damaged|$work/flipped/sample.gdi --sha1 $right"
  "2|cannot read 1ST_READ.BIN: a sector of it is missing or damaged|$work/flipped/sample.gdi --sha1 0123456789abcdef0123456789abcdef01234567"
  "2|disc: $work/flipped_ip/sample.gdi: cannot read boot sector 5: it is missing or damaged|$work/flipped_ip/sample.gdi --boot-sectors"
  "2|unsupported disc image type: no extension (/dev/zero; disc images are .gdi, .cue or .chd files)|/dev/zero"
)
for c in "${damaged[@]}"; do
  IFS='|' read -r want text args <<< "$c"
  # shellcheck disable=SC2086
  expect_error "$want" "$text" extract $args
done
"$tool" extract "$work/flipped/sample.gdi" --boot-sectors -o "$work/ip.bin" > /dev/null \
  || fail "the boot sectors of an image damaged elsewhere were refused"
mkfifo "$work/fifo"
expect_error 2 "unsupported disc image type: no extension ($work/fifo; " extract "$work/fifo"

# -o: a link is written through to its target (made when missing), the
# target keeps its mode, and what is not a regular file or may not be
# written is refused with status 1 and left alone.
mkdir -p "$work/o" "$work/o/folder"
printf 'old' > "$work/o/private.bin"
chmod 600 "$work/o/private.bin"
ln -s private.bin "$work/o/link.bin"
ln -s "$work/o/new.bin" "$work/o/dangling.bin"
ln -s loop1 "$work/o/loop2"
ln -s loop2 "$work/o/loop1"
printf 'keep' > "$work/o/readonly.bin"
chmod 444 "$work/o/readonly.bin"
"$tool" extract "$games/sample.gdi" -o "$work/o/link.bin" > /dev/null || fail "-o through a link failed"
[[ -L $work/o/link.bin ]] || fail "-o replaced the link"
cmp -s "$work/o/private.bin" "$sample/1ST_READ.BIN" || fail "-o did not write the link's target"
[[ $(stat -c %a "$work/o/private.bin") == 600 ]] || fail "-o changed the mode to $(stat -c %a "$work/o/private.bin")"
"$tool" extract "$games/sample.gdi" --boot-sectors -o "$work/o/dangling.bin" > /dev/null || fail "-o through a dangling link failed"
[[ -L $work/o/dangling.bin && -f $work/o/new.bin ]] || fail "-o did not make the dangling link's target"
# refused TARGET TEXT: extract -o TARGET fails with status 1 saying TEXT.
refused() {
  "$tool" extract "$games/sample.gdi" -o "$1" > "$work/e.out" 2> "$work/e.err"
  local rc=$?
  [[ $rc == 1 ]] || { cat "$work/e.out" "$work/e.err"; fail "-o $1: status $rc, expected 1"; }
  grep -qF -- "$2" "$work/e.err" || { cat "$work/e.err"; fail "-o $1: no '$2'"; }
}
refused "$work/o/folder" "cannot write $work/o/folder: not a regular file"
refused "$work/fifo" "cannot write $work/fifo: not a regular file"
refused /dev/null "cannot write /dev/null: not a regular file"
refused "$work/o/loop1" "cannot follow $work/o/loop1: Too many levels of symbolic links"
refused "$work/o/readonly.bin" "cannot write $work/o/readonly.bin: the file is read-only"
[[ $(cat "$work/o/readonly.bin") == keep && -p $work/fifo && -d $work/o/folder ]] || fail "a refused -o was changed"
ls "$work"/o/*.tmp-* > /dev/null 2>&1 && fail "a temporary file was left behind"

"$tool" ls "$work/damaged/badmeta.chd" > /dev/null 2> "$work/ls.err" && fail "ls of a damaged CHD succeeded"
grep -qF "disc: $work/damaged/badmeta.chd: track metadata field TRACK" "$work/ls.err" \
  || { cat "$work/ls.err"; fail "ls: no message for a damaged CHD"; }
"$tool" frobnicate > /dev/null 2>&1; [[ $? == 2 ]] || fail "an unknown command is not status 2"
echo "PASS"
