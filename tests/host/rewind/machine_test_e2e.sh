#!/usr/bin/env bash
# The rewind machine test run by the program as a user runs it. One case per call:
#   machine_test_e2e.sh pass       FE_PROGRAM FE_SPIN_TOML   (about 12,000 guest frames)
#   machine_test_e2e.sh incomplete PROGRAM SAMPLE_TOML
#   machine_test_e2e.sh refusals   PROGRAM SAMPLE_TOML
set -uo pipefail
case_name=$1 program=$2 game=$3
source "$(dirname "${BASH_SOURCE[0]}")/../../e2e/e2e_lib.sh"

# run NAME ENV... -- OPTIONS...: output in $work/NAME.out and .err, status in .rc.
run() {
  local name=$1
  shift
  local envs=()
  while [[ $1 != -- ]]; do envs+=("$1"); shift; done
  shift
  env "${envs[@]}" "$program" --config "$game" --rtc-seed 1000000000 "$@" > "$work/$name.out" 2> "$work/$name.err"
  echo $? > "$work/$name.rc"
}
expect_exact_err() {
  [[ $(cat "$work/$1.err") == "$2" ]] || { cat "$work/$1.err"; fail "$1: standard error is not exactly '$2'"; }
}

case $case_name in
  pass)
    # The front-end program's spinning entry stores on every turn, so the
    # replay is compared over millions of hashed stores.
    run spin ZVT_REWIND_MACHINE_TEST=1 -- --max-frames 11020
    expect_status spin 0
    grep '^rewind machine test' "$work/spin.out" > "$work/lines"
    pattern='^rewind machine test: compressed state [0-9]+ bytes
rewind machine test: captured frame 10000 at pc [0-9a-f]{8}
rewind machine test: restored to frame 10000
rewind machine test: PASS [0-9]+ identical writes, hash [0-9a-f]{16}, frame 11000$'
    [[ $(cat "$work/lines") =~ $pattern ]] || { cat "$work/spin.out"; fail "machine test lines"; }
    writes=$(sed -n 's/.*PASS \([0-9]*\) identical.*/\1/p' "$work/lines")
    [[ $writes -gt 1000000 ]] || fail "only $writes stores compared"
    ! grep -q 'did not complete' "$work/spin.err" || fail "a passed test reported as incomplete"
    expect_text spin out "stop: frame limit"
    ;;
  incomplete)
    # The sample returns from its entry long before frame 10,000: the run
    # itself ends normally, the test did not complete, status 1.
    run sample ZVT_REWIND_MACHINE_TEST=1 -- --kvx "$work/card"
    expect_status sample 1
    expect_exact_err sample "rewind machine test did not complete"
    expect_text sample out "sample: all steps passed"
    expect_text sample out "stop: returned from the entry function"
    ! grep -q '^rewind machine test:' "$work/sample.out" || fail "the test captured before frame 10,000"
    # Switched off by any value not starting with 1.
    run off ZVT_REWIND_MACHINE_TEST=0 -- --kvx "$work/card"
    expect_status off 0
    ;;
  refusals)
    machine='rewind machine test requires headless mode without another probe/write log'
    rewind='rewind requires a window without another probe, write log or WAV recording'
    run hash ZVT_REWIND_MACHINE_TEST=1 -- --write-hash "$work/h"
    expect_status hash 2
    expect_exact_err hash "$machine"
    run log ZVT_REWIND_MACHINE_TEST=1 -- --write-log "$work/l"
    expect_status log 2
    expect_exact_err log "$machine"
    run flag ZVT_REWIND_MACHINE_TEST= -- --rewind
    expect_status flag 2
    expect_exact_err flag "$rewind"
    run env ZVT_REWIND=1 -- --kvx "$work/card"
    expect_status env 2
    expect_exact_err env "$rewind"
    ;;
  *)
    fail "unknown case $case_name"
    ;;
esac
echo "ok: $case_name"
