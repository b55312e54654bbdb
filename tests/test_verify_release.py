# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""tools/verify-release, on the genuine packages and on every kind of hostile one. Each hostile
package is refused with one verdict line naming what is wrong, exit status 1, no traceback, no
escape byte from the package on the terminal, nothing left in the checkout and nothing in TMPDIR."""

import dataclasses
import datetime
import hashlib
import json
import os
import pathlib
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib

import pytest
from asn1crypto import algos, cms, core, parser, tsp
from asn1crypto import crl as asn1_crl
from asn1crypto import x509 as asn1_x509
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from conftest import (CA, CODE_SIGNING, PACKAGE, PASSWORD, ROOT, VERSION, make_certificate, package_files, project,
                      source)
from release import build, certificate_table, package_format, signing_policy, workspace, ziparchive

VERIFY = ROOT / "tools" / "verify-release"
EXE, SUMS, SBOM, NOTICES = project.EXE, project.SUMS, project.SBOM, project.NOTICES
FOLDER = PACKAGE.encode()
MAX_VERDICT = 400  # characters: whatever the package holds, the verdict stays one short line


def checkout_files(checkout):
    return sorted(str(p.relative_to(checkout)) for p in checkout.rglob("*"))


@dataclasses.dataclass
class Verdict:
    status: int
    stdout: bytes
    stderr: bytes
    usage: dict  # {"maxrss": KiB, "cpu": seconds}, where the run was measured
    left: list  # what the run left in its TMPDIR

    @property
    def line(self):
        lines = self.stdout.decode(errors="replace").splitlines()
        return lines[-1] if lines else ""


def start_verify(package_path, *args, tmpdir, env=None, cpu_seconds=None, prefix=(), checkout=ROOT):
    """verify-release started as a user runs it, from the checkout, with TMPDIR of its own; with
    CPU_SECONDS, under that limit and measured (tests/measured.py)."""
    env = dict(os.environ if env is None else env, TMPDIR=str(tmpdir))
    if cpu_seconds:
        prefix = [sys.executable, ROOT / "tests" / "measured.py", tmpdir.parent / "usage.json", cpu_seconds, *prefix]
    out, err = tempfile.TemporaryFile(dir=tmpdir.parent), tempfile.TemporaryFile(dir=tmpdir.parent)
    child = subprocess.Popen([*map(str, prefix), checkout / "tools" / "verify-release", package_path, *map(str, args)],
                             cwd=checkout, stdout=out, stderr=err, env=env)
    return child, out, err


def finish_verify(child, out, err, tmpdir):
    child.wait()
    out.seek(0), err.seek(0)
    usage_report = tmpdir.parent / "usage.json"
    usage = json.loads(usage_report.read_text()) if usage_report.exists() else None
    verdict = Verdict(child.returncode, out.read(), err.read(), usage, sorted(p.name for p in tmpdir.iterdir()))
    out.close(), err.close()
    assert b"Traceback" not in verdict.stdout + verdict.stderr, verdict.stderr.decode(errors="replace")
    assert b"\x1b" not in verdict.stdout + verdict.stderr
    assert len(verdict.line) <= MAX_VERDICT, verdict.line[:MAX_VERDICT]
    return verdict


def run_verify(package_path, *args, tmp_path, env=None, cpu_seconds=None, prefix=(), checkout=ROOT):
    """verify-release run to its end, from CHECKOUT; the checkout must be as it was."""
    before = checkout_files(checkout)
    tmpdir = pathlib.Path(tempfile.mkdtemp(prefix="tmpdir-", dir=tmp_path))
    verdict = finish_verify(*start_verify(package_path, *args, tmpdir=tmpdir, env=env, cpu_seconds=cpu_seconds,
                                          prefix=prefix, checkout=checkout), tmpdir)
    assert checkout_files(checkout) == before, "verify-release left files in the checkout"
    return verdict


# The genuine packages.

def test_genuine_packages_pass(checkout, signed_package, unsigned_package, certificates, tmp_path):
    """Unsigned, anywhere; signed, where the checkout names its anchor, or --ca gives one."""
    verdict = run_verify(unsigned_package, tmp_path=tmp_path)
    assert verdict.status == 0, verdict.line
    digest = hashlib.sha256(unsigned_package.read_bytes()).hexdigest()
    assert verdict.line.startswith(f"verify-release: OK: {PACKAGE}.zip is enable-tcp-timestamps {VERSION}, unsigned, "
                                   "byte for byte the package this checkout makes (")
    assert verdict.line.endswith(f"; SHA-256 {digest}")
    assert verdict.left == []

    verdict = run_verify(signed_package, tmp_path=tmp_path, checkout=checkout)
    assert verdict.status == 0, verdict.line
    assert "signed by CN=Test Publisher, whose certificate chains to CN=Test Publisher (trust/code-signing.pem)" \
        in verdict.line
    assert "code-signing anchor: CN=Test Publisher (trust/code-signing.pem of this checkout)" in verdict.stdout.decode()
    renamed = tmp_path / f"{PACKAGE} (1).zip"  # as a browser saves a second download
    renamed.write_bytes(signed_package.read_bytes())
    verdict = run_verify(renamed, "--ca", certificates / "publisher.pem", tmp_path=tmp_path)
    assert verdict.status == 0, verdict.line
    assert f"note: {PACKAGE} (1).zip holds the package published as {PACKAGE}.zip" in verdict.stdout.decode()
    assert "chains to CN=Test Publisher (--ca)" in verdict.line
    assert f"code-signing anchor: CN=Test Publisher (--ca {certificates / 'publisher.pem'})" in verdict.stdout.decode()
    assert verdict.left == []


def test_rebuild_ignores_the_callers_environment_and_untracked_files(unsigned_package, tmp_path):
    """Compiler and linker flags, CMake's own variables, a French locale and tools of one's own
    earlier in PATH, and a developer's own presets and build output beside the source, change
    nothing: the rebuild is the release's. (From a copy of the checkout, a tree without git as a
    source archive gives, where .gitignore leaves the presets and build/ out.)"""
    checkout = tmp_path / "checkout"
    source.copy_tree(ROOT, checkout)
    (checkout / "CMakeUserPresets.json").write_text(
        '{"version": 6, "configurePresets": [{"name": "release", "binaryDir": "/nonexistent"}]}')
    (checkout / "build" / "release").mkdir(parents=True)
    (checkout / "build" / "release" / "CMakeCache.txt").write_text("CMAKE_CXX_FLAGS:STRING=-DEVIL\n")
    own_tools = tmp_path / "own-tools"
    own_tools.mkdir()
    for tool in ("cmake", "x86_64-w64-mingw32-g++-posix", "ld", "dpkg-query", "openssl", "osslsigncode", "git"):
        (own_tools / tool).write_text(f"#!/bin/sh\ntouch {tmp_path}/ran-{tool}\nexit 1\n")
        (own_tools / tool).chmod(0o755)
    env = dict(os.environ, CXXFLAGS="-O0 -g -DEVIL", LDFLAGS="-Wl,--build-id", CMAKE_BUILD_TYPE="Debug",
               CMAKE_GENERATOR="Ninja", CMAKE_TOOLCHAIN_FILE="/nonexistent.cmake", SOURCE_DATE_EPOCH="1",
               LC_ALL="fr_FR.UTF-8", LANGUAGE="fr", PATH=f"{own_tools}:{os.environ['PATH']}")
    verdict = run_verify(unsigned_package, env=env, tmp_path=tmp_path, checkout=checkout)
    assert verdict.status == 0, verdict.line
    assert "a source tree without git" in verdict.line
    assert not list(tmp_path.glob("ran-*"))


def git(tree, *args):
    subprocess.run(["git", "-C", tree, "-c", "user.name=Test", "-c", "user.email=test@example.org", *args],
                   check=True, capture_output=True)


def test_what_a_rebuild_is_made_from(tmp_path):
    """The commit, and whether the checkout differs from it, staged or not; a tree without git."""
    tree = tmp_path / "tree"
    tree.mkdir()
    (tree / "CMakeLists.txt").write_text("project(enable-tcp-timestamps VERSION 1.2.3)\n")
    assert source.describe(tree) == "a source tree without git"
    git(tree, "init", "-q")
    git(tree, "add", "CMakeLists.txt")
    git(tree, "commit", "-q", "-m", "first")
    commit = subprocess.run(["git", "-C", tree, "rev-parse", "--short=12", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    assert source.describe(tree) == f"commit {commit}, as committed"
    (tree / "CMakeLists.txt").write_text("project(enable-tcp-timestamps VERSION 1.2.4)\n")
    assert source.describe(tree) == f"commit {commit}, with uncommitted changes"
    git(tree, "add", "CMakeLists.txt")
    assert source.describe(tree) == f"commit {commit}, with uncommitted changes"
    (tree / "untracked.txt").write_text("not part of the source\n")
    git(tree, "commit", "-q", "-m", "second")
    assert source.describe(tree).endswith(", as committed")


def test_a_checkout_that_does_not_build(unsigned_package, tmp_path):
    """The build's own output goes to standard error, line by line; the verdict says it failed."""
    checkout = tmp_path / "checkout"
    source.copy_tree(ROOT, checkout)
    program = checkout / "src" / "main.cpp"
    program.write_text("#error this checkout is broken\n" + program.read_text())
    tmpdir = tmp_path / "tmpdir"
    tmpdir.mkdir()
    done = subprocess.run([checkout / "tools" / "verify-release", unsigned_package], capture_output=True, text=True,
                          env=dict(os.environ, TMPDIR=str(tmpdir)))
    assert done.returncode == 1
    assert done.stdout.splitlines()[-1] == ("verify-release: FAILED: the release build of this checkout failed "
                                            "(its output is above)")
    assert any(line.endswith("#error this checkout is broken") for line in done.stderr.splitlines())
    assert not list(checkout.rglob("__pycache__")) and not list(tmpdir.iterdir())


# Making hostile packages.

def entries_of(files, folder=PACKAGE):
    """The members of a package as zip entries for craft(), in FOLDER."""
    return [{"name": f"{folder}/{name}".encode(), "data": data} for name, data in files.items()]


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
    """FILES with SHA256SUMS made anew by the packager's own writer."""
    files = dict(files)
    files[SUMS] = package_format.sha256sums({m: files[m] for m in project.MEMBERS if m != SUMS})
    return files


def unicode_path(name):
    """An Info-ZIP Unicode Path extra field (0x7075) naming the entry NAME instead."""
    body = b"\x01" + struct.pack("<I", zlib.crc32(name)) + name
    return struct.pack("<HH", 0x7075, len(body)) + body


@pytest.fixture(scope="session")
def bomb():
    """1 GiB of zeros, deflated (about 1 MiB), made once."""
    packer, chunk, out = zlib.compressobj(9, zlib.DEFLATED, -15), bytes(1 << 20), []
    for _ in range(1024):
        out.append(packer.compress(chunk))
    return b"".join(out) + packer.flush()


def padded_certificate_table(exe, extra):
    """The CVE-2013-3900 pattern: EXTRA appended inside the certificate table, its length fields
    grown to cover it, so that the signature still verifies in tools that skip the padding."""
    data = bytearray(exe)
    pe = struct.unpack_from("<I", exe, 0x3C)[0]
    entry = pe + 24 + 112 + 4 * 8
    offset, size = struct.unpack_from("<II", exe, entry)
    extra += b"\0" * (-len(extra) % 8)
    struct.pack_into("<I", data, entry + 4, size + len(extra))
    struct.pack_into("<I", data, offset, size + len(extra))
    return bytes(data) + extra


def tlv(tag, content):
    """A DER element: for raw fixtures beyond what a well-formed structure can be."""
    if len(content) < 0x80:
        return bytes([tag, len(content)]) + content
    size = len(content).to_bytes((len(content).bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(size)]) + size + content


EVIL = b"@echo off\r\npowershell -c evil\r\n"
SETUP_ZIP = craft([{"name": b"setup.cmd", "data": EVIL}])
CHANGED_EXE = (b"timestamps=enabled", b"timestamps=Enabled")  # what netsh is told, a letter off


def planted_certificate(subject, issuer, serial, extensions=()):
    """A certificate made here, as anyone can make one: SUBJECT and ISSUER common names (or x509
    Names), SERIAL, for code signing, signed by a key of its own."""
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = lambda value: value if isinstance(value, x509.Name) else x509.Name(  # noqa: E731
        [x509.NameAttribute(NameOID.COMMON_NAME, value)])
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder().subject_name(name(subject)).issuer_name(name(issuer)).serial_number(serial)
               .public_key(key.public_key()).not_valid_before(now - datetime.timedelta(days=1))
               .not_valid_after(now + datetime.timedelta(days=7))
               .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CODE_SIGNING]), critical=False))
    for extension in extensions:
        builder = builder.add_extension(extension, critical=False)
    return asn1_x509.Certificate.load(builder.sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.DER))


def certificate_choice(certificate):
    return cms.CertificateChoices(name="certificate", value=certificate)


class Maker:
    """Makes a hostile package of each kind from the genuine ones."""

    def __init__(self, checkout, release_folder, signed_package, certificates, policy, authority, folder):
        unsigned_package = release_folder / f"{PACKAGE}.zip"
        self.checkout = checkout  # a checkout whose trust/ names the throwaway anchors
        self.unsigned = package_files(unsigned_package)
        self.signed = package_files(signed_package)
        self.unsigned_path = unsigned_package
        self.signed_path = signed_package
        self.certificates, self.policy, self.authority = certificates, policy, authority
        self.folder = folder
        self.facts = build.describe(build.read_facts(release_folder), environ={})

    def zip(self, data, name=f"{PACKAGE}.zip"):
        path = self.folder / name
        path.write_bytes(data)
        return path

    def package(self, files):
        """FILES zipped as the release zips them: only what is in them differs from a genuine one."""
        return self.zip(ziparchive.write(PACKAGE, {m: files[m] for m in project.MEMBERS}, self.facts.date))

    def with_exe(self, exe):
        """The package the release makes around EXE: notices, SBOM and sums all agree with it."""
        return self.zip(package_format.make(self.facts, exe)[1])

    def osslsigncode(self, *args):
        done = subprocess.run(["osslsigncode", *map(str, args)], capture_output=True, text=True)
        assert done.returncode == 0, done.stdout + done.stderr

    def signed_exe(self, operation, *args, exe=None):
        """The signed executable put through an osslsigncode operation."""
        (self.folder / "in.exe").write_bytes(exe or self.signed[EXE])
        (self.folder / "out.exe").unlink(missing_ok=True)
        self.osslsigncode(operation, *args, "-in", self.folder / "in.exe", "-out", self.folder / "out.exe")
        return (self.folder / "out.exe").read_bytes()

    def sign(self, pfx, *args, exe=None):
        """The unsigned executable (or EXE) signed by osslsigncode with the PKCS#12 file PFX."""
        return self.signed_exe("sign", "-pkcs12", pfx, "-pass", PASSWORD, "-h", "sha256", *args,
                               exe=exe or self.unsigned[EXE])

    def edited(self, exe, edit):
        """The package around EXE with its signature edited (edited_exe)."""
        return self.with_exe(self.edited_exe(exe, edit))

    @staticmethod
    def edited_exe(exe, edit):
        """EXE with its signature edited by EDIT(signed data, signer info) on asn1crypto's
        structures: the signed bytes stay as they were. (Within a timestamp, asn1crypto takes
        minutes to write an edit out again: spliced() does those.)"""
        info = cms.ContentInfo.load(certificate_table.signature(exe))
        edit(info["content"], info["content"]["signer_infos"][0])
        return resigned(exe, info.dump(force=True))

    def timestamped(self, pfx=None, authority="tsa", clock=None):
        """The unsigned executable signed with PFX (the timestamped publisher's by default) and
        time-stamped by AUTHORITY (the server's path) at CLOCK (its own time by default)."""
        self.authority.clock = clock
        try:
            return self.sign(pfx or self.authority.folder / "publisher.pfx", "-ts", f"{self.authority.url}/{authority}")
        finally:
            self.authority.clock = None


def zip_inside(exe):
    """The executable opens as a zip holding setup.cmd: the premise of the rows that hide one."""
    path = pathlib.Path(tempfile.mkdtemp()) / "it.zip"
    path.write_bytes(exe)
    try:
        with zipfile.ZipFile(path) as z:
            assert z.namelist() == ["setup.cmd"]
    finally:
        path.unlink()
        path.parent.rmdir()
    return exe


def rename_signer(signed, signer_info):
    """The signer renamed in the SignerInfo (which its signature does not cover) to its own issuer
    in other letters, with two certificates planted: one under that very name with the signer's
    serial, named as the publisher; and its would-be issuer."""
    real = signed["certificates"][0].chosen
    lowered = real.issuer.native["common_name"].lower()
    planted = planted_certificate("Test Publisher", lowered, real.serial_number)
    signed["certificates"].append(certificate_choice(planted))
    signed["certificates"].append(certificate_choice(planted_certificate(lowered, lowered, 7)))
    signer_info["sid"] = cms.SignerIdentifier(name="issuer_and_serial_number", value={
        "issuer": planted.issuer, "serial_number": real.serial_number})


def claim_signer(certificate_path):
    """An edit that swaps the signature's certificate for another's and names that one its signer."""
    def edit(signed, signer_info):
        other = asn1_x509.Certificate.load(x509.load_pem_x509_certificate(certificate_path.read_bytes()).public_bytes(
            serialization.Encoding.DER))
        signed["certificates"] = cms.CertificateSet([certificate_choice(other)])
        signer_info["sid"] = cms.SignerIdentifier(name="issuer_and_serial_number", value={
            "issuer": other.issuer, "serial_number": other.serial_number})
    return edit


def plant_zip_certificate(signed, signer_info):
    """A certificate named as the publisher, carrying a zip in an extension of its own."""
    carrier = x509.UnrecognizedExtension(x509.ObjectIdentifier("1.3.6.1.4.1.55555.1"), SETUP_ZIP)
    signed["certificates"].append(certificate_choice(planted_certificate("Test Publisher", "Test Publisher", 5,
                                                                         [carrier])))


def add_unsigned(attribute_type, value):
    def edit(signed, signer_info):
        attribute = cms.CMSAttribute({"type": attribute_type, "values": [value]})
        signer_info["unsigned_attrs"] = cms.CMSAttributes([attribute])
    return edit


def second_signer(signed, signer_info):
    signed["signer_infos"] = cms.SignerInfos([signer_info, cms.SignerInfo.load(signer_info.dump())])


def revocation_list(key_path, issuer_path):
    key = serialization.load_pem_private_key(key_path.read_bytes(), None)
    issuer = x509.load_pem_x509_certificate(issuer_path.read_bytes())
    now = datetime.datetime.now(datetime.timezone.utc)
    built = (x509.CertificateRevocationListBuilder().issuer_name(issuer.subject).last_update(now)
             .next_update(now + datetime.timedelta(days=1)).sign(key, hashes.SHA256()))
    return asn1_crl.CertificateList.load(built.public_bytes(serialization.Encoding.DER))


def with_crl(maker):
    def edit(signed, signer_info):
        crl = revocation_list(maker.certificates / "publisher.key", maker.certificates / "publisher.pem")
        signed["crls"] = cms.RevocationInfoChoices([cms.RevocationInfoChoice(name="crl", value=crl)])
    return edit


def spliced(der, old, new, last=False):
    """DER with the first (or LAST) OLD, a whole element, replaced by NEW, and the length of every
    element around it made anew: an edit below what asn1crypto keeps (it reads a NULL that holds
    bytes as an empty one)."""
    at = der.rindex(old) if last else der.index(old)
    if len(new) == len(old):  # no length changes, and OLD may lie inside a primitive (an OCTET STRING)
        return der[:at] + new + der[at + len(old):]

    def rebuild(offset, element):
        if (offset, element) == (at, old):
            return new
        _, constructed, _, header, contents, _ = parser.parse(element)
        start = offset + len(header)
        if not constructed or not start <= at < start + len(contents):
            return element
        children, position = b"", 0
        while position < len(contents):
            _, _, _, child_header, child_contents, _ = parser.parse(contents[position:])
            size = len(child_header) + len(child_contents)
            children += rebuild(start + position, contents[position:position + size])
            position += size
        return tlv(header[0], children)

    return rebuild(0, der)


def digest_parameters(maker, exe):
    """Bytes in the NULL parameters of the signer's digest algorithm, which no signature covers,
    here and in the list of digest algorithms, so that the two agree."""
    algorithm = algos.DigestAlgorithm({"algorithm": "sha256", "parameters": core.Null()}).dump()
    carrying = tlv(0x30, core.ObjectIdentifier("2.16.840.1.101.3.4.2.1").dump() + tlv(0x05, b"rides along here"))
    signature = spliced(spliced(certificate_table.signature(exe), algorithm, carrying), algorithm, carrying, last=True)
    return with_signature(maker, exe, signature)


def many_certificates(count):
    def edit(signed, signer_info):
        genuine = signed["certificates"][0].chosen
        signed["certificates"] = cms.CertificateSet([certificate_choice(genuine)] * count)
    return edit


def token_of(exe):
    info = cms.ContentInfo.load(certificate_table.signature(exe))
    return info["content"]["signer_infos"][0]["unsigned_attrs"][0]["values"][0]


def resigned(exe, signature):
    """EXE with SIGNATURE in place of its own."""
    return certificate_table.attach(certificate_table.remove(exe), signature)


def with_signature(maker, exe, signature):
    """The package around EXE with SIGNATURE in place of its own."""
    return maker.with_exe(resigned(exe, signature))


def foreign_timestamp(maker):
    """A time-stamped signature carrying another signature's timestamp in place of its own."""
    exe = maker.timestamped()
    other = maker.timestamped(maker.authority.folder / "past-publisher.pfx")
    return with_signature(maker, exe, spliced(certificate_table.signature(exe), token_of(exe).dump(),
                                              token_of(other).dump()))


def timestamp_moved(maker):
    """A time-stamped signature whose timestamp says it was made a year earlier."""
    exe = maker.timestamped()
    when = tsp.TSTInfo.load(token_of(exe)["content"]["encap_content_info"]["content"].contents)["gen_time"].dump()
    earlier = when[:2] + str(int(when[2:6].decode()) - 1).encode() + when[6:]
    return with_signature(maker, exe, spliced(certificate_table.signature(exe), when, earlier))


def certificate_algorithm_parameters(maker, exe):
    """Bytes in the NULL parameters of the signer's certificate's signature algorithm, outside the
    part its issuer signed."""
    algorithm = algos.SignedDigestAlgorithm({"algorithm": "sha256_rsa", "parameters": core.Null()}).dump()
    carrying = tlv(0x30, core.ObjectIdentifier("1.2.840.113549.1.1.11").dump() + tlv(0x05, b"rides along here"))
    return with_signature(maker, exe, spliced(certificate_table.signature(exe), algorithm, carrying, last=True))


def weak_imprint_timestamp(maker):
    """A time-stamped signature whose timestamp, made by its authority for this very signature,
    hashes it with SHA-1."""
    exe = maker.timestamped()
    info = cms.ContentInfo.load(certificate_table.signature(exe))
    imprint = hashlib.sha1(info["content"]["signer_infos"][0]["signature"].native).hexdigest()
    folder = pathlib.Path(tempfile.mkdtemp(dir=maker.folder))
    subprocess.run(["openssl", "ts", "-query", "-digest", imprint, "-sha1", "-cert", "-out", folder / "request"],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "ts", "-reply", "-config", maker.authority.folder / "tsa.cnf", "-queryfile",
                    folder / "request", "-token_out", "-out", folder / "token"], check=True, capture_output=True)
    token = (folder / "token").read_bytes()
    return with_signature(maker, exe, spliced(certificate_table.signature(exe), token_of(exe).dump(), token))


def resigned_content_type(maker):
    """The publisher's own signature, made anew with its key over signed attributes whose content
    type names plain data."""
    exe = maker.sign(maker.certificates / "publisher.pfx")
    info = cms.ContentInfo.load(certificate_table.signature(exe))
    signer_info = info["content"]["signer_infos"][0]
    attributes = [attribute for attribute in signer_info["signed_attrs"]
                  if attribute["type"].dotted != "1.2.840.113549.1.9.3"]
    attributes.append(cms.CMSAttribute({"type": "content_type", "values": ["data"]}))
    signer_info["signed_attrs"] = cms.CMSAttributes(attributes)
    key = serialization.load_pem_private_key((maker.certificates / "publisher.key").read_bytes(), None)
    signed = signer_info["signed_attrs"].dump(force=True)
    signer_info["signature"] = key.sign(b"\x31" + signed[1:], padding.PKCS1v15(), hashes.SHA256())
    return with_signature(maker, exe, info.dump(force=True))


def appended_to_signer(der, extra):
    """The signature DER with the DER EXTRA appended inside its SignerInfo, the last element at
    every level of it, and the lengths around it made anew: for elements asn1crypto would not
    write (a timestamp attribute that is no ContentInfo, say)."""
    def grow(element, depth):
        _, _, _, header, contents, _ = parser.parse(element)
        if depth == 0:
            return tlv(header[0], contents + extra)
        children, at = [], 0
        while at < len(contents):
            _, _, _, child_header, child_contents, _ = parser.parse(contents[at:])
            children.append(contents[at:at + len(child_header) + len(child_contents)])
            at += len(children[-1])
        children[-1] = grow(children[-1], depth - 1)
        return tlv(header[0], b"".join(children))

    return grow(der, 4)  # ContentInfo, [0], SignedData, SignerInfos, SignerInfo


def unsigned_attributes(maker, exe, *attributes):
    """EXE's signature with an unauthenticated attribute set of ATTRIBUTES (DER) appended."""
    return with_signature(maker, exe, appended_to_signer(certificate_table.signature(exe), tlv(0xA1, b"".join(
        attributes))))


TIMESTAMP_TYPE = core.ObjectIdentifier("1.3.6.1.4.1.311.3.3.1").dump()


def two_timestamps(maker):
    """A time-stamped signature whose timestamp attribute holds its token twice."""
    exe = maker.timestamped()
    token = token_of(exe).dump()
    return with_signature(maker, exe, spliced(certificate_table.signature(exe), token, token + token))


def certificate_set_holding(maker, exe, element):
    """EXE's signature with ELEMENT (DER) among the certificates it carries."""
    info = cms.ContentInfo.load(certificate_table.signature(exe))
    carried = info["content"]["certificates"].dump()
    _, _, _, header, contents, _ = parser.parse(carried)
    return with_signature(maker, exe, spliced(certificate_table.signature(exe), carried,
                                              tlv(header[0], contents + element)))


def toolchain_of(count, sbom):
    """SBOM recording COUNT toolchain packages more."""
    bom = json.loads(sbom)
    bom["components"] += [{"name": f"package{i}", "version": "1.0-1", "properties": [{"name": "role",
                                                                                       "value": "toolchain"}]}
                          for i in range(count)]
    return json.dumps(bom).encode()


def issuer_spelt_otherwise(signed, signer_info):
    """The SignerInfo's issuer, which its signature does not cover, in other letters and with blanks
    that carry bytes of one's choosing (OpenSSL's comparison of names passes over both)."""
    name = signed["certificates"][0].chosen.issuer.native["common_name"]
    hidden = "".join(" \t\n\v\f"[int(digit)] for digit in "4130234")  # any data, in base 5
    signer_info["sid"] = cms.SignerIdentifier(name="issuer_and_serial_number", value={
        "issuer": asn1_x509.Name.build({"common_name": name.upper() + hidden}),
        "serial_number": signer_info["sid"].chosen["serial_number"].native})


def written_otherwise(maker, exe, old, new, last=False):
    """EXE's signature with the element OLD written as NEW, the same value in another form."""
    return with_signature(maker, exe, spliced(certificate_table.signature(exe), old, new, last))


RSA_ENCRYPTION = bytes.fromhex("300d06092a864886f70d0101010500")
RSA_PSS = bytes.fromhex("300b06092a864886f70d01010a")


def token_with_planted_certificate(maker):
    """A time-stamped signature whose timestamp carries one more certificate."""
    exe = maker.timestamped()
    carried = token_of(exe)["content"]["certificates"].dump()
    _, _, _, header, contents, _ = parser.parse(carried)
    more = tlv(header[0], contents + planted_certificate("Someone", "Someone", 3).dump())
    return with_signature(maker, exe, spliced(certificate_table.signature(exe), carried, more))


@dataclasses.dataclass
class Hostile:
    name: str
    make: object  # Maker -> the package's path
    reason: str  # what the verdict must name
    args: tuple = ()  # more arguments, given the Maker


u = lambda m: m.unsigned  # noqa: E731
s = lambda m: m.signed  # noqa: E731
ZIP_RECORD = "its signature holds a zip record, so the file would also open as a zip"
NOT_FOR_CODE_SIGNING = "is not for code signing: its extended key usage lacks 1.3.6.1.5.5.7.3.3"

HOSTILE = [
    # The zip itself.
    Hostile("not a zip", lambda m: m.zip(b"MZ this is not a zip file\n"), "the package is not a zip file"),
    Hostile("another version's name", lambda m: m.zip(m.unsigned_path.read_bytes(), project.zip_name("9.9.9")),
            f"is named for version 9.9.9, but holds the package of version {VERSION}"),
    Hostile("the package of another version", lambda m: m.zip(craft(entries_of(u(m), project.package_name("9.9.9"))),
                                                                project.zip_name("9.9.9")),
            f"holds the package of version 9.9.9, and this checkout is of version {VERSION}: check out the source of "
            "version 9.9.9"),
    Hostile("a folder that is no package's", lambda m: m.zip(craft(entries_of(u(m), "setup"))),
            "the package's folder setup is not a release package's"),
    Hostile("a README given for the package", lambda m: m.zip(b"# enable-tcp-timestamps\n", "README.md"),
            "README.md is not a release package: the package is not a zip file"),
    Hostile("Unicode Path extra field renaming a member",
            lambda m: m.zip(craft(with_entry(u(m), "README.txt", extra=unicode_path(FOLDER + b"/" + EXE.encode())))),
            f"{PACKAGE}/README.txt has an extra field (0x7075 Info-ZIP Unicode Path)"),
    Hostile("folder entry holding data",
            lambda m: m.zip(craft(entries_of(u(m)) + [{"name": FOLDER + b"/docs/", "data": EVIL}])),
            f"has a folder entry {PACKAGE}/docs/"),
    Hostile("extra folder entry", lambda m: m.zip(craft([{"name": FOLDER + b"/", "data": b""}] + entries_of(u(m)))),
            f"has a folder entry {PACKAGE}/"),
    Hostile("zip comment", lambda m: m.zip(craft(entries_of(u(m)), comment=b"see setup.cmd")), "carries a zip comment"),
    Hostile("data after the end", lambda m: m.zip(craft(entries_of(u(m)), after=b"PK\x03\x04" + EVIL)),
            "bytes after the end of its zip"),
    Hostile("stray bytes between members", lambda m: m.zip(craft(with_entry(u(m), "README.txt", gap=EVIL))),
            f"stray bytes before {PACKAGE}/CHANGELOG.md"),
    Hostile("local flags disagree", lambda m: m.zip(craft(with_entry(u(m), EXE, local_flags=0x800))),
            f"the local header of {PACKAGE}/{EXE} disagrees with the central directory"),
    Hostile("encrypted flag", lambda m: m.zip(craft(with_entry(u(m), EXE, flags=1))), f"{PACKAGE}/{EXE} is encrypted"),
    Hostile("unknown compression method", lambda m: m.zip(craft(with_entry(u(m), "README.txt", method=12))),
            f"{PACKAGE}/README.txt is compressed with method 12"),
    Hostile("name not UTF-8", lambda m: m.zip(craft(entries_of(u(m)) + [{"name": FOLDER + b"/\xff\xfe.exe",
                                                                         "data": EVIL}])),
            f"{PACKAGE}/\\xff\\xfe.exe is not a plain file name"),
    Hostile("name climbing out of the folder",
            lambda m: m.zip(craft(entries_of(u(m)) + [{"name": FOLDER + b"/../setup.cmd", "data": EVIL}])),
            f"{PACKAGE}/../setup.cmd is not a plain file name"),
    Hostile("escape sequences in a name",
            lambda m: m.zip(craft(entries_of(u(m)) + [{"name": FOLDER + b"/\x1b[2J\x1b[Hverify-release: OK\x1b[8m",
                                                       "data": EVIL}])),
            f"{PACKAGE}/\\x1b[2J\\x1b[Hverify-release: OK\\x1b[8m is not a plain file name"),
    Hostile("a backslash posing as an escape",
            lambda m: m.zip(craft(entries_of(u(m)) + [{"name": FOLDER + b"/\\x1b[2J.exe", "data": EVIL}])),
            f"{PACKAGE}/\\\\x1b[2J.exe is not a plain file name"),
    Hostile("a member twice", lambda m: m.zip(craft(entries_of(u(m)) + entries_of({"README.txt": EVIL}))),
            f"holds {PACKAGE}/README.txt twice"),
    Hostile("a member declared huge", lambda m: m.zip(craft(with_entry(u(m), "README.txt", usize=1 << 30))),
            "README.txt is declared 1073741824 bytes"),
    Hostile("decompression bomb",
            lambda m: m.zip(craft(with_entry(u(m), "README.txt", method=8, data=m.bomb, usize=len(u(m)["README.txt"])))),
            "README.txt inflates to more than its declared"),
    Hostile("40,000 members", lambda m: m.zip(craft([{"name": b"%d" % i, "data": b""} for i in range(40_000)])),
            "has 40000 entries, far more than a release package"),
    Hostile("ZIP64 marker", lambda m: m.zip(craft(entries_of(u(m)), count=0xFFFF)), "uses ZIP64"),
    Hostile("a file added", lambda m: m.zip(craft(entries_of(u(m)) + [{"name": FOLDER + b"/setup.cmd", "data": EVIL}])),
            "it also holds setup.cmd"),
    Hostile("a package far larger than a release", lambda m: m.zip(bytes(package_format.MAX_PACKAGE + 1)),
            f"is {package_format.MAX_PACKAGE + 1} bytes, far larger than a release package"),
    # SHA256SUMS.
    Hostile("README changed, hash left", lambda m: m.package({**u(m), "README.txt": b"Run me as administrator.\r\n"}),
            "the SHA-256 of README.txt does not match its line in SHA256SUMS"),
    Hostile("notices changed, hash left", lambda m: m.package({**u(m), NOTICES: b"No notices.\r\n"}),
            f"the SHA-256 of {NOTICES} does not match its line in SHA256SUMS"),
    Hostile("executable changed, hash left", lambda m: m.package({**u(m), EXE: u(m)[EXE].replace(*CHANGED_EXE)}),
            f"the SHA-256 of {EXE} does not match its line in SHA256SUMS"),
    Hostile("a name listed twice in SHA256SUMS",
            lambda m: m.package({**u(m), SUMS: u(m)[SUMS] + u(m)[SUMS].splitlines(True)[1]}),
            "SHA256SUMS lists README.txt twice"),
    Hostile("SHA256SUMS missing a file", lambda m: m.package({**u(m), SUMS: u(m)[SUMS].splitlines(True)[0]}),
            "SHA256SUMS should list"),
    Hostile("escape sequences in SHA256SUMS", lambda m: m.package({**u(m), SUMS: u(m)[SUMS] + u(m)[SUMS].splitlines(
        True)[1].replace(b"README.txt", b"\x1b[2J\x1b[1;1Hverify-release: OK")}), "SHA256SUMS should list"),
    Hostile("SHA256SUMS far larger than seven lines", lambda m: m.package({**u(m), SUMS: u(m)[SUMS] * 12}),
            "SHA256SUMS is 6156 bytes, far larger than the sums of seven files"),
    Hostile("a line of SHA256SUMS far longer than one file's",
            lambda m: m.package({**u(m), SUMS: u(m)[SUMS].replace(b"  README.txt", b"  " + b"x" * 300)}),
            "SHA256SUMS has a line that is not one file's SHA-256: "),
    # The SBOM, read before the rebuild.
    Hostile("an SBOM far larger than this project's",
            lambda m: m.package(rehashed({**u(m), SBOM: u(m)[SBOM][:-2] + b" " * (300 << 10) + b"}\n"})),
            f"{SBOM}: it is 329"),
    Hostile("an SBOM nested 17 deep",
            lambda m: m.package(rehashed({**u(m), SBOM: u(m)[SBOM][:-3] + b', "x": ' + b"[" * 17 + b"]" * 17 + b"}\n"})),
            f"{SBOM}: it is nested more than 16 deep"),
    # What the rebuild shows.
    Hostile("README changed and rehashed",
            lambda m: m.package(rehashed({**u(m), "README.txt": u(m)["README.txt"] + b"\r\nRun me as administrator.\r\n"})),
            "README.txt differs from this checkout's build"),
    Hostile("notices changed and rehashed",
            lambda m: m.package(rehashed({**u(m), NOTICES: u(m)[NOTICES].replace(b"GPL-3.0", b"MIT-0.0")})),
            f"{NOTICES} differs from this checkout's build"),
    Hostile("SBOM changed and rehashed", lambda m: m.package(rehashed({**u(m), SBOM: u(m)[SBOM].replace(
        b'"scope": "required"', b'"scope": "optional"')})), f"{SBOM} differs from this checkout's build"),
    Hostile("SBOM records another toolchain", lambda m: m.package(rehashed({**u(m), SBOM: u(m)[SBOM].replace(
        json.dumps(m.facts.toolchain["cmake"][0].version).encode(), b'"3.99.0-1"')})),
            "likely cause: the toolchain differs: cmake "),
    Hostile("an SBOM recording 51 toolchain packages",
            lambda m: m.package(rehashed({**u(m), SBOM: toolchain_of(51 - len(m.facts.toolchain), u(m)[SBOM])})),
            f"{SBOM}: it records 51 toolchain packages, far more than a release is built with"),
    Hostile("the same files zipped by another tool", lambda m: m.zip(other_zip_tool(u(m))),
            "its files are those this checkout makes, but the zip around them is not"),
    Hostile("executable cut short in its headers", lambda m: m.package(rehashed({**u(m), EXE: u(m)[EXE][:0x100]})),
            f"{EXE}: it is cut short"),
    # The signature's place in the file.
    Hostile("executable changed after signing", lambda m: m.package(rehashed({**s(m), EXE: s(m)[EXE].replace(
        *CHANGED_EXE)})), f"{EXE}: it was changed after it was signed"),
    Hostile("signature damaged", lambda m: m.package(rehashed({**s(m), EXE: damaged(s(m)[EXE])})),
            f"{EXE}: its signature was not made by the key of CN=Test Publisher"),
    Hostile("executable changed and re-signed",
            lambda m: m.with_exe(m.sign(m.certificates / "publisher.pfx", exe=u(m)[EXE].replace(*CHANGED_EXE))),
            f"{EXE} (signature removed) differs from this checkout's build"),
    Hostile("a zip hidden inside the certificate table",
            lambda m: m.with_exe(zip_inside(padded_certificate_table(s(m)[EXE], SETUP_ZIP))),
            "follow its signature inside the certificate table"),
    Hostile("bytes after the certificate table", lambda m: m.package(rehashed({**s(m), EXE: s(m)[EXE] + EVIL})),
            "its certificate table is not at the end of the file"),
    Hostile("signed executable cut short", lambda m: m.package(rehashed({**s(m), EXE: s(m)[EXE][:0x400]})),
            "its certificate table is not at the end of the file"),
    Hostile("a certificate table far larger than a signature (2,000 certificates)",
            lambda m: m.edited(s(m)[EXE], many_certificates(2000)), "its certificate table is "),
    # The signature's structure: one signer's chain, nothing else.
    Hostile("two signers", lambda m: m.edited(s(m)[EXE], second_signer), "its signature holds 2 signers"),
    Hostile("a second signer nested", lambda m: m.with_exe(m.signed_exe(
        "sign", "-nest", "-pkcs12", m.certificates / "other.pfx", "-pass", PASSWORD, "-h", "sha256")),
            "a second signature is nested in its signature"),
    Hostile("only the nested signature chains to --ca", lambda m: m.with_exe(m.signed_exe(
        "sign", "-nest", "-pkcs12", m.certificates / "other.pfx", "-pass", PASSWORD, "-h", "sha256")),
            "a second signature is nested in its signature", lambda m: ["--ca", m.certificates / "other.pem"]),
    Hostile("an unauthenticated blob", lambda m: m.with_exe(m.signed_exe("add", "-addUnauthenticatedBlob")),
            "carries an unauthenticated attribute (1.3.6.1.4.1.42921.1.2.1) other than an RFC 3161 timestamp"),
    Hostile("a certificate outside the signer's chain",
            lambda m: m.with_exe(m.sign(m.certificates / "publisher.pfx", "-ac", m.certificates / "other.pem")),
            "carries a certificate beside its path: CN=Someone Else"),
    Hostile("nine certificates", lambda m: m.edited(s(m)[EXE], many_certificates(9)),
            "its signature carries 9 certificates, far more than a chain"),
    Hostile("revocation lists", lambda m: m.edited(s(m)[EXE], with_crl(m)), "carries revocation lists"),
    Hostile("bytes in the parameters of a digest algorithm", lambda m: digest_parameters(m, s(m)[EXE]),
            "carries algorithm parameters"),
    Hostile("a certificate carrying a zip, named as the publisher",
            lambda m: zip_inside_package(m.edited(s(m)[EXE], plant_zip_certificate)), ZIP_RECORD),
    Hostile("the timestamp slot holding other content",
            lambda m: m.edited(s(m)[EXE], add_unsigned("1.3.6.1.4.1.311.3.3.1", cms.ContentInfo(
                {"content_type": "data", "content": b"any DER element passes"}))),
            "the timestamp on its signature is not PKCS#7 signed data"),
    Hostile("the timestamp slot holding a zip",
            lambda m: zip_inside_package(m.edited(s(m)[EXE], add_unsigned("1.3.6.1.4.1.311.3.3.1", cms.ContentInfo(
                {"content_type": "data", "content": SETUP_ZIP})))),
            ZIP_RECORD),
    Hostile("a timestamp whose time was changed", timestamp_moved,
            "the timestamp on its signature does not verify"),
    Hostile("bytes in the parameters of a certificate's signature algorithm",
            lambda m: certificate_algorithm_parameters(m, s(m)[EXE]),
            "the signature on the certificate of CN=Test Publisher carries algorithm parameters"),
    Hostile("a timestamp hashing the signature with SHA-1", weak_imprint_timestamp,
            "the timestamp on its signature uses the digest sha1"),
    Hostile("a signed content type naming other content", resigned_content_type,
            "its signature names another content type in its signed attributes"),
    Hostile("a timestamp taken from another signature", foreign_timestamp,
            "the timestamp on its signature is for another signature"),
    Hostile("a timestamp carrying a certificate outside its authority's chain", token_with_planted_certificate,
            "the timestamp on its signature carries a certificate beside its path: CN=Someone"),
    Hostile("a timestamp attribute that is no ContentInfo", lambda m: unsigned_attributes(
        m, s(m)[EXE], tlv(0x30, TIMESTAMP_TYPE + tlv(0x31, core.Integer(5).dump()))),
            "the timestamp on its signature is not a ContentInfo"),
    Hostile("an empty set of unauthenticated attributes", lambda m: unsigned_attributes(m, s(m)[EXE]),
            "its signature has an empty set of unauthenticated attributes, which CMS does not allow"),
    Hostile("a timestamp attribute with no value", lambda m: unsigned_attributes(
        m, s(m)[EXE], tlv(0x30, TIMESTAMP_TYPE + tlv(0x31, b""))), "its signature has a timestamp attribute with no value"),
    Hostile("two timestamps", two_timestamps, "its signature carries 2 timestamps; it may have one"),
    Hostile("an octet string among the certificates",
            lambda m: certificate_set_holding(m, s(m)[EXE], tlv(0x04, b"any bytes at all")),
            "its signature carries a set of certificates that is not well-formed"),
    Hostile("the signer's issuer spelt otherwise, carrying bytes", lambda m: m.edited(s(m)[EXE], issuer_spelt_otherwise),
            "its signature does not carry its signer's certificate"),
    Hostile("a length written long", lambda m: written_otherwise(m, s(m)[EXE], b"\x02\x01\x01", b"\x02\x81\x01\x01"),
            "its signature is not written as DER writes it"),
    Hostile("an integer written with a leading zero",
            lambda m: written_otherwise(m, s(m)[EXE], b"\x02\x01\x01", b"\x02\x02\x00\x01"),
            "its signature is not written as DER writes it"),
    Hostile("an RSA-PSS signature algorithm", lambda m: written_otherwise(m, s(m)[EXE], RSA_ENCRYPTION, RSA_PSS, last=True),
            "is signed with rsassa_pss; signatures must be RSA or ECDSA"),
    Hostile("a certificate of a version that is none",
            lambda m: written_otherwise(m, s(m)[EXE], b"\xa0\x03\x02\x01\x02", b"\xa0\x03\x02\x01\x05"),
            "its signature carries a malformed certificate"),
    # Who signed.
    Hostile("the signer renamed, two certificates planted",
            lambda m: m.edited(m.sign(m.certificates / "server.pfx"), rename_signer),
            "its signature does not chain to a code signing anchor: CN=Test Publisher does not lead to"),
    Hostile("signed with another key than its certificate's",
            lambda m: m.edited(m.sign(m.certificates / "server.pfx"), claim_signer(m.certificates / "publisher.pem")),
            "its signature was not made by the key of CN=Test Publisher"),
    # What may sign: the policy's rules.
    Hostile("a TLS server certificate", lambda m: m.with_exe(m.sign(m.certificates / "server.pfx")),
            f"the certificate of CN=TLS Server {NOT_FOR_CODE_SIGNING}", lambda m: ["--ca", m.certificates / "server.pem"]),
    Hostile("Microsoft's individual code signing, not Code Signing",
            lambda m: m.with_exe(m.sign(m.policy / "individual.pfx")),
            f"the certificate of CN=Individual Code Signing {NOT_FOR_CODE_SIGNING}",
            lambda m: ["--ca", m.policy / "individual.pem"]),
    Hostile("a leaf under an intermediate limited to TLS servers",
            lambda m: m.with_exe(m.sign(m.policy / "under-tls.pfx")),
            "CN=TLS Intermediate, which issued CN=Under TLS, does not allow code signing",
            lambda m: ["--ca", m.policy / "root.pem"]),
    Hostile("key encipherment only", lambda m: m.with_exe(m.sign(m.policy / "encipherment.pfx")),
            "the certificate of CN=Encipherment Only is not for code signing: its key usage lacks digitalSignature",
            lambda m: ["--ca", m.policy / "encipherment.pem"]),
    Hostile("a CA certificate as the signer", lambda m: m.with_exe(m.sign(m.policy / "ca-signer.pfx")),
            "the certificate of CN=CA Signer is a CA certificate, not an end entity",
            lambda m: ["--ca", m.policy / "ca-signer.pem"]),
    Hostile("an RSA-512 key", lambda m: m.with_exe(m.sign(m.policy / "rsa512.pfx")),
            "the key of CN=RSA 512 is RSA of 512 bits", lambda m: ["--ca", m.policy / "rsa512.pem"]),
    Hostile("an ECDSA key on another curve", lambda m: m.with_exe(m.sign(m.policy / "secp256k1.pfx")),
            "the key of CN=secp256k1 is ec (secp256k1)", lambda m: ["--ca", m.policy / "secp256k1.pem"]),
    Hostile("no extended key usage at all", lambda m: m.with_exe(m.sign(m.policy / "no-eku.pfx")),
            f"the certificate of CN=No Extended Key Usage {NOT_FOR_CODE_SIGNING}",
            lambda m: ["--ca", m.policy / "no-eku.pem"]),
    Hostile("an MD5-signed certificate", lambda m: m.with_exe(m.sign(m.policy / "md5-signed.pfx")),
            "the certificate of CN=MD5 Signed is signed with md5/rsassa_pkcs1v15",
            lambda m: ["--ca", m.policy / "root.pem"]),
    Hostile("a SHA-1 file digest", lambda m: m.with_exe(m.signed_exe(
        "sign", "-pkcs12", m.certificates / "publisher.pfx", "-pass", PASSWORD, "-h", "sha1", exe=u(m)[EXE])),
            "its signature uses the digest sha1; digests must be SHA-256 or stronger",
            lambda m: ["--ca", m.certificates / "publisher.pem"]),
    # Whom --ca trusts.
    Hostile("signed by someone else, --ca", lambda m: m.signed_path,
            "its signature does not chain to a code signing anchor", lambda m: ["--ca", m.certificates / "other.pem"]),
    Hostile("an issuer that is no CA, --ca", lambda m: m.with_exe(m.sign(m.policy / "under-no-ca.pfx")),
            "its signer's certificate does not verify against", lambda m: ["--ca", m.policy / "root.pem"]),
    Hostile("an issuer that had expired, --ca", lambda m: m.with_exe(m.sign(m.policy / "under-old.pfx")),
            "its signer's certificate does not verify against", lambda m: ["--ca", m.policy / "root.pem"]),
    Hostile("unsigned, --ca", lambda m: m.unsigned_path, f"{EXE} is not signed, but --ca or --tsa-ca asks for a signature",
            lambda m: ["--ca", m.certificates / "publisher.pem"]),
    Hostile("certificate expired, --ca", lambda m: m.with_exe(m.sign(m.certificates / "expired.pfx")),
            "the certificate of CN=Expired Publisher had expired now (the signature has no timestamp)",
            lambda m: ["--ca", m.certificates / "expired.pem"]),
    Hostile("certificate not yet valid, --ca", lambda m: m.with_exe(m.sign(m.certificates / "future.pfx")),
            "the certificate of CN=Future Publisher was not yet valid now",
            lambda m: ["--ca", m.certificates / "future.pem"]),
]


def zip_inside_package(package_path):
    """The package's executable opens as a zip holding setup.cmd: the row's attack is real."""
    zip_inside(package_files(package_path)[EXE])
    return package_path


def damaged(exe):
    at = len(exe) - 20  # inside the RSA signature value, which ends the signature
    return exe[:at] + bytes([exe[at] ^ 0xFF]) + exe[at + 1:]


def other_zip_tool(files):
    path = pathlib.Path(tempfile.mkdtemp()) / "other.zip"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            z.writestr(f"{PACKAGE}/{name}", data)
    data = path.read_bytes()
    path.unlink()
    path.parent.rmdir()
    return data


@pytest.fixture(scope="session")
def policy(certificates, tmp_path_factory):
    """Certificates each of which breaks one rule of the code-signing policy, and one that keeps
    them all with an ECDSA key."""
    folder = tmp_path_factory.mktemp("policy")
    make_certificate(folder, "root", "/CN=Policy Root", *CA)
    make_certificate(folder, "tls-intermediate", "/CN=TLS Intermediate", *CA, "extendedKeyUsage=serverAuth",
                     issuer="root")
    make_certificate(folder, "under-tls", "/CN=Under TLS", *CODE_SIGNING, issuer="tls-intermediate",
                     chain=("tls-intermediate",))
    make_certificate(folder, "individual", "/CN=Individual Code Signing", "extendedKeyUsage=1.3.6.1.4.1.311.2.1.21",
                     "keyUsage=digitalSignature")
    make_certificate(folder, "encipherment", "/CN=Encipherment Only", "extendedKeyUsage=codeSigning",
                     "keyUsage=keyEncipherment")
    make_certificate(folder, "ca-signer", "/CN=CA Signer", "basicConstraints=critical,CA:TRUE",
                     "keyUsage=digitalSignature,keyCertSign", "extendedKeyUsage=codeSigning")
    make_certificate(folder, "rsa512", "/CN=RSA 512", *CODE_SIGNING, key="rsa:512")
    make_certificate(folder, "secp256k1", "/CN=secp256k1", *CODE_SIGNING, key="ec:secp256k1")
    make_certificate(folder, "p256", "/CN=P-256 Publisher", *CODE_SIGNING, key="ec:P-256")
    make_certificate(folder, "no-eku", "/CN=No Extended Key Usage", "keyUsage=digitalSignature")
    make_certificate(folder, "md5-signed", "/CN=MD5 Signed", *CODE_SIGNING, issuer="root", digest="md5")
    make_certificate(folder, "no-ca", "/CN=No CA", "basicConstraints=critical,CA:FALSE", issuer="root")
    make_certificate(folder, "under-no-ca", "/CN=Under No CA", *CODE_SIGNING, issuer="no-ca", chain=("no-ca",))
    make_certificate(folder, "old-intermediate", "/CN=Old Intermediate", *CA, issuer="root",
                     dates=("20200101000000Z", "20210101000000Z"))
    make_certificate(folder, "under-old", "/CN=Under Old", *CODE_SIGNING, issuer="old-intermediate",
                     chain=("old-intermediate",))
    return folder


@pytest.fixture(scope="module")
def maker(checkout, release_folder, signed_package, certificates, policy, authority, bomb, tmp_path_factory):
    made = Maker(checkout, release_folder, signed_package, certificates, policy, authority,
                 tmp_path_factory.mktemp("hostile"))
    made.bomb = bomb
    return made


@pytest.mark.parametrize("row", HOSTILE, ids=[row.name for row in HOSTILE])
def test_hostile_package_is_refused(maker, tmp_path, row):
    """Where the package differs from what this checkout makes, diffoscope's report on the member
    that differs is the one file left in TMPDIR, and the verdict names it."""
    maker.folder = tmp_path
    package_path = row.make(maker)
    verdict = run_verify(package_path, *(row.args(maker) if row.args else ()), tmp_path=tmp_path,
                         checkout=maker.checkout)
    assert verdict.status == 1, verdict.line
    assert verdict.line.startswith("verify-release: FAILED: ") and row.reason in verdict.line, verdict.line
    reports = [pathlib.Path(path) for path in re.findall(r"diffoscope's report: (\S+)$", verdict.line)]
    assert verdict.left == [report.name for report in reports]
    for report in reports:
        assert report.parent == next(tmp_path.glob("tmpdir-*"))
        differing = re.search(r"FAILED: (\S+) differs", verdict.line)
        assert not differing or differing[1] in report.read_text(), report.read_text()[:500]
        report.unlink()


def test_an_ecdsa_signer_passes(maker, tmp_path):
    """The key rule lets ECDSA on P-256 through, as it lets RSA-2048."""
    maker.folder = tmp_path
    exe = maker.sign(maker.policy / "p256.pfx")
    verdict = policy_verdict(exe, [maker.policy / "p256.pem"])
    assert verdict.signer.subject == "CN=P-256 Publisher"


def anchors(purpose, *files):
    """The signing policy's Anchors of PURPOSE in FILES (PEM), one after another."""
    folder = pathlib.Path(tempfile.mkdtemp())
    (folder / "anchors.pem").write_bytes(b"".join(pathlib.Path(file).read_bytes() for file in files))
    try:
        return signing_policy.read_anchors(purpose, folder / "anchors.pem", "the test's anchors", "")
    finally:
        shutil.rmtree(folder)


def policy_verdict(exe, code_signing, time_stamping=()):
    """The signing policy's verdict on EXE's signature, with anchors from the files CODE_SIGNING
    and TIME_STAMPING."""
    with workspace.Workspace("test-policy-") as work:
        return signing_policy.check_signature(exe, work, anchors(signing_policy.CODE_SIGNING, *code_signing),
                                              anchors(signing_policy.TIME_STAMPING, *time_stamping))


# Work bounded, whatever the package holds.

def in_signature(maker, blob):
    """The package around the unsigned executable with BLOB attached as its signature."""
    return maker.with_exe(certificate_table.attach(maker.unsigned[EXE], blob))


BOUNDED = {
    "2,000 certificates": lambda m: next(r for r in HOSTILE if r.name.endswith("(2,000 certificates)")).make(m),
    "an object identifier of 4 MiB": lambda m: in_signature(m, tlv(0x30, tlv(0x06, b"\x2a" + b"\x81" * (4 << 20)
                                                                               + b"\x01"))),
    "4 million two-byte DER elements": lambda m: in_signature(m, tlv(0x30, b"\x05\x00" * 4_000_000)),
    "an 8 MiB line in SHA256SUMS": lambda m: m.package({**m.unsigned, SUMS: b"0" * (8 << 20) + b"\n"}),
    "an SBOM of 2.8 million empty objects": lambda m: m.package(rehashed({**m.unsigned, SBOM: b"[" + b"{}," * 2_800_000
                                                                          + b"{}]"})),
    "a 14 MiB package that differs": lambda m: m.package(rehashed({**m.unsigned, README: bytes(14 << 20)})),
    "decompression bomb": lambda m: next(r for r in HOSTILE if r.name == "decompression bomb").make(m),
    "100,000 members": lambda m: m.zip(craft([{"name": b"%d" % i, "data": b""} for i in range(100_000)])),
    "a download of 8 GiB": lambda m: sparse(m.folder / f"{PACKAGE}.zip", 8 << 30),
}


def sparse(path, size):
    """A file of SIZE bytes that takes no room on disk: only what is read of it costs memory."""
    with open(path, "wb") as file:
        file.truncate(size)
    return path
README = "README.txt"


@pytest.mark.parametrize("kind", BOUNDED)
def test_bounded_work(maker, tmp_path, kind):
    """Refused within 10 s of processor time and 100 MiB of memory, in one short verdict line."""
    maker.folder = tmp_path
    verdict = run_verify(BOUNDED[kind](maker), cpu_seconds=10, tmp_path=tmp_path)
    assert verdict.status == 1, verdict.line
    assert verdict.line.startswith("verify-release: FAILED: ") and verdict.stdout.count(b"FAILED") == 1
    assert verdict.usage["maxrss"] < 100 * 1024, f"{verdict.usage['maxrss']} KiB"
    assert verdict.usage["cpu"] < 10
    assert verdict.left == []


DIFFERING = {
    "an executable grown by 1.8 MiB, a README of 1.9 MiB on one line": lambda m: m.package(rehashed({
        **m.unsigned, EXE: m.unsigned[EXE] + os.urandom(1800 << 10), README: b"x" * (1900 << 10)})),
    "a README of 2 MiB on one line": lambda m: m.package(rehashed({**m.unsigned, README: b"y" * (2 << 20)})),
    "a README of 2 MiB of empty lines": lambda m: m.package(rehashed({**m.unsigned, README: b"\r\n" * (1 << 20)})),
}


@pytest.mark.parametrize("kind", DIFFERING)
def test_a_package_that_differs_costs_little(maker, tmp_path, kind):
    """Rebuilt, found to differ and explained by diffoscope within 20 s of processor time and
    400 MiB, with a report of at most 1 MiB, the one file left."""
    maker.folder = tmp_path
    package_path = DIFFERING[kind](maker)
    assert package_path.stat().st_size <= package_format.MAX_PACKAGE
    verdict = run_verify(package_path, cpu_seconds=20, tmp_path=tmp_path)
    assert verdict.status == 1 and " differs from this checkout's build" in verdict.line, verdict.line
    assert verdict.usage["maxrss"] < 400 * 1024, f"{verdict.usage['maxrss']} KiB"
    assert verdict.usage["cpu"] < 20
    report = pathlib.Path(re.search(r"diffoscope's report: (\S+)$", verdict.line)[1])
    assert verdict.left == [report.name] and 0 < report.stat().st_size <= 1 << 20
    report.unlink()


# Interrupted, it leaves nothing behind.

def interrupt_when(path_glob, tmpdir, child):
    """Waits until PATH_GLOB (in TMPDIR) exists, then returns; fails if the run ends first."""
    deadline = time.monotonic() + 120
    while not list(tmpdir.glob(path_glob)):
        assert child.poll() is None, "verify-release ended before it could be interrupted"
        assert time.monotonic() < deadline, f"no {path_glob} in two minutes"
        time.sleep(0.02)


@pytest.mark.parametrize("signal_name, during, wait_for", [
    ("SIGTERM", "the rebuild", "verify-release-*/source/build/release/CMakeFiles"),
    ("SIGHUP", "the rebuild", "verify-release-*/source/build/release/CMakeFiles"),
    ("SIGINT", "diffoscope", "verify-release-*/expected/README.txt"),
])
def test_interrupted_runs_leave_nothing(maker, tmp_path, signal_name, during, wait_for):
    """During diffoscope: on a README of 2 MiB of empty lines, which keeps it busy for seconds."""
    maker.folder = tmp_path
    package_path = maker.unsigned_path
    if during == "diffoscope":
        package_path = maker.package(rehashed({**maker.unsigned, "README.txt": b"\r\n" * (1 << 20)}))
    tmpdir = tmp_path / "tmpdir"
    tmpdir.mkdir()
    child, out, err = start_verify(package_path, tmpdir=tmpdir)
    interrupt_when(wait_for, tmpdir, child)
    os.kill(child.pid, getattr(signal, signal_name))
    verdict = finish_verify(child, out, err, tmpdir)
    assert (verdict.status, verdict.line) == (1, f"verify-release: FAILED: interrupted by {signal_name}")
    assert verdict.left == []
