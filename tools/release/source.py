# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""The source tree: its version, its files and its commit. git only where the tree is a checkout,
so that all of it works as well on a tree unpacked from a source archive."""

import fnmatch
import os
import pathlib
import re
import shutil
import subprocess

from . import project


def version(root):
    """The version in project(... VERSION x.y.z ...) of the tree's CMakeLists.txt."""
    text = (pathlib.Path(root) / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"project\(\s*" + re.escape(project.NAME) + r"\s+VERSION\s+(\d+\.\d+\.\d+)", text)
    if not found:
        raise ValueError(f"no project({project.NAME} VERSION ...) in {root}/CMakeLists.txt")
    return found.group(1)


def _git(root, *args):
    """git's output in the tree, or None where the tree is no checkout (or there is no git)."""
    if not (pathlib.Path(root) / ".git").exists() or shutil.which("git", path=project.TOOL_PATH) is None:
        return None
    done = subprocess.run(["git", "--no-optional-locks", "-C", str(root), *args], capture_output=True,
                          env=project.environment(GIT_CONFIG_NOSYSTEM="1", HOME="/nonexistent"))
    return done.stdout if done.returncode == 0 else None


def _ignore_rules(root):
    """The root .gitignore's patterns as (pattern, directories only, anchored at the root).
    Only the simple forms are understood; anything else is refused rather than half-followed."""
    rules = [(".git", False, False)]
    gitignore = root / ".gitignore"
    lines = gitignore.read_text(encoding="utf-8").splitlines() if gitignore.exists() else []
    for line in lines:
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("!") or "**" in line:
            raise ValueError(f"{gitignore}: pattern {line!r} is beyond what copy_tree follows")
        directories_only = line.endswith("/")
        line = line.rstrip("/")
        anchored = "/" in line
        rules.append((line.lstrip("/"), directories_only, anchored))
    return rules


def _ignored(relative, is_dir, rules):
    for pattern, directories_only, anchored in rules:
        if directories_only and not is_dir:
            continue
        name = relative if anchored else relative.rsplit("/", 1)[-1]
        if fnmatch.fnmatchcase(name, pattern):
            return True
    return False


def files(root):
    """The tree's files as relative paths: in a checkout, those git tracks (as the working tree has
    them); without git, every file but what .gitignore leaves out (build/ and other output)."""
    root = pathlib.Path(root)
    tracked = _git(root, "ls-files", "-z", "--cached")
    if tracked is not None:
        return [path for path in tracked.decode().split("\0") if path and (root / path).is_file()]
    rules, found = _ignore_rules(root), []
    for folder, dirs, names in os.walk(root):
        here = pathlib.Path(folder).relative_to(root)
        dirs[:] = sorted(d for d in dirs if not _ignored((here / d).as_posix(), True, rules))
        found += [(here / name).as_posix() for name in sorted(names)
                  if not _ignored((here / name).as_posix(), False, rules)]
    return found


def copy_tree(root, destination):
    """Copies the tree's source files (files()) to DESTINATION."""
    root, destination = pathlib.Path(root), pathlib.Path(destination)
    for relative in files(root):
        (destination / relative).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(root / relative, destination / relative, follow_symlinks=False)


def describe(root):
    """What a build of the tree is built from, in words: the commit, whether it has changes."""
    commit = _git(root, "rev-parse", "--short=12", "HEAD")
    if commit is None:
        return "a source tree without git"
    changed = _git(root, "diff", "--name-only", "HEAD", "--")
    state = "with uncommitted changes" if changed else "as committed"
    return f"commit {commit.decode().strip()}, {state}"
