# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""A private temporary folder, and Debian's tools run in it, that no signal leaves behind.

Inside `with Workspace(prefix) as work:`, SIGINT, SIGTERM and SIGHUP raise Interrupted. Each tool
started with run() is a session of its own, so that an interruption (or a time-out) ends it with
all it started, before the folder goes. The tools' own temporary files go into the folder too.
"""

import contextlib
import os
import pathlib
import resource
import select
import shutil
import signal
import subprocess
import tempfile
import time

from . import Refused

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Interrupted(Exception):
    """A signal asked the program to stop; the message names it."""


# Debian's tools, found where Debian installs them, and nothing of the caller's environment: a
# compiler flag, a CMake variable or a tool earlier in PATH would change what they make.
TOOL_PATH = "/usr/bin:/bin"


def environment(**extra):
    """The environment every tool of the release runs in: Debian's tools, the C locale (ld writes
    its map, and openssl its messages, in English), and EXTRA."""
    return {"PATH": TOOL_PATH, "LC_ALL": "C", **extra}


def _interrupt(number, frame):
    raise Interrupted(signal.Signals(number).name)


class Workspace:
    def __init__(self, prefix):
        self.prefix = prefix
        self.path = None
        self._handlers = {}

    def __enter__(self):
        for number in SIGNALS:
            self._handlers[number] = signal.signal(number, _interrupt)
        self.path = pathlib.Path(tempfile.mkdtemp(prefix=self.prefix))
        (self.path / "tmp").mkdir()
        return self

    def __exit__(self, *exception):
        with signals_held():  # a second signal must not cut the clean-up short
            shutil.rmtree(self.path, ignore_errors=True)
            for number, handler in self._handlers.items():
                signal.signal(number, handler)
        return False

    def environment(self, **extra):
        """The tools' environment (environment()), with their temporary files in here."""
        return environment(TMPDIR=str(self.path / "tmp"), **extra)


@contextlib.contextmanager
def signals_held():
    """Holds SIGINT, SIGTERM and SIGHUP back while a step that must not be cut short runs; one that
    came meanwhile arrives after it."""
    signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, SIGNALS)


def run(command, env, cwd=None, input=None, timeout=None, stderr=subprocess.PIPE):
    """Runs COMMAND in a session of its own and returns the finished process (output captured as
    bytes). On a time-out (refused), an interruption or any other error, the whole session is
    killed and waited for first. STDERR: subprocess.STDOUT to have it with the output."""
    process = subprocess.Popen([str(part) for part in command], cwd=cwd, env=env, start_new_session=True,
                               stdin=subprocess.PIPE if input is not None else subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=stderr)
    try:
        output, errors = process.communicate(input, timeout=timeout)
    except subprocess.TimeoutExpired:
        _end_session(process)
        raise Refused(f"{os.path.basename(str(command[0]))} ran for more than {timeout} s") from None
    except BaseException:
        _end_session(process)
        raise
    return subprocess.CompletedProcess(process.args, process.returncode, output, errors)


def _end_session(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.communicate()


def capped(command, env, cwd, seconds, size, limits):
    """Runs COMMAND in a session of its own, on one processor (so that the processor time of all it
    starts adds up to no more than SECONDS), under LIMITS ({resource: bytes or seconds}, set in the
    child), reading at most SIZE bytes of its standard output. Returns (those bytes, its exit
    status), the status None where it wrote more (the output is then cut) or ran out of time. The
    session is killed at the end, whatever ended it."""
    def set_limits():
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        for kind, value in limits.items():
            resource.setrlimit(kind, (value, value))

    process = subprocess.Popen([str(part) for part in command], cwd=cwd, env=env, start_new_session=True,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               preexec_fn=set_limits)
    deadline, output, ended = time.monotonic() + seconds, b"", False
    try:
        while len(output) < size:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([process.stdout], [], [], left)[0]:
                break
            chunk = os.read(process.stdout.fileno(), size - len(output))
            if not chunk:
                ended = True
                break
            output += chunk
    finally:
        _end_session(process)
    return output, process.returncode if ended else None
