#!/usr/bin/env bash
# corpus_speed.sh QEMU EMPTY_ELF NAME|TEST|ELF|NATIVE|UNBUILT...
#   Times each corpus program's work translated, under qemu-sh4 and natively,
#   RUNS times each (default 5), and prints the medians and the ratios.
#   The work is the program without the process's start-up, which for a
#   short program (libm) is most of a run: the translated time is the guest
#   run its differential test program reports (without loading the image
#   and comparing the output), the native time is what the native build's
#   main reports, and the qemu-sh4 time is the run less that of EMPTY_ELF,
#   a program of the same start-up that does nothing. The whole runs are
#   printed too. A translated run that does not pass is reported with the
#   line it stopped with instead of a time, and one whose test program is
#   not built (UNBUILT says why) with that reason.
set -euo pipefail
qemu=$1 empty=$2
shift 2
runs=${RUNS:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a ~ /^[0-9.]+$/ && b > 0) printf "%.2f", a / b; else print "-" }'; }

# runs the command RUNS times; prints the median of the whole run's time and
# the median of the work time that sed expression $1 takes from its output
# (or "-" when $1 is empty).
measure() {
  local pattern=$1 wall=() inner=() i start end
  shift
  for i in $(seq "$runs"); do
    start=$(date +%s.%N)
    "$@" > "$work/out" 2>&1 || return 1
    end=$(date +%s.%N)
    wall+=("$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f", e - s }')")
    if [[ -n "$pattern" ]]; then
      inner+=("$(sed -n "$pattern" "$work/out" | head -n 1)")
      [[ -n "${inner[-1]}" ]] || return 1
    fi
  done
  local w n="-"
  w=$(printf '%s\n' "${wall[@]}" | median)
  [[ -z "$pattern" ]] || n=$(printf '%s\n' "${inner[@]}" | median)
  echo "$w $n"
}

secs() { [[ "$1" =~ ^-?[0-9.]+$ ]] && printf '%.4fs' "$1" || printf '%s' "$1"; }

if r=$(measure "" "$qemu" "$empty"); then read -r empty_wall _ <<< "$r"; else empty_wall=0; fi
printf 'qemu-sh4 start-up (a program that does nothing): %s; machine load %s\n' "$(secs "$empty_wall")" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %11s %11s %11s %14s %12s   %s\n' program translated qemu-sh4 native "transl/native" "transl/qemu" \
  "whole runs: translated, qemu-sh4, native"
for row in "$@"; do
  IFS='|' read -r name test elf native unbuilt <<< "$row"
  if r=$(measure "" "$qemu" "$elf"); then
    read -r qwall _ <<< "$r"
    qwork=$(awk -v a="$qwall" -v b="$empty_wall" 'BEGIN { printf "%.6f", a - b }')
  else
    qwall=failed qwork=failed
  fi
  if r=$(measure 's/^work \([0-9.]*\) s$/\1/p' "$native"); then read -r nwall nwork <<< "$r"; else nwall=failed nwork=failed; fi
  if [[ -n "$unbuilt" ]]; then
    printf '%-10s %11s %11s %11s   not built: %s\n' "$name" "-" "$(secs "$qwork")" "$(secs "$nwork")" "$unbuilt"
  elif r=$(measure 's/.* cycles, run \([0-9.]*\) s$/\1/p' "$test"); then
    read -r twall twork <<< "$r"
    printf '%-10s %11s %11s %11s %14s %12s   %s, %s, %s\n' "$name" "$(secs "$twork")" "$(secs "$qwork")" \
      "$(secs "$nwork")" "$(ratio "$twork" "$nwork")" "$(ratio "$twork" "$qwork")" "$(secs "$twall")" \
      "$(secs "$qwall")" "$(secs "$nwall")"
  else
    stop=$(sed -n 's/.*exception with description "\(.*\)" thrown.*/\1/p' "$work/out" | head -n 1)
    [[ -n "$stop" ]] || stop=$(grep -m1 -e 'Failure' -e 'Expected' "$work/out" || true)
    printf '%-10s %11s %11s %11s   translated run stopped: %s\n' "$name" "-" "$(secs "$qwork")" "$(secs "$nwork")" \
      "$stop"
  fi
done
