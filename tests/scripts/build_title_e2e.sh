#!/usr/bin/env bash
# scripts/build-title as a new user runs it: from the sample's disc and a
# game file with neither a symbol file nor binary.path (or with nothing but
# the disc, load address and entry), --discover makes a program that plays
# the sample to its end; a disc of another release stops
# with status 3 before the title is built; --strict fails the build of a
# title that reaches an instruction with no translated form; discovery that
# can add nothing more stops with status 1. The cases share
# one title build tree (TREE), so the later ones find it built. One case per
# call:
#   build_title_e2e.sh CASE SOURCE_DIR TREE SAMPLE_GAME_FILE CHD GDI OTHER_GDI
set -uo pipefail
case_name=$1 root=$2 tree=$3 sample=$4 chd=$5 gdi=$6 other=$7
source "$(dirname "${BASH_SOURCE[0]}")/../e2e/e2e_lib.sh"
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}

# The sample's game file without what a user who holds only the disc lacks.
mkdir -p "$work/games/sample"
game=$work/games/sample/sample.toml
grep -q '^symbols = ' "$sample" && grep -q '^path = ' "$sample" || fail "the sample's game file has no symbols or path line"
grep -v -e '^symbols = ' -e '^path = ' "$sample" > "$game"
! grep -qE '^(symbols|path) ' "$game" || fail "the game file still names a symbol or boot file"

repo_state() { git -C "$root" status --porcelain 2> /dev/null; }
repo_before=$(repo_state)

# build TAG ARGS...: scripts/build-title with output in $work/TAG.out/.err.
build() {
  local tag=$1
  shift
  "$root/scripts/build-title" --config "$game" --out "$tree" "$@" > "$work/$tag.out" 2> "$work/$tag.err"
  echo $? > "$work/$tag.rc"
}

# play TAG: the command build-title printed (quoted for a shell),
# headless, with its own card and per-user folders; must reach the
# sample's last step.
play() {
  local tag=$1 command
  command=$(sed -n 's/^build-title: to play: \(.*\) --window$/\1/p' "$work/$tag.out")
  [[ -n $command ]] || { cat "$work/$tag.out"; fail "$tag: no command to play"; }
  mkdir -p "$work/home"
  env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME HOME="$work/home" \
    bash -c "$command \"\$@\"" play --kvx "$work/$tag.kvx" > "$work/$tag.play" 2>&1
  local rc=$?
  [[ $rc == 0 ]] || { cat "$work/$tag.play"; fail "$tag: the program ended with status $rc"; }
  grep -qF "sample: all steps passed" "$work/$tag.play" || { cat "$work/$tag.play"; fail "$tag: the sample did not pass"; }
}

discovered() {
  local tag=$1
  expect_status "$tag" 0
  grep -qE "^build-title: round 1: [0-9]+ functions; stop: " "$work/$tag.out" || { cat "$work/$tag.out"; fail "$tag: no round line"; }
  grep -qE "^build-title: discovery done after [0-9]+ rounds?$" "$work/$tag.out" || { cat "$work/$tag.out"; fail "$tag: discovery not done"; }
  grep -qE "no untranslated call targets, no new code copies$" "$work/$tag.out" || fail "$tag: the last run left targets"
  [[ -x $tree/host/quarl ]] || fail "$tag: no program"
  play "$tag"
  # Started without --config, the program finds the title's game file.
  env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME HOME="$work/home" \
    "$tree/host/quarl" --no-launcher --kvx "$work/$tag-launch.kvx" > "$work/$tag.launch" 2>&1
  grep -qF "sample: all steps passed" "$work/$tag.launch" || { cat "$work/$tag.launch"; fail "$tag: no title without --config"; }
  cat "$work/$tag.out"
}

case $case_name in
  other-release)
    had_program=no
    [[ -e $tree/host/quarl ]] && had_program=yes
    build other --disc "$other" --discover
    expect_status other 3
    grep -qF "but this build was made from" "$work/other.err" || { cat "$work/other.err"; fail "no SHA-1 message"; }
    grep -qF "This is a different release or revision of the game; it cannot run here." "$work/other.err" \
      || { cat "$work/other.err"; fail "not the program's message"; }
    ! grep -q "translator:" "$work/other.out" || fail "the title was translated"
    [[ $had_program == yes || ! -e $tree/host/quarl ]] || fail "the program was built"
    ;;
  chd)
    build chd --disc "$chd" --discover
    discovered chd
    ;;
  minimal)
    # The game file names only the disc, the load address and the entry
    # (no relocations, no guard words): discovery finds the copies the
    # title runs (vector code, a routine in high RAM, the boot sectors'
    # handlers) from the call targets its runs stop at.
    python3 - "$game" <<'PY'
import re, sys
lines = open(sys.argv[1]).read().split("\n")
out, skipping = [], False
for line in lines:
    if line.startswith("[[relocations]]"):
        skipping = True
    elif skipping and line.startswith("["):
        skipping = False
    if not skipping and not re.match(r"^guard_(address|value) = ", line):
        out.append(line)
open(sys.argv[1], "w").write("\n".join(out))
PY
    ! grep -qE '^(\[\[relocations\]\]|guard_)' "$game" || { cat "$game"; fail "the game file still has relocations"; }
    build minimal --disc "$chd" --discover
    discovered minimal
    grep -qE "^build-title: round [2-9][0-9]*: .*; no untranslated call targets, no new code copies$" "$work/minimal.out" \
      || fail "minimal: discovery did not need the rounds it takes"
    grep -qF 'image = "boot_sectors.bin"' "$game" || { cat "$game"; fail "minimal: no boot sectors relocation"; }
    ;;
  gdi)
    # The disc named by the game file's [disc] image, beside it.
    for f in "$(dirname "$gdi")"/sample.gdi "$(dirname "$gdi")"/sample_track*; do ln -s "$f" "$work/games/sample/"; done
    grep -q '^image = "sample.gdi"$' "$game" || fail "the game file does not name sample.gdi"
    # The runs take quarl's options: a press reaches the title.
    build gdi --discover --press a@60
    discovered gdi
    grep -qF "played 150 frames, 1 presses" "$tree/discover/run-1.out" || { cat "$tree/discover/run-1.out"; fail "the press did not reach the run"; }
    ;;
  stops)
    # Without the pointer scan and the prologue sweep the handlers the title
    # installs through data are found by running: rounds merge them into the
    # game file. The copied routine's start is excluded, so the run that
    # reaches it suggests nothing, and discovery stops saying where the
    # targets left are listed.
    sed -i -e 's/^pointers = true$/pointers = false/' -e 's/^sweep = true$/sweep = false/' \
      -e 's/^\[functions\]$/&\nexclude = [0x8CFE0000]  # the copied routine/' "$game"
    grep -qF "exclude = [0x8CFE0000]" "$game" && grep -q "^pointers = false" "$game" && grep -q "^sweep = false" "$game" \
      || { cat "$game"; fail "the game file's [functions] table was not changed"; }
    build stops --disc "$chd" --discover
    expect_status stops 1
    grep -qE "^build-title: round 1: .*; added [1-9][0-9]* new starts?, 0 new relocations$" "$work/stops.out" \
      || { cat "$work/stops.out"; fail "round 1 did not merge starts"; }
    grep -qE "^build-title: round [2-9][0-9]* added nothing to $game: the run's report \(.*report-[0-9]+.txt\) lists" \
      "$work/stops.out" || { cat "$work/stops.out"; fail "discovery did not stop"; }
    grep -qE "^build-title: discovery stopped after [2-9][0-9]* rounds$" "$work/stops.out" || { cat "$work/stops.out"; fail "no stop line"; }
    grep -qE "^extra = \[0x8C01[0-9A-F]{4}(, 0x8C01[0-9A-F]{4})*\]$" "$game" || { cat "$game"; fail "the starts were not merged"; }
    grep -qF "exclude = [0x8CFE0000]  # the copied routine" "$game" || fail "the game file lost its comment"
    cat "$work/stops.out"
    ;;
  strict)
    # A boot file that reaches LDTLB (it stays untranslated: there is no TLB
    # to load): listed when the title is built, and with --strict the build
    # fails.
    python3 -c '
import struct, sys
open(sys.argv[1], "wb").write(struct.pack("<4H", 0x0038, 0x0009, 0x000B, 0x0009))
' "$work/ldtlb.bin"
    game=$work/games/ldtlb.toml
    printf '[game]\nid = "ldtlb"\n[binary]\nload_address = 0x8C010000\nentry = 0x8C010000\n' > "$game"
    build strict --boot "$work/ldtlb.bin" --strict
    expect_status strict 1
    grep -qF "ldtlb at 0x0c010000 is not translated" "$work/strict.out" || { cat "$work/strict.out"; fail "not listed"; }
    grep -qF "1 instruction not translated (listed above); --strict refuses them" "$work/strict.out" \
      || { cat "$work/strict.out"; fail "--strict did not fail the build"; }
    grep -qF "build-title: the build failed" "$work/strict.err" || { cat "$work/strict.err"; fail "no failure message"; }
    ;;
  *) fail "unknown case $case_name" ;;
esac
[[ $(repo_state) == "$repo_before" ]] || fail "the repository was written to"
echo "PASS"
