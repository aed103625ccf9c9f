#!/usr/bin/env bash
# Speed of the headless run on the sample title, as guest seconds per host
# second: the program runs the sample to its natural end RUNS times (fresh
# card, fixed clock seed); the guest time comes from the end-of-run report,
# the host time from this script's own clock around each whole process. The
# median is printed beside the target of 10 times real time.
#   sample_speed.sh PROGRAM GAME_FILE [RUNS]
set -euo pipefail
program=$1 game=$2 runs=${3:-7}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ratios=()
for i in $(seq "$runs"); do
  rm -f "$work/card"
  start=$(date +%s.%N)
  "$program" --config "$game" --rtc-seed 1000000000 --kvx "$work/card" > "$work/out" 2> "$work/err"
  end=$(date +%s.%N)
  guest=$(sed -n 's/^guest: \([0-9.]*\) s.*/\1/p' "$work/out")
  grep -q "sample: all steps passed" "$work/out" || { cat "$work/out" "$work/err"; echo "sample run failed"; exit 1; }
  ratios+=("$(awk -v g="$guest" -v s="$start" -v e="$end" 'BEGIN { printf "%.2f", g / (e - s) }')")
  echo "run $i: guest ${guest} s in $(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }') s host"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
echo "sample headless: ${median} guest seconds per host second (median of ${runs}; target 10, ratio to target $(awk -v m="$median" 'BEGIN { printf "%.2f", m / 10 }'))"
