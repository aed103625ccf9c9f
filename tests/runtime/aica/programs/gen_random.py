#!/usr/bin/env python3
"""Writes random.S: a fixed-seed stream of data-processing, multiply, single
and block transfer instructions, limited to the forms on which qemu-arm and
the interpreter agree (no R15 operands or destinations, aligned accesses,
conditions other than NV), for the step-by-step comparison."""
import random
import sys

rng = random.Random(20240611)
out = []
emit = out.append

DP = ["and", "eor", "sub", "rsb", "add", "adc", "sbc", "rsc",
      "tst", "teq", "cmp", "cmn", "orr", "mov", "bic", "mvn"]
CONDS = ["eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc",
         "hi", "ls", "ge", "lt", "gt", "le", ""]
SHIFTS = ["lsl", "lsr", "asr", "ror"]
AMOUNTS = [0, 1, 31, 32, 33, 255, 256, 0x120, 4, 16]
DATA = "r11"  # base of the data buffer; r12 is scratch


def reg():
    return "r%d" % rng.randrange(11)


def value():
    return rng.choice([0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x80000001,
                       rng.getrandbits(32), rng.getrandbits(32), rng.getrandbits(8)])


def operand():
    kind = rng.randrange(3)
    if kind == 0:
        rot = rng.randrange(16) * 2
        imm = rng.getrandbits(8)
        v = ((imm >> rot) | (imm << (32 - rot))) & 0xFFFFFFFF if rot else imm
        return "#0x%x" % v
    if kind == 1:
        sh = rng.choice(SHIFTS)
        n = rng.randrange(33) if sh in ("lsr", "asr") else rng.randrange(32)
        if sh == "ror" and rng.random() < 0.3:
            return "%s, rrx" % reg()
        if n == 0 and sh != "lsl":
            n = 32 if sh in ("lsr", "asr") else 1
        return "%s, %s #%d" % (reg(), sh, n)
    return "%s, %s %s" % (reg(), rng.choice(SHIFTS), reg())


def data_processing():
    op = rng.randrange(16)
    cond = rng.choice(CONDS) if rng.random() < 0.4 else ""
    name = DP[op]
    if 8 <= op <= 11:
        emit("    %s%s %s, %s" % (name, cond, reg(), operand()))
    else:
        s = "s" if rng.random() < 0.5 else ""
        if op in (13, 15):
            emit("    %s%s%s %s, %s" % (name, s, cond, reg(), operand()))
        else:
            emit("    %s%s%s %s, %s, %s" % (name, s, cond, reg(), reg(), operand()))


def multiply():
    regs = rng.sample(range(11), 4)
    r = ["r%d" % x for x in regs]
    s = "s" if rng.random() < 0.5 else ""
    kind = rng.randrange(6)
    if kind == 0:
        emit("    mul%s %s, %s, %s" % (s, r[0], r[1], r[2]))
    elif kind == 1:
        emit("    mla%s %s, %s, %s, %s" % (s, r[0], r[1], r[2], r[3]))
    else:
        name = ["umull", "umlal", "smull", "smlal"][kind - 2]
        emit("    %s%s %s, %s, %s, %s" % (name, s, r[0], r[1], r[2], r[3]))


def transfer():
    kind = rng.randrange(8)
    rd = reg()
    if kind == 0:
        emit("    %s %s, [%s, #%d]" % (rng.choice(["ldr", "str"]), rd, DATA, 4 * rng.randrange(64)))
    elif kind == 1:
        emit("    %s %s, [%s, #%d]" % (rng.choice(["ldrb", "strb"]), rd, DATA, rng.randrange(256)))
    elif kind == 2:
        emit("    mov r12, #%d" % rng.randrange(64))
        emit("    %s %s, [%s, r12, lsl #2]" % (rng.choice(["ldr", "str"]), rd, DATA))
    elif kind == 3:
        emit("    add r12, %s, #%d" % (DATA, 4 * rng.randrange(32, 64)))
        form = rng.choice(["[r12, #-%d]!", "[r12], #%d", "[r12, #%d]!", "[r12], #-%d"])
        emit("    %s %s, %s" % (rng.choice(["ldr", "str", "ldrb", "strb"]), rd, form % (4 * rng.randrange(16))))
    elif kind == 4:
        emit("    %s %s, [%s, #%d]" % (rng.choice(["ldrsb", "ldrsh"]), rd, DATA, 2 * rng.randrange(100)))
    elif kind == 5:
        emit("    add r12, %s, #%d" % (DATA, 4 * rng.randrange(64)))
        emit("    %s %s, %s, [r12]" % (rng.choice(["swp", "swpb"]), rd, reg()))
    elif kind == 6:
        emit("    add r12, %s, #%d" % (DATA, 4 * rng.randrange(16, 48)))
        lst = sorted(rng.sample(range(11), rng.randrange(1, 8)))
        mode = rng.choice(["ia", "ib", "da", "db"])
        wb = rng.choice(["", "!"])
        emit("    %s%s r12%s, {%s}" % (rng.choice(["ldm", "stm"]), mode, wb, ", ".join("r%d" % x for x in lst)))
    else:
        emit("    mov r12, #%d" % rng.choice([0, 1, 2, 3]))
        emit("    ldr %s, [%s, r12, lsr #32]" % (rd, DATA))


def set_register(r):
    emit("    ldr %s, =0x%08x" % (r, value()))


emit("    .syntax unified")
emit("    .text")
emit("    .global test_main")
emit("test_main:")
emit("    stmfd sp!, {r4-r11, lr}")
emit("    ldr r12, =out_ptr")
emit("    str r0, [r12]")
emit("    ldr r11, =buffer")
for i in range(11):
    set_register("r%d" % i)
for block in range(60):
    for _ in range(40):
        x = rng.random()
        if x < 0.55:
            data_processing()
        elif x < 0.65:
            multiply()
        elif x < 0.9:
            transfer()
        elif x < 0.95:
            emit("    msr cpsr_f, #0x%x" % (rng.randrange(16) << 28))
        else:
            r = reg()
            emit("    mov %s, #%d" % (r, rng.choice(AMOUNTS)) if rng.random() < 0.5 else "    ldr %s, =0x%08x" % (r, value()))
    emit("    b 1f")
    emit("    .ltorg")
    emit("1:")
emit("    ldr r12, =out_ptr")
emit("    ldr r12, [r12]")
emit("    stmia r12, {r0-r10}")
emit("    mrs r0, cpsr")
emit("    and r0, r0, #0xF0000000")
emit("    str r0, [r12, #44]")
emit("    mov r0, #12")
emit("    ldmfd sp!, {r4-r11, pc}")
emit("    .ltorg")
emit("    .data")
emit("    .balign 4")
emit("out_ptr: .word 0")
emit("buffer:")
for i in range(128):
    emit("    .word 0x%08x" % rng.getrandbits(32))

with open(sys.argv[1], "w") as f:
    f.write("\n".join(out) + "\n")
