#!/usr/bin/env python3
"""corpus_report.py OBJDUMP READELF ROW...

Runs each corpus test program and prints, per program, level and way of
translation: how the run ended, the records it registers, the real
functions (the ELF's symbol table) among their starts and those missing,
of which how many the reference run executes, the false starts, and the
run's non-local returns.

A ROW is PROGRAM|LEVEL|WAY|ELF|EXECUTED|TEST|RECORDS|UNBUILT: the program
with its symbols, qemu-sh4's in_asm log of its reference run, the test
program, the file the test writes its record starts to, and why the test
program is not built (empty when it is).

A start is false when it is no real function's and no direct branch or call
of a real function names it from outside that function (gcc's library code
branches into its neighbours; those starts are needed). The real code is
objdump's, without the words its functions read as PC-relative literals.
"""
import re
import subprocess
import sys

MASK = 0x1FFFFFFF


def run(*command):
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


def functions(readelf, elf):
    """Start -> size of every function symbol."""
    out = {}
    for line in run(readelf, "-sW", elf).splitlines():
        f = line.split()
        if len(f) >= 8 and f[3] == "FUNC" and f[6] != "UND":
            start = int(f[1], 16) & MASK
            out[start] = max(out.get(start, 0), int(f[2], 0))
    return out


LINE = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(\S*)")
TARGET = re.compile(r"^([0-9a-f]+)(?: <|$)")
BRANCHES = {"bsr", "bra", "bt", "bf", "bt/s", "bf/s", "bt.s", "bf.s"}


def needed_starts(objdump, elf, funcs):
    """Addresses that real code branches or calls to from outside its own function."""
    insns = []
    data = set()
    for line in run(objdump, "-d", "--no-show-raw-insn", elf).splitlines():
        m = LINE.match(line)
        if not m:
            continue
        pc, op, args = int(m.group(1), 16) & MASK, m.group(2), m.group(3)
        t = TARGET.match(args)
        if op in ("mov.w", "mov.l") and t:
            lit = int(t.group(1), 16) & MASK
            data.update(range(lit, lit + (2 if op == "mov.w" else 4), 2))
        elif op in BRANCHES and t:
            insns.append((pc, int(t.group(1), 16) & MASK))
    ranges = sorted((s, s + max(n, 2)) for s, n in funcs.items())
    out = set()
    for pc, target in insns:
        if pc in data:
            continue
        # the innermost function that holds the branch
        holder = None
        for s, e in ranges:
            if s > pc:
                break
            if pc < e and (holder is None or e - s < holder[1] - holder[0]):
                holder = (s, e)
        if holder and not holder[0] <= target < holder[1]:
            out.add(target)
    return out


def executed(log):
    out = set()
    with open(log, errors="replace") as f:
        for line in f:
            if line.startswith("0x"):
                out.add(int(line[2 : line.index(":")], 16) & MASK)
    return out


def outcome(test, records):
    """How the run ended, its non-local returns, and its record starts."""
    try:
        p = subprocess.run([test], capture_output=True, text=True, timeout=1800)
        text = p.stdout + p.stderr
        ok = p.returncode == 0
    except subprocess.TimeoutExpired:
        return "timed out", None, set()
    m = re.search(r": (\d+) records, (\d+) non-local returns", text)
    nonlocal_returns = int(m.group(2)) if m else None
    try:
        with open(records) as f:
            starts = {int(line, 16) & MASK for line in f if line.strip()}
    except OSError:
        starts = set()
    if ok:
        return "matches", nonlocal_returns, starts
    stop = re.search(r"the run stopped: (.*)", text)
    if stop:
        return "stops: " + stop.group(1).strip(), nonlocal_returns, starts
    if "hooks.output" in text:
        return "output differs", nonlocal_returns, starts
    fail = re.search(r"Failure\n(.*)", text)
    return "fails: " + (fail.group(1).strip() if fail else "exit %d" % p.returncode), nonlocal_returns, starts


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    objdump, readelf = argv[1], argv[2]
    cache = {}
    header = "%-6s %-5s %-9s %7s %6s %13s %6s %9s  %s" % (
        "prog", "level", "way", "records", "found", "missing (ran)", "false", "non-local", "run")
    print(header)
    print("-" * len(header))
    for row in argv[3:]:
        program, level, way, elf, log, test, records, unbuilt = row.split("|")
        if elf not in cache:
            funcs = functions(readelf, elf)
            cache[elf] = (funcs, needed_starts(objdump, elf, funcs), executed(log))
        funcs, needed, ran = cache[elf]
        if unbuilt:
            print("%-6s %-5s %-9s %s" % (program, level, way, "not built: " + unbuilt))
            continue
        how, nonlocal_returns, starts = outcome(test, records)
        real = set(funcs)
        missing = real - starts
        false = starts - real - needed
        print("%-6s %-5s %-9s %7d %6d %6d (%4d) %6d %9s  %s" % (
            program, level, way, len(starts), len(real & starts), len(missing), len(missing & ran), len(false),
            "-" if nonlocal_returns is None else nonlocal_returns, how))
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
