#!/usr/bin/env bash
# scripts/build-title refuses bad input with status 2 and a message, before
# it configures or builds anything.
#   build_title_errors_test.sh SOURCE_DIR
set -uo pipefail
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

game() {  # game NAME TEXT: a game file in its own folder
  mkdir -p "$work/$1"
  printf '%s\n' "$2" > "$work/$1/$1.toml"
}
game broken '[game'
game noid '[binary]
load_address = 0x8C010000
entry = 0x8C010000'
game nothing '[game]
id = "nothing"
[binary]
load_address = 0x8C010000
entry = 0x8C010000'
game sample '[game]
id = "sample"
[binary]
path = "boot.bin"'
printf 'x' > "$work/sample/boot.bin"
game bootarea '[game]
id = "bootarea"
[binary]
load_address = 0x8C010000
entry = 0x8C010000
[[relocations]]
image = "ip.bin"
source = 0x8C008000
size = 0x8000
dest = 0x8C008000'
printf 'x' > "$work/boot.bin"
game semicolon '[game]
id = "semicolon"
[binary]
load_address = 0x8C010000
entry = 0x8C010000
[[relocations]]
image = "a;b.bin"
source = 0x8C020000
size = 4
dest = 0x8C000000'
printf 'xxxx' > "$work/semicolon/a;b.bin"
mkfifo "$work/fifo.toml"
# What a configure that failed leaves: the game file's entry without a type.
mkdir -p "$work/failed-build"
printf 'QUARL_TITLE_CONFIG:UNINITIALIZED=%s/x.toml\n' "$work" > "$work/failed-build/CMakeCache.txt"
# A build tree of the sample, as the default build's cache reads.
mkdir -p "$work/sample-build"
printf 'CMAKE_BUILD_TYPE:STRING=RelWithDebInfo\nQUARL_TITLE_CONFIG:FILEPATH=\n' > "$work/sample-build/CMakeCache.txt"

# status|message|arguments (split on blanks)
cases=(
  "2|cannot read $work/missing.toml|--config $work/missing.toml"
  "2|is not valid TOML|--config $work/broken/broken.toml"
  "2|game.id must be a name|--config $work/noid/noid.toml"
  "2|no boot file (binary.path) and no disc image|--config $work/nothing/nothing.toml"
  "2|--boot $work/none.bin: no readable file|--config $work/nothing/nothing.toml --boot $work/none.bin"
  "2|is the default build's titles/sample: give --out DIR|--config $work/sample/sample.toml"
  "2|relocation 1: no readable image file $work/bootarea/ip.bin, and no disc to take the boot sectors from: give --disc IMAGE|--config $work/bootarea/bootarea.toml --boot $work/boot.bin --out $work/out"
  "2|$work/sample-build is a build tree of the sample, not of a title: give another --out|--config $work/nothing/nothing.toml --boot $work/boot.bin --out $work/sample-build"
  "2|--press and --input-file go with --discover|--config $work/nothing/nothing.toml --press a@60"
  "2|--frames must be a positive number|--config $work/nothing/nothing.toml --discover --frames 0"
  "2|cannot read $work/fifo.toml: not a regular file|--config $work/fifo.toml"
  "2|disc image $work/none.chd: No such file or directory|--config $work/nothing/nothing.toml --disc $work/none.chd"
  "2|disc image $work: not a regular file|--config $work/nothing/nothing.toml --disc $work"
  "2|--out $root/titles/x lies inside the source tree $root|--config $work/nothing/nothing.toml --boot $work/boot.bin --out $root/titles/x"
  "2|--out $root/build lies inside the source tree|--config $work/nothing/nothing.toml --boot $work/boot.bin --out $root/build"
  "2|the input $work/semicolon/a;b.bin: CMake cannot take a path holding ';'|--config $work/semicolon/semicolon.toml --boot $work/boot.bin --out $work/out"
  "2|the build tree $work/q\"x: CMake cannot take a path holding '\"'|--config $work/nothing/nothing.toml --boot $work/boot.bin --out $work/q\"x"
  "2|the input $work/semicolon/a;b.bin: CMake cannot take|--config $work/semicolon/semicolon.toml --boot $work/boot.bin --out $work/failed-build"
)
for c in "${cases[@]}"; do
  IFS='|' read -r want text args <<< "$c"
  # shellcheck disable=SC2086
  "$root/scripts/build-title" $args > "$work/out.txt" 2> "$work/err.txt"
  rc=$?
  [[ $rc == "$want" ]] || { cat "$work/out.txt" "$work/err.txt"; fail "$args: status $rc, expected $want"; }
  grep -qF -- "$text" "$work/err.txt" || { cat "$work/err.txt"; fail "$args: no '$text'"; }
  [[ ! -e $work/out/CMakeCache.txt && ! -e $root/titles/x && ! -e $work/q\"x/CMakeCache.txt ]] \
    || fail "$args: a build tree was configured"
done
echo "PASS"
