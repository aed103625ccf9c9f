#!/usr/bin/env bash
# The windowed run end to end, as a user runs it: a private Xvfb server,
# lavapipe, SDL's dummy audio driver and a fresh per-user folder. One case
# per call:
#   window_e2e.sh CASE PROGRAM GAME_DIR_OR_FILE ICD X_TOOL
# pictures  screenshots of the CPU-drawn and the rendered picture: real
#           content, the same bytes on two runs, the statistics block
#           and status 0
# screen    the window as the X server shows it
# capture   the capture's five files and text, from the renderer and from
#           video memory
# close     closing the window ends the run ("the window was closed")
# escape    so does Escape
# no-sound  without a sound device: one line about sound, nothing from the
#           sound library, and the run goes on
# sample    the sample title played in a window to its end
# game-thread-crash  a stack overflow on the game thread is reported, with
#           its dump, by the crash handler
set -uo pipefail
case_name=$1 program=$2 game=$3 icd=$4 xtool=$5
source "$(dirname "${BASH_SOURCE[0]}")/x_session.sh"
start_x_session "$icd"

# run NAME [options...] in $work/NAME: output in NAME.out and NAME.err,
# status in NAME.rc.
run() {
  local name=$1
  shift
  mkdir -p "$work/$name"
  (cd "$work/$name" && "$program" --window --rtc-seed 1000000000 "$@" > ../"$name".out 2> ../"$name".err)
  echo $? > "$work/$name.rc"
}
size_of() { stat -c %s "$1" 2>/dev/null || echo missing; }
# distinct RGB triples in a PPM's pixels
colours() { python3 -c "
import sys
d = open(sys.argv[1], 'rb').read()
parts = d.split(b'\n', 3)
px = parts[3]
print(len({px[i:i + 3] for i in range(0, len(px), 3)}))" "$1"; }
# the RGB of pixel (x, y) of a PPM
pixel() { python3 -c "
import sys
d = open(sys.argv[1], 'rb').read()
parts = d.split(b'\n', 3)
w = int(parts[1].split()[0])
x, y = int(sys.argv[2]), int(sys.argv[3])
print(*parts[3][(y * w + x) * 3:(y * w + x) * 3 + 3])" "$1" "$2" "$3"; }
# pixel FILE X Y matches R G B within 2 per channel (the shaders' rounding)
near() { python3 -c "
import sys
a = [int(v) for v in sys.argv[1].split()]
b = [int(v) for v in sys.argv[2:5]]
sys.exit(0 if len(a) == 3 and all(abs(x - y) <= 2 for x, y in zip(a, b)) else 1)" "$(pixel "$1" "$2" "$3")" "$4" "$5" "$6"; }

ppm_bytes=$((15 + 640 * 480 * 3))
case $case_name in
  pictures)
    for r in one two; do
      run $r --config "$game/window_main.toml" --validation --screenshot-at 10 --screenshot-at 100
      expect_status $r 0
      expect_text $r out "window: "
      expect_text $r out ", drawing at 640x480"
      expect_text $r out "window: presenting through Vulkan swapchain"
      expect_text $r out "wrote screenshot-000.ppm: presented frame 10, guest frame"
      expect_text $r out "wrote screenshot-001.ppm: presented frame 100, guest frame"
      expect_text $r out "stop: returned from the entry function"
      grep -qE "^window: [0-9]+ frames drawn \(0 with a background plane\), [0-9]+ presented \([0-9]+ decoded from video memory\), 0 written back; textures 0 decoded, 0 failed, 0 overwritten by a render, [0-9]+ palette changes$" "$work/$r.out" \
        || { cat "$work/$r.out"; fail "$r: no window statistics line"; }
      for line in "pacing: " "metrics: CPU render recording samples" "metrics: pipelines total " \
                  "textures: 0 decoded in " "window: last shown 640x480 RGB565 at 0x200000"; do
        expect_text $r out "$line"
      done
      no_validation_messages $r
      for n in 000 001; do
        f=$work/$r/screenshot-$n.ppm
        [[ $(size_of "$f") == "$ppm_bytes" ]] || fail "$r: screenshot-$n.ppm has $(size_of "$f") bytes, expected $ppm_bytes"
        [[ $(head -c 15 "$f") == $'P6\n640 480\n255' ]] || fail "$r: screenshot-$n.ppm header"
      done
    done
    # The CPU picture: bands, a ramp and a checker, many colours.
    (( $(colours "$work/one/screenshot-000.ppm") > 200 )) || fail "the video-memory screenshot is nearly blank"
    # The rendered triangle on black: its colour inside, black outside.
    near "$work/one/screenshot-001.ppm" 320 300 224 48 32 || fail "triangle colour: $(pixel "$work/one/screenshot-001.ppm" 320 300)"
    [[ $(pixel "$work/one/screenshot-001.ppm" 20 20) == "0 0 0" ]] || fail "background: $(pixel "$work/one/screenshot-001.ppm" 20 20)"
    for n in 000 001; do
      cmp -s "$work/one/screenshot-$n.ppm" "$work/two/screenshot-$n.ppm" || fail "screenshot-$n.ppm differs between two runs"
    done
    expect_text one out "decoded from video memory"
    ;;
  screen)
    # What the X server shows of the window once the triangle is up; then
    # the window is closed.
    mkdir -p "$work/spin"
    (cd "$work/spin" && "$program" --window --config "$game/window_spin.toml" --max-frames 100000 > ../spin.out 2> ../spin.err; echo $? > ../spin.rc) &
    pid=$!
    shown=
    for _ in $(seq 60); do
      sleep 0.5
      "$xtool" grab "Window test - Quarlon" "$work/screen.ppm" || continue
      read -r w h < <(sed -n 2p "$work/screen.ppm")
      near "$work/screen.ppm" $((w / 2)) 450 224 48 32 && { shown=1; break; }
    done
    "$xtool" close "Window test - Quarlon"
    wait $pid
    [[ -n $shown ]] || fail "the triangle never showed on the screen: $(pixel "$work/screen.ppm" $((w / 2)) 450)"
    expect_status spin 0
    expect_text spin out "stop: the window was closed"
    # A 4:3 window 720 high; the picture fills it (640 x 480 scaled), black
    # outside the triangle.
    (( h == 720 && w >= 958 && w <= 962 )) || fail "window is ${w}x$h, expected about 960x720"
    [[ $(pixel "$work/screen.ppm" 10 10) == "0 0 0" ]] || fail "screen corner: $(pixel "$work/screen.ppm" 10 10)"
    ;;
  capture)
    run rendered --config "$game/window_main.toml" --capture-at 60
    expect_status rendered 0
    expect_text rendered out "captured capture-000.{ppm,ta,vram,vram.regs,txt} at guest frame "
    d=$work/rendered
    [[ $(size_of "$d/capture-000.ppm") == "$ppm_bytes" ]] || fail "capture .ppm size $(size_of "$d/capture-000.ppm")"
    [[ $(size_of "$d/capture-000.vram") == 8388608 ]] || fail "capture .vram size $(size_of "$d/capture-000.vram")"
    [[ $(size_of "$d/capture-000.vram.regs") == 8192 ]] || fail "capture .vram.regs size $(size_of "$d/capture-000.vram.regs")"
    ta=$(size_of "$d/capture-000.ta")
    [[ $ta == 160 ]] || fail "capture .ta size $ta, expected 5 parameters of 32 bytes"
    [[ $(wc -l < "$d/capture-000.txt") == 6 ]] || { cat "$d/capture-000.txt"; fail "capture text is not six lines"; }
    grep -qE "^guest frame [0-9]+, presented frame 60$" "$d/capture-000.txt" || fail "capture text line 1"
    grep -qE "^renders [0-9]+, backgrounds 0, written back 0$" "$d/capture-000.txt" || fail "capture text line 2"
    grep -qx "textures: 0 decoded, 0 failed, 0 overwritten" "$d/capture-000.txt" || fail "capture text line 3"
    grep -qx "display: 640x480 RGB565 at 0x200000, stride +0" "$d/capture-000.txt" || { cat "$d/capture-000.txt"; fail "capture text line 4"; }
    grep -qx "source: the renderer" "$d/capture-000.txt" || fail "capture text line 5"
    grep -qx "parameter words: 40" "$d/capture-000.txt" || fail "capture text line 6"
    # The video memory and registers are the machine's: the CPU picture's
    # first pixel and FB_R_SOF1.
    [[ $(od -An -tx2 -j $((0x400000)) -N2 "$d/capture-000.vram" | tr -d ' ') == "0004" ]] || fail "capture .vram content"
    [[ $(od -An -tx4 -j $((0x50)) -N4 "$d/capture-000.vram.regs" | tr -d ' ') == "00200000" ]] || fail "capture .vram.regs content"

    run cpu --config "$game/window_main.toml" --capture-at 5
    expect_status cpu 0
    d=$work/cpu
    [[ ! -e $d/capture-000.ta ]] || fail "a capture before the first render wrote a .ta file"
    grep -qx "source: video memory" "$d/capture-000.txt" || { cat "$d/capture-000.txt"; fail "capture source"; }
    grep -qx "parameter words: 0" "$d/capture-000.txt" || fail "capture parameter words"
    (( $(colours "$d/capture-000.ppm") > 200 )) || fail "the video-memory capture is nearly blank"

    # A capture file that cannot be written: said, not confirmed, status 1.
    mkdir -p "$work/full"
    ln -s /dev/full "$work/full/capture-000.vram"
    run full --config "$game/window_main.toml" --capture-at 5
    expect_status full 1
    expect_text full err "cannot write capture-000.vram: No space left on device"
    if grep -qF "captured capture-000" "$work/full.out"; then fail "a capture that was not written was confirmed"; fi
    ;;
  close|escape)
    mkdir -p "$work/spin"
    (cd "$work/spin" && "$program" --window --config "$game/window_spin.toml" --max-frames 100000 > ../spin.out 2> ../spin.err; echo $? > ../spin.rc) &
    pid=$!
    sleep 2
    if [[ $case_name == close ]]; then
      "$xtool" close "Window test - Quarlon" || fail "no window to close"
    else
      "$xtool" key "Window test - Quarlon" || fail "no window for Escape"
    fi
    for _ in $(seq 100); do [[ -e $work/spin.rc ]] && break; sleep 0.1; done
    [[ -e $work/spin.rc ]] || { kill $pid; fail "the run did not end after the window was asked to close"; }
    wait $pid
    expect_status spin 0
    expect_text spin out "stop: the window was closed"
    expect_text spin out "window: "
    ;;
  no-sound)
    # ALSA on a device that does not exist fails on any machine, with or
    # without a sound card.
    SDL_AUDIODRIVER=alsa AUDIODEV=hw:99 run quiet --config "$game/window_main.toml" --max-frames 30
    expect_status quiet 0
    expect_text quiet err "audio: SDL_OpenAudioDeviceStream: "
    ! grep -q "ALSA lib" "$work/quiet.err" || { cat "$work/quiet.err"; fail "the sound library printed its own lines"; }
    lines=$(grep -c "audio" "$work/quiet.out" "$work/quiet.err" | awk -F: '{ n += $2 } END { print n }')
    [[ $lines == 1 ]] || { cat "$work/quiet.out" "$work/quiet.err"; fail "$lines lines about sound, expected one"; }
    expect_text quiet out "stop: "
    ;;
  game-thread-crash)
    mkdir -p "$work/dumps"
    ulimit -c 0
    QUARL_CRASH_TEST=game-thread QUARL_CRASH_DIR=$work/dumps run crash --config "$game/window_spin.toml" --max-frames 100
    # Killed by SIGSEGV once the report is out.
    expect_status crash 139
    expect_text crash err "crash: exception 0xC00000FD at "
    expect_text crash err "crash: minidump written to $work/dumps/crash-"
    ! grep -q "stop: " "$work/crash.out" || fail "the run went on after the crash"
    ;;
  sample)
    mkdir -p "$work/sample"
    # At 640x480: the title's own default (twice the size, wide) is more
    # than the CPU rasteriser draws in a frame's time on a busy machine.
    run sample --config "$game" --kvx "$work/sample.card" --scale 1 --aspect 4:3
    expect_status sample 0
    expect_text sample out "sample: all steps passed"
    grep -qE "^window: .*, drawing at [0-9]+x[0-9]+$" "$work/sample.out" || fail "no drawing line"
    expect_text sample out "stop: returned from the entry function"
    grep -qE "^window: 150 frames drawn" "$work/sample.out" || { cat "$work/sample.out"; fail "no window statistics"; }
    # Paced to the guest's own frame rate (about 59.8 Hz): a typical frame
    # (the median) lasts no less than about 16.7 ms, where an unthrottled
    # one would be a fraction of that, and the run sleeps to its deadlines.
    # A busy machine that cannot draw a frame in that time makes frames
    # longer and sleeps rarer, never shorter: the median is held to the
    # period from above only for a run that slept on most of its frames,
    # which a machine that kept up does and a pacing to a longer period
    # would too.
    line=$(grep -E "^pacing: [0-9]+ frames, mean " "$work/sample.out") || fail "no pacing line"
    python3 -c "
import re, sys
m = re.match(r'pacing: (\d+) frames, mean [\d.]+ ms, p50 ([\d.]+) .*\((\d+) sleeps\)', sys.argv[1])
frames, p50, sleeps = int(m[1]), float(m[2]), int(m[3])
kept_up = sleeps >= frames / 2
sys.exit(0 if frames > 100 and p50 > 15.5 and sleeps > 0 and (p50 < 18.5 or not kept_up) else 1)" "$line" || fail "pacing: $line"
    ;;
  *)
    fail "unknown case $case_name"
    ;;
esac
echo "PASS: $case_name"
