#!/usr/bin/env python3
"""Runs the commands of a user document and checks the output it shows.

    run_doc_commands.py DOC --root REPO --build BUILD [--icd ICD]

Every ```sh block of DOC runs with bash -e, in order, in one scratch folder
where `build` is the build tree and `tools` the source tree's tools (the
documents' commands are written from the top of the source tree); the
shell variables a block sets (lower-case names) are there in the next. The
```text blocks after a ```sh block list lines its output must hold, in
that order; "..." in such a line stands for any text. Blocks run under a
private X server on lavapipe when the document opens a window, with SDL's
dummy audio driver and per-user folders inside the scratch folder.
"""

import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile


def blocks(path):
    """[(command text, [expected lines...])] in document order."""
    out = []
    kind = None
    lines = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, start=1):
            fence = re.match(r"^```(\w*)\s*$", line)
            if fence and kind is None:
                kind, lines, start = fence[1], [], number
                continue
            if fence and kind is not None:
                if kind == "sh":
                    out.append({"start": start, "script": "".join(lines), "expect": []})
                elif kind == "text":
                    if not out:
                        sys.exit(f"{path}:{start}: a text block before any command")
                    out[-1]["expect"] += [l.rstrip("\n") for l in lines if l.strip()]
                kind = None
                continue
            if kind is not None:
                lines.append(line)
    if kind is not None:
        sys.exit(f"{path}: a block is not closed")
    return out


def matcher(expected):
    return re.compile(".*".join(re.escape(part) for part in expected.split("...")))


def start_x(work):
    read, write = os.pipe()
    log = open(os.path.join(work, "xvfb.log"), "w")
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x720x24", "-nolisten", "tcp"],
                              pass_fds=(write,), stdout=log, stderr=log)
    os.close(write)
    with os.fdopen(read) as pipe:
        display = pipe.readline().strip()
    if not display:
        server.kill()
        sys.exit("Xvfb did not start")
    return server, ":" + display


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("doc")
    parser.add_argument("--root", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--icd")
    args = parser.parse_args()

    steps = blocks(args.doc)
    if not steps:
        sys.exit(f"{args.doc}: no commands")
    work = tempfile.mkdtemp(prefix="doc-")
    server = None
    try:
        os.symlink(os.path.abspath(args.build), os.path.join(work, "build"))
        os.symlink(os.path.join(os.path.abspath(args.root), "tools"), os.path.join(work, "tools"))
        env = dict(os.environ)
        for name, folder in (("HOME", "home"), ("XDG_CONFIG_HOME", "home/.config"),
                             ("XDG_DATA_HOME", "home/.local/share"), ("XDG_CACHE_HOME", "home/.cache")):
            os.makedirs(os.path.join(work, folder), exist_ok=True)
            env[name] = os.path.join(work, folder)
        env.pop("APPDATA", None)
        env["SDL_AUDIODRIVER"] = "dummy"
        if any("--window" in step["script"] for step in steps):
            if not args.icd:
                sys.exit("the document opens a window: --icd is needed")
            server, env["DISPLAY"] = start_x(work)
            env["VK_ICD_FILENAMES"] = args.icd
        failed = 0
        for step in steps:
            where = f"{args.doc}:{step['start']}"
            try:
                state = shlex.quote(os.path.join(work, ".shell-variables"))
                script = (f"[ -f {state} ] && source {state}\n{step['script']}\n"
                          f"for v in $(compgen -v | grep -E '^[a-z][a-z0-9_]*$'); do declare -p $v; done > {state}\n")
                run = subprocess.run(["bash", "-e", "-c", script], cwd=work, env=env, capture_output=True, text=True,
                                     timeout=280)
            except subprocess.TimeoutExpired:
                print(f"FAIL: {where}: the commands did not end in 280 s")
                failed += 1
                continue
            output = (run.stdout + run.stderr).splitlines()
            problem = None
            if run.returncode != 0:
                problem = f"the commands ended with status {run.returncode}"
            else:
                at = 0
                for expected in step["expect"]:
                    pattern = matcher(expected)
                    while at < len(output) and not pattern.fullmatch(output[at].rstrip()):
                        at += 1
                    if at == len(output):
                        problem = f"no line '{expected}' (in this order) in the output"
                        break
                    at += 1
            if problem:
                failed += 1
                print(f"FAIL: {where}: {problem}\n--- commands\n{step['script']}--- output")
                print("\n".join(output[-60:]))
            else:
                print(f"ok: {where}")
        if failed:
            sys.exit(1)
        print(f"PASS: {len(steps)} command blocks of {os.path.basename(args.doc)}")
    finally:
        if server:
            server.kill()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
