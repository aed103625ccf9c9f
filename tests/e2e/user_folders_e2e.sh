#!/usr/bin/env bash
# Started as a user starts it: the program the build made, no arguments,
# from a folder of its own; then with settings saved, and with APPDATA.
#   user_folders_e2e.sh PROGRAM ICD XTOOL
set -uo pipefail
program=$1 icd=$2 xtool=$3
source "$(dirname "${BASH_SOURCE[0]}")/x_session.sh"
start_x_session "$icd"
unset APPDATA XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME
export HOME=$work/home
config=$work/xdg/config data=$work/xdg/data cache=$work/xdg/cache
title="Quarl sample title - Quarlon"

# drawn PPM: the picture holds more than one colour (the sample has drawn).
drawn() {
  python3 - "$1" <<'PY'
import sys
d = open(sys.argv[1], 'rb').read()
_, _, _, px = d.split(b'\n', 3)
sys.exit(0 if len({px[i:i + 3] for i in range(0, len(px) - 2, 3 * 97)}) > 1 else 1)
PY
}

# play NAME [options...]: runs in $work/NAME.cwd (empty), waits until the
# window shows the sample's picture, closes the window.
play() {
  local name=$1
  shift
  mkdir -p "$work/$name.cwd"
  (cd "$work/$name.cwd" && exec "$program" "$@") > "$work/$name.out" 2> "$work/$name.err" &
  local pid=$!
  for _ in $(seq 120); do
    kill -0 $pid 2> /dev/null || break
    "$xtool" grab "$title" "$work/$name.ppm" 2> /dev/null && drawn "$work/$name.ppm" && break
    sleep 1
  done
  "$xtool" close "$title" || { kill $pid; cat "$work/$name.out" "$work/$name.err"; fail "$name: no window to close"; }
  wait $pid
  echo $? > "$work/$name.rc"
  expect_status "$name" 0
  expect_text "$name" out "stop: the window was closed"
  [[ -z $(ls -A "$work/$name.cwd") ]] || { ls -lA "$work/$name.cwd"; fail "$name wrote into the current folder"; }
}
card_at() { [[ $(stat -c %s "$1" 2> /dev/null) == 131072 ]] || fail "no memory card at $1"; }
private() { [[ $(stat -c %a "$1") == 700 ]] || fail "$1 is not private: $(stat -c %a "$1")"; }

# The XDG folders, bindings already saved in theirs.
mkdir -p "$config/quarlon/quarlon"
printf 'deadzone = 35\n' > "$config/quarlon/quarlon/bindings.txt"
export XDG_CONFIG_HOME=$config XDG_DATA_HOME=$data XDG_CACHE_HOME=$cache

play first
expect_text first out "memory card $config/torvane/zvt/kvx_a1.bin: created, formatted and empty"
expect_text first out "torvane: Vantorra, settings $config/torvane/zvt/settings.ini"
expect_text first out "bindings: $config/quarlon/quarlon/bindings.txt"
expect_text first out "sample: start"
grep -qE "^window: [1-9][0-9]* frames drawn" "$work/first.out" || { cat "$work/first.out"; fail "no frames drawn"; }
card_at "$config/torvane/zvt/kvx_a1.bin"
private "$config/torvane"
private "$config/torvane/zvt"
[[ -f $cache/quarlon/quarlon/pipeline_cache.bin ]] || fail "no pipeline cache in $cache"
private "$cache/quarlon/quarlon"
[[ -z $(ls -A "$HOME" 2> /dev/null) ]] || { find "$HOME"; fail "files under the home folder's fallbacks"; }

# Settings saved: beside the card.
play saved --window --scale 1 --set fps=60 --save-settings
grep -qx "fps = 60" "$config/torvane/zvt/settings.ini" || fail "settings not saved in $config"
expect_text saved out "memory card $config/torvane/zvt/kvx_a1.bin: formatted"

# With APPDATA set, everything lands there.
appdata=$work/appdata
mkdir -p "$appdata/quarlon/quarlon"
printf 'deadzone = 40\n' > "$appdata/quarlon/quarlon/bindings.txt"
cp -a "$config" "$work/config.before"
APPDATA=$appdata play windows --window --scale 1 --set fps=60 --save-settings
expect_text windows out "torvane: Vantorra, settings $appdata/torvane/zvt/settings.ini"
expect_text windows out "bindings: $appdata/quarlon/quarlon/bindings.txt"
grep -qx "fps = 60" "$appdata/torvane/zvt/settings.ini" || fail "settings not saved in $appdata"
card_at "$appdata/torvane/zvt/kvx_a1.bin"
[[ -f $appdata/quarlon/quarlon/pipeline_cache.bin ]] || fail "no pipeline cache in $appdata"
diff -r "$work/config.before" "$config" > /dev/null || fail "the APPDATA run changed $config"
# A card nobody asked for never stops the game: with no configuration
# folder to put it in, the game plays without one and says why.
# Bindings an older version kept in the data folder are pointed out, not
# read or moved.
printf 'a file\n' > "$work/not-a-folder"
mkdir -p "$data/quarlon/quarlon"
printf 'deadzone = 30\n' > "$data/quarlon/quarlon/bindings.txt"
XDG_CONFIG_HOME=$work/not-a-folder play nofolder
expect_text nofolder err "memory card $work/not-a-folder/torvane/zvt/kvx_a1.bin: cannot create it: Not a directory: this run goes on without a memory card"
expect_text nofolder err "bindings: an older version kept them in $data/quarlon/quarlon/bindings.txt: they are read from $work/not-a-folder/quarlon/quarlon/bindings.txt now (move the file there to keep them)"
[[ $(grep -c 'an older version' "$work/nofolder.err") == 1 ]] || { cat "$work/nofolder.err"; fail "said more than once"; }
if grep -q '^bindings: .*deadzone\|^bindings: '"$data" "$work/nofolder.out"; then fail "the former bindings were read"; fi
echo "PASS: user folders"
