# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""sign-exe: signs a Windows executable in place with Authenticode (SHA-256), with the certificate
and key of a PKCS#12 file the environment names:

    CODE_SIGNING_PKCS12               path of a PKCS#12 file (.pfx/.p12) holding the key and certificate
    CODE_SIGNING_PASSWORD             its password (may be empty or unset)
    CODE_SIGNING_TIMESTAMP_URL        optional: an RFC 3161 time-stamping server to countersign with
    CODE_SIGNING_TIMESTAMP_TIMEOUT    optional: seconds to wait for it (default 60)

Only openssl reads the PKCS#12 file, with the password as it is (through the environment). The
certificate the key belongs to is checked against the code-signing policy before anything is
signed; osslsigncode signs with that certificate and its chain alone; and the result is checked
after: it must pass the policy, signed by that certificate, and removing the signature must give
back the file's bytes exactly. Any failure is one line, with openssl's or osslsigncode's own
reason, and leaves the file as it was.
"""

import datetime
import os
import pathlib
import re
import secrets
import sys

from asn1crypto import pem
from cryptography.hazmat.primitives import serialization

from . import authenticode, codesigning, workspace
from .display import shown

DEFAULT_TIMEOUT = 60


class Failed(Exception):
    """Signing failed; the message says why, in one line."""


def settings(environ, base):
    """(PKCS#12 path, password, time-stamping URL, time-out) from ENVIRON; a relative path is taken
    from the folder BASE."""
    if "CODE_SIGNING_PKCS12" not in environ:
        raise Failed("CODE_SIGNING_PKCS12 is not set")
    if not environ["CODE_SIGNING_PKCS12"]:
        raise Failed("CODE_SIGNING_PKCS12 is set but empty")
    pkcs12 = pathlib.Path(base, environ["CODE_SIGNING_PKCS12"])
    timeout = environ.get("CODE_SIGNING_TIMESTAMP_TIMEOUT", str(DEFAULT_TIMEOUT))
    if not re.fullmatch(r"[1-9]\d{0,4}", timeout):
        raise Failed(f"CODE_SIGNING_TIMESTAMP_TIMEOUT={shown(timeout)} is not a number of seconds")
    url = environ.get("CODE_SIGNING_TIMESTAMP_URL") or None
    return pkcs12, environ.get("CODE_SIGNING_PASSWORD", ""), url, int(timeout)


def sign(exe, description, pkcs12, password, url=None, timeout=DEFAULT_TIMEOUT):
    """Signs the file EXE in place; returns the code-signing policy's verdict on its signature."""
    exe = pathlib.Path(exe).absolute()  # a name starting with "-" is never taken for an option
    if not exe.is_file():
        raise Failed(f"no such file: {exe}")
    if not pkcs12.exists():
        raise Failed(f"CODE_SIGNING_PKCS12: no such file: {pkcs12}")
    if not (pkcs12.is_file() and os.access(pkcs12, os.R_OK)):
        raise Failed(f"CODE_SIGNING_PKCS12: cannot read {pkcs12}")
    unsigned = exe.read_bytes()
    with workspace.Workspace("sign-exe-") as work:
        key_password = secrets.token_hex(32)
        certificate = _read_pkcs12(work, pkcs12, password, key_password)
        signed = _osslsigncode(work, exe, unsigned, description, key_password, url, timeout)
        verdict = _check_result(work, unsigned, signed, certificate)
        with workspace.signals_held():  # the file is left whole: as it was, or signed
            exe.write_bytes(signed)
    return verdict


def _read_pkcs12(work, pkcs12, password, key_password):
    """The certificate the key belongs to, once it passes the policy. Left in WORK: the key,
    encrypted with KEY_PASSWORD, and chain.pem, the certificate's chain to sign with, itself first."""
    env = work.environment(CODE_SIGNING_PASSWORD=password, KEY_PASSWORD=key_password)
    certificates = _pkcs12(work, pkcs12, env, "-nokeys", "-out", work.path / "certificates.pem")
    _pkcs12(work, pkcs12, env, "-nocerts", "-out", work.path / "key.pem", "-passout", "env:KEY_PASSWORD")
    keys = [der for kind, _, der in pem.unarmor((work.path / "key.pem").read_bytes(), multiple=True)]
    if len(keys) != 1:
        raise Failed(f"{pkcs12} holds {len(keys)} private keys; a signing file holds one")
    key = serialization.load_der_private_key(keys[0], key_password.encode())
    public = _public_bytes(key.public_key())
    found = [codesigning.read_certificate(der, str(pkcs12))
             for kind, _, der in pem.unarmor(certificates, multiple=True) if kind == "CERTIFICATE"]
    own = {c.der: c for c in found if c.key is not None and _public_bytes(c.key) == public}
    if not own:
        raise Failed(f"{pkcs12} holds no certificate for its key")
    if len(own) > 1:
        raise Failed(f"{pkcs12} holds {len(own)} certificates for its key; a signing file holds one")
    certificate = next(iter(own.values()))
    now = datetime.datetime.now(datetime.timezone.utc)
    try:
        chain = codesigning.check_signing_certificate(certificate, [c for c in found if c.der != certificate.der],
                                                      now)
    except codesigning.Refused as refusal:
        raise Failed(str(refusal)) from None
    (work.path / "chain.pem").write_bytes(b"".join(c.pem() for c in chain))
    return certificate


def _public_bytes(key):
    return key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)


def _pkcs12(work, pkcs12, env, *args):
    """openssl pkcs12 reading PKCS12 with the password; OpenSSL 3 reads older files (RC2, as
    older Windows exports them) only with -legacy. Returns what it wrote."""
    command = ["openssl", "pkcs12", "-in", pkcs12, "-passin", "env:CODE_SIGNING_PASSWORD", *args]
    done = workspace.run(command, env=env, timeout=60)
    if done.returncode != 0 and b"unsupported" in done.stderr:
        done = workspace.run(command[:2] + ["-legacy"] + command[2:], env=env, timeout=60)
    if done.returncode != 0:
        errors = done.stderr.decode(errors="replace")
        if "invalid password" in errors or "mac verify failure" in errors.lower():
            raise Failed(f"wrong password for {pkcs12} (CODE_SIGNING_PASSWORD)")
        raise Failed(f"{pkcs12} is not a PKCS#12 file that OpenSSL can read: {_reason(errors)}")
    out = args[args.index("-out") + 1]
    return pathlib.Path(out).read_bytes()


def _osslsigncode(work, exe, unsigned, description, key_password, url, timeout):
    """The file signed by osslsigncode with the checked certificate and its chain alone."""
    (work.path / "unsigned.exe").write_bytes(unsigned)
    command = ["osslsigncode", "sign", "-certs", work.path / "chain.pem", "-key", work.path / "key.pem",
               "-readpass", "/dev/stdin", "-h", "sha256", "-n", description,
               "-in", work.path / "unsigned.exe", "-out", work.path / "signed.exe"]
    if url:
        command += ["-ts", url]
    try:
        # The key's password reaches osslsigncode through a pipe, never through its arguments.
        done = workspace.run(command, env=work.environment(), input=key_password.encode(), timeout=timeout)
    except workspace.TimedOut:
        if url:
            raise Failed(f"the time-stamping server {url} did not answer within {timeout} s "
                         "(CODE_SIGNING_TIMESTAMP_TIMEOUT)") from None
        raise Failed(f"osslsigncode did not finish within {timeout} s") from None
    signed = work.path / "signed.exe"
    if done.returncode != 0 or not signed.exists() or not signed.stat().st_size:
        raise Failed(f"osslsigncode could not sign {exe}: "
                     f"{_reason((done.stdout + done.stderr).decode(errors='replace'))}")
    return signed.read_bytes()


def _check_result(work, unsigned, signed, certificate):
    """The signed file is the file plus a signature the policy accepts, made with CERTIFICATE;
    returns the policy's verdict."""
    try:
        verdict = codesigning.check_signature(signed, work)
    except (codesigning.Refused, authenticode.Malformed) as refusal:
        raise Failed(f"the signature osslsigncode made does not pass the code-signing policy: {refusal}") from None
    if verdict.signer.der != certificate.der:
        raise Failed(f"osslsigncode signed with the certificate of {verdict.signer.subject}, not the one checked")
    (work.path / "signed-again.exe").write_bytes(signed)
    done = workspace.run(["osslsigncode", "remove-signature", "-in", work.path / "signed-again.exe",
                          "-out", work.path / "stripped.exe"], env=work.environment(), timeout=60)
    if done.returncode != 0:
        raise Failed(f"osslsigncode could not read back the signature it made: "
                     f"{_reason((done.stdout + done.stderr).decode(errors='replace'))}")
    if (work.path / "stripped.exe").read_bytes() != unsigned:
        raise Failed("signing changed more than the signature; not using the result")
    return verdict


OPENSSL_ERROR = re.compile(r"[0-9A-F]+:error:[0-9A-F]+:[^:]*:[^:]*:(?P<reason>[^:]*):[^:]*:\d+:(?P<detail>.*)")
NOT_A_REASON = re.compile(r"Failed|Connecting to .*|Use the \"-t\" option.*|Unable to set unauthenticated .*")


def _reason(output):
    """The tool's own reason from its output: its first line that says something (osslsigncode's
    first line is blank, and its last "Failed"), else the reason of OpenSSL's first error."""
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    for line in lines:
        if not OPENSSL_ERROR.fullmatch(line) and not NOT_A_REASON.fullmatch(line):
            return shown(line)
    for line in lines:
        error = OPENSSL_ERROR.fullmatch(line)
        if error:
            detail = f" ({error['detail']})" if error["detail"] else ""
            return shown(error["reason"] + detail)
    return "no reason given"


USAGE = "usage: tools/sign-exe FILE DESCRIPTION"


def main(argv, environ=os.environ):
    if argv[:1] in (["--help"], ["-h"]):
        print(f"{USAGE}\n\n{__doc__.split(': ', 1)[1]}", end="")
        return 0
    if len(argv) != 2 or argv[0].startswith("--"):
        print(f"sign-exe: {USAGE} (--help tells more)", file=sys.stderr)
        return 2
    if not os.path.isfile(argv[0]) or not os.access(argv[0], os.R_OK | os.W_OK):
        print(f"sign-exe: {shown(argv[0])}: no such file that can be read and written", file=sys.stderr)
        return 2
    try:
        pkcs12, password, url, timeout = settings(environ, os.getcwd())
        verdict = sign(argv[0], argv[1], pkcs12, password, url, timeout)
    except Failed as error:
        print(f"sign-exe: {error}", file=sys.stderr)
        return 1
    except workspace.Interrupted as signal_name:
        print(f"sign-exe: interrupted by {signal_name}; nothing signed", file=sys.stderr)
        return 1
    print(f"sign-exe: signed {argv[0]} for {verdict.signer.subject}")
    return 0
