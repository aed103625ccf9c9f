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
    return subprocess.run([TOOL, *args], capture_output=True, text=True)


def physical(values):
    return {v & 0x1FFFFFFF for v in values}


with tempfile.TemporaryDirectory() as work:
    for name, game, suggested, extra, relocations, entries, kept in CASES:
        game_path = os.path.join(work, "game.toml")
        suggested_path = os.path.join(work, "suggested.toml")
        open(game_path, "w").write(game)
        open(suggested_path, "w").write(suggested)
        os.chmod(game_path, 0o640)
        first = run(suggested_path, game_path)
        check(first.returncode == 0, f"{name}: status {first.returncode}: {first.stderr}")
        merged = open(game_path).read()
        data = tomllib.loads(merged)
        check(physical(data.get("functions", {}).get("extra", [])) == extra, f"{name}: extra {merged}")
        check(len(data.get("relocations", [])) == relocations, f"{name}: relocations {merged}")
        if entries is not None:
            check(data["relocations"][0].get("entries", []) == entries, f"{name}: entries {merged}")
        if kept:
            check(kept in merged, f"{name}: '{kept}' was not kept: {merged}")
        check(stat.S_IMODE(os.stat(game_path).st_mode) == 0o640, f"{name}: the file's mode changed")
        check(merged.startswith(game.rstrip("\n").split("\n")[0]), f"{name}: the file no longer starts as it did")
        second = run(suggested_path, game_path)
        check(second.returncode == 0 and "nothing new" in second.stdout and open(game_path).read() == merged,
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
