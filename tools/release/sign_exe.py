# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""Signs an unsigned Windows executable in place with Authenticode (SHA-256), with the certificate
and key of a PKCS#12 file that the environment names, and time-stamps it where a time-stamping
server is named:

  CODE_SIGNING_PKCS12             the PKCS#12 file (.pfx/.p12) holding the key and its certificate
                                  (a relative path is taken from the current folder)
  CODE_SIGNING_PASSWORD           its password (may be empty or unset)
  CODE_SIGNING_TIMESTAMP_URL      optional: an RFC 3161 time-stamping server (http or https; a user
                                  and password in it are sent to it, and said nowhere)
  CODE_SIGNING_TIMESTAMP_TIMEOUT  optional: seconds to wait for it (default 60)

The certificate must chain to a CA of trust/code-signing.pem of the checkout this tool is in,
whichever folder it runs in, and a timestamp to a root of its trust/time-stamping.pem (the README
tells how to commit them). The certificate is checked against the signing policy before anything is signed;
osslsigncode signs with it and its path alone; and the result is checked after: it passes the
policy, signed by that certificate, its timestamp within the certificate's validity, and removing
the signature gives back the file. Any failure is one line, and the file is left as it was.
"""

import dataclasses
import os
import pathlib
import re
import secrets

from asn1crypto import pem
from cryptography.exceptions import UnsupportedAlgorithm
from cryptography.hazmat.primitives import serialization

from . import Mistake, Refused, certificate_table, cli, signing_policy, timestamping, workspace
from .display import say, shown
from .project import CODE_SIGNING_ANCHORS, TIME_STAMPING_ANCHORS

EXIT_STATUSES = {0: "signed (and time-stamped, where a server is named)",
                 1: "not signed: the line says why; the file is as it was"}
INTERRUPTED = "nothing signed"
DEFAULT_TIMEOUT = 60
SIGNING_REMEDY = f"commit the CA that issued your certificate to {CODE_SIGNING_ANCHORS} first (see the README)"
TIME_STAMPING_REMEDY = (f"commit the root of your time-stamping authority to {TIME_STAMPING_ANCHORS} first "
                        "(see the README)")


def add_arguments(parser):
    parser.add_argument("file", metavar="FILE", type=cli.writable_file,
                        help="the executable to sign, in place: an unsigned build (build/release's, say)")
    parser.add_argument("description", metavar="DESCRIPTION",
                        help="the program's name as Windows shows it in the signature's details "
                             "(the release workflow gives enable-tcp-timestamps)")


def run(args):
    signing = settings(os.environ, relative_from=os.getcwd())
    with workspace.Workspace("sign-exe-") as work:
        signed, verdict = sign(args.file.read_bytes(), args.description, signing, work, name=shown(str(args.file)))
        with workspace.signals_held():  # the file is left whole: as it was, or signed
            args.file.write_bytes(signed)
    stamped = f", time-stamped {signing_policy.day(verdict.timestamped_at)}" if verdict.timestamped_at else ""
    say(f"sign-exe: signed {shown(str(args.file))} for {verdict.signer.subject}{stamped}")
    return 0


@dataclasses.dataclass(frozen=True)
class Settings:
    pkcs12: pathlib.Path
    password: str
    url: str = None
    timeout: int = DEFAULT_TIMEOUT


def settings(environ, relative_from=None):
    """The Settings the environment ENVIRON gives; a relative CODE_SIGNING_PKCS12 is taken from the
    folder RELATIVE_FROM, and refused without one. A setting that cannot be used is a Mistake."""
    if "CODE_SIGNING_PKCS12" not in environ:
        raise Mistake("CODE_SIGNING_PKCS12 is not set")
    given = environ["CODE_SIGNING_PKCS12"]
    if not given:
        raise Mistake("CODE_SIGNING_PKCS12 is set but empty")
    if not os.path.isabs(given) and relative_from is None:
        raise Mistake(f"CODE_SIGNING_PKCS12={shown(given)} is a relative path; give the file's absolute path "
                      "(the release build runs in folders of its own)")
    pkcs12 = pathlib.Path(relative_from or "/", given)
    if not pkcs12.exists():
        raise Mistake(f"CODE_SIGNING_PKCS12: no such file: {shown(str(pkcs12))}")
    if not (pkcs12.is_file() and os.access(pkcs12, os.R_OK)):
        raise Mistake(f"CODE_SIGNING_PKCS12: cannot read {shown(str(pkcs12))}")
    timeout = environ.get("CODE_SIGNING_TIMESTAMP_TIMEOUT", str(DEFAULT_TIMEOUT))
    if not re.fullmatch(r"[1-9]\d{0,4}", timeout):
        raise Mistake(f"CODE_SIGNING_TIMESTAMP_TIMEOUT={shown(timeout)} is not a number of seconds")
    url = environ.get("CODE_SIGNING_TIMESTAMP_URL") or None
    if url is not None:
        timestamping.check_url(url)
    return Settings(pkcs12, environ.get("CODE_SIGNING_PASSWORD", ""), url, int(timeout))


def sign(unsigned, description, signing, work, name):
    """(the executable UNSIGNED signed as SIGNING says, the policy's verdict on its signature).
    NAME: the file, as messages call it. WORK: a workspace.Workspace."""
    try:
        signed_already = certificate_table.signature(unsigned) is not None
    except Refused as refusal:
        raise refusal.about(name) from None
    if signed_already:
        raise Refused(f"{name} is already signed; sign an unsigned build")
    code_signing = signing_policy.checkout_anchors(signing_policy.CODE_SIGNING, SIGNING_REMEDY)
    time_stamping = signing_policy.checkout_anchors(signing_policy.TIME_STAMPING, TIME_STAMPING_REMEDY)
    signing_policy.require(code_signing, "nothing can be signed")
    if signing.url:
        signing_policy.require(time_stamping, "nothing can be time-stamped")
    key_password = secrets.token_hex(32)
    certificate = _read_pkcs12(work, signing, key_password, code_signing)
    signed = _osslsigncode(work, unsigned, description, key_password, name)
    if signing.url:
        signature = timestamping.timestamped(certificate_table.signature(signed), signing.url, signing.timeout)
        signed = certificate_table.attach(unsigned, signature)
    return signed, _check_result(work, unsigned, signed, certificate, signing, code_signing, time_stamping)


def _read_pkcs12(work, signing, key_password, anchors):
    """The certificate the key belongs to, once it passes the policy. Left in WORK: the key,
    encrypted with KEY_PASSWORD, and chain.pem, the certificate's path to sign with, itself first."""
    env = work.environment(CODE_SIGNING_PASSWORD=signing.password, KEY_PASSWORD=key_password)
    where = shown(str(signing.pkcs12))
    certificates = _pkcs12(work, signing.pkcs12, env, "-nokeys", "-out", work.path / "certificates.pem")
    _pkcs12(work, signing.pkcs12, env, "-nocerts", "-out", work.path / "key.pem", "-passout", "env:KEY_PASSWORD")
    try:
        keys = [der for kind, _, der in pem.unarmor((work.path / "key.pem").read_bytes(), multiple=True)]
    except ValueError:  # openssl prints the file's own labels (friendly names) as they are
        raise Refused(f"{where} holds names or labels that openssl's listing of it cannot be read with") from None
    if len(keys) != 1:
        raise Refused(f"{where} holds {len(keys)} private keys; a signing file holds one")
    try:
        key = serialization.load_der_private_key(keys[0], key_password.encode())
        public = _public_bytes(key.public_key())
    except (ValueError, TypeError, UnsupportedAlgorithm):
        raise Refused(f"{where} holds a private key of a kind that cannot sign a release") from None
    found = signing_policy.pem_certificates(certificates, where)
    own = {c.der: c for c in found if c.key is not None and _public_bytes(c.key) == public}
    if not own:
        raise Refused(f"{where} holds no certificate for its key")
    if len(own) > 1:
        raise Refused(f"{where} holds {len(own)} certificates for its key; a signing file holds one")
    certificate = next(iter(own.values()))
    others = [c for c in found if c.der != certificate.der]
    chain = signing_policy.check_signing_certificate(certificate, others, anchors, work)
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
            raise Refused(f"wrong password for {shown(str(pkcs12))} (CODE_SIGNING_PASSWORD)")
        raise Refused(f"{shown(str(pkcs12))} is not a PKCS#12 file that OpenSSL can read: {_reason(errors)}")
    out = args[args.index("-out") + 1]
    return pathlib.Path(out).read_bytes()


def _osslsigncode(work, unsigned, description, key_password, name):
    """The file signed by osslsigncode with the checked certificate and its path alone."""
    (work.path / "unsigned.exe").write_bytes(unsigned)
    command = ["osslsigncode", "sign", "-certs", work.path / "chain.pem", "-key", work.path / "key.pem",
               "-readpass", "/dev/stdin", "-h", "sha256", "-n", description,
               "-in", work.path / "unsigned.exe", "-out", work.path / "signed.exe"]
    # The key's password reaches osslsigncode through a pipe, never through its arguments.
    done = workspace.run(command, env=work.environment(), input=key_password.encode(), timeout=60)
    signed = work.path / "signed.exe"
    if done.returncode != 0 or not signed.exists() or not signed.stat().st_size:
        raise Refused(f"osslsigncode could not sign {name}: "
                      f"{_reason((done.stdout + done.stderr).decode(errors='replace'))}")
    return signed.read_bytes()


def _check_result(work, unsigned, signed, certificate, signing, code_signing, time_stamping):
    """The signed file is the file plus a signature the policy accepts, made with CERTIFICATE and
    time-stamped within its validity where SIGNING names a server; returns the policy's verdict."""
    try:
        verdict = signing_policy.check_signature(signed, work, code_signing, time_stamping)
    except Refused as refusal:
        raise Refused(f"the signature made does not pass the signing policy: {refusal.reason}", refusal.rule) from None
    if verdict.signer.der != certificate.der:
        raise Refused(f"osslsigncode signed with the certificate of {verdict.signer.subject}, not the one checked")
    if signing.url and not verdict.timestamp_in_validity():
        server, when = timestamping.plain(signing.url), signing_policy.day(verdict.timestamped_at)
        signing_policy.refuse("dates-and-chain", f"the time-stamping server {server} dated its timestamp {when}, "
                                                 f"outside the validity of the certificate of {certificate.subject}")
    if certificate_table.remove(signed) != unsigned:
        raise Refused("signing changed more than the signature; not using the result")
    return verdict


OPENSSL_ERROR = re.compile(r"[0-9A-F]+:error:[0-9A-F]+:[^:]*:[^:]*:(?P<reason>[^:]*):[^:]*:\d+:(?P<detail>.*)")
NOT_A_REASON = re.compile(r"Failed")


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
