# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""The test session's temporary files (a pytest plugin): everything the session starts keeps them
in one folder of its own, its TMPDIR for every child and pytest's own base beside it, and the
folder goes at the end. A session that leaves anything in that TMPDIR fails, with the names in
its failure summary; what other programs do in the machine's /tmp meanwhile is none of its
business."""

import os
import pathlib
import shutil
import tempfile

import pytest


def pytest_configure(config):
    if hasattr(config, "workerinput"):  # a worker of pytest-xdist's: its controller keeps house
        return
    session = pathlib.Path(tempfile.mkdtemp(prefix="enable-tcp-timestamps-tests-"))
    (session / "tmp").mkdir()
    os.environ["TMPDIR"] = str(session / "tmp")
    tempfile.tempdir = None  # read TMPDIR anew
    if config.option.basetemp is None:
        config.option.basetemp = str(session / "pytest")
    config.session_folder = session


def pytest_unconfigure(config):
    session = getattr(config, "session_folder", None)
    if session is not None:
        shutil.rmtree(session, ignore_errors=True)


@pytest.fixture(scope="session", autouse=True)
def nothing_left_in_tmpdir(request):
    """Set up before every other fixture of the session and torn down after them all: then the
    session's TMPDIR must be empty, or the last test errs at its teardown."""
    yield
    session = getattr(request.config, "session_folder", None)
    left = sorted(os.listdir(session / "tmp")) if session is not None else []
    if left:
        request.config.left_in_tmpdir = f"the session left files in its TMPDIR ({session / 'tmp'}): {', '.join(left)}"
        pytest.fail(request.config.left_in_tmpdir)


def pytest_terminal_summary(terminalreporter, config):
    """The files left, by name, in the summary: just above the short summary of what failed."""
    left = getattr(config, "left_in_tmpdir", None)
    if left is not None:
        terminalreporter.section("files left behind", red=True)
        terminalreporter.line(left, red=True)
