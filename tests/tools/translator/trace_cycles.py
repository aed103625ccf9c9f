#!/usr/bin/env python3
"""Expected translated cycle count of a whole guest run from qemu's trace.

usage: trace_cycles.py QEMU ELF OBJCOPY OUT

Runs the program under qemu-sh4 one instruction per block with an exec
trace, counts every executed instruction (delay slots included) and adds one
for every taken BT/BF (opcode 0x89xx/0x8Bxx whose next pc is not pc + 2).
Writes the sum to OUT.
"""
import os
import re
import subprocess
import sys
import tempfile


def main():
    qemu, elf, objcopy, out = sys.argv[1:5]
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "trace.log")
        text = os.path.join(tmp, "text.bin")
        subprocess.run([qemu, "-singlestep", "-d", "exec,nochain", "-D", log, elf],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run([objcopy, "-O", "binary", "-j", ".text", elf, text], check=True)
        # .text starts at the link address of the test programs.
        base = 0x0C010000
        code = open(text, "rb").read()
        pcs = [int(m.group(1), 16)
               for m in re.finditer(r"\[[0-9a-f]+/([0-9a-f]+)/", open(log).read())]
    taken = 0
    for pc, nxt in zip(pcs, pcs[1:]):
        off = pc - base
        if 0 <= off < len(code) - 1 and code[off + 1] in (0x89, 0x8B) and nxt != pc + 2:
            taken += 1
    with open(out, "w") as f:
        f.write("%d\n" % (len(pcs) + taken))


if __name__ == "__main__":
    main()
