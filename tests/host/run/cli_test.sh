#!/bin/sh
# Runs the program as a user would: statuses and exact messages of option and
# set-up errors.
set -u
Q="$1"
FIX="$2"  # the disc tests' fixtures (CHD images with damaged metadata)
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
# Per-user files of these runs stay in the scratch folder.
unset APPDATA XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME
export HOME="$T/home"
fail=0
check() {  # expected-status expected-stderr args...
    want_status=$1; want_err=$2; shift 2
    # Bounded: a path that blocks the program must fail, not hang the suite.
    timeout 30 "$Q" "$@" >"$T/out" 2>"$T/err" </dev/null; status=$?
    if [ "$status" != "$want_status" ] || [ "$(cat "$T/err")" != "$want_err" ]; then
        echo "FAIL: $*: status $status, stderr: $(cat "$T/err")"; fail=1
    fi
}
printf '[game]\nid="t"\ntitle="T"\n[binary]\npath=""\nload_address=0x8C010000\nentry=0x8C010000\n' >"$T/empty.toml"
printf '[game]\nid="t"\ntitle="T"\n[binary]\npath="boot.bin"\nload_address=0x8CFFFF00\nentry=0x8C010000\n' >"$T/big.toml"
head -c 512 /dev/zero >"$T/boot.bin"
# An entry no title translates, so the start gets as far as the entry check.
printf '[game]\nid="t"\ntitle="T"\n[binary]\npath="boot.bin"\nload_address=0x8C7F0000\nentry=0x8C7F0000\n' >"$T/ok.toml"
# The build puts the sample's game file where the program looks for one, so
# the program copied away from it meets no game file.
cp "$Q" "$T/alone"
Q_BUILT=$Q Q=$T/alone
check 2 "--config is required"
check 2 "--config is required" --scale 2
Q=$Q_BUILT
check 2 "--scale must be 1 to 8" --config "$T/ok.toml" --scale 9
check 2 "cannot open $T/missing.toml" --config "$T/missing.toml"
check 2 "cannot read $T/" --config "$T/empty.toml"
check 2 "boot file of 512 bytes does not fit in main RAM at offset 0xffff00 (256 bytes there)" --config "$T/big.toml"
check 2 "--mod needs a disc image (--disc or [disc] image)" --config "$T/ok.toml" --mod "$T"
check 2 "--flash $T/nope: expected 131072 bytes, got 0" --config "$T/ok.toml" --flash "$T/nope"
check 2 "no translated function at entry 0x8c7f0000" --config "$T/ok.toml"
# Hostile paths and images: every one is a set-up error with a message.
for f in fifo.toml fifo.gdi fifo.chd fifo.bin fifo.txt track.fifo; do mkfifo "$T/$f"; done
mkdir "$T/dir.cue"
printf '1\n1 45000 4 2048 track.fifo 0\n' >"$T/fifotrack.gdi"
printf 'FILE "track.fifo" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n' >"$T/fifotrack.cue"
# A boot track cut short after its first sector.
head -c 2048 /dev/zero >"$T/short.iso"
printf '1\n1 45000 4 2048 short.iso 0\n' >"$T/short.gdi"
check 2 "cannot open $T/fifo.toml: not a regular file" --config "$T/fifo.toml"
check 2 "cannot open $T: not a regular file" --config "$T"
check 2 "disc: cannot open $T/fifo.gdi: not a regular file" --config "$T/ok.toml" --disc "$T/fifo.gdi"
check 2 "disc: cannot open $T/fifo.chd: not a regular file" --config "$T/ok.toml" --disc "$T/fifo.chd"
check 2 "disc: cannot open $T/dir.cue: not a regular file" --config "$T/ok.toml" --disc "$T/dir.cue"
check 2 "disc: GDI track file is not a regular file: $T/track.fifo" --config "$T/ok.toml" --disc "$T/fifotrack.gdi"
check 2 "disc: cue track file is not a regular file: $T/track.fifo" --config "$T/ok.toml" --disc "$T/fifotrack.cue"
check 2 "disc: $FIX/badnum.chd: track metadata field FRAMES (FRAMES:abc): invalid stoul argument" --config "$T/ok.toml" --disc "$FIX/badnum.chd"
check 2 "disc: $FIX/bignum.chd: track metadata field FRAMES (FRAMES:99999999999): stoul argument out of range" --config "$T/ok.toml" --disc "$FIX/bignum.chd"
check 2 "disc: unsupported disc image type: no extension (/dev/zero; disc images are .gdi, .cue or .chd files)" --config "$T/ok.toml" --disc /dev/zero
check 2 "--flash $T/fifo.bin: not a regular file" --config "$T/ok.toml" --flash "$T/fifo.bin"
check 2 "--flash $T: not a regular file" --config "$T/ok.toml" --flash "$T"
check 2 "--input-file $T/fifo.txt: not a regular file" --config "$T/ok.toml" --input-file "$T/fifo.txt"
check 2 "--input-file $T: not a regular file" --config "$T/ok.toml" --input-file "$T" --kvx "$T/new.kvx"
[ ! -e "$T/new.kvx" ] || { echo "FAIL: a refused start made a memory card"; fail=1; }
check 2 "disc: cannot read boot sector 1 (LBA 45001) of $T/short.gdi
no translated function at entry 0x8c7f0000" --config "$T/ok.toml" --disc "$T/short.gdi"
# An option left without its value is reported by its own name, whatever
# the port's argument rewriting adds after the user's options.
check_first() {  # expected-status expected-first-stderr-line args...
    want_status=$1; want_err=$2; shift 2
    "$Q" "$@" >"$T/out" 2>"$T/err"; status=$?
    if [ "$status" != "$want_status" ] || [ "$(head -n 1 "$T/err")" != "$want_err" ]; then
        echo "FAIL: $*: status $status, stderr: $(head -n 1 "$T/err")"; fail=1
    fi
}
check_first 2 "unknown option: --config" --config
check_first 2 "unknown option: --kvx" --config "$T/ok.toml" --kvx
check_first 2 "unknown option: --scale" --window --config "$T/ok.toml" --scale
check_first 2 "unknown option: --aspect" --config "$T/ok.toml" --aspect
check_first 2 "unknown option: --settings" --settings
"$Q" --help >"$T/out" 2>"$T/err" || { echo "FAIL: --help status"; fail=1; }
head -1 "$T/out" | grep -qx "usage: $Q --config GAME.toml \[options\]" || { echo "FAIL: --help text"; fail=1; }
exit $fail
