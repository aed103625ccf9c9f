#!/usr/bin/env bash
# The translator finds the handlers a boot file installs by writing a
# constant to VBR (VBR + 0x100, + 0x400, + 0x600), which nothing calls, and
# only those that lie in the boot file.
#   translator_vbr_test.sh TRANSLATOR
set -uo pipefail
translator=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# make NAME VBR_SETUP...: a boot file whose entry runs the given words and
# returns, the words after it at 0x8C010010, RTE handlers at 0x8C010200,
# 0x8C010500 and 0x8C010700 (VBR 0x8C010100), and nothing else reachable.
make() {
  python3 - "$work/$1.bin" "${@:2}" <<'PY'
import struct, sys
out, words = sys.argv[1], [int(w, 0) for w in sys.argv[2:]]
image = bytearray(0x800)
code, literals = [], []
for w in words:
    (literals if w > 0xFFFF else code).append(w)
code += [0x000B, 0x0009]                       # rts; nop
struct.pack_into("<%dH" % len(code), image, 0, *code)
for k, v in enumerate(literals):
    struct.pack_into("<I", image, 0x10 + 4 * k, v)
for handler in (0x200, 0x500, 0x700):
    struct.pack_into("<2H", image, handler, 0x002B, 0x0009)  # rte; nop
open(out, "wb").write(image)
PY
  cat > "$work/$1.toml" <<TOML
[binary]
path = "$1.bin"
load_address = 0x8C010000
entry = 0x8C010000

[functions]
pointers = false
sweep = false
TOML
  "$translator" --game "$work/$1.toml" --name t --out "$work/$1" > "$work/$1.out" 2> "$work/$1.err" \
    || { cat "$work/$1.err"; fail "$1: the translator failed"; }
}
starts() { grep -o '^const u32 labels_0_[0-9A-F]*' "$work/$1/t_register.cpp" | sed 's/.*labels_0_//' | tr '\n' ' '; }

# name|expected starts|words (a literal is a word above 0xFFFF)
cases=(
  # mov.l @(0x10),r1; ldc r1,vbr: the literal is the vector base.
  "literal|0C010000 0C010200 0C010500 0C010700 |0xD103 0x412E 0x8C010100"
  # mova @(0x10),r0; ldc r0,vbr with r0 = 0x8C010010: handlers not on the
  # RTE words land between them, but they are the base's entry points.
  "mova|0C010000 0C010110 0C010410 0C010610 |0xC703 0x402E"
  # The register is written after the load: nothing is known.
  "overwritten|0C010000 |0xD103 0x6143 0x412E 0x8C010100"
  # A base outside the boot file adds nothing.
  "outside|0C010000 |0xD103 0x412E 0x8C000000"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name want words <<< "$c"
  # shellcheck disable=SC2086
  make "$name" $words
  got=$(starts "$name")
  [[ $got == "$want" ]] || fail "$name: starts '$got', expected '$want'"
done
echo "PASS"
