#!/bin/sh
# Runs one command of a build rule with its standard output in a file, so
# that the rule needs no shell text of its own and every path stays an
# argument:
#   output_to.sh FILE COMMAND [ARG...]
# FILE is written beside it and renamed over it only when the command
# succeeds, so a failed run leaves no file that looks made. FILE /dev/null
# discards the output.
set -u
out=$1
shift
if [ "$out" = /dev/null ]; then
  exec "$@" > /dev/null
fi
"$@" > "$out.new" || { status=$?; rm -f "$out.new"; exit "$status"; }
mv -f "$out.new" "$out"
