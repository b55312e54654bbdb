# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""Signing the release: sign-exe on its own, checked before it signs and after, with every kind of
bad certificate input and time-stamping server; and the release workflow that signs with it.
Certificates are throwaway ones made here (conftest.py)."""

import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import tempfile

import pefile
import pytest

from conftest import (BUILD, CA, CODE_SIGNING, PACKAGE, PASSWORD, ROOT, make_certificate, package_files,
                      project, run_tool, signing_environment, source)
from release import build, signing, workspace
from test_behaviour import CASE, check_case

TESTED_EXE = BUILD / "windows" / project.EXE
SIGN_EXE = ROOT / "tools" / "sign-exe"


def signature_size(exe):
    directories = pefile.PE(data=exe).OPTIONAL_HEADER.DATA_DIRECTORY
    return directories[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]].Size


def osslsigncode(*args):
    done = subprocess.run(["osslsigncode", *map(str, args)], capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


# The releases the workflow makes.

def test_the_release_says_how_it_is_signed(unsigned_release, signed_release, timestamped_release):
    """Its last line: UNSIGNED, signed but NOT time-stamped (with the reason to), or signed and
    time-stamped; then the package's SHA-256."""
    lines = {
        unsigned_release: "UNSIGNED",
        signed_release: "signed by CN=Test Publisher, NOT time-stamped: without a timestamp the signature stops "
                        "being valid when the certificate expires (set CODE_SIGNING_TIMESTAMP_URL)",
        timestamped_release: "signed by CN=Timestamped Publisher and time-stamped",
    }
    for built, state in lines.items():
        package_path = built.folder / f"{PACKAGE}.zip"
        digest = hashlib.sha256(package_path.read_bytes()).hexdigest()
        last = [line for line in built.output.splitlines() if line.startswith("release-package:")]
        assert last == [f"release-package: {package_path}: {state}; SHA-256 {digest}"]
        exe = package_files(package_path)[project.EXE]
        assert (signature_size(exe) > 0) == (state != "UNSIGNED")


def test_signed_release_verifies_against_its_certificate(signed_package, certificates, tmp_path):
    exe = tmp_path / project.EXE
    exe.write_bytes(package_files(signed_package)[project.EXE])
    status, report = osslsigncode("verify", "-in", exe, "-CAfile", certificates / "publisher.pem")
    assert status == 0, report
    assert re.search(r"Message digest algorithm\s*: SHA256", report), report
    assert re.search(r"Text description: enable-tcp-timestamps\n", report), report
    # The verification means something: another certificate does not vouch for it.
    assert osslsigncode("verify", "-in", exe, "-CAfile", certificates / "other.pem")[0] != 0


def test_signed_executable_runs(signed_package, wine, tmp_path):
    (tmp_path / "signed").mkdir()
    exe = tmp_path / "signed" / project.EXE
    exe.write_bytes(package_files(signed_package)[project.EXE])
    (tmp_path / "case").mkdir()
    check_case(wine.with_exe(exe).new_machine(tmp_path / "case"), CASE["both launches consented"])


def test_the_workflow_takes_the_certificate_from_where_it_runs(certificates, tmp_path):
    """A relative CODE_SIGNING_PKCS12 is taken from where cmake runs, not from the build folder (the
    file is found, and refused for what it is); a certificate that cannot sign leaves no package,
    not even one from an earlier run."""
    tree = tmp_path / "source"
    source.copy_tree(ROOT, tree)
    (tmp_path / "keys").mkdir()
    shutil.copy(certificates / "server.pfx", tmp_path / "keys" / "server.pfx")
    stale = tree / "build" / "release" / f"{PACKAGE}.zip"
    stale.parent.mkdir(parents=True)
    stale.write_bytes(b"a package from an earlier run")
    with pytest.raises(build.BuildFailed) as failed:
        build.build_release(tree, signing_environment(os.path.join("..", "keys", "server.pfx")))
    assert ("release-package: sign-exe: the certificate of CN=TLS Server is not for code signing: its extended key "
            "usage lacks 1.3.6.1.5.5.7.3.3; enable-tcp-timestamps.exe was not signed, so no package was made\n"
            in failed.value.output)
    assert PASSWORD not in failed.value.output
    assert not stale.exists()


# sign-exe on its own.

@pytest.fixture(scope="module")
def signing_inputs(certificates, tmp_path_factory):
    """Certificates that are wrong for signing in one way each, beyond conftest's."""
    folder = tmp_path_factory.mktemp("signing-inputs")
    for name in ("publisher", "server"):
        for suffix in (".pem", ".key"):
            shutil.copy(certificates / f"{name}{suffix}", folder / f"{name}{suffix}")
    make_certificate(folder, "encipherment", "/CN=Encipherment Only", "extendedKeyUsage=codeSigning",
                     "keyUsage=keyEncipherment")
    make_certificate(folder, "weak", "/CN=Weak Key", *CODE_SIGNING, key="rsa:1024")
    make_certificate(folder, "ca", "/CN=A Certificate Authority", *CA, "extendedKeyUsage=codeSigning")
    # The publisher's certificate first, then the TLS server's own, with the TLS server's key.
    (folder / "decoy-bundle.pem").write_text((folder / "publisher.pem").read_text() + (folder / "server.pem").read_text())
    subprocess.run(["openssl", "pkcs12", "-export", "-inkey", "server.key", "-in", "decoy-bundle.pem", "-out",
                    "decoy.pfx", "-passout", f"pass:{PASSWORD}"], cwd=folder, check=True)
    return folder


def sign(exe, pfx, password=PASSWORD, tmp_path=None, cwd=None, **extra):
    """Runs sign-exe on EXE, with EXTRA in the environment."""
    env = dict(os.environ, **signing_environment(pfx, password), **extra)
    return run_tool([SIGN_EXE, exe, "enable-tcp-timestamps"], tmp_path, cwd=cwd or tmp_path, env=env)


@pytest.fixture
def unsigned(tmp_path):
    exe = tmp_path / "program.exe"
    shutil.copy(TESTED_EXE, exe)
    return exe


def verifies(exe, certificate):
    status, report = osslsigncode("verify", "-in", exe, "-CAfile", certificate)
    return status == 0 and "Signature verification: ok" in report


BAD_INPUTS = [
    ("missing", "{certificates}/missing.pfx", PASSWORD, {}, r"CODE_SIGNING_PKCS12: no such file: {certificates}/missing\.pfx"),
    ("a folder", "{certificates}/a-folder.pfx", PASSWORD, {}, r"CODE_SIGNING_PKCS12: cannot read {certificates}/a-folder\.pfx"),
    ("empty path", "", PASSWORD, {}, r"CODE_SIGNING_PKCS12 is set but empty"),
    ("not PKCS#12", "{certificates}/not-pkcs12.pfx", PASSWORD, {},
     r"{certificates}/not-pkcs12\.pfx is not a PKCS#12 file that OpenSSL can read: \S.*"),
    ("wrong password", "{certificates}/publisher.pfx", "not the password", {},
     r"wrong password for {certificates}/publisher\.pfx \(CODE_SIGNING_PASSWORD\)"),
    ("no password", "{certificates}/publisher.pfx", "", {},
     r"wrong password for {certificates}/publisher\.pfx \(CODE_SIGNING_PASSWORD\)"),
    ("not for code signing", "{certificates}/server.pfx", PASSWORD, {},
     r"the certificate of CN=TLS Server is not for code signing: its extended key usage lacks 1\.3\.6\.1\.5\.5\.7\.3\.3"),
    ("key encipherment only", "{inputs}/encipherment.pfx", PASSWORD, {},
     r"the certificate of CN=Encipherment Only is not for code signing: its key usage lacks digitalSignature"),
    ("a CA certificate", "{inputs}/ca.pfx", PASSWORD, {},
     r"the certificate of CN=A Certificate Authority is a CA certificate, not an end entity"),
    ("RSA-1024", "{inputs}/weak.pfx", PASSWORD, {},
     r"the key of CN=Weak Key is RSA of 1024 bits; keys must be RSA of at least 2048 bits or ECDSA on P-256 or P-384"),
    ("a decoy certificate first", "{inputs}/decoy.pfx", PASSWORD, {},
     r"the certificate of CN=TLS Server is not for code signing: its extended key usage lacks 1\.3\.6\.1\.5\.5\.7\.3\.3"),
    ("expired", "{certificates}/expired.pfx", PASSWORD, {},
     r"the certificate of CN=Expired Publisher had expired now: valid until 2020-01-02 00:00 UTC"),
    ("not yet valid", "{certificates}/future.pfx", PASSWORD, {},
     r"the certificate of CN=Future Publisher was not yet valid now: valid from 2099-01-01 00:00 UTC"),
    ("a silent time-stamping server", "{certificates}/publisher.pfx", PASSWORD,
     {"CODE_SIGNING_TIMESTAMP_URL": "{silent}", "CODE_SIGNING_TIMESTAMP_TIMEOUT": "2"},
     r"the time-stamping server {silent} did not answer within 2 s \(CODE_SIGNING_TIMESTAMP_TIMEOUT\)"),
    ("a failing time-stamping server", "{certificates}/publisher.pfx", PASSWORD,
     {"CODE_SIGNING_TIMESTAMP_URL": "{failing}"},
     r"osslsigncode could not sign \S+/program\.exe: .*(500|Failed to get data from {failing}).*"),
    ("a time-out that is no number", "{certificates}/publisher.pfx", PASSWORD,
     {"CODE_SIGNING_TIMESTAMP_TIMEOUT": "soon"}, r"CODE_SIGNING_TIMESTAMP_TIMEOUT=soon is not a number of seconds"),
]


@pytest.mark.parametrize("pfx, password, extra, error", [row[1:] for row in BAD_INPUTS],
                         ids=[row[0] for row in BAD_INPUTS])
def test_bad_signing_input(unsigned, certificates, signing_inputs, authority, silent_server, tmp_path, pfx, password,
                           extra, error):
    """Each is one line with its reason, leaves the file as it was and nothing in TMPDIR, and never
    shows the password."""
    names = {"certificates": certificates, "inputs": signing_inputs, "silent": silent_server,
             "failing": f"{authority.url}/fail"}
    before = unsigned.read_bytes()
    extra = {key: value.format(**names) for key, value in extra.items()}
    done = sign(unsigned, pfx.format(**names), password, tmp_path, **extra)
    assert done.status == 1
    pattern = error.format(**{key: re.escape(str(value)) for key, value in names.items()})
    assert re.fullmatch(f"sign-exe: {pattern}\n", done.stderr), done.stderr
    assert unsigned.read_bytes() == before
    assert done.left == []
    assert PASSWORD not in done.stdout + done.stderr and (not password or password not in done.stderr)


@pytest.mark.parametrize("password", [
    " leading blank", "trailing blank ", "\ufeffbyte-order mark", "x" * 70000, "line\nbreak", "",
], ids=["leading blank", "trailing blank", "byte-order mark", "70000 characters", "line break", "empty"])
def test_any_password_signs(unsigned, tmp_path, password):
    """osslsigncode itself fails on some of these after openssl has accepted them; sign-exe hands it
    the key under a password of its own."""
    pfx = make_certificate(tmp_path, "awkward", "/CN=Awkward Password", *CODE_SIGNING, password=password)
    done = sign(unsigned, pfx, password, tmp_path)
    assert done.status == 0, done.stderr
    assert verifies(unsigned, tmp_path / "awkward.pem")
    assert done.left == []


def test_names_starting_with_a_dash(unsigned, certificates, tmp_path):
    shutil.copy(certificates / "publisher.pfx", tmp_path / "-publisher.pfx")
    shutil.copy(unsigned, tmp_path / "-program.exe")
    done = sign("-program.exe", "-publisher.pfx", PASSWORD, tmp_path, cwd=tmp_path)
    assert done.status == 0, done.stderr
    assert verifies(tmp_path / "-program.exe", certificates / "publisher.pem")


# sign-exe's own code, with the tools it runs seen and changed: every tool the release runs is
# Debian's own, from /usr/bin whatever PATH says, so a stand-in for one enters through the one
# function that runs them all.

@pytest.fixture
def tools_run(monkeypatch, tmp_path):
    """Every command sign-exe's code runs, in order, as it ran them; with CHANGES (a function of
    the command), a command may be changed or replaced before it runs. TMPDIR is a folder of the
    test's own, to be found empty after."""
    commands, changes = [], []
    real_run = workspace.run

    def run(command, **options):
        command = [str(word) for word in command]
        for change in changes:
            command = change(command)
        commands.append(command)
        return real_run(command, **options)

    monkeypatch.setattr(workspace, "run", run)
    (tmp_path / "tmpdir").mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "tmpdir"))
    return commands, changes


def test_password_never_on_a_command_line(unsigned, certificates, tools_run, tmp_path):
    commands, _ = tools_run
    signing.sign(unsigned, "enable-tcp-timestamps", certificates / "publisher.pfx", PASSWORD)
    assert any(command[:2] == ["osslsigncode", "sign"] for command in commands)
    assert not [command for command in commands if PASSWORD in " ".join(command)]
    assert not list((tmp_path / "tmpdir").iterdir())


def dos_stub_changed(command):
    """osslsigncode that changes a byte of the DOS stub, then signs: a signature good for another file."""
    if command[:2] == ["osslsigncode", "sign"]:
        unsigned = pathlib.Path(command[command.index("-in") + 1])
        data = bytearray(unsigned.read_bytes())
        data[100] ^= 0xFF
        unsigned.write_bytes(bytes(data))
    return command


def another_certificate(certificates):
    """osslsigncode that signs with another certificate than the one it is given."""
    def change(command):
        if command[:2] != ["osslsigncode", "sign"]:
            return command
        given = command[command.index("-in"):]
        return ["osslsigncode", "sign", "-pkcs12", str(certificates / "other.pfx"), "-pass", PASSWORD, "-h", "sha256",
                *given]
    return change


@pytest.mark.parametrize("change, error", [
    (lambda certificates: dos_stub_changed, "signing changed more than the signature; not using the result"),
    (another_certificate, "osslsigncode signed with the certificate of CN=Someone Else, not the one checked"),
], ids=["changes more than the signature", "signs with another certificate"])
def test_the_signed_file_is_checked(unsigned, certificates, tools_run, tmp_path, change, error):
    """After signing, the file must be the same file plus a signature the policy accepts, made with
    the very certificate that was checked: here with an osslsigncode that does otherwise."""
    _, changes = tools_run
    changes.append(change(certificates))
    before = unsigned.read_bytes()
    with pytest.raises(signing.Failed) as failed:
        signing.sign(unsigned, "enable-tcp-timestamps", certificates / "publisher.pfx", PASSWORD)
    assert str(failed.value) == error
    assert unsigned.read_bytes() == before
    assert not list((tmp_path / "tmpdir").iterdir())
