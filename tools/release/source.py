# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""The checkout these tools are in: its version, its files and its commit. git only where the tree
is a git checkout, so that all of it works as well on a tree unpacked from a source archive."""

import os
import pathlib
import re
import shutil
import subprocess

from . import Refused, project, workspace

CHECKOUT = pathlib.Path(__file__).resolve().parents[2]


def version(root=CHECKOUT):
    """The version in project(... VERSION x.y.z ...) of the tree's CMakeLists.txt."""
    text = (pathlib.Path(root) / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"project\(\s*" + re.escape(project.NAME) + r"\s+VERSION\s+(" + project.VERSION + ")", text)
    if not found:
        raise Refused(f"no project({project.NAME} VERSION ...) in {root}/CMakeLists.txt")
    return found[1]


def _git(root, *args):
    """git's output in the tree, or None where the tree is no checkout (or there is no git)."""
    if not (pathlib.Path(root) / ".git").exists() or shutil.which("git", path=workspace.TOOL_PATH) is None:
        return None
    done = subprocess.run(["git", "--no-optional-locks", "-C", str(root), *args], capture_output=True,
                          env=workspace.environment(GIT_CONFIG_NOSYSTEM="1", HOME="/nonexistent"))
    return done.stdout if done.returncode == 0 else None


def _ignored_names(root):
    """What .gitignore leaves out of a tree without git: its lines, each a plain name, of a folder
    where it ends in "/", anywhere in the tree or, starting with "/", at its top. A pattern beyond
    that is refused rather than half-followed."""
    names = {".git"}
    gitignore = root / ".gitignore"
    for line in gitignore.read_text(encoding="utf-8").splitlines() if gitignore.exists() else []:
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if any(character in line for character in "*?[]!\\") or "/" in line.strip("/"):
            raise Refused(f"{gitignore}: the pattern {line!r} is more than a plain name")
        names.add(line)
    return names


def _is_ignored(relative, is_folder, names):
    name = relative.rsplit("/", 1)[-1]
    at_top = "/" not in relative
    candidates = [name, name + "/"] if is_folder else [name]
    return any(candidate in names or (at_top and "/" + candidate in names) for candidate in candidates)


def files(root=CHECKOUT):
    """The tree's files as relative paths: in a git checkout, those git tracks (as the working tree
    has them); without git, every file but what .gitignore leaves out (build/ and other output)."""
    root = pathlib.Path(root)
    tracked = _git(root, "ls-files", "-z", "--cached")
    if tracked is not None:
        return [path for path in tracked.decode().split("\0") if path and (root / path).is_file()]
    names, found = _ignored_names(root), []
    for folder, subfolders, file_names in os.walk(root):
        here = pathlib.Path(folder).relative_to(root)
        subfolders[:] = sorted(name for name in subfolders if not _is_ignored((here / name).as_posix(), True, names))
        found += [(here / name).as_posix() for name in sorted(file_names)
                  if not _is_ignored((here / name).as_posix(), False, names)]
    return found


def copy_tree(root, destination):
    """Copies the tree's source files (files()) to DESTINATION."""
    root, destination = pathlib.Path(root), pathlib.Path(destination)
    for relative in files(root):
        (destination / relative).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(root / relative, destination / relative, follow_symlinks=False)


def describe(root=CHECKOUT):
    """What a build of the tree is built from, in words: the commit, and whether the working tree
    differs from it (staged or not)."""
    commit = _git(root, "rev-parse", "--short=12", "HEAD")
    if commit is None:
        return "a source tree without git"
    changed = _git(root, "status", "--porcelain", "--untracked-files=no")
    state = "with uncommitted changes" if changed else "as committed"
    return f"commit {commit.decode().strip()}, {state}"
