# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""tools/verify-release, on the genuine packages and on every kind of hostile one. Each hostile
package is refused with one verdict line naming what is wrong, exit status 1, no traceback and no
escape byte from the package on the terminal."""

import hashlib
import http.server
import json
import os
import pathlib
import resource
import shutil
import struct
import subprocess
import tempfile
import threading
import zipfile
import zlib

import pytest

from conftest import (CODE_SIGNING, PACKAGE, PASSWORD, ROOT, VERSION, make_certificate, package_files, release_build,
                      release_package, signing)

VERIFY = ROOT / "tools" / "verify-release"
EXE, SUMS, SBOM, NOTICES = release_package.EXE, release_package.SUMS, release_package.SBOM, release_package.NOTICES
FOLDER = PACKAGE.encode()


def checkout_files():
    return sorted(str(p.relative_to(ROOT)) for p in ROOT.rglob("*"))


class Verdict:
    def __init__(self, status, stdout, stderr, rusage):
        self.status, self.stdout, self.stderr, self.rusage = status, stdout, stderr, rusage
        lines = stdout.decode(errors="replace").splitlines()
        self.line = lines[-1] if lines else ""


def run_verify(package, *args, env=None, cpu_seconds=None):
    """verify-release as a user runs it, from the checkout; with CPU_SECONDS, under that limit."""
    before = checkout_files()
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        limit = (lambda: resource.setrlimit(resource.RLIMIT_CPU, (cpu_seconds, cpu_seconds))) if cpu_seconds else None
        child = subprocess.Popen([VERIFY, package, *map(str, args)], cwd=ROOT, stdout=out, stderr=err,
                                 env=env, preexec_fn=limit)
        _, status, rusage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0), err.seek(0)
        verdict = Verdict(child.returncode, out.read(), err.read(), rusage)
    assert checkout_files() == before, "verify-release left files in the checkout"
    assert b"Traceback" not in verdict.stdout + verdict.stderr, verdict.stderr.decode(errors="replace")
    assert b"\x1b" not in verdict.stdout + verdict.stderr
    return verdict


# The genuine packages.

def test_genuine_packages_pass(signed_package, unsigned_package, certificates):
    verdict = run_verify(unsigned_package)
    assert verdict.status == 0, verdict.line
    digest = hashlib.sha256(unsigned_package.read_bytes()).hexdigest()
    assert verdict.line.startswith(f"verify-release: OK: {PACKAGE}.zip is enable-tcp-timestamps {VERSION}, unsigned, "
                                   "byte for byte the package this checkout makes (")
    assert verdict.line.endswith(f"; SHA-256 {digest}")

    verdict = run_verify(signed_package)
    assert verdict.status == 0, verdict.line
    assert "signed by CN=Test Publisher (not checked against a CA)" in verdict.line
    assert "note: the signer's name is not checked against anyone" in verdict.stdout.decode()
    verdict = run_verify(signed_package, "--ca", certificates / "publisher.pem")
    assert verdict.status == 0, verdict.line
    assert f"signed by CN=Test Publisher, whose certificate chains to {certificates / 'publisher.pem'}" in verdict.line


def test_rebuild_ignores_the_callers_flags_and_untracked_files(unsigned_package):
    """Compiler and linker flags and CMake's own variables in the environment, and a file git does
    not track, change nothing: the rebuild is the release's."""
    env = dict(os.environ, CXXFLAGS="-O0 -g -DEVIL", LDFLAGS="-Wl,--build-id", CMAKE_BUILD_TYPE="Debug",
               CMAKE_GENERATOR="Ninja", CMAKE_TOOLCHAIN_FILE="/nonexistent.cmake", SOURCE_DATE_EPOCH="1")
    stray = ROOT / "CMakeUserPresets.json"
    assert not stray.exists()
    stray.write_text('{"version": 6, "configurePresets": [{"name": "release", "binaryDir": "/nonexistent"}]}')
    try:
        verdict = run_verify(unsigned_package, env=env)
    finally:
        stray.unlink()
    assert verdict.status == 0, verdict.line


def test_a_checkout_that_does_not_build(unsigned_package, tmp_path):
    """The build's own output goes to standard error, line by line; the verdict says it failed."""
    checkout = tmp_path / "checkout"
    release_build.copy_source_tree(ROOT, checkout)
    changelog = checkout / "CHANGELOG.md"
    changelog.write_text(changelog.read_text().replace(f"## [{VERSION}]", "## [0.0.1]"))
    done = subprocess.run([checkout / "tools" / "verify-release", unsigned_package], capture_output=True, text=True)
    assert done.returncode == 1
    assert done.stdout.splitlines()[-1] == ("verify-release: FAILED: the release build of this checkout failed "
                                            "(its output is above)")
    assert any(line.startswith(f"release_package: CHANGELOG.md has no entry for version {VERSION} ")
               for line in done.stderr.splitlines())
    assert not list(checkout.rglob("__pycache__"))


# Making hostile packages.

def entries_of(files):
    """The members of a package as zip entries for craft()."""
    return [{"name": FOLDER + b"/" + name.encode(), "data": data} for name, data in files.items()]


def craft(entries, comment=b"", after=b"", count=None):
    """A zip written entry by entry, with whatever each entry says: name, data (as stored), plain
    (what it unpacks to), method, flags, extra, local_flags, usize, crc, gap (bytes after its data)."""
    local, central = bytearray(), bytearray()
    for e in entries:
        plain = e.get("plain", e["data"])
        fields = (e.get("method", 0), 0, 0x5B8C, e.get("crc", zlib.crc32(plain)), len(e["data"]),
                  e.get("usize", len(plain)))
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x314, 20, e.get("flags", 0), *fields,
                               len(e["name"]), len(e.get("extra", b"")), 0, 0, 0, 0o100644 << 16, len(local))
        central += e["name"] + e.get("extra", b"")
        local += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, e.get("local_flags", e.get("flags", 0)), *fields,
                             len(e["name"]), len(e.get("extra", b""))) + e["name"] + e.get("extra", b"")
        local += e["data"] + e.get("gap", b"")
    count = len(entries) if count is None else count
    count &= 0xFFFF  # as zip tools write more entries than the field holds
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(central), len(local), len(comment))
    return bytes(local + central + end) + comment + after


def with_entry(files, member, **changes):
    entries = entries_of(files)
    for e in entries:
        if e["name"] == FOLDER + b"/" + member.encode():
            e.update(changes)
    return entries


def rehashed(files):
    files = dict(files)
    files[SUMS] = "".join(f"{hashlib.sha256(files[m]).hexdigest()}  {m}\n"
                          for m in release_package.MEMBERS if m != SUMS).encode()
    return files


def unicode_path(name):
    """An Info-ZIP Unicode Path extra field (0x7075) naming the entry NAME instead."""
    body = b"\x01" + struct.pack("<I", zlib.crc32(name)) + name
    return struct.pack("<HH", 0x7075, len(body)) + body


def deflated(data):
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    return packer.compress(data) + packer.flush()


def bomb():
    """1 GiB of zeros, deflated (about 1 MiB)."""
    packer, chunk, out = zlib.compressobj(9, zlib.DEFLATED, -15), bytes(1 << 20), []
    for _ in range(1024):
        out.append(packer.compress(chunk))
    return b"".join(out) + packer.flush()


def win_certificate_end(exe):
    """(offset of the certificate table's directory entry, offset of the table, its size)."""
    pe = struct.unpack_from("<I", exe, 0x3C)[0]
    entry = pe + 24 + 112 + 4 * 8
    offset, size = struct.unpack_from("<II", exe, entry)
    return entry, offset, size


def padded_certificate_table(exe, extra):
    """The CVE-2013-3900 pattern: EXTRA appended inside the certificate table, its length fields
    grown to cover it, so that the signature still verifies in tools that skip the padding."""
    data = bytearray(exe)
    entry, offset, size = win_certificate_end(exe)
    extra += b"\0" * (-len(extra) % 8)
    struct.pack_into("<I", data, entry + 4, size + len(extra))
    struct.pack_into("<I", data, offset, size + len(extra))
    return bytes(data) + extra


class Maker:
    """Makes a hostile package of each kind from the genuine ones."""

    def __init__(self, signed_tree, unsigned_package, certificates, folder):
        self.source = signed_tree[0]
        self.signed = package_files(signed_tree[1])
        self.unsigned = package_files(unsigned_package)
        self.unsigned_path = unsigned_package
        self.signed_path = signed_tree[1]
        self.certificates = certificates
        self.folder = folder
        self.facts = release_package.describe_build(self.source / "build" / "release")

    def zip(self, data, name=f"{PACKAGE}.zip"):
        path = self.folder / name
        path.write_bytes(data)
        return path

    def package(self, files):
        """FILES zipped as the release zips them: only what is in them differs from a genuine one."""
        return self.zip(release_package.zip_bytes(PACKAGE, {m: files[m] for m in release_package.MEMBERS},
                                                  self.facts.date))

    def with_exe(self, exe):
        """The package the release makes around EXE: notices, SBOM and sums all agree with it."""
        return self.zip(release_package.make_package(self.facts, exe)[1])

    def osslsigncode(self, *args):
        done = subprocess.run(["osslsigncode", *map(str, args)], capture_output=True, text=True)
        assert done.returncode == 0, done.stdout + done.stderr

    def signed_exe(self, operation, *args, exe=None):
        """The signed executable put through an osslsigncode operation."""
        (self.folder / "in.exe").write_bytes(exe or self.signed[EXE])
        self.osslsigncode(operation, *args, "-in", self.folder / "in.exe", "-out", self.folder / "out.exe")
        return (self.folder / "out.exe").read_bytes()

    def sign(self, exe, pfx, *args):
        (self.folder / "bare.exe").write_bytes(exe)
        self.osslsigncode("sign", "-pkcs12", self.certificates / f"{pfx}.pfx", "-pass", PASSWORD, "-h", "sha256",
                          *args, "-in", self.folder / "bare.exe", "-out", self.folder / "signed.exe")
        return (self.folder / "signed.exe").read_bytes()


CHANGED_EXE = (b"timestamps=enabled", b"timestamps=Enabled")  # what netsh is told, a letter off


def hostile(kind, m):
    """(package, extra arguments) of the given kind."""
    u, s = m.unsigned, m.signed
    evil = b"@echo off\r\npowershell -c evil\r\n"
    # The zip itself.
    if kind == "not a zip":
        return m.zip(b"MZ this is not a zip file\n"), []
    if kind == "another version's name":
        return m.zip(m.unsigned_path.read_bytes(), release_package.package_name("9.9.9") + ".zip"), []
    if kind == "Unicode Path extra field renaming a member":
        return m.zip(craft(with_entry(u, "README.md", extra=unicode_path(FOLDER + b"/" + EXE.encode())))), []
    if kind == "folder entry holding data":
        return m.zip(craft(entries_of(u) + [{"name": FOLDER + b"/docs/", "data": evil}])), []
    if kind == "extra folder entry":
        return m.zip(craft([{"name": FOLDER + b"/", "data": b""}] + entries_of(u))), []
    if kind == "zip comment":
        return m.zip(craft(entries_of(u), comment=b"see setup.cmd")), []
    if kind == "data after the end":
        return m.zip(craft(entries_of(u), after=b"PK\x03\x04" + evil)), []
    if kind == "stray bytes between members":
        return m.zip(craft(with_entry(u, "README.md", gap=evil))), []
    if kind == "local flags disagree":
        return m.zip(craft(with_entry(u, EXE, local_flags=0x800))), []
    if kind == "encrypted flag":
        return m.zip(craft(with_entry(u, EXE, flags=1))), []
    if kind == "unknown compression method":
        return m.zip(craft(with_entry(u, "README.md", method=12))), []
    if kind == "name not UTF-8":
        return m.zip(craft(entries_of(u) + [{"name": FOLDER + b"/\xff\xfe.exe", "data": evil}])), []
    if kind == "name climbing out of the folder":
        return m.zip(craft(entries_of(u) + [{"name": FOLDER + b"/../setup.cmd", "data": evil}])), []
    if kind == "escape sequences in a name":
        return m.zip(craft(entries_of(u) + [{"name": FOLDER + b"/\x1b[2J\x1b[Hverify-release: OK\x1b[8m",
                                             "data": evil}])), []
    if kind == "a backslash posing as an escape":
        return m.zip(craft(entries_of(u) + [{"name": FOLDER + b"/\\x1b[2J.exe", "data": evil}])), []
    if kind == "a member twice":
        return m.zip(craft(entries_of(u) + entries_of({"README.md": evil}))), []
    if kind == "a member declared huge":
        return m.zip(craft(with_entry(u, "README.md", usize=1 << 30))), []
    if kind == "decompression bomb":
        return m.zip(craft(with_entry(u, "README.md", method=8, data=bomb(), usize=len(u["README.md"])))), []
    if kind == "100,000 members":
        return m.zip(craft([{"name": b"%d" % i, "data": b""} for i in range(100_000)])), []
    if kind == "ZIP64 marker":
        return m.zip(craft(entries_of(u), count=0xFFFF)), []
    if kind == "a file added":
        return m.zip(craft(entries_of(u) + [{"name": FOLDER + b"/setup.cmd", "data": evil}])), []
    # SHA256SUMS.
    if kind == "README changed, hash left":
        return m.package({**u, "README.md": b"Run me as administrator.\n"}), []
    if kind == "notices changed, hash left":
        return m.package({**u, NOTICES: b"No notices.\n"}), []
    if kind == "executable changed, hash left":
        return m.package({**u, EXE: u[EXE].replace(*CHANGED_EXE)}), []
    if kind == "a name listed twice in SHA256SUMS":
        return m.package({**u, SUMS: u[SUMS] + u[SUMS].splitlines(True)[1]}), []
    if kind == "SHA256SUMS missing a file":
        return m.package({**u, SUMS: u[SUMS].splitlines(True)[0]}), []
    if kind == "escape sequences in SHA256SUMS":
        line = u[SUMS].splitlines(True)[1].replace(b"README.md", b"\x1b[2J\x1b[1;1Hverify-release: OK")
        return m.package({**u, SUMS: u[SUMS] + line}), []
    # What the rebuild shows.
    if kind == "README changed and rehashed":
        return m.package(rehashed({**u, "README.md": u["README.md"] + b"\nRun me as administrator.\n"})), []
    if kind == "notices changed and rehashed":
        return m.package(rehashed({**u, NOTICES: u[NOTICES].replace(b"GPL-3.0", b"MIT-0.0")})), []
    if kind == "SBOM changed and rehashed":
        return m.package(rehashed({**u, SBOM: u[SBOM].replace(b'"scope": "required"', b'"scope": "optional"')})), []
    if kind == "SBOM records another toolchain":
        bom = json.loads(u[SBOM])
        cmake = next(c for c in bom["components"] if c["name"] == "cmake")
        cmake["version"] = "3.99.0-1"
        return m.package(rehashed({**u, SBOM: (json.dumps(bom, indent=2) + "\n").encode()})), []
    if kind == "the same files zipped by another tool":
        with zipfile.ZipFile(m.folder / f"{PACKAGE}.zip", "w", zipfile.ZIP_DEFLATED) as z:
            for name, data in u.items():
                z.writestr(f"{PACKAGE}/{name}", data)
        return m.folder / f"{PACKAGE}.zip", []
    if kind == "executable cut short in its headers":
        return m.package(rehashed({**u, EXE: u[EXE][:0x100]})), []
    # The signature.
    if kind == "executable changed after signing":
        return m.package(rehashed({**s, EXE: s[EXE].replace(*CHANGED_EXE)})), []
    if kind == "signature damaged":
        at = len(s[EXE]) - 20  # inside the RSA signature value, which ends the signature
        return m.package(rehashed({**s, EXE: s[EXE][:at] + bytes([s[EXE][at] ^ 0xFF]) + s[EXE][at + 1:]})), []
    if kind == "executable changed and re-signed":
        return m.with_exe(m.sign(u[EXE].replace(*CHANGED_EXE), "publisher")), []
    if kind == "a zip hidden inside the certificate table":
        return m.with_exe(padded_certificate_table(s[EXE], craft(entries_of({"setup.cmd": evil})))), []
    if kind == "bytes after the certificate table":
        return m.package(rehashed({**s, EXE: s[EXE] + evil})), []
    if kind == "signed executable cut short":
        return m.package(rehashed({**s, EXE: s[EXE][:0x400]})), []
    if kind == "a second signer nested":
        return m.with_exe(m.signed_exe("sign", "-nest", "-pkcs12", m.certificates / "other.pfx", "-pass", PASSWORD,
                                       "-h", "sha256")), []
    if kind == "only the nested signature chains to --ca":
        return m.with_exe(m.signed_exe("sign", "-nest", "-pkcs12", m.certificates / "other.pfx", "-pass", PASSWORD,
                                       "-h", "sha256")), ["--ca", m.certificates / "other.pem"]
    if kind == "an unauthenticated blob":
        return m.with_exe(m.signed_exe("add", "-addUnauthenticatedBlob")), []
    if kind == "a certificate outside the signer's chain":
        return m.with_exe(m.sign(u[EXE], "publisher", "-ac", m.certificates / "other.pem")), []
    if kind == "signed by someone else, --ca":
        return m.signed_path, ["--ca", m.certificates / "other.pem"]
    if kind == "unsigned, --ca":
        return m.unsigned_path, ["--ca", m.certificates / "publisher.pem"]
    if kind == "certificate expired, --ca":
        return m.with_exe(m.sign(u[EXE], "expired")), ["--ca", m.certificates / "expired.pem"]
    if kind == "certificate not yet valid, --ca":
        return m.with_exe(m.sign(u[EXE], "future")), ["--ca", m.certificates / "future.pem"]
    if kind == "certificate not for code signing, --ca":
        return m.with_exe(m.sign(u[EXE], "server")), ["--ca", m.certificates / "server.pem"]
    raise ValueError(kind)


HOSTILE = [
    ("not a zip", "the package is not a zip file"),
    ("another version's name", "enable-tcp-timestamps-9.9.9-win64.zip is not the package of version"),
    ("Unicode Path extra field renaming a member",
     f"{PACKAGE}/README.md has an extra field (0x7075 Info-ZIP Unicode Path)"),
    ("folder entry holding data", f"has a folder entry {PACKAGE}/docs/"),
    ("extra folder entry", f"has a folder entry {PACKAGE}/"),
    ("zip comment", "carries a zip comment"),
    ("data after the end", "bytes after the end of its zip"),
    ("stray bytes between members", f"stray bytes before {PACKAGE}/CHANGELOG.md"),
    ("local flags disagree", f"the local header of {PACKAGE}/{EXE} disagrees with the central directory"),
    ("encrypted flag", f"{PACKAGE}/{EXE} is encrypted"),
    ("unknown compression method", f"{PACKAGE}/README.md is compressed with method 12"),
    ("name not UTF-8", f"{PACKAGE}/\\xff\\xfe.exe is not a plain file name"),
    ("name climbing out of the folder", f"{PACKAGE}/../setup.cmd is not a plain file name"),
    ("escape sequences in a name", f"{PACKAGE}/\\x1b[2J\\x1b[Hverify-release: OK\\x1b[8m is not a plain file name"),
    ("a backslash posing as an escape", f"{PACKAGE}/\\\\x1b[2J.exe is not a plain file name"),
    ("a member twice", f"holds {PACKAGE}/README.md twice"),
    ("a member declared huge", "README.md is declared 1073741824 bytes"),
    ("decompression bomb", "README.md inflates to more than its declared"),
    ("100,000 members", "has 34464 entries; a release package has 7"),
    ("ZIP64 marker", "uses ZIP64"),
    ("a file added", "it also holds setup.cmd"),
    ("README changed, hash left", "the SHA-256 of README.md does not match its line in SHA256SUMS"),
    ("notices changed, hash left", f"the SHA-256 of {NOTICES} does not match its line in SHA256SUMS"),
    ("executable changed, hash left", f"the SHA-256 of {EXE} does not match its line in SHA256SUMS"),
    ("a name listed twice in SHA256SUMS", "SHA256SUMS lists README.md twice"),
    ("SHA256SUMS missing a file", "SHA256SUMS should list"),
    ("escape sequences in SHA256SUMS", "SHA256SUMS should list"),
    ("README changed and rehashed", "README.md differs from this checkout's build"),
    ("notices changed and rehashed", f"{NOTICES} differs from this checkout's build"),
    ("SBOM changed and rehashed", f"{SBOM} differs from this checkout's build"),
    ("SBOM records another toolchain", "likely cause: the toolchain differs: cmake "),
    ("the same files zipped by another tool", "its files are those this checkout makes, but the zip around them is "
                                              "not"),
    ("executable cut short in its headers", f"{EXE} is cut short"),
    ("executable changed after signing", f"{EXE} was changed after it was signed"),
    ("signature damaged", f"{EXE}: its signature is not"),
    ("executable changed and re-signed", f"{EXE} (signature removed) differs from this checkout's build"),
    ("a zip hidden inside the certificate table", "follow its signature inside the certificate table"),
    ("bytes after the certificate table", "its certificate table is not at the end of the file"),
    ("signed executable cut short", "its certificate table is not at the end of the file"),
    ("a second signer nested", "a second signature is nested in its signature"),
    ("only the nested signature chains to --ca", "a second signature is nested in its signature"),
    ("an unauthenticated blob", "carries an unauthenticated attribute (1.3.6.1.4.1.42921.1.2.1) other than an "
                                "RFC 3161 timestamp"),
    ("a certificate outside the signer's chain", "carries certificates that are not in the signer's chain"),
    ("signed by someone else, --ca", "its signature does not verify against"),
    ("unsigned, --ca", f"{EXE} is not signed, but --ca asks for a signature"),
    ("certificate expired, --ca", "its signer's certificate had expired now (the signature has no timestamp)"),
    ("certificate not yet valid, --ca", "its signer's certificate was not yet valid now"),
    ("certificate not for code signing, --ca", "its signer's certificate is not for code signing"),
]


@pytest.fixture(scope="module")
def maker(signed_tree, unsigned_package, certificates, tmp_path_factory):
    return Maker(signed_tree, unsigned_package, certificates, tmp_path_factory.mktemp("hostile"))


@pytest.mark.parametrize("kind, reason", HOSTILE, ids=[k for k, _ in HOSTILE])
def test_hostile_package_is_refused(maker, tmp_path, kind, reason):
    maker.folder = tmp_path
    package, args = hostile(kind, maker)
    verdict = run_verify(package, *args)
    assert verdict.status == 1, verdict.line
    assert verdict.line.startswith("verify-release: FAILED: ") and reason in verdict.line, verdict.line


def test_a_zip_hidden_in_the_signature_is_a_real_attack(maker, tmp_path):
    """The padded executable is a zip too, and osslsigncode still finds its signature good."""
    maker.folder = tmp_path
    exe = padded_certificate_table(maker.signed[EXE], craft(entries_of({"setup.cmd": b"@echo off\r\n"})))
    (tmp_path / "padded.exe").write_bytes(exe)
    assert zipfile.ZipFile(tmp_path / "padded.exe").namelist() == [f"{PACKAGE}/setup.cmd"]
    done = subprocess.run(["osslsigncode", "verify", "-in", tmp_path / "padded.exe", "-CAfile",
                           maker.certificates / "publisher.pem"], capture_output=True, text=True)
    assert "Signature verification: ok" in done.stdout


def test_mismatch_report_from_diffoscope(maker, tmp_path):
    """With the toolchain the package records, a difference comes with diffoscope's report, kept
    outside the checkout."""
    maker.folder = tmp_path
    package, _ = hostile("README changed and rehashed", maker)
    verdict = run_verify(package)
    report = pathlib.Path(verdict.line.rsplit("diffoscope's report: ", 1)[1])
    assert ROOT not in report.parents and report.exists()
    assert "Run me as administrator." in report.read_text()
    shutil.rmtree(report.parent)


@pytest.mark.parametrize("kind", ["decompression bomb", "100,000 members"])
def test_bounded_work(maker, tmp_path, kind):
    """Refused within 10 s of processor time and 100 MiB of memory."""
    maker.folder = tmp_path
    package, args = hostile(kind, maker)
    verdict = run_verify(package, *args, cpu_seconds=10)
    assert verdict.status == 1, verdict.line
    assert verdict.rusage.ru_maxrss < 100 * 1024, f"{verdict.rusage.ru_maxrss} KiB"


@pytest.mark.parametrize("args", [[], ["--frobnicate"], ["a.zip", "b.zip"], ["{package}", "--ca", "/nonexistent"]])
def test_bad_usage(unsigned_package, args):
    done = subprocess.run([VERIFY, *[a.format(package=unsigned_package) for a in args]], cwd=ROOT,
                          capture_output=True, text=True)
    assert done.returncode == 2 and "Traceback" not in done.stderr and done.stdout == ""


# Time-stamped releases, and --ca offline.

class Server(http.server.ThreadingHTTPServer):
    """A local web server that answers RFC 3161 timestamp requests (openssl ts) at /tsa, at the
    time it is set to, and notes every request it gets."""

    def __init__(self, folder):
        self.folder, self.requests, self.clock = folder, [], None
        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}"


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        self.server.requests.append(("GET", self.path))
        self.send_error(404)

    def do_POST(self):
        self.server.requests.append(("POST", self.path))
        body = self.rfile.read(int(self.headers["Content-Length"]))
        with tempfile.TemporaryDirectory() as work:
            (pathlib.Path(work) / "request").write_bytes(body)
            clock = ["faketime", "-f", f"@{self.server.clock}"] if self.server.clock else []
            subprocess.run([*clock, "openssl", "ts", "-reply", "-config", self.server.folder / "tsa.cnf", "-queryfile",
                            pathlib.Path(work) / "request", "-out", pathlib.Path(work) / "reply"],
                           check=True, capture_output=True)
            reply = (pathlib.Path(work) / "reply").read_bytes()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)


@pytest.fixture(scope="module")
def authority(tmp_path_factory):
    """A root CA with a time-stamping authority and publishers under it; the publishers'
    certificates name a revocation list and an OCSP responder on the local server."""
    folder = tmp_path_factory.mktemp("authority")
    server = Server(folder)
    make_certificate(folder, "root", "/CN=Test Root CA", PASSWORD, "basicConstraints=critical,CA:TRUE",
                     "keyUsage=critical,keyCertSign,cRLSign", dates=("20190101000000Z", "20991231000000Z"))
    make_certificate(folder, "tsa", "/CN=Test Time-Stamping Authority", PASSWORD,
                     "extendedKeyUsage=critical,timeStamping", issuer="root",
                     dates=("20190101000000Z", "20991231000000Z"))
    online = (f"crlDistributionPoints=URI:{server.url}/root.crl", f"authorityInfoAccess=OCSP;URI:{server.url}/ocsp")
    make_certificate(folder, "publisher", "/CN=Timestamped Publisher", PASSWORD, *CODE_SIGNING, *online,
                     issuer="root")
    make_certificate(folder, "past-publisher", "/CN=Past Publisher", PASSWORD, *CODE_SIGNING, *online, issuer="root",
                     dates=("20200101000000Z", "20201231000000Z"))
    (folder / "serial").write_text("01\n")
    (folder / "tsa.cnf").write_text(f"""[tsa]
default_tsa = t
[t]
serial = {folder}/serial
signer_cert = {folder}/tsa.pem
certs = {folder}/root.pem
signer_key = {folder}/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha1, sha256, sha384, sha512
ess_cert_id_alg = sha256
""")
    yield server
    server.shutdown()


@pytest.fixture(scope="module")
def timestamped_package(authority, tmp_path_factory):
    """The release signed by a publisher under the root CA, time-stamped by the local authority."""
    source = tmp_path_factory.mktemp("timestamped") / "source"
    release_build.copy_source_tree(ROOT, source)
    env = dict(signing(authority.folder / "publisher.pfx"), CODE_SIGNING_TIMESTAMP_URL=f"{authority.url}/tsa")
    return release_build.build_release(source, env) / f"{PACKAGE}.zip"


def test_timestamped_release_passes_offline(authority, timestamped_package):
    """Nothing is fetched: no revocation list, no OCSP answer."""
    assert ("POST", "/tsa") in authority.requests  # signing asked for its timestamp
    authority.requests.clear()
    assert run_verify(timestamped_package).status == 0
    verdict = run_verify(timestamped_package, "--ca", authority.folder / "root.pem")
    assert verdict.status == 0, verdict.line
    assert "signed by CN=Timestamped Publisher, whose certificate chains to" in verdict.line
    assert authority.requests == []
    # The timestamp is checked as well: without its authority's root it does not verify.
    verdict = run_verify(timestamped_package, "--ca", authority.folder / "publisher.pem")
    assert "the timestamp on its signature does not verify against" in verdict.line


@pytest.mark.parametrize("clock, reason", [
    ("2020-06-01 12:00:00", None),
    ("2021-06-01 12:00:00", "its signer's certificate had expired at its timestamp, 2021-06-01 12:00 UTC"),
])
def test_validity_at_the_timestamp(authority, maker, tmp_path, clock, reason):
    """A certificate long expired, but valid when the timestamp says it signed, is accepted; one
    that had expired by then is not."""
    maker.folder = tmp_path
    authority.clock = clock
    try:
        (tmp_path / "bare.exe").write_bytes(maker.unsigned[EXE])
        maker.osslsigncode("sign", "-pkcs12", authority.folder / "past-publisher.pfx", "-pass", PASSWORD, "-h",
                           "sha256", "-ts", f"{authority.url}/tsa", "-in", tmp_path / "bare.exe",
                           "-out", tmp_path / "signed.exe")
    finally:
        authority.clock = None
    package = maker.with_exe((tmp_path / "signed.exe").read_bytes())
    verdict = run_verify(package, "--ca", authority.folder / "root.pem")
    if reason is None:
        assert verdict.status == 0, verdict.line
    else:
        assert verdict.status == 1 and reason in verdict.line, verdict.line
