#!/bin/sh
# scale_shapes.sh FILE.S...
#   Fails unless the generated images hold at least one of each shape below
#   (a pattern over whole lines of the assembly), so that a smaller size or
#   another seed cannot drop a shape without notice.
set -eu
shapes='far jump by a word literal|mov\.w (\.L\w+), r(\d)\n\tbraf r\2\n
far jump, register saved around it|mov\.l r13, @-r15\n\tmov\.w \.L\w+, r13\n\tbraf r13\n\tmov\.l @r15\+, r13\n
far jump by a long literal|mov\.l \.L\w+, r1\n\tbraf r1\n\tnop\n(\.L\w+):\n
jump table as the translator first knew it|shll r6\n\tmov r6, r2\n\tmova \.L\w+, r0\n\tmov\.w @\(r0,r2\), r0\n\tbraf r0\n
word table scaled by ADD|add r(\d), r\1\n\tmov\.w @\(r0,r\1\), r\d\n\tbraf
signed byte table|mova \.L\w+, r0\n\tmov\.b @\(r0,r\d\), r(\d)\n\tbraf r\1\n
unsigned byte table|mov\.b @\(r0,r\d\), r(\d)\n\textu\.b r\1, r\1\n\tbraf r\1\n
table bounded in the block before|bf (\.L\w+)\n\tbra \.L\w+\n\tnop\n\1:\n\tmova
masked table index|and #7, r0\n\tmov r0, r\d\n\tmova
tail jump through a literal|\n\tjmp @r\d\n\t(nop|lds\.l @r15\+, pr)\n
BSRF by a literal difference|bsrf r2\n
call through a constant chain|add #4, r3\n\tjsr @r3\n
interpreter dispatch|mov\.b @r12\+, r6\n\textu\.b r6, r6\n
type test with a load in the slot|tst #\d+, r0\n\tb[tf]/s \.L\w+\n\tmov\.l @\(\d+,r11\), r1\n
interpreter state in the frame|mov\.l @\(12,r14\), r1\n\tmov r1, r2\n\tadd #1, r2\n\tmov\.l r2, @\(12,r14\)\n\tmov\.b @r1, r1\n
long table, bound jumped around|cmp/hi r2, r1\n\tbf (\.L\w+)\n\tbra \.L\w+\n\tnop\n\1:\n\tmova \.L\w+, r0\n\tshll2 r1\n\tmov\.l @\(r0,r1\), r1\n\tbraf r1\n
double to float|fcnvds dr0, fpul\n'
status=0
IFS='
'
for row in $shapes; do
  name=${row%%|*}
  pattern=${row#*|}
  if ! cat "$@" | grep -Pzq -- "$pattern"; then
    echo "no $name" >&2
    status=1
  fi
done
exit $status
