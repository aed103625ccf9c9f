#!/usr/bin/env bash
# guest_ways.sh OBJCOPY READELF PROGRAM.elf PREFIX
#   The two forms of a guest program that carry no symbols, for translating
#   it as a title would be: PREFIX.stripped.elf (the same ELF without its
#   symbol table) and PREFIX.bin, the loaded bytes from the first allocated
#   section on, with the game file PREFIX.toml that gives only where the
#   bytes load and where the run starts.
set -euo pipefail
(($# == 4)) || { echo "usage: guest_ways.sh OBJCOPY READELF PROGRAM.elf PREFIX" >&2; exit 2; }
objcopy=$1 readelf=$2 elf=$3 prefix=$4

"$objcopy" --strip-all "$elf" "$prefix.stripped.elf.new"
mv "$prefix.stripped.elf.new" "$prefix.stripped.elf"

# objcopy -O binary starts the image at the lowest allocated section that
# holds bytes (readelf writes addresses in eight digits, so the least comes
# first in text order); .bss is left out and reads as zero.
load=$("$readelf" -SW "$elf" | awk '
  { sub(/^ *\[ *[0-9]+\] */, "") }
  $2 == "PROGBITS" && $7 ~ /A/ && (min == "" || $3 < min) { min = $3 }
  END { if (min == "") exit 1; print "0x" min }')
entry=$("$readelf" -hW "$elf" | awk '/Entry point address/ { print $NF }')
[[ -n "$entry" ]] || { echo "guest_ways.sh: $elf has no entry" >&2; exit 1; }
"$objcopy" -O binary "$elf" "$prefix.bin.new"
mv "$prefix.bin.new" "$prefix.bin"

name=$(basename "$prefix")
cat > "$prefix.toml.new" << EOF
[game]
id = "${name//[^A-Za-z0-9_-]/_}"
title = "$name without symbols"

[binary]
path = "$name.bin"
load_address = $load
entry = $entry
EOF
mv "$prefix.toml.new" "$prefix.toml"
