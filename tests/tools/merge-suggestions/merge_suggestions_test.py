#!/usr/bin/env python3
"""tools/merge-suggestions on a table of game files and suggestion files.

    merge_suggestions_test.py TOOL
"""

import os
import stat
import subprocess
import sys
import tempfile
import textwrap
import tomllib

TOOL = sys.argv[1]

SUGGESTED = textwrap.dedent("""\
    # Suggested by quarl from a run that stopped: returned from the entry function.
    [functions]
    extra = [0x8C010200,  # called 3 times
             0x8C010300]  # called 1 time

    # Regions the program copied out of the image and ran from somewhere else.
      [[relocations]]  # RAM 0x8cfe0000 reproduces image 0x8c0101cc for 36 bytes
      source = 0x8C0101CC
      size = 0x24
      dest = 0x8CFE0000
    """)

WITH_ENTRIES = textwrap.dedent("""\
    [[relocations]]
    source = 0x8C010068
    size = 40
    dest = 0x8C000000
    entries = [0x8C000000, 0x8C000010]
    """)

BOOT_SECTORS = textwrap.dedent("""\
    [[relocations]]  # call target 0x8c00fa00: the boot sectors the BIOS loaded
    image = "boot_sectors.bin"
    source = 0x8C008000
    size = 0x8000
    dest = 0x8C008000
    no_fold = true
    entries = [0x8C00FA00]
    """)

# name, game file, suggestions, expected extra (physical), expected
# relocation count, expected entries of the first relocation (or None),
# a line that must be in the merged file
CASES = [
    ("extra kept with its comments", textwrap.dedent("""\
        # my game
        [game]
        id = "x"   # keep me

        [functions]
        extra = [0x8C010100,  # first
                 0x8C010200]  # second
        """), SUGGESTED, {0x0C010100, 0x0C010200, 0x0C010300}, 1, None, "id = \"x\"   # keep me"),
    ("no extra key", "[functions]\nsymbols = \"a.sym\"\n", SUGGESTED, {0x0C010200, 0x0C010300}, 1, None,
     "symbols = \"a.sym\""),
    ("no functions table", "[game]\nid = \"x\"\n", SUGGESTED, {0x0C010200, 0x0C010300}, 1, None, "[game]"),
    ("an empty extra", "[functions]\nextra = []\n", SUGGESTED, {0x0C010200, 0x0C010300}, 1, None, None),
    ("known in another segment", "[functions]\nextra = [0x0C010200, 0xAC010300]\n", SUGGESTED,
     {0x0C010200, 0x0C010300}, 1, None, "extra = [0x0C010200, 0xAC010300]"),
    ("a relocation already there", "[[relocations]]\nsource = 0x8C0101CC\nsize = 36\ndest = 0x8CFE0000\n",
     SUGGESTED, {0x0C010200, 0x0C010300}, 1, [], None),
    ("entries merged into a relocation",
     "# vectors\n[[relocations]]  # the vector code\nsource = 0x8C010068\nsize = 40\ndest = 0x8C000000\n"
     "entries = [0x8C000000]\nno_fold = true\n",
     WITH_ENTRIES, set(), 1, [0x8C000000, 0x8C000010], "no_fold = true"),
    ("entries added to a relocation without them",
     "[[relocations]]\nsource = 0x8C010068\nsize = 40\ndest = 0x8C000000\n\n[hle]\n0x8C001000 = \"sysinfo\"\n",
     WITH_ENTRIES, set(), 1, [0x8C000000, 0x8C000010], "0x8C001000 = \"sysinfo\""),
    ("a relocation loaded from an image file", "[game]\nid = \"x\"\n", BOOT_SECTORS, set(), 1, [0x8C00FA00],
     'image = "boot_sectors.bin"\nsource = 0x8C008000\nsize = 0x8000\ndest = 0x8C008000\nno_fold = true\n'),
    # Valid TOML written in other ways.
    ("a table header with spaces", "[ functions ]  # mine\nextra = [0x8C010100]\n", SUGGESTED,
     {0x0C010100, 0x0C010200, 0x0C010300}, 1, None, "[ functions ]  # mine"),
    ("a multi-line extra with a trailing comma", "[functions]\nextra = [\n    0x8C010100,\n]\n", SUGGESTED,
     {0x0C010100, 0x0C010200, 0x0C010300}, 1, None, "    0x8C010100,\n"),
    ("a multi-line extra without one", "[functions]\nextra = [\n    0x8C010100  # mine\n]\n", SUGGESTED,
     {0x0C010100, 0x0C010200, 0x0C010300}, 1, None, "# mine"),
    ("a relocation header with spaces",
     "[[ relocations ]]\nsource = 0x8C010068\nsize = 40\ndest = 0x8C000000\nentries = [\n  0x8C000000,\n]\n",
     WITH_ENTRIES, set(), 1, [0x8C000000, 0x8C000010], "[[ relocations ]]"),
    ("CR LF line ends", "# mine\r\n[functions]\r\nextra = [0x8C010100]\r\n\r\n[hle]\r\n0x8C001000 = \"sysinfo\"\r\n",
     SUGGESTED, {0x0C010100, 0x0C010200, 0x0C010300}, 1, None, "# mine\r\n"),
    ("a byte-order mark", "\ufeff[functions]\nextra = [0x8C010100]\n", SUGGESTED,
     {0x0C010100, 0x0C010200, 0x0C010300}, 1, None, None),
]

# Game files a merge must refuse (status 2, a message, the file untouched).
BAD_GAMES = [
    ("entries not an array", "[[relocations]]\nsource = 0x8C0101CC\nsize = 36\ndest = 0x8CFE0000\nentries = \"abc\"\n",
     "relocation 1: entries is not an array"),
    ("a size that is not a number", "[[relocations]]\nsource = 0x8C0101CC\nsize = \"36\"\ndest = 0x8CFE0000\n",
     "is not a 32-bit address"),
    ("a deeply nested array", "x = " + "[" * 3000 + "]" * 3000 + "\n", "nests its values too deeply"),
    ("not UTF-8", "# \udcff\n", "is not valid TOML"),
]

BAD_SUGGESTIONS = [
    ("not TOML", "[[functions\n", "is not valid TOML"),
    ("extra not an array", "[functions]\nextra = \"0x8C010000\"\n", "extra is not an array"),
    ("a string address", "[functions]\nextra = [\"0x8C010000\"]\n", "is not a 32-bit address"),
    ("a relocation without dest", "[[relocations]]\nsource = 0x8C010000\nsize = 4\n", "has no dest"),
    ("an address too large", "[functions]\nextra = [0x1FFFFFFFF]\n", "is not a 32-bit address"),
]

failures = 0


def check(ok, text):
    global failures
    if not ok:
        failures += 1
        print(f"FAIL: {text}")


def run(*args):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=30)


def write(path, text):
    with open(path, "wb") as f:
        f.write(text.encode("utf-8", "surrogateescape"))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def physical(values):
    return {v & 0x1FFFFFFF for v in values}


with tempfile.TemporaryDirectory() as work:
    for name, game, suggested, extra, relocations, entries, kept in CASES:
        game_path = os.path.join(work, "game.toml")
        suggested_path = os.path.join(work, "suggested.toml")
        write(game_path, game)
        write(suggested_path, suggested)
        os.chmod(game_path, 0o640)
        first = run(suggested_path, game_path)
        check(first.returncode == 0, f"{name}: status {first.returncode}: {first.stderr}")
        raw = read(game_path)
        merged = raw.decode("utf-8")
        data = tomllib.loads(merged.removeprefix("\ufeff"))
        if "\r\n" in game:
            check(raw.count(b"\n") == raw.count(b"\r\n"), f"{name}: line ends mixed: {raw!r}")
        if game.startswith("\ufeff"):
            check(merged.startswith("\ufeff") and merged.count("\ufeff") == 1, f"{name}: the mark was not kept")
        check(physical(data.get("functions", {}).get("extra", [])) == extra, f"{name}: extra {merged}")
        check(len(data.get("relocations", [])) == relocations, f"{name}: relocations {merged}")
        if entries is not None:
            check(data["relocations"][0].get("entries", []) == entries, f"{name}: entries {merged}")
        if kept:
            check(kept in merged, f"{name}: '{kept}' was not kept: {merged}")
        check(stat.S_IMODE(os.stat(game_path).st_mode) == 0o640, f"{name}: the file's mode changed")
        check(merged.startswith(game.rstrip("\n").split("\n")[0]), f"{name}: the file no longer starts as it did")
        second = run(suggested_path, game_path)
        check(second.returncode == 0 and "nothing new" in second.stdout and read(game_path) == raw,
              f"{name}: a second merge changed something: {second.stdout}")
        check(sorted(os.listdir(work)) == ["game.toml", "suggested.toml"], f"{name}: files left: {os.listdir(work)}")

    game_path = os.path.join(work, "game.toml")
    original = "[functions]\nextra = [0x8C010100]  # mine\n"
    for name, suggested, message in BAD_SUGGESTIONS:
        open(game_path, "w").write(original)
        suggested_path = os.path.join(work, "suggested.toml")
        open(suggested_path, "w").write(suggested)
        result = run(suggested_path, game_path)
        check(result.returncode == 2, f"{name}: status {result.returncode}")
        check(message in result.stderr, f"{name}: no '{message}' in: {result.stderr}")
        check(open(game_path).read() == original, f"{name}: the game file changed")

    for name, game, message in BAD_GAMES:
        write(game_path, game)
        write(suggested_path, SUGGESTED)
        result = run(suggested_path, game_path)
        check(result.returncode == 2 and message in result.stderr and "Traceback" not in result.stderr,
              f"{name}: status {result.returncode}: {result.stderr}")
        check(read(game_path) == game.encode("utf-8", "surrogateescape"), f"{name}: the game file changed")

    # A link is merged into the file it names and stays a link; a read-only
    # file and a FIFO are refused (the FIFO without waiting for a writer).
    os.makedirs(os.path.join(work, "real"))
    real = os.path.join(work, "real", "game.toml")
    link = os.path.join(work, "link.toml")
    write(real, "[functions]\nextra = [0x8C010100]\n")
    os.chmod(real, 0o600)
    os.symlink(os.path.join("real", "game.toml"), link)
    write(suggested_path, SUGGESTED)
    result = run(suggested_path, link)
    check(result.returncode == 0 and os.path.islink(link) and b"0x8C010300" in read(real)
          and stat.S_IMODE(os.stat(real).st_mode) == 0o600, f"a linked game file: {result.stderr}")
    write(game_path, original)
    os.chmod(game_path, 0o444)
    result = run(suggested_path, game_path)
    check(result.returncode == 2 and "the file is read-only" in result.stderr and read(game_path) == original.encode(),
          f"a read-only game file: {result.returncode} {result.stderr}")
    os.chmod(game_path, 0o644)
    fifo = os.path.join(work, "fifo.toml")
    os.mkfifo(fifo)
    for args in ((fifo, game_path), (suggested_path, fifo)):
        result = run(*args)
        check(result.returncode == 2 and "not a regular file" in result.stderr, f"a FIFO {args}: {result.stderr}")
    os.unlink(fifo)
    os.unlink(link)

    # Merges into one file at once take turns: each one's start is kept.
    for attempt in range(8):
        write(game_path, original)
        starts = [0x8C020000 + 0x100 * k for k in range(4)]
        for k, start in enumerate(starts):
            write(os.path.join(work, f"s{k}.toml"), f"[functions]\nextra = [0x{start:08X}]\n")
        merges = [subprocess.Popen([TOOL, os.path.join(work, f"s{k}.toml"), game_path], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE) for k in range(len(starts))]
        statuses = [m.wait(timeout=60) for m in merges]
        got = set(tomllib.loads(read(game_path).decode())["functions"]["extra"])
        check(statuses == [0] * len(starts) and got == {0x8C010100, *starts},
              f"merges at once, attempt {attempt}: {statuses} {sorted(hex(a) for a in got)}")
        for k in range(len(starts)):
            os.unlink(os.path.join(work, f"s{k}.toml"))

    open(suggested_path, "w").write(SUGGESTED)
    open(game_path, "w").write("[functions\n")
    result = run(suggested_path, game_path)
    check(result.returncode == 2 and "game file" in result.stderr and open(game_path).read() == "[functions\n",
          f"a damaged game file: {result.returncode} {result.stderr}")
    result = run(os.path.join(work, "missing.toml"), game_path)
    check(result.returncode == 2 and "cannot read suggestion file" in result.stderr, "a missing suggestion file")

    open(game_path, "w").write(original)
    result = run(suggested_path, game_path, "--dry-run")
    check(result.returncode == 0 and "would add 2 function starts" in result.stdout
          and open(game_path).read() == original, f"--dry-run: {result.stdout}")

if failures:
    sys.exit(1)
print("PASS")
