# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""The release build of a source tree, made in a folder of its own and shielded from the caller's
environment: what tools/verify-release compares a downloaded package with, and what the tests
compare the tested executable with.

Needs Python's standard library and the toolchain from Debian's packages (cmake, the mingw-w64
cross-compiler); git only where the tree is a checkout, so that it works as well on a tree unpacked
from a source archive.
"""

import fnmatch
import os
import pathlib
import re
import shutil
import subprocess

from release_package import NAME, TOOL_PATH, tool_environment



def project_version(root):
    """The version in project(... VERSION x.y.z ...) of the tree's CMakeLists.txt."""
    text = (pathlib.Path(root) / "CMakeLists.txt").read_text()
    found = re.search(r"project\(\s*" + re.escape(NAME) + r"\s+VERSION\s+(\d+\.\d+\.\d+)", text)
    if not found:
        raise ValueError(f"no project({NAME} VERSION ...) in {root}/CMakeLists.txt")
    return found.group(1)


def _git(root, *args):
    """git's output in the tree, or None where the tree is no checkout (or there is no git)."""
    if not (pathlib.Path(root) / ".git").exists() or shutil.which("git", path=TOOL_PATH) is None:
        return None
    done = subprocess.run(["git", "--no-optional-locks", "-C", str(root), *args], capture_output=True,
                          env=tool_environment(GIT_CONFIG_NOSYSTEM="1", HOME="/nonexistent"))
    return done.stdout if done.returncode == 0 else None


def _ignore_rules(root):
    """The root .gitignore's patterns as (pattern, directories only, anchored at the root).
    Only the simple forms are understood; anything else is refused rather than half-followed."""
    rules = [(".git", False, False)]
    gitignore = root / ".gitignore"
    for line in gitignore.read_text().splitlines() if gitignore.exists() else []:
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("!") or "**" in line:
            raise ValueError(f"{gitignore}: pattern {line!r} is beyond what copy_source_tree follows")
        directories_only = line.endswith("/")
        line = line.rstrip("/")
        anchored = "/" in line
        rules.append((line.lstrip("/"), directories_only, anchored))
    return rules


def _ignored(relative, is_dir, rules):
    for pattern, directories_only, anchored in rules:
        if directories_only and not is_dir:
            continue
        if fnmatch.fnmatchcase(relative if anchored else relative.rsplit("/", 1)[-1], pattern):
            return True
    return False


def source_files(root):
    """The tree's files as relative paths: in a checkout, those git tracks (as the working tree has
    them); without git, every file but what .gitignore leaves out (build/ and other output)."""
    root = pathlib.Path(root)
    tracked = _git(root, "ls-files", "-z", "--cached")
    if tracked is not None:
        return [p for p in tracked.decode().split("\0") if p and (root / p).is_file()]
    rules, found = _ignore_rules(root), []
    for folder, dirs, files in os.walk(root):
        here = pathlib.Path(folder).relative_to(root)
        dirs[:] = sorted(d for d in dirs if not _ignored((here / d).as_posix(), True, rules))
        found += [(here / f).as_posix() for f in sorted(files) if not _ignored((here / f).as_posix(), False, rules)]
    return found


def copy_source_tree(root, destination):
    """Copies the tree's source files (source_files) to destination."""
    root, destination = pathlib.Path(root), pathlib.Path(destination)
    for relative in source_files(root):
        (destination / relative).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(root / relative, destination / relative, follow_symlinks=False)


def describe_source(root):
    """What a build of the tree is built from, in words: the commit, whether it has changes."""
    commit = _git(root, "rev-parse", "--short=12", "HEAD")
    if commit is None:
        return "a source tree without git"
    changed = _git(root, "diff", "--name-only", "HEAD", "--")
    state = "with uncommitted changes" if changed else "as committed"
    return f"commit {commit.decode().strip()}, {state}"


def clean_environment(home, extra=None):
    """The environment the release is built in: Debian's tools, a home of its own, and EXTRA."""
    env = {"PATH": TOOL_PATH, "HOME": str(home), "LANG": "C.UTF-8"}
    env.update(extra or {})
    return env


def build_release(source, signing=None, environment=None, wrapper=()):
    """Runs the release workflow in a source tree and returns its build folder. It sees none of
    the caller's environment: only the CODE_SIGNING_* variables in SIGNING and whatever ENVIRONMENT
    adds. WRAPPER is a command to run the workflow under (faketime, say)."""
    source = pathlib.Path(source)
    home = source.parent / (source.name + ".home")
    home.mkdir(exist_ok=True)
    env = clean_environment(home, {**(signing or {}), **(environment or {})})
    done = subprocess.run([*wrapper, "cmake", "--workflow", "--preset", "release"], cwd=source, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise BuildFailed(done.stdout)
    return source / "build" / "release"


class BuildFailed(Exception):
    """The release workflow failed; the exception holds its output."""

    @property
    def output(self):
        return self.args[0]
