#!/usr/bin/env bash
# Hold-to-rewind end to end in a window, as a user runs it: a private Xvfb
# server, lavapipe, SDL's dummy audio driver and a fresh per-user folder.
# One case per call:
#   rewind_e2e.sh CASE PROGRAM GAME ICD KEY_TOOL
# holds   ZVT_REWIND_TEST's three automated holds on the window test title's
#         spinning entry (GAME is its folder): replay verified, the forced
#         recovery, then no refinement; status 0
# keys    Backspace held by hand steps back through pictures and resumes
#         verified; F12 held while rewind is on takes exactly one screenshot
#         (both keys are held for what the program does, not for a time)
# sample  the sample title (GAME is its game file) plays to its end with
#         rewind on
set -uo pipefail
case_name=$1 program=$2 game=$3 icd=$4 keytool=$5
source "$(dirname "${BASH_SOURCE[0]}")/x_session.sh"
start_x_session "$icd"
unset ZVT_REWIND ZVT_REWIND_TEST ZVT_REWIND_MACHINE_TEST

# The rewind lines in order, numbers as N, without the preview steps.
rewind_lines() {
  grep -E '^(rewind|Experimental rewind)' "$work/$1.out" | grep -v '^rewind: preview cycles ' | sed -E 's/[0-9]+/N/g'
}

start_line='Experimental rewind: hold Backspace or the right stick button; N seconds, N MiB history'
title="Window test - Quarlon"
case $case_name in
  holds)
    mkdir -p "$work/holds"
    (cd "$work/holds" && ZVT_REWIND_TEST=1 "$program" --window --rewind --unthrottled --rtc-seed 1000000000 \
        --config "$game/window_spin.toml" --max-frames 10810 > ../holds.out 2> ../holds.err)
    echo $? > "$work/holds.rc"
    expect_status holds 0
    expect_text holds out "stop: frame limit"
    rewind_lines holds > "$work/holds.lines"
    # Each hold ends one of four ways: replayed and verified (R), on a
    # checkpoint's own frame (E), the forced recovery (F), or a checkpoint
    # without replay once refinement is off (S). How far one host second
    # goes back decides E; the first replay from the second hold on is F.
    python3 - "$work/holds.lines" "$work/holds.out" <<'PY' || fail "rewind lines"
import re, sys
lines = open(sys.argv[1]).read().splitlines()
head = ["Experimental rewind: hold Backspace or the right stick button; N seconds, N MiB history",
        "rewind: GPU preview budget N MiB; no CPU framebuffer readback",
        "rewind: full-colour GPU pictures NxN"]
restored, resumed = "rewind: restored frame N, released", "rewind: complete display resumed at frame N"
ends = {
    "R": [restored, "rewind: exact selected frame N replay verified", resumed],
    "E": ["rewind: exact selected frame N checkpoint verified", restored, resumed],
    "F": [restored, "rewind test: requesting refinement recovery",
          "rewind: refinement unavailable; safely resumed checkpoint frame N", resumed],
    "S": ["rewind: safe checkpoint selected at frame N", restored, resumed],
}
def fail(why):
    print("\n".join(lines))
    sys.exit(why)
if lines[:3] != head:
    fail("start lines")
rest, kinds = lines[3:], []
while rest:
    for kind, seq in ends.items():
        if rest[:len(seq)] == seq:
            kinds.append(kind)
            rest = rest[len(seq):]
            break
    else:
        fail("unexpected line: " + rest[0])
print("holds:", " ".join(kinds))
if len(kinds) != 3 or kinds[0] not in "RE":
    fail("three holds, the first refining as usual")
forced = False
for k in kinds[1:]:
    if not forced and k not in "FE":
        fail("the first replay from the second hold on is the forced recovery")
    if forced and k not in "SE":
        fail("nothing refines after the recovery")
    forced = forced or k == "F"
# Each hold steps back newest first, one picture per 33 ms of its second.
text = open(sys.argv[2]).read()
steps = [[int(v) for v in re.findall(r"rewind: preview cycles (\d+)", block)]
         for block in re.split(r"rewind: (?:restored frame|exact selected frame \d+ checkpoint|safe checkpoint)", text)]
steps = [s for s in steps if s]
if len(steps) != 3 or any(len(s) < 5 or any(a <= b for a, b in zip(s, s[1:])) for s in steps):
    fail("preview steps: %s" % [len(s) for s in steps])
frames = [int(v) for v in re.findall(r"rewind: restored frame (\d+), released", text)]
if not (6000 < frames[0] <= 6200 and 7200 < frames[1] <= 7400 and 10600 < frames[2] <= 10800):
    fail("restored frames %s" % frames)
PY
    ;;
  keys)
    mkdir -p "$work/keys"
    (cd "$work/keys" && "$program" --window --rewind --rtc-seed 1000000000 --validation \
        --config "$game/window_spin.toml" --max-frames 900 > ../keys.out 2> ../keys.err; echo $? > ../keys.rc) &
    pid=$!
    # Let history build up after the first picture, hold Backspace, then
    # F12 once.
    for _ in $(seq 600); do
      grep -q '^rewind: full-colour GPU pictures' "$work/keys.out" 2>/dev/null && break
      kill -0 $pid 2>/dev/null || break
      sleep 0.1
    done
    sleep 1.5
    # Held for pictures, not for a time: a loaded machine runs fewer frames
    # in a given time.
    "$keytool" "$title" BackSpace --until "$work/keys.out" "rewind: preview cycles " 5 || fail "no hold of Backspace"
    sleep 2
    "$keytool" "$title" F12 --until "$work/keys.out" "wrote screenshot-" 1 || fail "no screenshot for F12"
    wait $pid
    expect_status keys 0
    no_validation_messages keys
    (( $(grep -c '^rewind: preview cycles ' "$work/keys.out") >= 3 )) || { cat "$work/keys.out"; fail "no preview steps"; }
    grep -qE '^rewind: exact selected frame [0-9]+ (replay|checkpoint) verified$' "$work/keys.out" ||
      { cat "$work/keys.out"; fail "the release did not resume verified"; }
    expect_text keys out "rewind: restored frame "
    shots=$(ls "$work/keys" | grep -c '^screenshot-')
    [[ $shots == 1 ]] || { ls "$work/keys"; fail "$shots screenshots for one F12 press"; }
    ;;
  sample)
    mkdir -p "$work/sample"
    (cd "$work/sample" && "$program" --window --rewind --rtc-seed 1000000000 --config "$game" \
        --kvx "$work/sample.card" > ../sample.out 2> ../sample.err)
    echo $? > "$work/sample.rc"
    expect_status sample 0
    expect_text sample out "sample: all steps passed"
    expect_text sample out "stop: returned from the entry function"
    # The title draws, so previews are taken: the budget and picture size
    # lines follow the start line, and nothing else without a hold.
    expected="$start_line
rewind: GPU preview budget N MiB; no CPU framebuffer readback
rewind: full-colour GPU pictures NxN"
    actual=$(rewind_lines sample)
    [[ $actual == "$expected" ]] || { echo "$actual"; fail "rewind lines without a hold"; }
    ;;
  *)
    fail "unknown case $case_name"
    ;;
esac
echo "PASS: $case_name"
