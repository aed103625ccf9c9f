#!/usr/bin/env bash
# The scale benchmark: the translator, the build of its output and the run
# of the title-sized program, printed as figures and ratios against their
# targets from one run.
#
#   scale_bench.sh BUILD_DIR BENCH_DIR TRANSLATOR UNITS QEMU
#
# QUARL_BENCH_JOBS lists the job counts of the timed builds (default
# "8 $(nproc)"); each is a clean build of the generated code without ccache.
set -euo pipefail
build=$1 dir=$2 translator=$3 units=$4 qemu=$5
jobs_list=${QUARL_BENCH_JOBS:-"8 $(nproc)"}
full=$dir/scale_full
log=$dir/compile_log.txt
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

cmake --build "$build" --target bench_scale_full_inputs bench_scale_small_inputs bench_scale_small > /dev/null

echo "== translator on the full-size program"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
/usr/bin/time -f "%e %M" -o "$scratch/time" "$translator" --game "$full/title.toml" --name scale_full \
  --units "$units" --out "$scratch/out" > "$scratch/report" 2> "$scratch/stderr"
read -r tsec tkb < "$scratch/time"
functions=$(grep -o '[0-9]* functions' "$scratch/report" | cut -d' ' -f1)
# The resident part holds both images.
guest_bytes=$(stat -c %s "$full/resident.bin")
cpp_bytes=$(cat "$scratch"/out/*.cpp "$scratch"/out/*.h | wc -c)
cpp_lines=$(cat "$scratch"/out/*.cpp "$scratch"/out/*.h | wc -l)
largest=$(ls -S "$scratch"/out/scale_full_[0-9]*.cpp | head -1)
printf 'functions               %s\n' "$functions"
printf 'time                    %.1f s (target 60 s, ratio %s)\n' "$tsec" "$(ratio "$tsec" 60)"
printf 'peak memory             %.0f MB (target 2048 MB, ratio %s)\n' "$(ratio "$tkb" 1024)" "$(ratio "$tkb" 2097152)"
printf 'generated C++           %s bytes, %s lines\n' "$cpp_bytes" "$cpp_lines"
printf 'per guest function      %s bytes, %s lines\n' "$((cpp_bytes / functions))" "$((cpp_lines / functions))"
printf 'per guest KB            %s bytes, %s lines (%s guest bytes)\n' "$((cpp_bytes * 1024 / guest_bytes))" \
  "$((cpp_lines * 1024 / guest_bytes))" "$guest_bytes"
printf 'units                   %s body units + registration; largest %s, %s bytes\n' "$units" \
  "$(basename "$largest")" "$(stat -c %s "$largest")"

cmake --build "$build" --target bench_scale_full_translated > /dev/null
for jobs in $jobs_list; do
  echo "== build of the generated code at -j$jobs (no ccache)"
  find "$dir/CMakeFiles/bench_scale_full.dir" -name '*.o' -delete 2> /dev/null || true
  rm -f "$dir/bench_scale_full" "$log"
  start=$(date +%s.%N)
  CCACHE_DISABLE=1 cmake --build "$build" --target bench_scale_full -j "$jobs" > "$scratch/build.log"
  end=$(date +%s.%N)
  total=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
  rm -f "$dir/bench_scale_full"
  lstart=$(date +%s.%N)
  cmake --build "$build" --target bench_scale_full > /dev/null
  lend=$(date +%s.%N)
  link=$(awk -v a="$lstart" -v b="$lend" 'BEGIN { print b - a }')
  read -r maxkb maxsec <<< "$(sort -n "$log" | tail -1)"
  slowest=$(sort -k2 -n "$log" | tail -1 | cut -d' ' -f2)
  printf 'compile and link        %.0f s (target 600 s at -j8, ratio %s)\n' "$total" "$(ratio "$total" 600)"
  printf 'largest compiler        %.0f MB (target 2048 MB, ratio %s); slowest unit %.0f s\n' \
    "$(ratio "$maxkb" 1024)" "$(ratio "$maxkb" 2097152)" "$slowest"
  cpu=$(awk '{ s += $3 } END { print s }' "$log")
  printf 'compiles                %s, %.0f s of compiler CPU time (%.0f s per core at -j8)\n' "$(wc -l < "$log")" \
    "$cpu" "$(ratio "$cpu" 8)"
  printf 'machine load            %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
  printf 'link                    %.1f s\n' "$link"
  printf 'program size            %s bytes\n' "$(stat -c %s "$dir/bench_scale_full")"
done

echo "== the full-size program"
"$dir/bench_scale_full" "$full/resident.bin" "$full/title.qemu.out" "$qemu" "$full/title.elf" | tee "$scratch/full"
echo "== the small program"
"$dir/bench_scale_small" "$dir/scale_small/resident.bin" "$dir/scale_small/title.qemu.out" "$qemu" \
  "$dir/scale_small/title.elf" | tee "$scratch/small"
reg=$(awk '/^registration/ { print $2 }' "$scratch/full")
lf=$(awk '/^lookup/ { print $2 }' "$scratch/full")
ls=$(awk '/^lookup/ { print $2 }' "$scratch/small")
rf=$(awk '/^records/ { print $2 }' "$scratch/full")
rs=$(awk '/^records/ { print $2 }' "$scratch/small")
echo "== ratios"
printf 'registration            %s ms for %s records (target 50 ms, ratio %s)\n' "$reg" "$rf" "$(ratio "$reg" 50)"
printf 'lookup                  %s ns with %s records against %s ns with %s (ratio %s)\n' "$lf" "$rf" "$ls" "$rs" \
  "$(ratio "$lf" "$ls")"
