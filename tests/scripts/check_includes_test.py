#!/usr/bin/env python3
"""Runs the include check on small CMake trees, one rule broken (or kept) each.

Each tree is configured as the repository is, with the repository's own
cmake/quarl.cmake, so the check reads what the build says of it.
"""

import os
import shutil
import subprocess
import sys
import tempfile

CHECK = sys.argv[1]
QUARL_CMAKE = os.path.join(os.path.dirname(os.path.abspath(CHECK)), "..", "cmake", "quarl.cmake")

BASE = {
    "CMakeLists.txt": "cmake_minimum_required(VERSION 3.20)\nproject(fixture CXX)\ninclude(cmake/quarl.cmake)\n"
                      "quarl_add_subfolders()\nquarl_write_targets(${PROJECT_BINARY_DIR}/quarl_targets.txt)\n",
    "runtime/CMakeLists.txt": "quarl_add_subfolders()\n",
    "runtime/types.h": "#pragma once\n",
    "runtime/mem/CMakeLists.txt": "quarl_block(quarl_mem)\n",
    "runtime/mem/mmio.h": "#pragma once\n#include \"runtime/types.h\"\n",
    "runtime/holly/CMakeLists.txt": "quarl_block(quarl_holly DEPS quarl_mem)\n",
    "runtime/holly/block.cpp": "#include \"runtime/holly/block.h\"\n#include \"runtime/mem/mmio.h\"\n",
    "runtime/holly/block.h": "#pragma once\n",
    "runtime/pvr/CMakeLists.txt": "quarl_block(quarl_pvr\n  DEPS quarl_holly)\n",
    "runtime/pvr/core.h": "#pragma once\n#include \"runtime/holly/block.h\"\n",
    "render/CMakeLists.txt": "# the decoder\nquarl_block(quarl_render DEPS quarl_mem)\n",
    "render/decode.cpp": "#include \"decode.h\"\n#include \"render/vk/shaders/fill.vert.inc\"\n",
    "render/decode.h": "#pragma once\n",
    "host/CMakeLists.txt": "quarl_block(quarl_host SOURCES run/run_hooks.cpp DEPS quarl_render quarl_pvr)\n",
    "host/run/run_hooks.cpp": "#include \"runtime/pvr/core.h\"\n#include \"render/decode.h\"\n#include <vector>\n",
    "host/run/run_hooks.h": "#pragma once\n",
    "tests/runtime/holly/block_test.cpp": "#include \"host/run/run_hooks.h\"\n",
}

# (what the tree changes, the faults expected: none for a pass)
CASES = [
    ("a tree that keeps the order", {}, []),
    ("a block includes the block built on it",
     {"runtime/holly/block.cpp": "#include \"runtime/pvr/core.h\"\n"},
     ["runtime/holly/block.cpp:1: includes runtime/pvr/core.h of quarl_pvr, which quarl_holly does not depend on"]),
    ("an include beside the file",
     {"runtime/holly/block.cpp": "#include \"../pvr/core.h\"\n"},
     ["runtime/holly/block.cpp:1: includes runtime/pvr/core.h of quarl_pvr"]),
    ("a dependency reached through another",
     {"host/run/run_hooks.cpp": "#include \"runtime/mem/mmio.h\"\n"}, []),
    ("a cycle of blocks",
     {"runtime/holly/CMakeLists.txt": "quarl_block(quarl_holly DEPS quarl_mem quarl_pvr)\n"},
     ["a cycle of libraries: quarl_holly -> quarl_pvr -> quarl_holly"]),
    ("render built on the front end",
     {"render/CMakeLists.txt": "quarl_block(quarl_render DEPS quarl_mem quarl_host)\n"},
     ["quarl_render depends on quarl_host, of the higher layer host"]),
    ("runtime includes render",
     {"runtime/holly/block.cpp": "  #  include \"render/decode.h\"\n"},
     ["includes render/decode.h of quarl_render, which quarl_holly does not depend on"]),
    ("a commented-out dependency is none",
     {"runtime/holly/CMakeLists.txt": "quarl_block(quarl_holly DEPS quarl_mem)\n# quarl_block(quarl_holly DEPS quarl_pvr)\n",
      "runtime/holly/block.cpp": "#include \"runtime/pvr/core.h\"\n"},
     ["which quarl_holly does not depend on"]),
    ("a new folder, with an upward include",
     {"runtime/sound/CMakeLists.txt": "quarl_block(quarl_sound DEPS quarl_mem)\n",
      "runtime/sound/chip.cpp": "#include \"runtime/sound/chip.h\"\n#include \"host/run/run_hooks.h\"\n",
      "runtime/sound/chip.h": "#pragma once\n"},
     ["quarl_sound (declared in runtime/sound/) is in no layer",
      "runtime/sound/chip.cpp:2: includes host/run/run_hooks.h of quarl_host, which quarl_sound does not depend on"]),
    ("a source file the build does not compile",
     {"runtime/holly/extra/helper.cpp": "#include \"runtime/holly/block.h\"\n"},
     ["runtime/holly/extra/helper.cpp: a source file under no library"]),
    ("a header beside no library",
     {"render/loose/table.h": "#pragma once\n"},
     ["render/loose/table.h: a header under no library"]),
]


def write(root, files):
    for path, text in files.items():
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), "w", encoding="utf-8") as f:
            f.write(text)


def make_tree(root, changes):
    write(root, {**BASE, **changes})
    os.makedirs(os.path.join(root, "cmake"), exist_ok=True)
    shutil.copy(QUARL_CMAKE, os.path.join(root, "cmake", "quarl.cmake"))


def check(root):
    return subprocess.run([sys.executable, CHECK, root, os.path.join(root, "build")], capture_output=True, text=True)


def verdict(result, expected):
    if not expected:
        return result.returncode == 0 and result.stderr == ""
    return result.returncode == 1 and all(e in result.stderr for e in expected)


failures = 0


def report(name, ok, result, expected):
    global failures
    if ok:
        print(f"ok   {name}")
    else:
        failures += 1
        print(f"FAIL {name}: rc {result.returncode}, expected {expected!r}\n{result.stderr}")


for name, changes, expected in CASES:
    with tempfile.TemporaryDirectory() as root:
        make_tree(root, changes)
        result = check(root)
        report(name, verdict(result, expected), result, expected)

# A file added after the build tree was configured: the check configures
# again rather than call it a file of no library.
with tempfile.TemporaryDirectory() as root:
    make_tree(root, {})
    first = check(root)
    write(root, {"runtime/holly/timer.cpp": "#include \"runtime/holly/block.h\"\n"})
    second = check(root)
    report("a source file added since the build was configured",
           verdict(first, []) and verdict(second, []), second, [])

sys.exit(1 if failures else 0)
