#!/usr/bin/env bash
# The global symbols ARCHIVE defines are those REFERENCE defines:
#   same_symbols.sh NM REFERENCE ARCHIVE
set -uo pipefail
nm=$1 reference=$2 archive=$3
defined() { "$nm" -g --defined-only "$1" | awk 'NF == 3 {print $3}' | sort; }
diff <(defined "$reference") <(defined "$archive")
