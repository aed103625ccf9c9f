#!/usr/bin/env bash
# The sample title played in a window, screenshots at a fixed presented
# frame: the scene's parts at known places (background strip, textured
# quad, rotating quad, translucent quad over the background, the shadow),
# identical files from two runs, no validation messages, and a held B that
# turns the background green.
#   sample_window_e2e.sh PROGRAM GAME_FILE ICD
set -uo pipefail
program=$1 game=$2 icd=$3
source "$(dirname "${BASH_SOURCE[0]}")/x_session.sh"
start_x_session "$icd"

run() {
  local name=$1
  shift
  mkdir -p "$work/$name"
  (cd "$work/$name" && "$program" --window --validation --rtc-seed 1000000000 --config "$game" \
      --kvx "$work/$name.card" --aspect 4:3 --scale 1 --screenshot-at 100 "$@" > ../"$name".out 2> ../"$name".err)
  echo $? > "$work/$name.rc"
  expect_status "$name" 0
  expect_text "$name" out "sample: all steps passed"
  no_validation_messages "$name"
  grep -qE "^window: 150 frames drawn \(0 with a background plane\), [0-9]+ presented .*textures 1 decoded, 0 failed" \
    "$work/$name.out" || { cat "$work/$name.out"; fail "$name: window statistics"; }
  [[ -s $work/$name/screenshot-000.ppm ]] || fail "$name: no screenshot"
}

# check FILE NAME X Y R G B [TOLERANCE]: the pixel at (X, Y) of the guest's
# 640 x 480 picture (scaled to the screenshot's size) is near R G B.
check() {
  python3 - "$@" <<'PY' || exit 1
import sys
path, name = sys.argv[1], sys.argv[2]
x, y, r, g, b = (int(v, 0) for v in sys.argv[3:8])
tol = int(sys.argv[8]) if len(sys.argv) > 8 else 6
d = open(path, 'rb').read()
magic, size, maxval, px = d.split(b'\n', 3)
w, h = map(int, size.split())
sx, sy = int((x + 0.5) * w / 640), int((y + 0.5) * h / 480)
got = tuple(px[(sy * w + sx) * 3:(sy * w + sx) * 3 + 3])
if any(abs(a - e) > tol for a, e in zip(got, (r, g, b))):
    print(f"FAIL: {name} at ({x}, {y}): {got}, expected about {(r, g, b)}")
    sys.exit(1)
PY
}

run one
run two
shot=$work/one/screenshot-000.ppm
cmp -s "$shot" "$work/two/screenshot-000.ppm" || fail "the screenshots of two runs differ"

# Background strip, Gouraud from 0x202060 at the top to 0x6060C0 at the
# bottom: near the top, and half way down.
check "$shot" "background top" 620 2 0x20 0x20 0x61 8
check "$shot" "background middle" 620 240 0x40 0x40 0x90 8
# The texture, 8 x 8 texels over 128 x 128 pixels: the white diagonal, the
# blue and red checker squares.
check "$shot" "texel (0, 0)" 44 44 255 255 255
check "$shot" "texel (1, 0)" 60 44 0 0 255
check "$shot" "texel (2, 0)" 76 44 255 0 0
check "$shot" "texel (0, 2)" 44 76 255 0 0
# The rotating quad covers its centre whatever the angle, where its strip's
# shared edge gives the mean of the second and third corners (0x20FF20 and
# 0xFFFF20).
python3 - "$shot" <<'PY' || fail "no rotating quad at its centre"
import sys
d = open(sys.argv[1], 'rb').read()
_, size, _, px = d.split(b'\n', 3)
w, h = map(int, size.split())
sx, sy = int(400.5 * w / 640), int(220.5 * h / 480)
got = tuple(px[(sy * w + sx) * 3:(sy * w + sx) * 3 + 3])
ok = any(all(abs(a - e) <= 12 for a, e in zip(got, want)) for want in ((143, 255, 32),))
print("rotating quad centre", got)
sys.exit(0 if ok else 1)
PY
# Half-transparent white over the background: halfway between the two.
check "$shot" "translucent quad" 280 420 0xA8 0xA8 0xD6 10
# The shadow keeps half of the background's colour.
check "$shot" "shadow" 550 410 0x2C 0x2C 0x5B 8
check "$shot" "beside the shadow" 470 410 0x58 0x58 0xB7 10

# B held around the screenshot's frame: the background turns green.
run held --press b@103
check "$work/held/screenshot-000.ppm" "background with B held" 620 240 0x30 0x90 0x30 10
cmp -s "$shot" "$work/held/screenshot-000.ppm" && fail "a held B left the picture unchanged"
echo "PASS: scene"
