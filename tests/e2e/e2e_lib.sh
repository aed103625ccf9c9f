# Sourced by the end-to-end scripts: a scratch folder $work, removed at exit
# with the X server when x_session.sh started one; fail; and the checks on a
# run recorded as $work/NAME.out, NAME.err and NAME.rc.
work=$(mktemp -d)
xvfb_pid=
cleanup() {
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# expect_status NAME STATUS: the run NAME ended with STATUS; if not, the end
# of its standard output and its standard error are shown.
expect_status() {
  [[ $(cat "$work/$1.rc" 2>/dev/null) == "$2" ]] || {
    tail -n 50 "$work/$1.out"
    cat "$work/$1.err"
    fail "$1 ended with status $(cat "$work/$1.rc" 2>/dev/null), expected $2"
  }
}

# expect_text NAME out|err TEXT: a line of NAME's standard output (or error)
# holds TEXT.
expect_text() {
  grep -qF -- "$3" "$work/$1.$2" || { cat "$work/$1.$2"; fail "$1: no line with '$3' in standard ${2/out/output}"; }
}
