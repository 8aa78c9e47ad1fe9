#!/usr/bin/env python3
"""Makes a generated test fixture folder, or takes it from a cache that every checkout and build folder shares.

fixturecache.py OUT --root SOURCEDIR --inputs FILE... -- COMMAND... [--then COMMAND...]...
    Each COMMAND runs with {out} standing for the folder it is to fill. The cache holds the made folder under
    ${XDG_CACHE_HOME:-~/.cache}/xjq-fixtures/<name of OUT>-<key>; the key is a hash of this script, the inputs'
    contents, the commands (the source folder's own path left out, so that every checkout shares one entry) and the
    versions of the tools the generators run. A missing entry is made in a temporary folder beside the cache and
    renamed into place whole, so that a run that is stopped or fails never leaves an entry behind that a later build
    takes; two builds making the same entry at once keep whichever was renamed first. OUT receives a copy, never a
    link: a test that writes into its fixtures must not change the cache. Where the cache cannot be written, the
    commands fill OUT directly.
"""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile


def parse(argv):
    out, root, inputs, commands = argv[0], None, [], []
    rest = argv[1:]
    while rest and rest[0] != "--":
        if rest[0] == "--root":
            root, rest = rest[1], rest[2:]
        elif rest[0] == "--inputs":
            rest = rest[1:]
            while rest and not rest[0].startswith("--"):
                inputs.append(rest.pop(0))
        else:
            sys.exit("fixturecache.py: unknown option " + rest[0])
    command = []
    for arg in rest[1:]:
        if arg == "--then":
            commands.append(command)
            command = []
        else:
            command.append(arg)
    commands.append(command)
    if root is None or not all(commands):
        sys.exit(__doc__)
    return out, os.path.abspath(root), inputs, commands


# What each Python that the commands name reports of itself and of the packages the generators import (AES, the
# signatures), and the xdelta3 they run.
PYTHON_FACTS = """
import importlib.metadata, sys
print(sys.version)
for package in ("cryptography", "PyJWT"):
    try:
        print(package, importlib.metadata.version(package))
    except importlib.metadata.PackageNotFoundError:
        print(package, "missing")
"""


def tool_versions(commands):
    tools = [["xdelta3", "-V"]]
    for python in sorted({c[0] for c in commands if os.path.basename(c[0]).startswith("python")}):
        tools.append([python, "-c", PYTHON_FACTS])
    versions = []
    for tool in tools:
        try:
            run = subprocess.run(tool, capture_output=True, text=True)
            versions.append(run.stdout + run.stderr)
        except OSError:
            versions.append(tool[0] + " missing")
    return versions


def cache_key(root, inputs, commands):
    digest = hashlib.sha256()

    def add(text):
        data = text.encode() if isinstance(text, str) else text
        digest.update(len(data).to_bytes(8, "little") + data)

    def relative(arg):
        return "{root}" + arg[len(root):] if arg == root or arg.startswith(root + os.sep) else arg

    with open(os.path.abspath(__file__), "rb") as f:
        add(f.read())
    for path in sorted(inputs):
        add(relative(os.path.abspath(path)))
        with open(path, "rb") as f:
            add(f.read())
    for command in commands:
        add("\0".join(relative(arg) for arg in command))
    for version in tool_versions(commands):
        add(version)
    return digest.hexdigest()[:32]


def make(folder, commands):
    for command in commands:
        command = [arg.replace("{out}", folder) for arg in command]
        if subprocess.run(command).returncode != 0:
            sys.exit("fixturecache.py: failed: " + " ".join(command))


def copy_into(source, out):
    # Symbolic links stay links; modification times and modes are kept, folders' last.
    shutil.copytree(source, out, symlinks=True)


def main():
    out, root, inputs, commands = parse(sys.argv[1:])
    out = os.path.abspath(out)
    shutil.rmtree(out, ignore_errors=True)
    base = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "xjq-fixtures")
    entry = os.path.join(base, os.path.basename(out) + "-" + cache_key(root, inputs, commands))
    if os.path.isdir(entry):
        copy_into(entry, out)
        return
    try:
        os.makedirs(base, exist_ok=True)
        scratch = tempfile.mkdtemp(prefix=".making-", dir=base)
    except OSError as error:
        print(f"fixturecache.py: no cache ({error}); making {out} in place", file=sys.stderr)
        make(out, commands)
        return
    try:
        made = os.path.join(scratch, "made")
        make(made, commands)
        try:
            os.rename(made, entry)
        except OSError:
            # Another build stored the same entry first: it was made from the same inputs.
            if not os.path.isdir(entry):
                raise
        copy_into(entry, out)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
