#!/usr/bin/env python3
"""No path of the source or build tree reaches a shell as text.

A build rule's COMMAND goes through a shell, so every add_custom_command
and add_custom_target says VERBATIM (each argument then reaches the
command whole, whatever it holds), and no rule or test runs `sh -c` or
`bash -c` on a script that holds a CMake variable or generator expression
(paths go to a script as arguments). A RULE_LAUNCH_* launcher is written
into every compile line as it stands, so it is built from quoted words, not
from paths joined into one string.

    build_rules_test.py ROOT
"""

import os
import re
import sys

root = sys.argv[1]
faults = []


def blocks(code, names):
    """(name, line, text) of every call of one of names, parentheses matched."""
    for m in re.finditer(r"\b(" + "|".join(names) + r")\s*\(", code, re.I):
        depth, i = 0, m.end() - 1
        while i < len(code):
            if code[i] == "(":
                depth += 1
            elif code[i] == ")":
                depth -= 1
                if depth == 0:
                    break
            i += 1
        yield m.group(1).lower(), code.count("\n", 0, m.start()) + 1, code[m.start():i + 1]


for folder, dirs, files in os.walk(root):
    dirs[:] = sorted(d for d in dirs if not d.startswith("build") and not d.startswith("."))
    for name in sorted(files):
        if name != "CMakeLists.txt" and not name.endswith(".cmake"):
            continue
        path = os.path.join(folder, name)
        where = os.path.relpath(path, root)
        with open(path, encoding="utf-8") as f:
            # Comments out, lines kept.
            code = re.sub(r"#[^\n]*", "", f.read())
        for kind, line, text in blocks(code, ["add_custom_command", "add_custom_target", "add_test"]):
            if kind != "add_test" and re.search(r"\bCOMMAND\b", text) and not re.search(r"\bVERBATIM\b", text):
                faults.append(f"{where}:{line}: {kind} without VERBATIM")
            for script in re.findall(r'\b(?:sh|bash)\s+-c\s+"((?:[^"\\]|\\.)*)"', text):
                if "${" in script or "$<" in script:
                    faults.append(f"{where}:{line}: {kind} puts a variable into the text of sh -c")
        for line_number, line in enumerate(code.split("\n"), start=1):
            m = re.search(r'RULE_LAUNCH_\w+\s+"([^"]*)"', line)
            if m and re.search(r"\$\{[^}]*\}[^$]*(/|\s)", m.group(1)):
                faults.append(f"{where}:{line_number}: a RULE_LAUNCH_* launcher joins paths into one string")

for fault in faults:
    print(f"FAIL: {fault}")
sys.exit(1 if faults else 0)
