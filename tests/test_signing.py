# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""Signing the release: sign-exe on its own, checked before it signs and after, with every kind of
bad certificate input and time-stamping server, a rogue one among them; and the release workflow
that signs with it. Certificates are throwaway ones made here (conftest.py), anchored in a copy
of the checkout (conftest.checkout)."""

import base64
import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import tempfile

import pefile
import pytest

from conftest import (BUILD, CA, CODE_SIGNING, PACKAGE, PASSWORD, ROOT, make_certificate, package_files, project,
                      run_release_workflow, run_tool, signing_environment, source)
from release import Refused, sign_exe, workspace
from test_behaviour import CASE, check_case

TESTED_EXE = BUILD / "windows" / project.EXE


def signature_size(exe):
    directories = pefile.PE(data=exe).OPTIONAL_HEADER.DATA_DIRECTORY
    return directories[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]].Size


def osslsigncode(*args):
    done = subprocess.run(["osslsigncode", *map(str, args)], capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


# The releases the workflow makes.

def test_the_release_says_how_it_is_signed(unsigned_release, signed_release, timestamped_release):
    """Its last line: UNSIGNED, signed but NOT time-stamped (with the reason to), or signed and
    time-stamped; then the package's SHA-256. The workflow's own last line is that line."""
    lines = {
        unsigned_release: "UNSIGNED",
        signed_release: "signed by CN=Test Publisher, NOT time-stamped: without a timestamp the signature stops "
                        "being valid when the certificate expires (set CODE_SIGNING_TIMESTAMP_URL)",
        timestamped_release: "signed by CN=Timestamped Publisher and time-stamped",
    }
    for built, state in lines.items():
        package_path = built.folder / f"{PACKAGE}.zip"
        digest = hashlib.sha256(package_path.read_bytes()).hexdigest()
        assert built.output.splitlines()[-1] == f"release-package: {package_path}: {state}; SHA-256 {digest}"
        exe = package_files(package_path)[project.EXE]
        assert (signature_size(exe) > 0) == (state != "UNSIGNED")


def test_signed_release_verifies_against_its_certificate(signed_package, release_folder, certificates, tmp_path):
    """osslsigncode, another verifier, agrees; and removing the signature with it gives back the
    build, as the README says."""
    exe = tmp_path / project.EXE
    exe.write_bytes(package_files(signed_package)[project.EXE])
    status, report = osslsigncode("verify", "-in", exe, "-CAfile", certificates / "publisher.pem")
    assert status == 0, report
    assert re.search(r"Message digest algorithm\s*: SHA256", report), report
    assert re.search(r"Text description: enable-tcp-timestamps\n", report), report
    # The verification means something: another certificate does not vouch for it.
    assert osslsigncode("verify", "-in", exe, "-CAfile", certificates / "other.pem")[0] != 0
    status, report = osslsigncode("remove-signature", "-in", exe, "-out", tmp_path / "removed.exe")
    assert status == 0, report
    assert (tmp_path / "removed.exe").read_bytes() == (release_folder / project.EXE).read_bytes()


def test_signed_executable_runs(signed_package, wine, tmp_path):
    (tmp_path / "signed").mkdir()
    exe = tmp_path / "signed" / project.EXE
    exe.write_bytes(package_files(signed_package)[project.EXE])
    (tmp_path / "case").mkdir()
    check_case(wine.with_exe(exe).new_machine(tmp_path / "case"), CASE["both launches consented"])


def test_the_workflow_takes_only_an_absolute_certificate_path(checkout, certificates, tmp_path):
    """The build runs in folders of its own, so a relative CODE_SIGNING_PKCS12 would be taken from
    one the maintainer never thinks of: it is refused in one line, and no package is left, not even
    one from an earlier run."""
    tree = tmp_path / "source"
    source.copy_tree(checkout, tree)
    stale = tree / "build" / "release" / f"{PACKAGE}.zip"
    stale.parent.mkdir(parents=True)
    stale.write_bytes(b"a package from an earlier run")
    shutil.copy(certificates / "publisher.pfx", tree / "publisher.pfx")
    done = run_release_workflow(tree, signing_environment("publisher.pfx"))
    assert done.returncode != 0
    assert ("release-package: CODE_SIGNING_PKCS12=publisher.pfx is a relative path; give the file's absolute path "
            "(the release build runs in folders of its own)\n") in done.stdout
    assert PASSWORD not in done.stdout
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


@pytest.fixture(scope="module")
def anchored(checkout, certificates, signing_inputs, authority, tmp_path_factory):
    """A copy of the checkout whose trust/ names every certificate the rows below sign with as a
    code-signing anchor, so that each is refused for what it is: a row's rule, not the anchor."""
    tree = tmp_path_factory.mktemp("anchored") / "source"
    source.copy_tree(checkout, tree)
    names = [certificates / f"{name}.pem" for name in ("publisher", "server", "expired", "future")]
    names += [signing_inputs / f"{name}.pem" for name in ("encipherment", "weak", "ca")]
    with open(tree / project.CODE_SIGNING_ANCHORS, "a") as anchors:
        anchors.write("".join(path.read_text() for path in names))
    return tree


def sign(tool, exe, pfx, password=PASSWORD, tmp_path=None, cwd=None, **extra):
    """Runs TOOL (a checkout's sign-exe) on EXE, with EXTRA in the environment."""
    env = dict(os.environ, **signing_environment(pfx, password), **extra)
    return run_tool([tool, exe, "enable-tcp-timestamps"], tmp_path, cwd=cwd or tmp_path, env=env)


@pytest.fixture
def unsigned(tmp_path):
    exe = tmp_path / "program.exe"
    shutil.copy(TESTED_EXE, exe)
    return exe


def verifies(exe, certificate):
    status, report = osslsigncode("verify", "-in", exe, "-CAfile", certificate)
    return status == 0 and "Signature verification: ok" in report


CREDENTIALS = "signer:s3cret-of-the-authority"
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
     r"the certificate of CN=TLS Server is not for code signing: its extended key usage lacks 1\.3\.6\.1\.5\.5\.7\.3\.3 "
     r"\(rule: purpose\)"),
    ("key encipherment only", "{inputs}/encipherment.pfx", PASSWORD, {},
     r"the certificate of CN=Encipherment Only is not for code signing: its key usage lacks digitalSignature "
     r"\(rule: purpose\)"),
    ("a CA certificate", "{inputs}/ca.pfx", PASSWORD, {},
     r"the certificate of CN=A Certificate Authority is a CA certificate, not an end entity \(rule: purpose\)"),
    ("RSA-1024", "{inputs}/weak.pfx", PASSWORD, {},
     r"the key of CN=Weak Key is RSA of 1024 bits; keys must be RSA of at least 2048 bits or ECDSA on P-256 or P-384 "
     r"\(rule: algorithms\)"),
    ("a decoy certificate first", "{inputs}/decoy.pfx", PASSWORD, {},
     r"the certificate of CN=TLS Server is not for code signing: .*"),
    ("expired", "{certificates}/expired.pfx", PASSWORD, {},
     r"the certificate of CN=Expired Publisher had expired now: valid until 2020-01-02 00:00 UTC "
     r"\(rule: dates-and-chain\)"),
    ("not yet valid", "{certificates}/future.pfx", PASSWORD, {},
     r"the certificate of CN=Future Publisher was not yet valid now: valid from 2099-01-01 00:00 UTC "
     r"\(rule: dates-and-chain\)"),
    ("not under an anchor", "{certificates}/other.pfx", PASSWORD, {},
     r"the signing certificate does not chain to a code signing anchor: CN=Someone Else does not lead to the \d+ "
     r"certificates of trust/code-signing\.pem of this checkout \(rule: anchored\)"),
    ("a silent time-stamping server", "{certificates}/publisher.pfx", PASSWORD,
     {"CODE_SIGNING_TIMESTAMP_URL": "{silent}", "CODE_SIGNING_TIMESTAMP_TIMEOUT": "2"},
     r"the time-stamping server {silent} did not answer within 2 s \(CODE_SIGNING_TIMESTAMP_TIMEOUT\)"),
    ("a time-stamping server that answers a byte at a time", "{certificates}/publisher.pfx", PASSWORD,
     {"CODE_SIGNING_TIMESTAMP_URL": "{server}/slow", "CODE_SIGNING_TIMESTAMP_TIMEOUT": "2"},
     r"the time-stamping server {server}/slow did not answer within 2 s \(CODE_SIGNING_TIMESTAMP_TIMEOUT\)"),
    ("a failing time-stamping server", "{certificates}/publisher.pfx", PASSWORD,
     {"CODE_SIGNING_TIMESTAMP_URL": "{failing}"},
     r"the time-stamping server {failing} answered HTTP 500 The stand-in authority is out of order"),
    ("credentials for a failing server", "{certificates}/publisher.pfx", PASSWORD,
     {"CODE_SIGNING_TIMESTAMP_URL": "{failing_with_credentials}"},
     r"the time-stamping server {failing} answered HTTP 500 The stand-in authority is out of order"),
    ("a time-stamping address that is not http", "{certificates}/publisher.pfx", PASSWORD,
     {"CODE_SIGNING_TIMESTAMP_URL": "ftp://{credentials}@example.org/tsa"},
     r"CODE_SIGNING_TIMESTAMP_URL=ftp://example\.org/tsa is not an http or https address"),
    ("a password with a slash", "{certificates}/publisher.pfx", PASSWORD,
     {"CODE_SIGNING_TIMESTAMP_URL": "http://signer:s3cret/x@127.0.0.1:9/tsa"},
     r"CODE_SIGNING_TIMESTAMP_URL=http://127\.0\.0\.1:9/tsa is not a well-formed address"),
    ("a password that is a host and a port", "{certificates}/publisher.pfx", PASSWORD,
     {"CODE_SIGNING_TIMESTAMP_URL": "http://localhost:4821/s3cret@127.0.0.1:9/tsa"},
     r"CODE_SIGNING_TIMESTAMP_URL=http://127\.0\.0\.1:9/tsa holds characters to percent-encode .*"),
    ("a password of full-width letters", "{certificates}/publisher.pfx", PASSWORD,
     {"CODE_SIGNING_TIMESTAMP_URL": "http://signer:s3cret\uff20x@127.0.0.1:9/tsa"},
     r"CODE_SIGNING_TIMESTAMP_URL=http://127\.0\.0\.1:9/tsa is not a well-formed address"),
    ("a rogue time-stamping authority", "{certificates}/publisher.pfx", PASSWORD,
     {"CODE_SIGNING_TIMESTAMP_URL": "{rogue}"},
     r"the signature made does not pass the signing policy: the timestamp on its signature does not chain to a time "
     r"stamping anchor: CN=Test Time-Stamping Authority does not lead to CN=Test Time-Stamping Root \(trust/time-"
     r"stamping\.pem of this checkout\) \(rule: anchored\)"),
    ("an answer that is no timestamp", "{certificates}/publisher.pfx", PASSWORD,
     {"CODE_SIGNING_TIMESTAMP_URL": "{server}/junk"},
     r"the time-stamping server {server}/junk answered with something other than a timestamp"),
    ("an answer far larger than a timestamp", "{certificates}/publisher.pfx", PASSWORD,
     {"CODE_SIGNING_TIMESTAMP_URL": "{server}/huge"},
     r"the time-stamping server {server}/huge answered with more than 64 KiB"),
    ("a redirect, which would take the credentials elsewhere", "{certificates}/publisher.pfx", PASSWORD,
     {"CODE_SIGNING_TIMESTAMP_URL": "{moved_with_credentials}"},
     r"the time-stamping server {server}/moved answered HTTP 302 Found"),
    ("a time-out that is no number", "{certificates}/publisher.pfx", PASSWORD,
     {"CODE_SIGNING_TIMESTAMP_TIMEOUT": "soon"}, r"CODE_SIGNING_TIMESTAMP_TIMEOUT=soon is not a number of seconds"),
]


# Settings that cannot be used as they are: a mistake (exit status 2), where the others are refusals.
MISTAKES = {"missing", "a folder", "empty path", "a time-stamping address that is not http", "a password with a slash",
            "a password that is a host and a port", "a password of full-width letters", "a time-out that is no number"}


@pytest.mark.parametrize("name, pfx, password, extra, error", BAD_INPUTS, ids=[row[0] for row in BAD_INPUTS])
def test_bad_signing_input(anchored, unsigned, certificates, signing_inputs, authority, silent_server, tmp_path, name,
                           pfx, password, extra, error):
    """Each is one line with its reason, leaves the file as it was and nothing in TMPDIR, and never
    shows a password."""
    with_credentials = authority.url.replace("//", f"//{CREDENTIALS}@")
    names = {"certificates": certificates, "inputs": signing_inputs, "silent": silent_server, "server": authority.url,
             "failing": f"{authority.url}/fail", "rogue": f"{authority.url}/rogue", "credentials": CREDENTIALS,
             "failing_with_credentials": f"{with_credentials}/fail", "moved_with_credentials": f"{with_credentials}/moved"}
    before = unsigned.read_bytes()
    extra = {key: value.format(**names) for key, value in extra.items()}
    done = sign(anchored / "tools" / "sign-exe", unsigned, pfx.format(**names), password, tmp_path, **extra)
    assert done.status == (2 if name in MISTAKES else 1)
    pattern = error.format(**{key: re.escape(str(value)) for key, value in names.items()})
    assert re.fullmatch(f"sign-exe: {pattern}\n", done.stderr), done.stderr
    assert unsigned.read_bytes() == before
    assert done.left == []
    assert PASSWORD not in done.stdout + done.stderr and (not password or password not in done.stderr)
    assert "s3cret" not in done.stdout + done.stderr


def test_nothing_is_signed_without_an_anchor(unsigned, certificates, authority, tmp_path):
    """This checkout names no publisher yet: sign-exe says where its CA goes, and signs nothing;
    likewise a time-stamping root, where a server is named."""
    authority.requests.clear()
    done = sign(ROOT / "tools" / "sign-exe", unsigned, certificates / "publisher.pfx", tmp_path=tmp_path)
    assert (done.status, done.stderr) == (1, "sign-exe: nothing can be signed: there is no code signing anchor in "
                                             "trust/code-signing.pem of this checkout; commit the CA that issued your "
                                             "certificate to trust/code-signing.pem first (see the README) "
                                             "(rule: anchored)\n")
    tree = tmp_path / "source"
    source.copy_tree(ROOT, tree)
    (tree / project.CODE_SIGNING_ANCHORS).write_bytes((certificates / "publisher.pem").read_bytes())
    done = sign(tree / "tools" / "sign-exe", unsigned, certificates / "publisher.pfx", tmp_path=tmp_path,
                CODE_SIGNING_TIMESTAMP_URL=f"{authority.url}/tsa")
    assert done.status == 1
    assert done.stderr.startswith("sign-exe: nothing can be time-stamped: there is no time stamping anchor in "
                                  "trust/time-stamping.pem of this checkout; commit the root"), done.stderr
    assert authority.requests == []


def test_a_signed_file_is_not_signed_again(checkout, unsigned, certificates, tmp_path):
    assert sign(checkout / "tools" / "sign-exe", unsigned, certificates / "publisher.pfx", tmp_path=tmp_path).status == 0
    signed = unsigned.read_bytes()
    done = sign(checkout / "tools" / "sign-exe", unsigned, certificates / "publisher.pfx", tmp_path=tmp_path)
    assert (done.status, done.stderr) == (1, f"sign-exe: {unsigned} is already signed; sign an unsigned build\n")
    assert unsigned.read_bytes() == signed


@pytest.mark.parametrize("password", [
    " leading blank", "trailing blank ", "\ufeffbyte-order mark", "x" * 70000, "line\nbreak", "",
], ids=["leading blank", "trailing blank", "byte-order mark", "70000 characters", "line break", "empty"])
def test_any_password_signs(unsigned, tmp_path, password):
    """osslsigncode itself fails on some of these after openssl has accepted them; sign-exe hands it
    the key under a password of its own."""
    pfx = make_certificate(tmp_path, "awkward", "/CN=Awkward Password", *CODE_SIGNING, password=password)
    tree = tmp_path / "source"
    source.copy_tree(ROOT, tree)
    (tree / project.CODE_SIGNING_ANCHORS).write_bytes((tmp_path / "awkward.pem").read_bytes())
    done = sign(tree / "tools" / "sign-exe", unsigned, pfx, password, tmp_path)
    assert done.status == 0, done.stderr
    assert verifies(unsigned, tmp_path / "awkward.pem")
    assert done.left == []


def test_names_starting_with_a_dash(checkout, unsigned, certificates, tmp_path):
    shutil.copy(certificates / "publisher.pfx", tmp_path / "-publisher.pfx")
    shutil.copy(unsigned, tmp_path / "-program.exe")
    done = sign(checkout / "tools" / "sign-exe", "./-program.exe", "-publisher.pfx", PASSWORD, tmp_path,
                cwd=tmp_path)
    assert done.status == 0, done.stderr
    assert verifies(tmp_path / "-program.exe", certificates / "publisher.pem")


# sign-exe's own code, with the tools it runs seen and changed: every tool the release runs is
# Debian's own, from /usr/bin whatever PATH says, so a stand-in for one enters through the one
# function that runs them all.

KEY_PASSWORD = "a0b1c2d3" * 8  # what sign-exe's own random password for the key is made to be here


@pytest.fixture
def tools_run(monkeypatch, checkout, tmp_path):
    """Every command sign-exe's code runs, in order, as it ran them; with CHANGES (a function of
    the command), a command may be changed or replaced before it runs. The anchors are the
    checkout's (conftest.checkout), the key's own password KEY_PASSWORD, and TMPDIR a folder of
    the test's own, to be found empty after."""
    commands, changes = [], []
    real_run = workspace.run

    def run(command, **options):
        command = [str(word) for word in command]
        for change in changes:
            command = change(command)
        commands.append(command)
        return real_run(command, **options)

    monkeypatch.setattr(workspace, "run", run)
    monkeypatch.setattr(source, "CHECKOUT", checkout)
    monkeypatch.setattr(sign_exe.secrets, "token_hex", lambda size: KEY_PASSWORD)
    (tmp_path / "tmpdir").mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "tmpdir"))
    return commands, changes


def sign_here(unsigned, pfx, password=PASSWORD, url=None):
    """sign-exe's code, in the tests' process: the signed bytes and the policy's verdict."""
    settings = sign_exe.Settings(pfx, password, url)
    with workspace.Workspace("test-sign-") as work:
        return sign_exe.sign(unsigned.read_bytes(), "enable-tcp-timestamps", settings, work, name=str(unsigned))


def test_no_password_on_a_command_line(unsigned, certificates, authority, tools_run, tmp_path):
    """Not the user's, nor the one sign-exe makes for the key, nor the time-stamping server's:
    those credentials go to the server in an Authorization header, and nowhere else."""
    commands, _ = tools_run
    url = f"{authority.url}/tsa".replace("//", f"//{CREDENTIALS}@")
    authority.requests.clear()
    _, verdict = sign_here(unsigned, certificates / "publisher.pfx", url=url)
    assert verdict.timestamped_at is not None
    assert any(command[:2] == ["osslsigncode", "sign"] for command in commands)
    for secret in (PASSWORD, KEY_PASSWORD, "s3cret"):
        assert not [command for command in commands if secret in " ".join(command)], secret
    assert authority.requests == [("POST", "/tsa", "Basic " + base64.b64encode(CREDENTIALS.encode()).decode())]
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
    (another_certificate, "the signature made does not pass the signing policy: its signature does not chain to a "
                          "code signing anchor"),
], ids=["changes more than the signature", "signs with another certificate"])
def test_the_signed_file_is_checked(unsigned, certificates, tools_run, tmp_path, change, error):
    """After signing, the file must be the same file plus a signature the policy accepts, made with
    the very certificate that was checked: here with an osslsigncode that does otherwise."""
    _, changes = tools_run
    changes.append(change(certificates))
    with pytest.raises(Refused) as refused:
        sign_here(unsigned, certificates / "publisher.pfx")
    assert str(refused.value).startswith(error)
    assert not list((tmp_path / "tmpdir").iterdir())


def test_a_timestamp_outside_the_certificate_s_validity(unsigned, authority, tools_run):
    """Whoever answers at the time-stamping URL (plain HTTP, as most are) is not trusted for it
    (BAD_INPUTS has one of its own): even the right authority's token must date the signature
    within the certificate's validity, or nothing is published."""
    authority.clock = "2020-06-01 12:00:00"
    try:
        with pytest.raises(Refused) as refused:
            sign_here(unsigned, authority.folder / "publisher.pfx", url=f"{authority.url}/tsa")
    finally:
        authority.clock = None
    assert str(refused.value) == ("the time-stamping server {url}/tsa dated its timestamp 2020-06-01 12:00 UTC, outside "
                                  "the validity of the certificate of CN=Timestamped Publisher (rule: dates-and-chain)"
                                  ).format(url=authority.url)
