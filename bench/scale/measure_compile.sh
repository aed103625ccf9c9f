#!/bin/sh
# Compile launcher of the scale benchmark: runs the compile under GNU time
# and appends "max-RSS-KB seconds user-seconds" of it (its largest
# process for the memory) to $1.
log=$1
shift
exec /usr/bin/time -f "%M %e %U" -a -o "$log" "$@"
