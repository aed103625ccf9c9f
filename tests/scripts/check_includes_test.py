#!/usr/bin/env python3
"""Runs the include check on small trees, one rule broken (or kept) each."""

import os
import subprocess
import sys
import tempfile

CHECK = sys.argv[1]

BASE = {
    "runtime/mem/CMakeLists.txt": "quarl_block(quarl_mem)\n",
    "runtime/mem/mmio.h": "#pragma once\n#include \"runtime/types.h\"\n",
    "runtime/types.h": "#pragma once\n",
    "runtime/holly/CMakeLists.txt": "quarl_block(quarl_holly DEPS quarl_mem)\n",
    "runtime/holly/block.cpp": "#include \"runtime/holly/block.h\"\n#include \"runtime/mem/mmio.h\"\n",
    "runtime/holly/block.h": "#pragma once\n",
    "runtime/pvr/CMakeLists.txt": "quarl_block(quarl_pvr\n  DEPS quarl_holly)\n",
    "runtime/pvr/core.h": "#pragma once\n#include \"runtime/holly/block.h\"\n",
    "render/CMakeLists.txt": "# the decoder\nquarl_block(quarl_render DEPS quarl_mem)\n",
    "render/decode.cpp": "#include \"decode.h\"\n#include \"render/vk/shaders/fill.vert.inc\"\n",
    "render/decode.h": "#pragma once\n",
    "host/CMakeLists.txt": "quarl_block(quarl_host DEPS quarl_render quarl_pvr)\n",
    "host/run/run_hooks.cpp": "#include \"runtime/pvr/core.h\"\n#include \"render/decode.h\"\n#include <vector>\n",
    "tests/runtime/holly/block_test.cpp": "#include \"host/run/run_hooks.h\"\n",
}

# (what the tree changes, the fault expected or None for a pass)
CASES = [
    ("a tree that keeps the order", {}, None),
    ("a block includes the block built on it",
     {"runtime/holly/block.cpp": "#include \"runtime/pvr/core.h\"\n"},
     "runtime/holly/block.cpp:1: includes runtime/pvr/core.h of quarl_pvr, which quarl_holly does not depend on"),
    ("an include beside the file",
     {"runtime/holly/block.cpp": "#include \"../pvr/core.h\"\n"},
     "runtime/holly/block.cpp:1: includes runtime/pvr/core.h of quarl_pvr"),
    ("a dependency reached through another",
     {"host/run/run_hooks.cpp": "#include \"runtime/mem/mmio.h\"\n"}, None),
    ("a cycle of blocks",
     {"runtime/holly/CMakeLists.txt": "quarl_block(quarl_holly DEPS quarl_mem quarl_pvr)\n"},
     "a cycle of libraries: quarl_holly -> quarl_pvr -> quarl_holly"),
    ("render built on the front end",
     {"render/CMakeLists.txt": "quarl_block(quarl_render DEPS quarl_mem quarl_host)\n"},
     "quarl_render depends on quarl_host, of the higher layer host"),
    ("runtime includes render",
     {"runtime/holly/block.cpp": "  #  include \"render/decode.h\"\n"},
     "includes render/decode.h of quarl_render, which quarl_holly does not depend on"),
    ("a commented-out dependency is none",
     {"runtime/holly/CMakeLists.txt": "quarl_block(quarl_holly DEPS quarl_mem)\n# quarl_block(quarl_holly DEPS quarl_pvr)\n",
      "runtime/holly/block.cpp": "#include \"runtime/pvr/core.h\"\n"},
     "which quarl_holly does not depend on"),
]


def run(changes):
    with tempfile.TemporaryDirectory() as root:
        for path, text in {**BASE, **changes}.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                f.write(text)
        return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)


failures = 0
for name, changes, expected in CASES:
    result = run(changes)
    if expected is None:
        ok = result.returncode == 0 and result.stderr == ""
    else:
        ok = result.returncode == 1 and expected in result.stderr
    if not ok:
        failures += 1
        print(f"FAIL {name}: rc {result.returncode}, expected {expected!r}\n{result.stderr}")
    else:
        print(f"ok   {name}")
sys.exit(1 if failures else 0)
