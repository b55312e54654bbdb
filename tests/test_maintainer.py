# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""The maintainer's path: every entry point explains itself and tells a mistake on its command
line from a failure, the commands the README shows exist as it shows them, and make run tells the
program's own exit status from a failed build."""

import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

from conftest import ROOT

ENTRY_POINTS = ["tools/release-package", "tools/sign-exe", "tools/verify-release", "tools/catalog-manifests",
                "tests/benchmark/startup"]


TOOLS = [entry_point for entry_point in ENTRY_POINTS if entry_point.startswith("tools/")]


@pytest.mark.parametrize("entry_point", ENTRY_POINTS)
def test_each_entry_point_has_help(entry_point):
    done = subprocess.run([ROOT / entry_point, "--help"], capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.startswith(f"usage: {entry_point}"), done.stdout[:200]
    if entry_point in TOOLS:  # what each exit status means, and where it must run
        assert re.search(r"exit status:\n  0  .*\n  1  .*\n  2  a mistake on the command line", done.stdout)
        assert "checkout" in done.stdout


def test_help_comes_first_and_under_any_python(tmp_path):
    """--help after an argument is still help, not a description to sign with; and a Python of
    one's own first on PATH (here one that sees none of Debian's packages) runs the tools with
    Debian's, which has them."""
    done = subprocess.run([ROOT / "tools" / "sign-exe", "signed.exe", "--help"], capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (0, "") and "DESCRIPTION" in done.stdout
    other = tmp_path / "python3"
    shutil.copy(os.path.realpath(sys.executable), other)
    done = subprocess.run([other, "-S", ROOT / "tools" / "verify-release", "--help"], capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    assert done.stdout.startswith("usage: tools/verify-release")


def a_file(tmp):
    (tmp / "a-file").write_text("not a folder\n")


ZIP = "{tmp}/enable-tcp-timestamps-1.0.0-win64.zip"
MISTAKES = [
    ("tools/release-package", [], None),
    ("tools/release-package", ["--frobnicate", "build/release"], None),
    ("tools/release-package", ["/nonexistent"], None),
    ("tools/release-package", ["{tmp}"], None),
    ("tools/release-package", ["{tmp}", "--executable", "/nonexistent.exe"], None),
    ("tools/sign-exe", [], None),
    ("tools/sign-exe", ["/nonexistent.exe", "enable-tcp-timestamps"], None),
    ("tools/sign-exe", ["{tmp}", "enable-tcp-timestamps"], None),
    ("tools/verify-release", [], None),
    ("tools/verify-release", ["/nonexistent.zip"], None),
    ("tools/verify-release", ["{tmp}"], None),
    ("tools/verify-release", ["a.zip", "b.zip"], None),
    ("tools/verify-release", ["{tmp}/a-file", "--ca", "/nonexistent"], a_file),
    ("tools/verify-release", ["{tmp}/a-file", "--tsa-ca", "{tmp}"], a_file),
    ("tools/verify-release", ["{tmp}/a-file", "--ca", "{tmp}/a-file"], a_file),
    ("tools/catalog-manifests", ["/nonexistent.zip"], None),
    ("tools/catalog-manifests", ["/nonexistent.zip", "https://example.org/x.zip", "{tmp}"], None),
    ("tools/catalog-manifests", ["{tmp}/a-file", "https://example.org/x.zip", "{tmp}/a-file"], a_file),
    ("tools/catalog-manifests", ["{tmp}/a-file", "https://example.org/x.zip", "{tmp}/a-file/out"], a_file),
]


@pytest.mark.parametrize("entry_point, args, prepare", MISTAKES, ids=[
    "release-package: nothing", "release-package: an unknown option", "release-package: a missing folder",
    "release-package: no release build", "release-package: a missing executable", "sign-exe: nothing",
    "sign-exe: a missing file", "sign-exe: a folder", "verify-release: nothing", "verify-release: a missing file",
    "verify-release: a folder", "verify-release: two packages", "verify-release: a missing --ca file",
    "verify-release: a folder as --tsa-ca", "verify-release: no certificate in --ca", "catalog-manifests: too little", "catalog-manifests: a missing file",
    "catalog-manifests: OUT_DIR a file", "catalog-manifests: OUT_DIR under a file"])
def test_mistakes_and_unreadable_arguments_exit_2(entry_point, args, prepare, tmp_path):
    """Exit status 2, one line on standard error, nothing on standard output, nothing written."""
    if prepare is not None:
        prepare(tmp_path)
    before = sorted(tmp_path.rglob("*"))
    done = subprocess.run([ROOT / entry_point, *[a.format(tmp=tmp_path) for a in args]], capture_output=True,
                          text=True, env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert done.returncode == 2, done.stdout + done.stderr
    assert done.stdout == "" and len(done.stderr.splitlines()) == 1, done.stderr
    assert done.stderr.startswith(f"{entry_point.removeprefix('tools/')}: ") and "Traceback" not in done.stderr
    assert sorted(tmp_path.rglob("*")) == before


# What the tests and the release tools run or import, each from a Debian package that 'make test'
# installs where it is missing: one left out of its list passes on a machine that has it anyway.
COMMANDS = ["cmake", "make", "g++", "x86_64-w64-mingw32-g++-posix", "wine", "/usr/lib/wine/wine64", "clang-format",
            "clang-tidy",
            "cppcheck", "llvm-rc", "osslsigncode", "openssl", "reuse", "reprotest", "faketime", "disorderfs", "diffoscope",
            "zipinfo", "node", "npm", "dpkg-query", "clang", "git"]
MODULES = ["pytest", "pefile", "asn1crypto", "cryptography", "debian", "jsonschema", "yaml"]


def debian_package(path):
    done = subprocess.run(["dpkg-query", "-S", "--", path], capture_output=True, text=True)
    return done.stdout.split(":")[0] if done.returncode == 0 else None


def test_make_test_installs_what_the_tests_use():
    listed = set(subprocess.run(["make", "-s", "test-packages"], cwd=ROOT, capture_output=True, text=True,
                                check=True).stdout.split())
    # dpkg is always there; the list names npm only where the npm command is missing (a Node.js
    # that brings its own conflicts with Debian's), which it no longer is once installed.
    listed |= {"dpkg", "npm"}
    for command in COMMANDS:
        path = shutil.which(command, path="/usr/bin:/bin")
        assert path, f"{command} is not installed"
        owner = debian_package(path) or debian_package(os.path.realpath(path))
        assert owner in listed, f"{command} comes from {owner}, which make test does not install"
    for module in MODULES:
        path = __import__(module).__file__
        assert debian_package(path) in listed, f"{module} comes from {debian_package(path)}"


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
    assert "Preset CMake variables" not in shown
    assert "Built target enable-tcp-timestamps" in shown
    assert shown.endswith("Exec failed: 1223\nmake run: enable-tcp-timestamps ended with exit status 1\n"), shown


# The test session's own temporary files (housekeeping.py).

INNER_SUITE = """
import os, tempfile, time

def test_takes_a_while():
    time.sleep(1)

def test_may_leave_a_file():
    if os.environ.get("LEAVE"):
        open(os.path.join(tempfile.gettempdir(), "left-behind"), "w").close()
"""


@pytest.mark.parametrize("leave", [False, True], ids=["leaves nothing", "leaves a file"])
def test_a_session_answers_for_its_own_files_alone(tmp_path, leave):
    """A session run while another program writes into the machine's temporary folder is green;
    one that leaves a file in its own TMPDIR is red, with the file's name in its failure summary.
    Either way its folder is gone after."""
    machine_tmp, suite = tmp_path / "machine-tmp", tmp_path / "suite"
    machine_tmp.mkdir(), suite.mkdir()
    (suite / "test_inner.py").write_text(INNER_SUITE)
    running = threading.Event()
    running.set()

    def another_program():
        count = 0
        while running.is_set():
            (machine_tmp / f"another-program-{count}").mkdir()
            count += 1
            time.sleep(0.05)

    writer = threading.Thread(target=another_program)
    writer.start()
    try:
        env = dict(os.environ, TMPDIR=str(machine_tmp), PYTHONPATH=str(ROOT / "tests"), LEAVE="1" if leave else "")
        done = subprocess.run([sys.executable, "-m", "pytest", "-p", "housekeeping", "-p", "no:cacheprovider", suite],
                              cwd=suite, env=env, capture_output=True, text=True, timeout=120)
    finally:
        running.clear()
        writer.join()
    summary = done.stdout.split("files left behind")[-1]
    if leave:
        assert done.returncode == 1, done.stdout
        assert "the session left files in its TMPDIR" in summary and "left-behind" in summary, done.stdout
        assert "1 error" in done.stdout.splitlines()[-1]
    else:
        assert done.returncode == 0, done.stdout
    assert all(path.name.startswith("another-program-") for path in machine_tmp.iterdir())
