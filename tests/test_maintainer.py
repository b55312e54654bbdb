# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""The maintainer's path: every entry point explains itself and tells a mistake on its command
line from a failure, the commands the README shows exist as it shows them, and make run tells the
program's own exit status from a failed build."""

import os
import pty
import re
import select
import signal
import subprocess
import time

import pytest

from conftest import ROOT

ENTRY_POINTS = ["tools/release-package", "tools/sign-exe", "tools/verify-release", "tools/catalog-manifests",
                "tests/benchmark/startup"]


@pytest.mark.parametrize("entry_point", ENTRY_POINTS)
def test_each_entry_point_has_help(entry_point):
    done = subprocess.run([ROOT / entry_point, "--help"], capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.startswith(f"usage: {entry_point}"), done.stdout[:200]


@pytest.mark.parametrize("entry_point, args", [
    ("tools/release-package", []),
    ("tools/release-package", ["--frobnicate", "build/release"]),
    ("tools/release-package", ["/nonexistent"]),
    ("tools/release-package", ["{tmp}"]),
    ("tools/sign-exe", []),
    ("tools/sign-exe", ["/nonexistent.exe", "enable-tcp-timestamps"]),
    ("tools/verify-release", []),
    ("tools/verify-release", ["/nonexistent.zip"]),
    ("tools/catalog-manifests", ["/nonexistent.zip"]),
    ("tools/catalog-manifests", ["/nonexistent.zip", "https://example.org/x.zip", "{tmp}"]),
], ids=["release-package: nothing", "release-package: an unknown option", "release-package: a missing folder",
        "release-package: no release build", "sign-exe: nothing", "sign-exe: a missing file",
        "verify-release: nothing", "verify-release: a missing file", "catalog-manifests: too little",
        "catalog-manifests: a missing file"])
def test_mistakes_and_unreadable_arguments_exit_2(entry_point, args, tmp_path):
    done = subprocess.run([ROOT / entry_point, *[a.format(tmp=tmp_path) for a in args]], capture_output=True,
                          text=True, env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert done.returncode == 2, done.stdout + done.stderr
    assert done.stdout == "" and "Traceback" not in done.stderr and done.stderr.strip()
    assert list(tmp_path.iterdir()) == []


def readme_commands():
    """Every command in the README's code blocks that runs one of the project's entry points."""
    blocks = re.findall(r"^ *```\n(.*?)^ *```", (ROOT / "README.md").read_text(), re.M | re.S)
    lines = " ".join(blocks).replace("\\\n", " ").splitlines()
    return [line.strip() for line in lines if re.match(r"\s*(tools|tests)/\S", line)]


def test_the_readme_shows_each_command_as_it_is():
    """Each entry point the README runs exists and takes the options it shows (its --help names
    them); the README shows each of them."""
    commands = readme_commands()
    shown = set()
    for command in commands:
        program, *words = command.split("#")[0].split()
        assert program in ENTRY_POINTS, command
        usage = subprocess.run([ROOT / program, "--help"], capture_output=True, text=True).stdout
        for option in (word for word in words if word.startswith("--")):
            assert option in usage, (command, option)
        shown.add(program)
    assert shown == set(ENTRY_POINTS), set(ENTRY_POINTS) - shown


def run_make_on_a_terminal(run_folder, answers):
    """make run on a pseudo-terminal, its stand-in system folder in RUN_FOLDER, answering each
    consent prompt with the next of ANSWERS: (everything the terminal showed, make's exit status)."""
    pid, terminal = pty.fork()
    if pid == 0:
        os.chdir(ROOT)
        os.execvp("make", ["make", "run", f"RUN_DIR={run_folder}"])
    shown, pending = b"", list(answers)
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        ready, _, _ = select.select([terminal], [], [], 1)
        if not ready:
            continue
        try:
            chunk = os.read(terminal, 4096)
        except OSError:  # make ended and closed the terminal
            break
        if not chunk:
            break
        shown += chunk
        if shown.count(b"[y/N] ") > len(answers) - len(pending) and pending:
            os.write(terminal, pending.pop(0).encode() + b"\r")
    else:
        os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    os.close(terminal)
    return shown.decode().replace("\r\n", "\n"), os.waitstatus_to_exitcode(status)


def test_make_run_reports_a_declined_prompt_as_the_program_s_status(tmp_path):
    """The build's progress without make's directory lines; a declined prompt is the program's exit
    status 1, and make, whose build succeeded, ends with 0 and no error of its own. (The build is
    make test's own, build/host; the stand-in system folder goes to a folder of the test's.)"""
    shown, status = run_make_on_a_terminal(tmp_path / "run", ["n"])
    assert status == 0, shown
    assert "Entering directory" not in shown and "Leaving directory" not in shown and "make: ***" not in shown
    assert "Built target enable-tcp-timestamps" in shown
    assert shown.endswith("Exec failed: 1223\nmake run: enable-tcp-timestamps ended with exit status 1\n"), shown
