# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""The stand-in for Windows: the behaviour cases are only as honest as it is. Its tools are checked
as built for Linux and, under Wine, as built for Windows; its shell's documented rules through a
probe that calls ShellExecuteExA directly, and its consent prompt through a pseudo-terminal."""

import json
import os
import pathlib
import pty
import re
import select
import shutil
import signal
import subprocess
import time

import pytest

from conftest import BUILD, HostTarget, lay_out_system, system_tool, windows_path

ELEVATED_TOOLS = ("powershell", "netsh", "findstr")


class HostTools:
    name = "linux"

    def __init__(self, tmp):
        self.search_path = lay_out_system(BUILD / "host" / "standin", tmp / "System32")

    def run(self, tool, *args, stdin=b"", env=None):
        path = system_tool(self.search_path, {"powershell": "powershell.exe"}.get(tool, tool))
        done = subprocess.run([path, *args], input=stdin, capture_output=True, timeout=60,
                              env=dict(env or {}, PATH=f"{self.search_path}:/usr/bin:/bin"))
        return done.stdout.decode(), done.stderr.decode(), done.returncode

    def exit_with(self, status):
        return ["sh", "-c", f"exit {status}"]


class WineTools:
    """The Windows builds, in a folder of their own (netsh keeps its setting beside itself)."""
    name = "wine"

    def __init__(self, tmp, wine):
        self.folder, self.wine = tmp / "tools", wine
        self.folder.mkdir()
        for tool in ELEVATED_TOOLS:
            shutil.copy(wine.build / "standin" / f"{tool}.exe", self.folder / f"{tool}.exe")

    def run(self, tool, *args, stdin=b"", env=None):
        env = dict(self.wine.env(), **(env or {}))
        done = subprocess.run(["wine", self.folder / f"{tool}.exe", *args], input=stdin, capture_output=True,
                              env=env, cwd=self.folder, timeout=120)
        # A Windows program's text ends its lines with CR LF; Wine may add its own report to stderr.
        stderr = "".join(line for line in done.stderr.decode().splitlines(True) if ":fixme:" not in line)
        return done.stdout.decode().replace("\r\n", "\n"), stderr.replace("\r\n", "\n"), done.returncode

    def exit_with(self, status):
        return ["cmd", "/c", f"exit {status}"]


@pytest.fixture(params=["linux", "wine"])
def tools(request, tmp_path):
    if request.param == "linux":
        return HostTools(tmp_path)
    return WineTools(tmp_path, request.getfixturevalue("wine"))


# findstr and netsh: what the display's filtered line rests on.

@pytest.mark.parametrize("search, given, shown, status", [
    ("RFC 1323", "Initial RTO : 1000\nRFC 1323 Timestamps : enabled\n", "RFC 1323 Timestamps : enabled\n", 0),
    ("RFC 1323", "only 1323 here\nRFC alone\nneither\n", "only 1323 here\nRFC alone\n", 0),  # any word
    ("RFC 1323", "rfc lower case\n", "", 1),  # case-sensitive
    ("RFC 1323", "RFC with CR LF\r\nnot this\r\n", "RFC with CR LF\n", 0),
    ("RFC 1323", "RFC without a final line break", "RFC without a final line break\n", 0),
    ("RFC 1323", "", "", 1),
], ids=["the line", "any word", "case-sensitive", "CR LF", "no final break", "no input"])
def test_findstr(tools, search, given, shown, status):
    stdout, _, code = tools.run("findstr", search, stdin=given.encode())
    assert (stdout, code) == (shown, status)


def timestamps_line(listing):
    return [line for line in listing.splitlines() if "RFC 1323" in line]


@pytest.mark.parametrize("steps, shown", [
    ([], "disabled"),
    (["enabled"], "enabled"),
    (["enabled", "disabled"], "disabled"),
    (["Enabled"], "enabled"),
])
def test_netsh_keeps_the_setting(tools, steps, shown):
    for value in steps:
        stdout, _, code = tools.run("netsh", "interface", "tcp", "set", "global", f"timestamps={value}")
        assert (stdout, code) == ("Ok.\n\n", 0)
    listing, _, code = tools.run("netsh", "Interface", "TCP", "show", "global")
    assert code == 0
    assert timestamps_line(listing) == [f"RFC 1323 Timestamps                 : {shown}"]


def test_netsh_never_shows_a_setting_half_written(tmp_path):
    """The program's display runs a netsh that reads the setting while the elevated one may write
    it: the reader sees the old value or the new, never none (which reads as disabled)."""
    tools = HostTools(tmp_path)
    netsh = system_tool(tools.search_path, "netsh")
    tools.run("netsh", "interface", "tcp", "set", "global", "timestamps=enabled")
    for _ in range(300):
        writer = subprocess.Popen([netsh, "interface", "tcp", "set", "global", "timestamps=enabled"],
                                  stdout=subprocess.DEVNULL)
        listing, _, _ = tools.run("netsh", "interface", "tcp", "show", "global")
        writer.wait()
        assert timestamps_line(listing) == ["RFC 1323 Timestamps                 : enabled"]


@pytest.mark.parametrize("args", [
    ("interface", "tcp", "set", "global", "timestamps=maybe"),
    ("interface", "tcp", "show"),
    ("interface", "udp", "show", "global"),
    (),
])
def test_netsh_refuses_what_it_does_not_know(tools, args):
    output, _, code = tools.run("netsh", *args)
    assert code == 1 and output
    assert timestamps_line(tools.run("netsh", "interface", "tcp", "show", "global")[0])[0].endswith(": disabled")


# What the stand-in PowerShell returns: its command's exit status, and journals it.

@pytest.mark.parametrize("command, status, complaint", [
    (("netsh", "interface", "tcp", "show", "global"), 0, None),
    (("netsh", "interface", "udp", "show", "global"), 1, None),
    ("exit 3", 3, None),
    (("no-such-program",), 1, "no-such-program : The term 'no-such-program' is not recognized"),
    ((), 1, "powershell (stand-in): no command given"),
], ids=["netsh succeeds", "netsh fails", "status passed on", "not found", "no command"])
def test_powershell_returns_its_commands_status(tools, tmp_path, command, status, complaint):
    command = tools.exit_with(3) if command == "exit 3" else command
    journal = tmp_path / "journal.jsonl"
    path = windows_path(journal) if tools.name == "wine" else str(journal)
    stdout, stderr, code = tools.run("powershell", *command, env={"STANDIN_JOURNAL": path})
    assert code == status
    assert (complaint in stderr) if complaint else "is not recognized" not in stderr
    start, end = (json.loads(line) for line in journal.read_text().splitlines())
    assert (start["event"], start["argv"][1:]) == ("powershell", list(command))
    assert end == {"event": "exit", "pid": start["pid"], "status": status}


# The stand-in shell's rules, through the probe.

@pytest.fixture
def shell(tmp_path):
    """The probe, run from a folder of its own with a stand-in system folder, under the subreaper."""
    target = HostTarget("host")
    machine = target.new_machine(tmp_path)
    (tmp_path / "here").mkdir()

    def run(calls, verb, file, parameters=None, consent=None):
        program = [BUILD / "host" / "standin" / "shellexecute", str(calls), verb, file, *(
            [parameters] if parameters is not None else [])]
        result = machine.run(program=program, cwd=tmp_path / "here", consent=consent)
        return result, re.findall(r"call \d+: result (\d) error (\d+)", result.stdout)

    machine.probe = run
    return machine


@pytest.mark.parametrize("consent, answers", [
    ("no", [("0", "1223"), ("1", "0"), ("1", "0")]),
    ("yes,no", [("1", "0"), ("0", "1223"), ("1", "0")]),
    ("n,0x80070005,y", [("0", "1223"), ("0", str(0x80070005)), ("1", "0")]),
    ("", [("1", "0"), ("1", "0"), ("1", "0")]),
], ids=["past the list is yes", "the n-th for the n-th", "codes and short forms", "empty"])
def test_scripted_consent(shell, consent, answers):
    result, calls = shell.probe(3, "runas", "powershell.exe", "true", consent=consent)
    assert calls == answers
    made = sum(1 for r, _ in answers if r == "1")
    assert len([r for r in result.powershells() if r["elevated"]]) == made


@pytest.mark.parametrize("verb, elevated, error", [
    ("runas", True, "0"), ("open", False, "0"), ("", False, "0"), ("edit", None, "1155"),
], ids=["runas", "open", "none", "another verb"])
def test_elevation_for_runas_only(shell, verb, elevated, error):
    result, calls = shell.probe(1, verb, "powershell.exe", "true", consent="yes")
    assert calls == [("0" if elevated is None else "1", error)]
    assert [r["elevated"] for r in result.powershells()] == ([] if elevated is None else [elevated])


def test_lookup_is_the_current_folder_then_path(shell, tmp_path):
    here = tmp_path / "here"
    powershell = system_tool(shell.search_path, "powershell.exe")
    shutil.copy(powershell, here / "powershell.exe")
    result, _ = shell.probe(1, "open", "powershell.exe", "true")
    assert [pathlib.Path(r["image"]).parent for r in result.powershells()] == [here]
    (here / "powershell.exe").unlink()
    result, _ = shell.probe(1, "open", "powershell.exe", "true")
    assert [r["image"] for r in result.powershells()][-1] == str(powershell)
    result, calls = shell.probe(1, "open", "no-such-program.exe")
    assert calls == [("0", "2")]


# The consent prompt on a terminal, as 'make run' shows it.

def run_on_terminal(machine, answers):
    """Runs the program with a pseudo-terminal as its terminal, answering each consent prompt with
    the next of ANSWERS (None: end of input). Returns (everything the terminal showed, exit status).
    A prompt beyond ANSWERS, or a run past a minute, ends the program (status -9)."""
    env = machine.environment()
    pid, terminal = pty.fork()
    if pid == 0:
        os.chdir(machine.tmp)
        os.execve(str(machine.target.exe), [str(machine.target.exe)], env)
    shown, pending = b"", list(answers)
    deadline = time.monotonic() + 60
    while True:
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            break
        ready, _, _ = select.select([terminal], [], [], 1)
        if not ready:
            continue
        try:
            chunk = os.read(terminal, 4096)
        except OSError:  # the program ended and closed the terminal
            break
        if not chunk:
            break
        shown += chunk
        if shown.count(b"[y/N] ") > len(answers) - len(pending):
            if not pending:
                os.kill(pid, signal.SIGKILL)
                break
            answer = pending.pop(0)
            os.write(terminal, b"\x04" if answer is None else answer.encode() + b"\r")
    _, status = os.waitpid(pid, 0)
    os.close(terminal)
    return shown.decode().replace("\r\n", "\n"), os.waitstatus_to_exitcode(status)


@pytest.mark.parametrize("answers, status, prompts", [
    (["y", "y"], 0, 2),
    (["Y", "yes"], 0, 2),
    (["n"], 1, 1),
    ([""], 1, 1),
    ([None], 1, 1),
    (["y", "n"], 1, 2),
], ids=["y", "Y and yes", "n", "empty answer", "end of input", "y then n"])
def test_consent_prompt_on_a_terminal(tmp_path, answers, status, prompts):
    machine = HostTarget("host").new_machine(tmp_path)
    shown, code = run_on_terminal(machine, answers)
    assert code == status, shown
    assert shown.count("Do you want to allow this app to make changes to your device?") == prompts
    assert f"{system_tool(machine.search_path, 'powershell.exe')} netsh interface tcp set global " \
           "timestamps=enabled\n[y/N] " in shown
    if status == 0:
        assert shown.endswith("RFC 1323 Timestamps                 : enabled\n") or \
            shown.endswith("RFC 1323 Timestamps                 : disabled\n"), shown
    else:
        assert shown.endswith("Exec failed: 1223\n"), shown
