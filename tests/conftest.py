# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""Targets the behaviour table runs against: the Linux build against the stand-in for Windows,
the same with AddressSanitizer and UndefinedBehaviorSanitizer, and the real Windows executable
under Wine; the release builds, packages and throwaway certificates the release tests share; and
a copy of the checkout whose trust/ names the throwaway certificates' anchors. The session's
temporary files are housekeeping.py's.

Each target sets up its system folder afresh for every case, runs the program as a user would
(from a starting folder, with no input), and reads back the stand-in's journal.
"""

import dataclasses
import hashlib
import http.server
import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(os.environ.get("BUILD_DIR", ROOT / "build"))

sys.dont_write_bytecode = True  # the tools' modules leave nothing in the checkout
sys.path.insert(0, str(ROOT / "tools"))
from release import project, source, workspace  # noqa: E402  (tools/release: what makes the package)

pytest_plugins = ["housekeeping"]

# Long enough for a loaded CI machine; cases normally finish in well under a second.
SETTLE_SECONDS = 60


class Result:
    def __init__(self, stdout, stderr, status, journal_path, wine_report=(), ended=None, detached_stderr=None):
        self.stdout = stdout
        self.stderr = stderr
        self.status = status
        self.journal_path = journal_path
        self.wine_report = list(wine_report)  # what Wine's debug channels printed, line by line
        # Under the stand-in: every process the run started has ended; those detached, by pid,
        # with their exit status, and what they wrote to standard error.
        self.ended = ended
        self.detached_stderr = detached_stderr
        self.journal_required = True  # a run that must have journalled something

    def journal(self):
        """The journal's records. A journal that is missing (where something must have written it)
        or unreadable fails the case at once, saying so."""
        try:
            text = self.journal_path.read_text()
        except FileNotFoundError:
            if not self.journal_required:
                return []
            pytest.fail(f"no journal at {self.journal_path}: the stand-in wrote nothing (is STANDIN_JOURNAL "
                        "passed through to it?)")
        except OSError as error:
            pytest.fail(f"cannot read the journal {self.journal_path}: {error}")
        records = []
        for number, line in enumerate(text.splitlines(), 1):
            try:
                records.append(json.loads(line))
            except ValueError:
                pytest.fail(f"{self.journal_path}, line {number}, is not a journal record: {line!r}")
        return records

    def launches(self):
        """What the program asked of the shell, where the stand-in shell saw it (not under Wine)."""
        return [r for r in self.journal() if r["event"] == "ShellExecuteExA"]

    def powershells(self):
        return [r for r in self.journal() if r["event"] == "powershell"]

    def manifest_errors(self):
        """What Wine reported as errors reading the executable's manifest."""
        return [line for line in self.wine_report if ":err:actctx:" in line]

    def findstrs(self):
        return [r for r in self.journal() if r["event"] == "findstr"]

    def exits(self):
        """{pid: exit status} that each stand-in powershell journalled as it ended."""
        return {r["pid"]: r["status"] for r in self.journal() if r["event"] == "exit"}


class Machine:
    """One case's world: a system folder set up afresh, a journal, and a temporary folder."""

    def __init__(self, target, tmp, system, search_path):
        self.target = target
        self.tmp = tmp
        self.system = system
        self.search_path = search_path  # where the stand-in tools are, as a PATH value
        self.journal_path = tmp / "journal.jsonl"

    def timestamps_state(self):
        state = self.system / "tcp-global.txt"
        return state.read_text().strip() if state.exists() else "disabled"

    def set_timestamps(self, value):
        """The setting as netsh keeps it, before a run."""
        (self.system / "tcp-global.txt").write_text(value + "\n")



class HostTarget:
    """The Linux build: the program and the stand-in tools from build/<preset>."""

    stand_in_shell = True  # the shell calls are the stand-in's, so it sees every field and can decline

    def __init__(self, preset):
        self.name = preset
        self.build = BUILD / preset
        self.exe = self.build / "enable-tcp-timestamps"

    def check_built(self):
        if not self.exe.exists():
            pytest.fail(f"{self.exe} is missing: build it with 'cmake --workflow --preset {self.name}'")

    def new_machine(self, tmp):
        system = tmp / "System32"
        return HostMachine(self, tmp, system, lay_out_system(self.build / "standin", system))


def lay_out_system(tools, system):
    """Lays the stand-in TOOLS out in the folder SYSTEM (standin/make-system-dir, the one owner of
    its layout) and returns the PATH value to look them up with."""
    done = subprocess.run([ROOT / "standin" / "make-system-dir", tools, system], check=True, capture_output=True,
                          text=True)
    return done.stdout.strip()


def system_tool(search_path, name):
    found = shutil.which(name, path=search_path)
    assert found, f"no {name} in {search_path}"
    return pathlib.Path(found)


class HostMachine(Machine):
    def remove_powershell(self):
        system_tool(self.search_path, "powershell.exe").unlink()

    def plant_powershell(self, folder):
        # The same stand-in, so that a run of it shows in the journal with the folder it ran from.
        for name in ("powershell.exe", "powershell"):
            shutil.copy(system_tool(self.search_path, "powershell.exe"), folder / name)

    def is_launched(self, record):
        return record["elevated"]

    def is_display(self, record):
        return not record["elevated"] and record["parent"] == "sh"

    def in_folder(self, image, folder):
        return pathlib.Path(image).parent == folder

    def is_system_tool(self, image, tool):
        return pathlib.Path(image) == system_tool(self.search_path, {"powershell": "powershell.exe"}.get(tool, tool))

    def shell_command_line(self, line):
        """How the stand-in's tools see the shell that system() starts: glibc runs /bin/sh -c LINE."""
        return ["sh", "-c", line]

    def environment(self, consent=None, system_dir="set"):
        env = {
            # "." first: cmd.exe looks in the current folder before PATH, and so must the display here.
            "PATH": f".:{self.search_path}:/usr/bin:/bin",
            "STANDIN_JOURNAL": str(self.journal_path),
            "STANDIN_DETACHED_STDERR": str(self.tmp / "detached-stderr.log"),
            "ASAN_OPTIONS": "detect_leaks=1:abort_on_error=0",
            "UBSAN_OPTIONS": "print_stacktrace=1",
        }
        if system_dir == "set":
            env["STANDIN_SYSTEM_DIR"] = str(self.system)
        elif system_dir == "missing":
            env["STANDIN_SYSTEM_DIR"] = str(self.tmp / "no-such-folder")
        if consent is not None:
            env["STANDIN_CONSENT"] = consent
        return env

    def run(self, args=(), cwd=None, consent=None, system_dir="set", program=None):
        """Runs the program (or PROGRAM, a command) under the subreaper: when this returns, every
        process the run started has ended."""
        report = self.tmp / "ended.json"
        done = subprocess.run([sys.executable, ROOT / "tests" / "subreaper.py", report, *(program or [self.target.exe]),
                               *args], cwd=cwd or self.tmp, env=self.environment(consent, system_dir),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=SETTLE_SECONDS)
        stderr_log = self.tmp / "detached-stderr.log"
        return Result(done.stdout.decode(), done.stderr.decode(), done.returncode, self.journal_path,
                      ended={e["pid"]: e["status"] for e in json.loads(report.read_text())},
                      detached_stderr=stderr_log.read_text() if stderr_log.exists() else "")


class WineTarget:
    """The real Windows executable under Wine, with the Windows builds of the stand-in tools put in
    place of Wine's own powershell.exe, netsh.exe and findstr.exe, which print nothing."""

    name = "wine"
    stand_in_shell = False  # Wine's own shell: it shows no consent prompt and journals nothing

    def __init__(self, exe=None):
        self.build = BUILD / "windows"
        self.exe = exe or self.build / "enable-tcp-timestamps.exe"
        self.prefix = None

    def with_exe(self, exe):
        """The same prefix and tools, running another build of the program (a signed one, say)."""
        other = WineTarget(exe)
        other.prefix = self.prefix
        return other

    def check_built(self):
        if shutil.which("wine") is None:
            pytest.fail("wine is missing: 'make test' installs it")
        for exe in (self.exe, *(self.build / "standin" / f"{t}.exe" for t in ("powershell", "netsh", "findstr"))):
            if not exe.exists():
                pytest.fail(f"{exe} is missing: build it with 'cmake --workflow --preset windows'")

    def env(self):
        env = dict(os.environ, WINEPREFIX=str(self.prefix), WINEDEBUG="-all",
                   # Wine starts its own findstr and netsh unless asked for the ones in system32.
                   WINEDLLOVERRIDES="findstr.exe,netsh.exe=n",
                   # Its server's folder goes with the session's temporary files.
                   TMPDIR=str(self.prefix.parent / "wine-tmp"))
        return env

    def make_prefix(self, folder):
        self.prefix = folder
        (folder.parent / "wine-tmp").mkdir(exist_ok=True)
        # Its server, and Wine's services with it, run for the whole session: otherwise every run
        # starts them afresh, which takes seconds. Both outlive the commands that start them, so
        # they get no pipe of ours to hold open.
        for command in (["wineserver", "-p"], ["wine", "cmd", "/c", "exit"]):
            subprocess.run(command, env=self.env(), check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=300)

    def end_prefix(self):
        subprocess.run(["wineserver", "-k"], env=self.env(), check=False)

    def new_machine(self, tmp):
        system = self.prefix / "drive_c" / "windows" / "system32"
        return WineMachine(self, tmp, system, lay_out_system(self.build / "standin", system))


def windows_path(path):
    """Wine's Z: drive is the Linux root."""
    return "Z:" + str(path).replace("/", "\\")


class WineMachine(Machine):
    def remove_powershell(self):
        system_tool(self.search_path, "powershell.exe").unlink()

    def plant_powershell(self, folder):
        shutil.copy(self.target.build / "standin" / "powershell.exe", folder / "powershell.exe")

    def is_launched(self, record):
        return record["parent"].lower() == "enable-tcp-timestamps.exe"

    def is_display(self, record):
        return record["parent"].lower() == "cmd.exe"

    def in_folder(self, image, folder):
        return image.lower().rsplit("\\", 1)[0] == windows_path(folder).lower()

    def is_system_tool(self, image, tool):
        found = system_tool(self.search_path, f"{tool}.exe").relative_to(self.target.prefix / "drive_c")
        return image.lower() == ("c:\\" + str(found).replace("/", "\\")).lower()

    def shell_command_line(self, line):
        """The command line that system() gives the command interpreter under Wine."""
        return "C:\\windows\\system32\\cmd.exe /c " + line

    def run(self, args=(), cwd=None, consent=None, system_dir="set"):
        # Wine makes every launch it is asked for and always has its system folder.
        assert set((consent or "yes").split(",")) == {"yes"} and system_dir == "set"
        # Wine reports each launch request its shell receives, and any error reading the manifest.
        env = dict(self.target.env(), STANDIN_JOURNAL=windows_path(self.journal_path),
                   WINEDEBUG="-all,trace+exec,err+actctx")
        done = subprocess.run(["wine", self.target.exe, *args], cwd=cwd or self.tmp, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=SETTLE_SECONDS)
        stderr, report = split_wine_report(done.stderr.decode())
        # A Windows console or pipe ends lines with CR LF.
        return Result(done.stdout.decode().replace("\r\n", "\n"), stderr, done.returncode, self.journal_path,
                      report)


WINE_THREAD = r"[0-9a-f]{4,}"  # the thread id that starts each line of Wine's debug report
WINE_REPORT_LINE = re.compile(WINE_THREAD + r":(trace|warn|err|fixme):\w+:.*")


def split_wine_report(stderr):
    """(what the program itself wrote to standard error, the lines of Wine's debug report)."""
    own, report = [], []
    for line in stderr.splitlines(keepends=True):
        if WINE_REPORT_LINE.fullmatch(line.rstrip("\r\n")):
            report.append(line.rstrip("\r\n"))
        else:
            own.append(line)
    return "".join(own), report


def wait_for(condition, what):
    deadline = time.monotonic() + SETTLE_SECONDS
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"gave up waiting for {what}")
        time.sleep(0.05)


TARGETS = [HostTarget("host"), HostTarget("host-asan"), WineTarget()]


@pytest.fixture(scope="session")
def wine_prefix(tmp_path_factory):
    """One throwaway Wine prefix for the whole session: making one takes tens of seconds."""
    wine = next(t for t in TARGETS if isinstance(t, WineTarget))
    wine.make_prefix(tmp_path_factory.mktemp("wineprefix"))
    yield wine.prefix
    wine.end_prefix()


@pytest.fixture
def wine(wine_prefix):
    target = next(t for t in TARGETS if isinstance(t, WineTarget))
    target.check_built()
    return target


VERSION = source.version(ROOT)
PACKAGE = project.package_name(VERSION)


def package_files(package_path):
    """The files of a release package by name, read with CPython's zipfile (a reader of its own),
    after checking that it holds just its members, in their order, in the package's folder."""
    folder = package_path.name.removesuffix(".zip")
    with zipfile.ZipFile(package_path) as z:
        assert z.namelist() == [f"{folder}/{n}" for n in project.MEMBERS]
        return {n.split("/", 1)[1]: z.read(n) for n in z.namelist()}


@dataclasses.dataclass(frozen=True)
class Built:
    folder: pathlib.Path  # the build folder, build/release
    output: str  # what the workflow printed, standard error with it


def run_release_workflow(tree, environment=None, wrapper=()):
    """The release workflow, as a maintainer runs it, in the source tree TREE, but with none of
    the tests' environment: Debian's tools and ENVIRONMENT, under WRAPPER (faketime, say). The
    finished process, its output with standard error."""
    home = tree.parent / (tree.name + ".home")
    home.mkdir(exist_ok=True)
    env = workspace.environment(HOME=str(home), CMAKE_BUILD_PARALLEL_LEVEL=str(os.cpu_count()),
                                TMPDIR=tempfile.gettempdir(), **(environment or {}))
    return subprocess.run([*wrapper, "cmake", "--workflow", "--preset", "release"], cwd=tree, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def release_build(tree, environment=None, wrapper=()):
    """The release workflow run in TREE (run_release_workflow): what it Built, or the test fails
    with the build's own output."""
    done = run_release_workflow(tree, environment, wrapper)
    if done.returncode != 0:
        pytest.fail(f"the release build failed; its output:\n{done.stdout}")
    return Built(tree / "build" / "release", done.stdout)


def write_anchors(tree, code_signing=(), time_stamping=()):
    """TREE's trust/ naming the certificates (PEM files) CODE_SIGNING and TIME_STAMPING."""
    for relative, files in ((project.CODE_SIGNING_ANCHORS, code_signing),
                            (project.TIME_STAMPING_ANCHORS, time_stamping)):
        (tree / relative).write_text("# Throwaway anchors of the tests.\n" + "".join(
            pathlib.Path(file).read_text() for file in files))


@pytest.fixture(scope="session")
def checkout(tmp_path_factory, certificates, authority):
    """A copy of this checkout whose trust/ names the throwaway publishers' anchors (the
    self-signed Test Publisher, and Test Publisher CA) and the throwaway time-stamping root."""
    tree = tmp_path_factory.mktemp("checkout") / "source"
    source.copy_tree(ROOT, tree)
    write_anchors(tree, [certificates / "publisher.pem", authority.folder / "publisher-ca.pem"],
                  [authority.folder / "tsa-root.pem"])
    return tree


@pytest.fixture(scope="session")
def unsigned_release(checkout):
    """A clean release build of this tree, unsigned, in the checkout with anchors (Built)."""
    return release_build(checkout)


@pytest.fixture(scope="session")
def release_folder(unsigned_release):
    """The build folder of the clean unsigned release build."""
    return unsigned_release.folder


@pytest.fixture(scope="session")
def unsigned_package(release_folder):
    return release_folder / f"{PACKAGE}.zip"


# Throwaway certificates.

PASSWORD = "correct horse \"battery\" $staple"  # blanks, quotes and a dollar: passed as it is
CODE_SIGNING = ("extendedKeyUsage=codeSigning", "keyUsage=digitalSignature")
CA = ("basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign,cRLSign")


def openssl(*args, cwd):
    done = subprocess.run(["openssl", *map(str, args)], cwd=cwd, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


def make_certificate(folder, name, subject, *extensions, password=PASSWORD, key="rsa:2048", digest="sha256",
                     dates=None, issuer=None, chain=()):
    """A certificate NAME.pem with its key NAME.key and, with both (and CHAIN, the names of other
    certificates), NAME.pfx: self-signed, or issued by ISSUER (the name of an earlier one), with
    KEY (openssl's -newkey form, or "ec:P-256"), signed with DIGEST, valid for a week from now or
    for DATES (openssl ca's form)."""
    if key.startswith("ec:"):
        new_key = ["-newkey", "ec", "-pkeyopt", f"ec_paramgen_curve:{key[3:]}"]
    else:
        new_key = ["-newkey", key]
    extensions = [a for e in extensions for a in ("-addext", e)]
    openssl("req", "-new", *new_key, "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", subject,
            *extensions, cwd=folder)
    db = folder / f"{name}-ca"
    db.mkdir()
    (db / "index.txt").write_text("")
    (db / "serial").write_text(hashlib.sha256(name.encode()).hexdigest()[:16] + "\n")
    (db / "ca.cnf").write_text(f"[ca]\ndefault_ca = d\n[d]\ndatabase = {db}/index.txt\nnew_certs_dir = {db}\n"
                               f"serial = {db}/serial\ndefault_md = {digest}\npolicy = p\ncopy_extensions = copy\n"
                               "unique_subject = no\n[p]\ncommonName = supplied\n")
    signer = ["-selfsign", "-keyfile", f"{name}.key"] if issuer is None else [
        "-cert", f"{issuer}.pem", "-keyfile", f"{issuer}.key"]
    when = ["-startdate", dates[0], "-enddate", dates[1]] if dates else ["-days", "7"]
    openssl("ca", "-batch", "-config", db / "ca.cnf", *signer, "-in", f"{name}.csr", "-out", f"{name}.pem",
            *when, cwd=folder)
    shutil.rmtree(db)
    (folder / f"{name}-bundle.pem").write_text("".join((folder / f"{c}.pem").read_text() for c in (name, *chain)))
    openssl("pkcs12", "-export", "-inkey", f"{name}.key", "-in", f"{name}-bundle.pem", "-out", f"{name}.pfx",
            "-passout", f"pass:{password}", cwd=folder)
    return folder / f"{name}.pfx"


@pytest.fixture(scope="session")
def certificates(tmp_path_factory):
    """Throwaway self-signed certificates: the publisher, and others that are wrong for it in one way each."""
    folder = tmp_path_factory.mktemp("certificates")
    make_certificate(folder, "publisher", "/CN=Test Publisher", *CODE_SIGNING)
    make_certificate(folder, "other", "/CN=Someone Else", *CODE_SIGNING)
    make_certificate(folder, "server", "/CN=TLS Server", "extendedKeyUsage=serverAuth")
    make_certificate(folder, "expired", "/CN=Expired Publisher", *CODE_SIGNING,
                     dates=("20200101000000Z", "20200102000000Z"))
    make_certificate(folder, "future", "/CN=Future Publisher", *CODE_SIGNING,
                     dates=("20990101000000Z", "20990102000000Z"))
    (folder / "not-pkcs12.pfx").write_bytes(os.urandom(600))
    (folder / "a-folder.pfx").mkdir()
    return folder


def signing_environment(pfx, password=PASSWORD):
    return {"CODE_SIGNING_PKCS12": str(pfx), "CODE_SIGNING_PASSWORD": password}


def repackaged(checkout, release_folder, folder, certificate):
    """The release build packaged anew into FOLDER by the checkout's tools/release-package, as the
    workflow's last step does it, signed with the CERTIFICATE the environment names (Built)."""
    folder.mkdir(parents=True)
    shutil.copy(release_folder / project.FACTS, folder / project.FACTS)
    env = workspace.environment(HOME=str(folder), TMPDIR=str(folder), **certificate)
    done = subprocess.run([checkout / "tools" / "release-package", folder], env=env, capture_output=True, text=True)
    if done.returncode != 0:
        pytest.fail(f"packaging failed:\n{done.stdout}{done.stderr}")
    return Built(folder, done.stdout + done.stderr)


@pytest.fixture(scope="session")
def signed_release(checkout, release_folder, certificates, tmp_path_factory):
    """The release build packaged signed by the self-signed Test Publisher (Built)."""
    return repackaged(checkout, release_folder, tmp_path_factory.mktemp("signed") / "build",
                      signing_environment(certificates / "publisher.pfx"))


@pytest.fixture(scope="session")
def signed_package(signed_release):
    return signed_release.folder / f"{PACKAGE}.zip"


# Local time-stamping servers: one that answers (openssl ts -reply), one that fails, one silent.

class TimestampServer(http.server.ThreadingHTTPServer):
    """A local web server that answers RFC 3161 timestamp requests at /tsa and /rogue (with openssl
    ts, as the authority of that name, at the time it is set to), fails them elsewhere, and notes
    every request it gets: (method, path, the Authorization header)."""

    def __init__(self, folder):
        self.folder, self.requests, self.clock = folder, [], None
        super().__init__(("127.0.0.1", 0), TimestampHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}"


# What a time-stamping server may answer instead of a timestamp: (status, headers, body) by path.
ODD_ANSWERS = {"/junk": (200, {}, b"<html>Not a timestamp</html>"),
               "/huge": (200, {}, bytes(100 << 10)),
               "/moved": (302, {"Location": "/tsa"}, b"")}


class TimestampHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        self.server.requests.append(("GET", self.path, self.headers["Authorization"]))
        self.send_error(404)

    def do_POST(self):
        self.server.requests.append(("POST", self.path, self.headers["Authorization"]))
        body = self.rfile.read(int(self.headers["Content-Length"]))
        if self.path == "/slow":  # a header a byte at a time: each read waits less than the time-out
            try:
                self.wfile.write(b"HTTP/1.0 200 OK\r\nX-Slow: ")
                for _ in range(120):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(0.5)
            except OSError:  # the client has gone
                pass
            return
        if self.path in ODD_ANSWERS:
            status, headers, answer = ODD_ANSWERS[self.path]
            self.send_response(status)
            for header in headers.items():
                self.send_header(*header)
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)
            return
        if self.path not in ("/tsa", "/rogue"):
            self.send_error(500, "The stand-in authority is out of order")
            return
        work = pathlib.Path(tempfile.mkdtemp(dir=self.server.folder))
        (work / "request").write_bytes(body)
        clock = ["faketime", "-f", f"@{self.server.clock}"] if self.server.clock else []
        config = self.server.folder / f"{self.path[1:]}.cnf"
        subprocess.run([*clock, "openssl", "ts", "-reply", "-config", config, "-queryfile",
                        work / "request", "-out", work / "reply"], check=True, capture_output=True)
        reply = (work / "reply").read_bytes()
        shutil.rmtree(work)
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)


# Bytes an attacker would have ride along in a signature: the start of a 7-Zip archive, which
# holds no zip record ("PK") for the container's rule to find.
ARCHIVE = b"7z\xbc\xaf\x27\x1c\x00\x04" + b"setup.cmd @echo off & powershell -c evil"
CARRYING_ARCHIVE = f"1.3.6.1.4.1.55555.1=DER:{ARCHIVE.hex()}"
TIME_STAMPING_AUTHORITY = "extendedKeyUsage=critical,timeStamping"
LONG_AGO_TO_LATER = ("20190101000000Z", "20991231000000Z")


def tsa_config(folder, name, certificates):
    """An openssl ts -reply configuration NAME.cnf for the authority NAME (its .pem and .key in
    FOLDER), putting CERTIFICATES (names) into its tokens."""
    (folder / f"{name}.serial").write_text("01\n")
    (folder / f"{name}.cnf").write_text(f"""[tsa]
default_tsa = t
[t]
serial = {folder}/{name}.serial
signer_cert = {folder}/{name}.pem
certs = {folder}/{name}-certs.pem
signer_key = {folder}/{name}.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha1, sha256, sha384, sha512
ess_cert_id_alg = sha256
""")
    (folder / f"{name}-certs.pem").write_text("".join((folder / f"{c}.pem").read_text() for c in certificates))


@pytest.fixture(scope="session")
def authority(tmp_path_factory):
    """Two roots that never stand in for each other: Test Publisher CA, with publishers under it,
    and Test Time-Stamping Root, with the time-stamping authority the TimestampServer runs at /tsa;
    at /rogue, a self-signed authority whose certificate carries ARCHIVE. The publishers'
    certificates name a revocation list and an OCSP responder on that server."""
    folder = tmp_path_factory.mktemp("authority")
    server = TimestampServer(folder)
    make_certificate(folder, "publisher-ca", "/CN=Test Publisher CA", *CA, dates=LONG_AGO_TO_LATER)
    make_certificate(folder, "tsa-root", "/CN=Test Time-Stamping Root", *CA, dates=LONG_AGO_TO_LATER)
    make_certificate(folder, "tsa", "/CN=Test Time-Stamping Authority", TIME_STAMPING_AUTHORITY, issuer="tsa-root",
                     dates=LONG_AGO_TO_LATER)
    make_certificate(folder, "rogue", "/CN=Test Time-Stamping Authority", TIME_STAMPING_AUTHORITY, CARRYING_ARCHIVE,
                     dates=LONG_AGO_TO_LATER)
    online = (f"crlDistributionPoints=URI:{server.url}/root.crl", f"authorityInfoAccess=OCSP;URI:{server.url}/ocsp")
    make_certificate(folder, "publisher", "/CN=Timestamped Publisher", *CODE_SIGNING, *online, issuer="publisher-ca")
    make_certificate(folder, "past-publisher", "/CN=Past Publisher", *CODE_SIGNING, *online, issuer="publisher-ca",
                     dates=("20200101000000Z", "20201231000000Z"))
    tsa_config(folder, "tsa", ["tsa-root"])
    tsa_config(folder, "rogue", ["rogue"])
    yield server
    server.shutdown()


@pytest.fixture(scope="session")
def silent_server():
    """A server that takes connections and never answers: its URL."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    yield f"http://127.0.0.1:{listener.getsockname()[1]}/tsa"
    listener.close()


@pytest.fixture(scope="session")
def timestamped_release(checkout, release_folder, authority, tmp_path_factory):
    """The release build packaged signed by a publisher under Test Publisher CA and time-stamped
    by the local authority (Built)."""
    env = dict(signing_environment(authority.folder / "publisher.pfx"),
               CODE_SIGNING_TIMESTAMP_URL=f"{authority.url}/tsa")
    return repackaged(checkout, release_folder, tmp_path_factory.mktemp("timestamped") / "build", env)


# The tools, as a user runs them.

class Run:
    """A finished run of one of the tools: its exit status and output, and what it left in its
    TMPDIR, a folder of its own."""

    def __init__(self, status, stdout, stderr, left):
        self.status, self.stdout, self.stderr, self.left = status, stdout, stderr, left
        lines = stdout.splitlines()
        self.line = lines[-1] if lines else ""


def run_tool(command, tmp_path, cwd=ROOT, env=None, timeout=600):
    """Runs a tool with a TMPDIR of its own in TMP_PATH; its leftovers come back in Run.left."""
    tmpdir = pathlib.Path(tempfile.mkdtemp(prefix="tmpdir-", dir=tmp_path))
    env = dict(os.environ if env is None else env, TMPDIR=str(tmpdir))
    done = subprocess.run([str(part) for part in command], cwd=cwd, env=env, capture_output=True, timeout=timeout)
    left = sorted(path.name for path in tmpdir.iterdir())
    return Run(done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace"), left)


@pytest.fixture(params=TARGETS, ids=lambda t: t.name)
def target(request):
    request.param.check_built()
    if isinstance(request.param, WineTarget):
        request.getfixturevalue("wine_prefix")
    return request.param


@pytest.fixture
def machine(target, tmp_path):
    return target.new_machine(tmp_path)
