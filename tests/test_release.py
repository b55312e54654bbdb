# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""Signing the release: signed when the environment gives a certificate, checked before and after.
Certificates are throwaway ones made here (conftest.py)."""

import os
import re
import shutil
import subprocess

import pefile
import pytest

from conftest import (BUILD, CODE_SIGNING, PASSWORD, ROOT, make_certificate, package_files, release_build,
                      release_package, signing)
from test_behaviour import CASE, check_case

TESTED_EXE = BUILD / "windows" / release_package.EXE
SIGN_EXE = ROOT / "tools" / "sign-exe"


def signature_size(exe):
    directories = pefile.PE(data=exe).OPTIONAL_HEADER.DATA_DIRECTORY
    return directories[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]].Size


def osslsigncode(*args):
    done = subprocess.run(["osslsigncode", *map(str, args)], capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def test_unsigned_release_has_no_signature(unsigned_package):
    exe = package_files(unsigned_package)[release_package.EXE]
    assert signature_size(exe) == 0
    assert exe == TESTED_EXE.read_bytes()


def test_signed_release_verifies_against_its_certificate(signed_package, certificates, tmp_path):
    exe = tmp_path / release_package.EXE
    exe.write_bytes(package_files(signed_package)[release_package.EXE])
    assert signature_size(exe.read_bytes()) > 0
    status, report = osslsigncode("verify", "-in", exe, "-CAfile", certificates / "publisher.pem")
    assert status == 0, report
    assert re.search(r"Message digest algorithm\s*: SHA256", report), report
    assert re.search(r"Text description: enable-tcp-timestamps\n", report), report
    # The verification means something: another certificate does not vouch for it.
    assert osslsigncode("verify", "-in", exe, "-CAfile", certificates / "other.pem")[0] != 0


def test_signed_release_is_the_clean_build_plus_a_signature(signed_tree, tmp_path):
    source, package = signed_tree
    signed = tmp_path / "signed.exe"
    signed.write_bytes(package_files(package)[release_package.EXE])
    status, report = osslsigncode("remove-signature", "-in", signed, "-out", tmp_path / "stripped.exe")
    assert status == 0, report
    stripped = (tmp_path / "stripped.exe").read_bytes()
    assert stripped == (source / "build" / "release" / release_package.EXE).read_bytes()
    assert stripped == TESTED_EXE.read_bytes()


def test_signed_executable_runs(signed_package, wine, tmp_path):
    (tmp_path / "signed").mkdir()
    exe = tmp_path / "signed" / release_package.EXE
    exe.write_bytes(package_files(signed_package)[release_package.EXE])
    (tmp_path / "case").mkdir()
    check_case(wine.with_exe(exe).new_machine(tmp_path / "case"), CASE["both launches consented"])


@pytest.mark.parametrize("pfx, password, error", [
    ("missing.pfx", PASSWORD, "CODE_SIGNING_PKCS12: no such file: {certificates}/missing.pfx"),
    ("a-folder.pfx", PASSWORD, "CODE_SIGNING_PKCS12: cannot read {certificates}/a-folder.pfx"),
    ("", PASSWORD, "CODE_SIGNING_PKCS12 is set but empty"),
    ("not-pkcs12.pfx", PASSWORD, "{certificates}/not-pkcs12.pfx is not a PKCS#12 file that OpenSSL can read"),
    ("publisher.pfx", "not the password", "wrong password for {certificates}/publisher.pfx (CODE_SIGNING_PASSWORD)"),
    ("publisher.pfx", "", "wrong password for {certificates}/publisher.pfx (CODE_SIGNING_PASSWORD)"),
    ("server.pfx", PASSWORD, "the certificate of CN=TLS Server is not for code signing "
                             "(extended key usage: TLS Web Server Authentication)"),
    ("encipherment.pfx", PASSWORD, "the certificate of CN=Encipherment Only is not for code signing "
                                   "(key usage: Key Encipherment)"),
    ("expired.pfx", PASSWORD,
     "the certificate of CN=Expired Publisher has expired (notAfter=Jan  2 00:00:00 2020 GMT)"),
    ("future.pfx", PASSWORD,
     "the certificate of CN=Future Publisher is not valid yet (notBefore=Jan  1 00:00:00 2099 GMT)"),
], ids=["missing", "a folder", "empty path", "not PKCS#12", "wrong password", "no password", "not for code signing",
        "key encipherment only", "expired", "not yet valid"])
def test_bad_signing_input(signed_tree, certificates, pfx, password, error):
    """Each is one line, and no package: not even one left from an earlier run."""
    source, good = signed_tree
    package = source / "build" / "release" / good.name
    shutil.copy(good, package)
    env = signing(certificates / pfx if pfx else "", password)
    with pytest.raises(release_build.BuildFailed) as failed:
        release_build.build_release(source, env)
    output = failed.value.output
    assert "sign-exe: " + error.format(certificates=certificates) + "\n" in output
    assert not package.exists()
    assert PASSWORD not in output and (not password or password not in output)


# sign-exe on its own.

def sign(exe, pfx, password, cwd=None, path=None):
    """Runs sign-exe on EXE, with PATH put first where given."""
    env = dict(os.environ, **signing(pfx, password))
    if path:
        env["PATH"] = f"{path}:{env['PATH']}"
    return subprocess.run([SIGN_EXE, exe, "enable-tcp-timestamps"], cwd=cwd, env=env, capture_output=True, text=True)


@pytest.fixture
def unsigned(tmp_path):
    exe = tmp_path / "program.exe"
    shutil.copy(TESTED_EXE, exe)
    return exe


def verifies(exe, certificate):
    status, report = osslsigncode("verify", "-in", exe, "-CAfile", certificate)
    return status == 0 and "Signature verification: ok" in report


@pytest.mark.parametrize("password", [
    " leading blank", "trailing blank ", "\ufeffbyte-order mark", "x" * 70000, "line\nbreak", "",
], ids=["leading blank", "trailing blank", "byte-order mark", "70000 characters", "line break", "empty"])
def test_any_password_signs(unsigned, tmp_path, password):
    """osslsigncode itself fails on some of these after openssl has accepted them; sign-exe hands it
    the key under a password of its own."""
    pfx = make_certificate(tmp_path, "awkward", "/CN=Awkward Password", password, *CODE_SIGNING)
    done = sign(unsigned, pfx, password)
    assert done.returncode == 0, done.stderr
    assert verifies(unsigned, tmp_path / "awkward.pem")


def test_names_starting_with_a_dash(unsigned, certificates, tmp_path):
    shutil.copy(certificates / "publisher.pfx", tmp_path / "-publisher.pfx")
    shutil.copy(unsigned, tmp_path / "-program.exe")
    done = sign("-program.exe", "-publisher.pfx", PASSWORD, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert verifies(tmp_path / "-program.exe", certificates / "publisher.pem")


def shim(folder, tool, script):
    """A TOOL in FOLDER that runs SCRIPT (sh) before or around the real one at /usr/bin/TOOL."""
    folder.mkdir(exist_ok=True)
    (folder / tool).write_text(f"#!/bin/sh\n{script}\n")
    (folder / tool).chmod(0o755)


def test_password_never_on_a_command_line(unsigned, certificates, tmp_path):
    log = tmp_path / "argv.log"
    for tool in ("openssl", "osslsigncode"):
        shim(tmp_path / "shims", tool, f'printf "%s\\n" "$0 $*" >>"{log}"\nexec /usr/bin/{tool} "$@"')
    done = sign(unsigned, certificates / "publisher.pfx", PASSWORD, path=tmp_path / "shims")
    assert done.returncode == 0, done.stderr
    assert "osslsigncode sign" in log.read_text()
    assert PASSWORD not in log.read_text() and PASSWORD not in done.stdout + done.stderr


def test_a_signature_that_changes_more_than_the_signature_is_refused(unsigned, certificates, tmp_path):
    """sign-exe removes the signature again and requires the unsigned bytes back."""
    before = unsigned.read_bytes()
    # An osslsigncode that, signing, also changes one byte of the DOS stub.
    shim(tmp_path / "shims", "osslsigncode", '''/usr/bin/osslsigncode "$@" || exit
if [ "$1" = sign ]; then
    while [ "$1" != -out ]; do shift; done
    printf 'X' | dd of="$2" bs=1 seek=100 conv=notrunc status=none
fi''')
    done = sign(unsigned, certificates / "publisher.pfx", PASSWORD, path=tmp_path / "shims")
    assert (done.returncode, done.stderr) == (1, "sign-exe: signing changed more than the signature; "
                                                 "not using the result\n")
    assert unsigned.read_bytes() == before
