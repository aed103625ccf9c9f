#!/usr/bin/env bash
# The windowed run paced to the display, end to end: a private Xvfb server
# (which reports no refresh rate, so the display counts as 60 Hz), lavapipe,
# SDL's dummy audio driver and a fresh per-user folder; the display-sync
# title (just under 60 Hz) showing its picture for a fixed number of frames
# with --sync-display. One case per call:
#   display_sync_e2e.sh CASE PROGRAM GAME_DIR ICD
# swapchain  the Vulkan swapchain path: frames run at the display's rate
#            (clock scaled just below display / guest), none phase-locked
# dxgi       the DXGI path with one queued frame: frames phase-locked to the
#            swap chain's vertical blanks, presents waiting for their aim;
#            with QUARL_PHASE_LOCK=0 the display's rate stays, the lock goes
set -uo pipefail
case_name=$1 program=$2 game=$3 icd=$4
frames=300
source "$(dirname "${BASH_SOURCE[0]}")/x_session.sh"
start_x_session "$icd"

# run NAME [options...]: output in NAME.out and NAME.err; fails unless the
# run ends with status 0 at its frame limit.
run() {
  local name=$1
  shift
  mkdir -p "$work/$name"
  (cd "$work/$name" && "$program" --window --rtc-seed 1000000000 --config "$game/sync_spin.toml" \
     --max-frames $frames "$@" > ../"$name".out 2> ../"$name".err)
  echo $? > "$work/$name.rc"
  expect_status "$name" 0
  no_validation_messages "$name"
  grep "^display sync: \|^pacing: [0-9]* frames\|^dxgi: " "$work/$name.out" | sed "s/^/$name: /"
}
# The display-rate line: N > 0 frames at 60 Hz, the guest within 0.5% of
# it, the clock at 0.9999 x display / guest. display_rate_ok says whether
# it holds; expect_display_rate fails the test when it does not.
display_rate_ok() {
  local line
  line=$(grep "^display sync: [0-9]* frames at the display's rate" "$work/$1.out") \
    || { echo "$1: no display-rate line"; return 1; }
  python3 - "$line" <<'PY' || { echo "$1: $line"; return 1; }
import re, sys
m = re.fullmatch(r"display sync: (\d+) frames at the display's rate \(([\d.]+) Hz display, guest ([\d.]+) Hz, "
                 r"clock x([\d.]+)\), (\d+) at the guest's", sys.argv[1])
n, display, guest, clock, at_guest = int(m[1]), float(m[2]), float(m[3]), float(m[4]), int(m[5])
ok = (n > 0 and display == 60.0 and 59.0 < guest < 61.0 and abs(display - guest) / guest < 0.005
      and abs(clock - 0.9999 * display / guest) < 2e-5 and n + at_guest > 0)
sys.exit(0 if ok else 1)
PY
}
expect_display_rate() { display_rate_ok "$1" > "$work/why" || { cat "$work/$1.out"; fail "$(cat "$work/why")"; }; }
# The phase-lock line of the DXGI path: some frames locked, those holding
# their aim from frame to frame rather than being aimed afresh, and the
# middle one starting no later than its aim.
phase_locked_ok() {
  local line
  line=$(grep "^display sync: [0-9]* frames phase-locked" "$work/$1.out") \
    || { echo "$1: no phase-locked line"; return 1; }
  python3 - "$line" <<'PY' || { echo "phase lock: $line"; return 1; }
import re, sys
m = re.fullmatch(r"display sync: (\d+) frames phase-locked \(margin 3\.0 ms\), (\d+) presented after their aim by "
                 r"more than the margin, (\d+) re-aimed(?:; present vs aim p5 (-?[\d.]+) p50 (-?[\d.]+) "
                 r"p95 (-?[\d.]+) max (-?[\d.]+) ms)?", sys.argv[1])
locked, re_aimed = int(m[1]), int(m[3])
sys.exit(0 if locked > 0 and re_aimed < locked and (m[5] is None or float(m[5]) <= 0.5) else 1)
PY
}

case $case_name in
  swapchain)
    run vk --sync-display
    grep -qF "window: presenting through Vulkan swapchain" "$work/vk.out" || { cat "$work/vk.out"; fail "not the swapchain path"; }
    expect_display_rate vk
    ! grep -q "frames phase-locked" "$work/vk.out" || fail "phase-locked on the swapchain path"
    ;;
  dxgi)
    # A busy machine makes the presentation layer skip frames and deepen its
    # queue, which ends the lock (it needs one queued frame), and it delays
    # presents past their aim: so only some frames are sure to be locked,
    # and of runs on a machine busy with other work the best of three is
    # judged.
    locked=
    for attempt in 1 2 3; do
      run locked$attempt --present-path dxgi --sync-display
      grep -qF "window: presenting through DXGI flip model" "$work/locked$attempt.out" \
        || { cat "$work/locked$attempt.out" "$work/locked$attempt.err"; fail "not the DXGI path"; }
      if display_rate_ok locked$attempt > "$work/why" && phase_locked_ok locked$attempt > "$work/why"; then
        locked=locked$attempt
        break
      fi
      echo "attempt $attempt: $(cat "$work/why")"
    done
    [[ -n $locked ]] || { cat "$work/locked3.out"; fail "$(cat "$work/why")"; }

    QUARL_PHASE_LOCK=0 run unlocked --present-path dxgi --sync-display
    expect_display_rate unlocked
    ! grep -q "frames phase-locked" "$work/unlocked.out" || fail "phase-locked with QUARL_PHASE_LOCK=0"
    ;;
  *)
    fail "unknown case $case_name"
    ;;
esac
echo "PASS: $case_name"
