#!/usr/bin/env bash
# corpus_speed.sh QEMU NAME|TEST|ELF|NATIVE|UNBUILT...
#   Times each corpus program translated (its differential test program,
#   which loads the image, runs it and compares the output), under qemu-sh4
#   and natively, RUNS times each (default 5), and prints the medians and the
#   ratios. A translated run that does not pass is reported with the line it
#   stopped with instead of a time, and one whose test program is not built
#   (UNBUILT says why) with that reason.
set -euo pipefail
qemu=$1
shift
runs=${RUNS:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

median_time() {
  local times=() i start end
  for i in $(seq "$runs"); do
    start=$(date +%s.%N)
    "$@" > "$work/out" 2>&1 || return 1
    end=$(date +%s.%N)
    times+=("$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f", e - s }')")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

printf '%-10s %12s %12s %12s %14s %14s\n' program translated qemu-sh4 native "transl/native" "transl/qemu"
for row in "$@"; do
  IFS='|' read -r name test elf native unbuilt <<< "$row"
  q=$(median_time "$qemu" "$elf") || q=failed
  n=$(median_time "$native") || n=failed
  if [[ -n "$unbuilt" ]]; then
    printf '%-10s %12s %11.4fs %11.4fs   not built: %s\n' "$name" "-" "$q" "$n" "$unbuilt"
  elif t=$(median_time "$test"); then
    printf '%-10s %11.4fs %11.4fs %11.4fs %14s %14s\n' "$name" "$t" "$q" "$n" \
      "$(awk -v a="$t" -v b="$n" 'BEGIN { printf "%.2f", a / b }')" \
      "$(awk -v a="$t" -v b="$q" 'BEGIN { printf "%.2f", a / b }')"
  else
    stop=$(sed -n 's/.*exception with description "\(.*\)" thrown.*/\1/p' "$work/out" | head -n 1)
    [[ -n "$stop" ]] || stop=$(grep -m1 -e 'Failure' -e 'Expected' "$work/out" || true)
    printf '%-10s %12s %11.4fs %11.4fs   translated run stopped: %s\n' "$name" "-" "$q" "$n" "$stop"
  fi
done
