#!/usr/bin/env bash
# End-to-end runs of the quarl program on the sample title, as a user runs
# it: from the game file and a disc image, headless, with a fresh memory
# card each time; "sound" records the WAV file; "profile" names a host
# profile's frames with tools/profile. One case per call:
#   sample_e2e.sh CASE PROGRAM GAME_FILE GDI CUE CHD OTHER_GDI
set -uo pipefail
case_name=$1 program=$2 game=$3 gdi=$4 cue=$5 chd=$6 other=$7
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"

# run NAME [options...]: output in $work/NAME.out and .err, status in .rc.
run() {
  local name=$1
  shift
  "$program" --config "$game" --rtc-seed 1000000000 --kvx "$work/$name.card" "$@" \
    > "$work/$name.out" 2> "$work/$name.err"
  echo $? > "$work/$name.rc"
}
# A comparison holds only between whole hash files of runs that ended well:
# two missing, empty or cut files must never compare as equal.
whole_hash() {
  expect_status "$1" 0
  [[ $(head -n 1 "$work/$1.hash" 2> /dev/null) == "# frame cycles hash writes" && \
     $(wc -l < "$work/$1.hash") -gt 2 ]] || fail "the write hash of $1 is missing or has no frames"
}
same_hash() {
  whole_hash "$1"; whole_hash "$2"
  cmp -s "$work/$1.hash" "$work/$2.hash" || { diff "$work/$1.hash" "$work/$2.hash" | head; fail "write hashes of $1 and $2 differ"; }
}

case $case_name in
  profile)
    run profiled --profile "$work/host.profile" --profile-interval 200
    expect_status profiled 0
    expect_text profiled out "profile: sampling the game thread every 200 us into $work/host.profile"
    "$(dirname "$0")/../../tools/profile" "$work/host.profile" -e "$program" > "$work/named.out" 2> "$work/named.err" \
      || { cat "$work/named.out" "$work/named.err"; fail "tools/profile failed"; }
    # The run loop is on nearly every stack (a few samples fall in start-up);
    # the title's translated code shows by name.
    grep -qE "^ +(9[0-9]|100)\.[0-9]% +[0-9]+ +quarl::host::run_game\(" "$work/named.out" \
      || { cat "$work/named.out"; fail "run_game is not on nearly every stack"; }
    expect_text named out "quarl::sh4::run_guest_loop("
    expect_text named out "quarl_translated_sample::body_"
    ! grep -qE "^ +[0-9.]+% +[0-9]+ +quarl\+[0-9a-f]+$" "$work/named.out" || { cat "$work/named.out"; fail "frames of the program left unnamed"; }
    # A file that is no profile is refused.
    echo "not a profile" > "$work/bad.profile"
    "$(dirname "$0")/../../tools/profile" "$work/bad.profile" -e "$program" > /dev/null 2> "$work/bad.err" && fail "a bad profile was accepted"
    grep -qF "is not a host profile" "$work/bad.err" || { cat "$work/bad.err"; fail "no message for a bad profile"; }
    ;;
  steps)
    run plain
    expect_status plain 0
    for line in "sample: start" "trap 0x21 through VBR+0x100 ok" "RTE entry through VBR+0x400 ok" \
                "flash system record region 1 ok" "vertical blank and timer interrupts on" \
                "boot-area vectors took interrupts" "high-density tracks 3-3 data at FAD 45150" \
                "DATA.BIN verified" "by the routine at 0x8cfe0000" "maple port A: Veloranth Controller, Quorvantimble" \
                "card holds no save yet" "played 150 frames, 0 presses" "card saved and reloaded, runs 1" \
                "sample: all steps passed" "stop: returned from the entry function"; do
      expect_text plain out "$line"
    done
    ! grep -q "FAIL" "$work/plain.out" || fail "a step failed"
    ;;
  same-seed)
    run first --write-hash "$work/first.hash" --press a@60
    run second --write-hash "$work/second.hash" --press a@60
    expect_status first 0
    expect_status second 0
    [[ $(wc -l < "$work/first.hash") -gt 100 ]] || fail "write hash has too few lines"
    same_hash first second
    ;;
  disc-forms)
    run gdi --disc "$gdi" --write-hash "$work/gdi.hash"
    run cue --disc "$cue" --write-hash "$work/cue.hash"
    run chd --disc "$chd" --write-hash "$work/chd.hash"
    for f in gdi cue chd; do expect_status $f 0; expect_text $f out "sample: all steps passed"; done
    same_hash gdi cue
    same_hash gdi chd
    ;;
  press)
    run idle --write-hash "$work/idle.hash"
    run pressed --write-hash "$work/pressed.hash" --press a@60
    expect_status pressed 0
    expect_text pressed out "A pressed at frame"
    expect_text pressed out "played 150 frames, 1 presses"
    whole_hash idle; whole_hash pressed
    ! cmp -s "$work/idle.hash" "$work/pressed.hash" || fail "a press left the run unchanged"
    run start --press start@40
    expect_status start 0
    expect_text start out "START pressed: leaving early"
    expect_text start out "sample: all steps passed"
    ;;
  sound)
    # The driver's tune, recorded twice with the same seed.
    run one --wav "$work/one.wav"
    run two --wav "$work/two.wav"
    for r in one two; do
      expect_status $r 0
      expect_text $r out "sample: sound driver started, "
      expect_text $r out ", 22 notes, tune done"
      expect_text $r out "sample: all steps passed"
    done
    cmp -s "$work/one.wav" "$work/two.wav" || fail "the WAV files of two runs with one seed differ"
    aica=$(grep '^AICA: ' "$work/one.out") || fail "no AICA line in the report"
    samples=$(sed -n 's/^AICA: .*, \([0-9]*\) samples, .*/\1/p' <<< "$aica")
    read -r instructions key_ons nonzero <<< "$(sed -n \
      's/.* \([0-9]*\) ARM instructions,.* \([0-9]*\) key-ons,.* \([0-9]*\) of [0-9]* samples non-zero, dsp running;.*/\1 \2 \3/p' \
      <<< "$aica")"
    [[ -n $samples && -n $instructions ]] || fail "AICA line not as expected: $aica"
    (( instructions > 100000 )) || fail "ARM7 ran only $instructions instructions"
    (( key_ons == 22 )) || fail "$key_ons key-ons, expected 22"
    (( nonzero > samples / 2 )) || fail "only $nonzero of $samples samples are not silent"
    python3 - "$work/one.wav" "$samples" <<'PY' || fail "the WAV file does not hold the tune"
import array, sys, wave
with wave.open(sys.argv[1]) as w:
    assert (w.getnchannels(), w.getframerate(), w.getsampwidth()) == (2, 44100, 2), w.getparams()
    frames = w.getnframes()
    assert frames == int(sys.argv[2]), (frames, sys.argv[2])
    data = array.array("h", w.readframes(frames))
left, right = data[0::2], data[1::2]
# The tune plays in the first 1.8 s; the echo dies away after it.
tune = slice(int(0.3 * 44100), int(1.6 * 44100))
peak_l, peak_r = max(map(abs, left[tune])), max(map(abs, right[tune]))
assert 2000 < peak_l < 32767 and 2000 < peak_r < 32767, (peak_l, peak_r)
assert left[tune] != right[tune], "no stereo: both sides equal"
tail = max(map(abs, left[-4410:] + right[-4410:]))
assert tail < peak_l // 20, ("no decay at the end", tail, peak_l)
PY
    ;;
  other-release)
    run other --disc "$other"
    expect_status other 3
    expect_text other err "This is a different release or revision of the game; it cannot run here."
    ;;
  debug-break)
    run break --press y@20
    expect_status break 1
    expect_text break out "Y pressed: debug break"
    expect_text break err "untranslated call target 0xac004000 from pc 0x0c000010"
    ;;
  card-files)
    # A card that a kill during a save left a temporary beside; only names
    # of the save's own pattern go when the card is opened.
    card=$work/card.card
    run card
    expect_status card 0
    expect_text card out "card saved and reloaded, runs 1"
    cp "$card" "$work/saved"
    head -c 4096 /dev/zero > "$card.tmp.999999.3"
    head -c 10 /dev/zero > "$card.tmp.999999"
    run card
    expect_status card 0
    expect_text card out "card saved and reloaded, runs 2"
    [[ ! -e $card.tmp.999999.3 ]] || fail "the stale temporary is still there"
    [[ -e $card.tmp.999999 ]] || fail "a file of another pattern was removed"
    cp "$card" "$work/saved"
    # Made read-only: used read-only, each refused save said once, the file
    # left as it was.
    chmod 444 "$card"
    run card
    expect_text card err "memory card $card: the file is read-only: the card is used read-only and saves to it are refused"
    expect_text card err "memory card $card: not saved: the card is read-only"
    expect_text card out "sample: FAIL card: block write refused"
    expect_text card out "memory card: 1 block reads, 0 block writes"
    cmp -s "$card" "$work/saved" || fail "the read-only card was changed"
    chmod 644 "$card"
    # Held by another program: this run goes on without the card.
    flock "$card" -c "$(printf '%q ' "$program" --config "$game" --rtc-seed 1000000000 --kvx "$card") \
      > $(printf '%q' "$work/busy.out") 2> $(printf '%q' "$work/busy.err"); echo \$? > $(printf '%q' "$work/busy.rc")"
    expect_status busy 0
    expect_text busy err "memory card $card: in use by another program: this run goes on without a memory card"
    expect_text busy out "no memory card on port A, nothing saved"
    ! grep -q "^memory card: " "$work/busy.out" || fail "the busy run reported a card"
    cmp -s "$card" "$work/saved" || fail "the busy run changed the card"
    ;;
  *)
    fail "unknown case $case_name"
    ;;
esac
echo "ok: $case_name"
