#!/usr/bin/env bash
# Checks that compare the translator's output files. Every path comes as an
# argument, never as shell text:
#   translation_checks.sh deterministic WORK REFERENCE TRANSLATOR ARG...
#     two translations into WORK/a and WORK/b equal each other and REFERENCE
#   translation_checks.sh quiet WORK TRANSLATOR ARG...
#     the translation into WORK reports nothing on standard error
#   translation_checks.sh generated WORK IMAGE REFERENCE -- TITLEGEN ARG... -- TRANSLATOR ARG...
#     the generator writes WORK/image.S equal to IMAGE, and the translation
#     into WORK/out equals REFERENCE
#   translation_checks.sh balanced DIR NAME UNITS
#     DIR holds UNITS files NAME_<n>.cpp, none more than a tenth above the mean
# The translator and generator get --out last.
set -uo pipefail
mode=$1
shift
fail() { echo "FAIL: $*"; exit 1; }

case $mode in
  deterministic)
    work=$1 reference=$2
    shift 2
    rm -rf "$work"
    "$@" --out "$work/a" > /dev/null || fail "the first translation failed"
    "$@" --out "$work/b" > /dev/null || fail "the second translation failed"
    diff -r "$work/a" "$work/b" || fail "two translations differ"
    diff -r "$work/a" "$reference" || fail "the translation differs from the build's"
    ;;
  quiet)
    work=$1
    shift
    rm -rf "$work"
    "$@" --out "$work" 2> "$work.err" > /dev/null || { cat "$work.err"; fail "the translation failed"; }
    [[ ! -s $work.err ]] || { cat "$work.err"; fail "the translator reported the above"; }
    ;;
  generated)
    work=$1 image=$2 reference=$3
    shift 3
    [[ $1 == -- ]] || fail "usage: generated WORK IMAGE REFERENCE -- TITLEGEN ... -- TRANSLATOR ..."
    shift
    generator=()
    while (($#)) && [[ $1 != -- ]]; do
      generator+=("$1")
      shift
    done
    shift
    rm -rf "$work"
    mkdir -p "$work"
    "${generator[@]}" --out "$work/image.S" || fail "the generator failed"
    cmp "$work/image.S" "$image" || fail "the generator wrote another program"
    "$@" --out "$work/out" > /dev/null || fail "the translation failed"
    diff -r "$work/out" "$reference" || fail "the translation differs from the build's"
    ;;
  balanced)
    dir=$1 name=$2 units=$3
    stat -c %s "$dir/$name"_[0-9]*.cpp | awk -v units="$units" '
      { s += $1; if ($1 > m) m = $1; n++ }
      END { printf "largest %d, mean %d\n", m, s / n; exit !(n == units && m * 10 <= s / n * 11) }'
    ;;
  *) fail "unknown check $mode" ;;
esac
