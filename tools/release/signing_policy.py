# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""The one signing policy: who may sign a release, and what an Authenticode signature must be to
pass. sign-exe applies it to the certificate its key belongs to before signing and to the
signature after; the packaging of a hand-signed executable and verify-release apply it to the
signature they are given.

Trust comes from anchors, of two kinds that never stand in for each other: the CAs that issue the
publisher's code-signing certificate, and the roots of the time-stamping authorities it uses. The
checkout names both (project.CODE_SIGNING_ANCHORS, project.TIME_STAMPING_ANCHORS); verify-release
may be given others. A signature passes only if it keeps every rule of RULES, each named in its
refusal. ASN.1 is read with asn1crypto, keys and certificate signatures checked with
python3-cryptography, and chains, signatures and timestamps verified by OpenSSL, offline, against
the anchors alone.
"""

import base64
import contextlib
import dataclasses
import datetime
import re

from asn1crypto import algos, cms, core, parser, pem, tsp
from asn1crypto import x509 as asn1_x509
from cryptography import x509
from cryptography.exceptions import InvalidSignature, UnsupportedAlgorithm
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa

from . import Refused, certificate_table, project, source, workspace
from .display import shown

# The rules, by the names refusals give them.
RULES = {
    "container": "the signature lies where Authenticode puts it, alone, padded with at most seven zero bytes, "
                 "with no zip record in it",
    "structure": "it reads in full as one signer's signed data, written as DER writes it, with nothing nested and "
                 "nothing unchecked in it",
    "signer": "the one certificate whose issuer and serial the signer names, byte for byte, made the signature, over "
              "the file's own digest",
    "purpose": "the signer is an end entity for code signing (a timestamp's, for time stamping), and no issuer "
               "forbids that",
    "algorithms": "keys are RSA of 2048 bits or more or ECDSA on P-256 or P-384; digests SHA-256 or stronger",
    "anchored": "the signer's path ends at a code-signing anchor, a timestamp's at a time-stamping anchor",
    "carried": "a signature carries its signer's path and nothing else; a timestamp its authority's",
    "dates-and-chain": "every certificate on the path is valid, and the chain well-formed, when it is judged",
    "timestamp": "at most one RFC 3161 timestamp, of this very signature, which OpenSSL verifies",
}

CODE_SIGNING = "1.3.6.1.5.5.7.3.3"
TIME_STAMPING = "1.3.6.1.5.5.7.3.8"
ANY_EXTENDED_KEY_USAGE = "2.5.29.37.0"
# Microsoft's lifetime signing: a signature made with such a certificate ends with it, timestamp or not.
LIFETIME_SIGNING = "1.3.6.1.4.1.311.10.3.13"
SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
SPC_PE_IMAGE_DATA = "1.3.6.1.4.1.311.2.1.15"
SPC_SP_OPUS_INFO = "1.3.6.1.4.1.311.2.1.12"
SPC_STATEMENT_TYPE = "1.3.6.1.4.1.311.2.1.11"
RFC3161_TIMESTAMP = "1.3.6.1.4.1.311.3.3.1"
NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1"
TST_INFO = "1.2.840.113549.1.9.16.1.4"
CONTENT_TYPE_ATTRIBUTE = "1.2.840.113549.1.9.3"
MESSAGE_DIGEST_ATTRIBUTE = "1.2.840.113549.1.9.4"

STRONG_DIGESTS = ("sha256", "sha384", "sha512")
SIGNATURE_ALGORITHMS = ("rsassa_pkcs1v15", "ecdsa", *(f"{d}_rsa" for d in STRONG_DIGESTS),
                        *(f"{d}_ecdsa" for d in STRONG_DIGESTS))
CURVES = ("secp256r1", "secp384r1")
MIN_RSA_BITS = 2048
# A real signature carries three or four certificates of a few KiB; a timestamp as many again.
MAX_CERTIFICATES = 8
MAX_CERTIFICATE = 16 << 10
# An anchor file: this project's holds a certificate or two; one given by a user may be a CA bundle.
MAX_ANCHOR_FILE = 1 << 20
OPENSSL_SECONDS = 30

HASHES = {"md5": hashes.MD5, "sha1": hashes.SHA1, "sha224": hashes.SHA224, "sha256": hashes.SHA256,
          "sha384": hashes.SHA384, "sha512": hashes.SHA512}
# What asn1crypto and python3-cryptography raise on input they cannot read.
MALFORMED = (ValueError, TypeError, KeyError, IndexError, AttributeError, RecursionError, OverflowError, UnicodeError,
             UnsupportedAlgorithm, x509.InvalidVersion)


# Authenticode's own structures (Microsoft's "Windows Authenticode Portable Executable Signature
# Format"), which asn1crypto does not carry.

class SpcString(core.Choice):
    _alternatives = [("unicode", core.BMPString, {"implicit": 0}), ("ascii", core.IA5String, {"implicit": 1})]


class SpcSerializedObject(core.Sequence):
    _fields = [("class_id", core.OctetString), ("serialized_data", core.OctetString)]


class SpcLink(core.Choice):
    _alternatives = [("url", core.IA5String, {"implicit": 0}), ("moniker", SpcSerializedObject, {"implicit": 1}),
                     ("file", SpcString, {"explicit": 2})]


class SpcPeImageData(core.Sequence):
    _fields = [("flags", core.BitString, {"optional": True}), ("file", SpcLink, {"explicit": 0, "optional": True})]


class SpcAttributeTypeAndOptionalValue(core.Sequence):
    _fields = [("type", core.ObjectIdentifier), ("value", core.Any, {"optional": True})]


class DigestInfo(core.Sequence):
    _fields = [("digest_algorithm", algos.DigestAlgorithm), ("digest", core.OctetString)]


class SpcIndirectDataContent(core.Sequence):
    _fields = [("data", SpcAttributeTypeAndOptionalValue), ("message_digest", DigestInfo)]


class SpcSpOpusInfo(core.Sequence):
    _fields = [("program_name", SpcString, {"explicit": 0, "optional": True}),
               ("more_info", SpcLink, {"explicit": 1, "optional": True})]


class SpcStatementType(core.SequenceOf):
    _child_spec = core.ObjectIdentifier


AUTHENTICODE_ATTRIBUTES = {SPC_SP_OPUS_INFO: SpcSpOpusInfo, SPC_STATEMENT_TYPE: SpcStatementType}


def refuse(rule, reason):
    """Refuses under RULE (a name in RULES)."""
    raise Refused(reason, rule)


@contextlib.contextmanager
def reading(what):
    """Reads hostile ASN.1: whatever asn1crypto cannot read in it is refused as not being WHAT
    ("its signature is not ...")."""
    try:
        yield
    except MALFORMED:
        refuse("structure", what)


# Certificates.

class Certificate:
    """One X.509 certificate, read in full."""

    def __init__(self, der):
        self.der = der
        self.asn1 = asn1_x509.Certificate.load(der, strict=True)
        self.asn1.native  # noqa: B018 (reads every field, so a malformed one shows here)
        self.subject = shown(x509.load_der_x509_certificate(der).subject.rfc4514_string())
        try:
            self.key = serialization.load_der_public_key(self.asn1.public_key.dump())
        except (ValueError, UnsupportedAlgorithm):
            self.key = None

    @property
    def subject_der(self):
        return self.asn1["tbs_certificate"]["subject"].dump()

    @property
    def issuer_der(self):
        return self.asn1["tbs_certificate"]["issuer"].dump()

    @property
    def valid_from(self):
        return self.asn1["tbs_certificate"]["validity"]["not_before"].native

    @property
    def valid_until(self):
        return self.asn1["tbs_certificate"]["validity"]["not_after"].native

    def valid_at(self, moment):
        return self.valid_from <= moment <= self.valid_until

    def self_issued(self):
        return self.issuer_der == self.subject_der

    def extended_key_usage(self):
        """The object identifiers of its extended key usage, or None where it has none."""
        usage = self.asn1.extended_key_usage_value
        return None if usage is None else [purpose.dotted for purpose in usage]

    def issued(self, child):
        """Whether this certificate's name, byte for byte, and key made CHILD's signature."""
        if self.subject_der != child.issuer_der:
            return False
        algorithm = child.asn1["signature_algorithm"]
        try:
            digest = HASHES[algorithm.hash_algo]()
            name = algorithm.signature_algo
        except (ValueError, KeyError):
            return False
        signature = child.asn1["signature_value"].native
        signed = child.asn1["tbs_certificate"].dump()
        try:
            if name == "rsassa_pkcs1v15" and isinstance(self.key, rsa.RSAPublicKey):
                self.key.verify(signature, signed, padding.PKCS1v15(), digest)
            elif name == "ecdsa" and isinstance(self.key, ec.EllipticCurvePublicKey):
                self.key.verify(signature, signed, ec.ECDSA(digest))
            else:
                return False
        except (InvalidSignature, ValueError):
            return False
        return True

    def same_key_and_name(self, other):
        return self.subject_der == other.subject_der and self.asn1.public_key.dump() == other.asn1.public_key.dump()

    def pem(self):
        return pem.armor("CERTIFICATE", self.der)

    def is_root(self):
        """Self-issued, and its own key made its signature."""
        return self.self_issued() and self.issued(self)


def read_certificate(der, whose):
    """One certificate read in full; its signature's algorithm identifier, which its signature does
    not cover, carries nothing."""
    if len(der) > MAX_CERTIFICATE:
        refuse("structure", f"{whose} carries a certificate of {len(der)} bytes, far larger than a real one")
    try:
        certificate = Certificate(der)
    except MALFORMED:
        refuse("structure", f"{whose} carries a malformed certificate")
    check_parameters(certificate.asn1["signature_algorithm"], f"the signature on the certificate of "
                     f"{certificate.subject}")
    return certificate


def _among(certificate, certificates):
    return any(certificate.der == other.der for other in certificates)


def _distinct(certificates):
    """CERTIFICATES without byte-identical repeats, in their order."""
    return list({certificate.der: certificate for certificate in certificates}.values())


def _issuers_of(certificate, candidates):
    """The distinct CANDIDATES whose name and key issued CERTIFICATE."""
    return [candidate for candidate in _distinct(candidates) if candidate.issued(certificate)]


# Anchors.

@dataclasses.dataclass(frozen=True)
class Anchors:
    """The certificates that paths of one kind must end at, and where they came from."""
    purpose: str  # CODE_SIGNING or TIME_STAMPING
    certificates: tuple
    origin: str  # in words: "trust/code-signing.pem of this checkout", say
    remedy: str  # what gives one, where there is none

    def describe(self):
        """The anchors in words: their names, or how many there are, and where they came from."""
        if len(self.certificates) > 2:
            return f"the {len(self.certificates)} certificates of {self.origin}"
        return " and ".join(certificate.subject for certificate in self.certificates) + f" ({self.origin})"


PEM_CERTIFICATE = re.compile(rb"-----BEGIN CERTIFICATE-----\r?\n([A-Za-z0-9+/=\r\n]*?)-----END CERTIFICATE-----")
PURPOSES = {CODE_SIGNING: "code signing", TIME_STAMPING: "time stamping"}
CHECKOUT_FILES = {CODE_SIGNING: project.CODE_SIGNING_ANCHORS, TIME_STAMPING: project.TIME_STAMPING_ANCHORS}


def read_anchors(purpose, path, origin, remedy):
    """The anchors of PURPOSE in the PEM file at PATH (its certificate blocks; text between them is
    passed over), said to come from ORIGIN; REMEDY tells how to give one where it holds none."""
    try:
        with open(path, "rb") as file:
            data = file.read(MAX_ANCHOR_FILE + 1)
    except OSError as error:
        raise Refused(f"{origin}: cannot read {shown(str(path))}: {error.strerror}") from None
    if len(data) > MAX_ANCHOR_FILE:
        raise Refused(f"{origin}: {shown(str(path))} is larger than {MAX_ANCHOR_FILE >> 20} MiB")
    return Anchors(purpose, tuple(_distinct(pem_certificates(data, origin))), origin, remedy)


def pem_certificates(data, whose):
    """The certificates of the PEM blocks in DATA, each read in full; the text between them, which
    openssl fills with labels of the file's own, is passed over."""
    certificates = []
    for block in PEM_CERTIFICATE.findall(data):
        try:
            der = base64.b64decode(block.replace(b"\r", b"").replace(b"\n", b""), validate=True)
        except ValueError:
            raise Refused(f"{whose} holds a certificate that is not base64") from None
        certificates.append(read_certificate(der, whose))
    return certificates


def checkout_anchors(purpose, remedy):
    """The anchors of PURPOSE this checkout names."""
    relative = CHECKOUT_FILES[purpose]
    path = source.CHECKOUT / relative
    if not path.exists():
        return Anchors(purpose, (), f"{relative} of this checkout (missing)", remedy)
    return read_anchors(purpose, path, f"{relative} of this checkout", remedy)


def require(anchors, consequence):
    """Refused, saying CONSEQUENCE and what would give one, where ANCHORS hold no certificate."""
    if not anchors.certificates:
        refuse("anchored", f"{consequence}: there is no {PURPOSES[anchors.purpose]} anchor in {anchors.origin}; "
                           f"{anchors.remedy}")


def path_to_anchor(leaf, carried, anchors, whose):
    """The certificates from LEAF up to one of ANCHORS: each issued (by name and by key) by the
    next, taken from CARRIED; the path ends at the first that is an anchor, byte for byte, or that
    an anchor issued, the anchor then ending it. One path only: two candidates for a step are
    refused."""
    require(anchors, f"{whose} cannot be trusted")
    path, pending = [leaf], [c for c in _distinct(carried) if c.der != leaf.der]
    while not _among(path[-1], anchors.certificates):
        issuers = _issuers_of(path[-1], anchors.certificates) or _issuers_of(path[-1], pending)
        if not issuers or len(path) > MAX_CERTIFICATES:
            refuse("anchored", f"{whose} does not chain to a {PURPOSES[anchors.purpose]} anchor: {leaf.subject} "
                               f"does not lead to {anchors.describe()}")
        if len(issuers) > 1:
            refuse("anchored", f"the chain of {leaf.subject} is ambiguous: several certificates could have issued "
                               f"{path[-1].subject}")
        path.append(issuers[0])
        pending = [c for c in pending if c.der != issuers[0].der]
    return path


def check_carried(carried, path, whose):
    """The certificates CARRIED are PATH's, from its start up to its anchor: nothing above the
    anchor, beside the path, or posing as the anchor with other bytes."""
    anchor = path[-1]
    for certificate in carried:
        if _among(certificate, path):
            continue
        if certificate.same_key_and_name(anchor):
            where = f"a copy of its anchor {anchor.subject} with other bytes"
        elif certificate.issued(anchor) or certificate.self_issued() and certificate.subject_der == anchor.issuer_der:
            where = f"a certificate above its anchor: {certificate.subject}"
        else:
            where = f"a certificate beside its path: {certificate.subject}"
        refuse("carried", f"{whose} carries {where}")


def check_path(path, purpose):
    """The rules for the signer (PATH[0]) and every certificate on its path, for PURPOSE (the
    extended key usage the signer needs: code signing, or time stamping for a timestamp's)."""
    signer, purpose_name = path[0], PURPOSES[purpose]
    constraints = signer.asn1.basic_constraints_value
    if constraints is not None and constraints["ca"].native:
        refuse("purpose", f"the certificate of {signer.subject} is a CA certificate, not an end entity")
    usage = signer.extended_key_usage()
    if usage is None or purpose not in usage:
        refuse("purpose", f"the certificate of {signer.subject} is not for {purpose_name}: its extended key usage "
                          f"lacks {purpose}")
    key_usage = signer.asn1.key_usage_value
    if key_usage is not None and "digital_signature" not in key_usage.native:
        refuse("purpose", f"the certificate of {signer.subject} is not for {purpose_name}: its key usage lacks "
                          "digitalSignature")
    for certificate in path:
        check_key(certificate)
    for child, issuer in zip(path, path[1:]):
        check_certificate_signature(child)
        usage = issuer.extended_key_usage()
        if usage is not None and purpose not in usage and ANY_EXTENDED_KEY_USAGE not in usage:
            refuse("purpose", f"{issuer.subject}, which issued {child.subject}, does not allow {purpose_name}")
    if not path[-1].is_root():
        check_certificate_signature(path[-1])


def check_key(certificate):
    key = certificate.asn1.public_key
    kind = key.algorithm
    if kind == "rsa" and key.bit_size >= MIN_RSA_BITS:
        return
    if kind == "ec" and _curve(key) in CURVES:
        return
    size = f"RSA of {key.bit_size} bits" if kind == "rsa" else f"{kind} ({_curve(key)})"
    refuse("algorithms", f"the key of {certificate.subject} is {size}; keys must be RSA of at least {MIN_RSA_BITS} "
                         "bits or ECDSA on P-256 or P-384")


def _curve(key):
    try:
        return str(key.curve[1])
    except (ValueError, TypeError, KeyError):
        return "no named curve"


def check_certificate_signature(certificate):
    """A certificate on the path is signed with SHA-256 or stronger."""
    algorithm = certificate.asn1["signature_algorithm"]
    try:
        digest, name = algorithm.hash_algo, algorithm.signature_algo
    except ValueError:
        digest, name = algorithm["algorithm"].dotted, "unknown"
    if name not in ("rsassa_pkcs1v15", "ecdsa") or digest not in STRONG_DIGESTS:
        refuse("algorithms", f"the certificate of {certificate.subject} is signed with {digest}/{name}; every "
                             "certificate signature on the path must be RSA or ECDSA with SHA-256 or stronger")


def check_parameters(algorithm, what):
    """An algorithm identifier is its object identifier alone, or with NULL parameters: nothing can
    ride there (asn1crypto reads a NULL that holds bytes as an empty one, so its encoding is what is
    compared)."""
    with reading(f"{what} has an algorithm identifier that is not well-formed"):
        identifier = algorithm["algorithm"].dump()
        encoded = algorithm.dump()
    if encoded not in (_sequence(identifier), _sequence(identifier + core.Null().dump())):
        refuse("structure", f"{what} carries algorithm parameters, which no signature of a release has")


def _sequence(contents):
    """A DER SEQUENCE of CONTENTS."""
    return b"\x30" + _length(len(contents)) + contents


def _length(size):
    if size < 0x80:
        return bytes([size])
    octets = size.to_bytes((size.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(octets)]) + octets


def check_validity(certificate, when, moment):
    """The certificate was valid at MOMENT (an aware datetime), said as WHEN."""
    if moment < certificate.valid_from:
        refuse("dates-and-chain", f"the certificate of {certificate.subject} was not yet valid {when}: valid from "
                                  f"{day(certificate.valid_from)}")
    if moment > certificate.valid_until:
        refuse("dates-and-chain", f"the certificate of {certificate.subject} had expired {when}: valid until "
                                  f"{day(certificate.valid_until)}")


def day(moment):
    return moment.astimezone(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")


def verify_chain(path, moment, when, work, whose):
    """OpenSSL verifies PATH (the signer first, its anchor last) against the anchor alone, with no
    store and no default path, at MOMENT: every certificate's dates, CA flags, path lengths, key
    usages and critical extensions."""
    folder = work.path
    (folder / "anchor.pem").write_bytes(path[-1].pem())
    (folder / "chain.pem").write_bytes(b"".join(c.pem() for c in path))
    (folder / "signer.pem").write_bytes(path[0].pem())
    done = _openssl(work, "verify", "-no-CApath", "-no-CAstore", "-CAfile", folder / "anchor.pem", "-partial_chain",
                    "-untrusted", folder / "chain.pem", "-attime", str(int(moment.timestamp())), folder / "signer.pem")
    if done.returncode != 0:
        lines = (done.stdout + done.stderr).decode(errors="replace").strip().splitlines()
        reason = next((line for line in lines if line.startswith("error ")), "")
        refuse("dates-and-chain", f"{whose} does not verify against its anchor {path[-1].subject} {when}"
                                  + (f" ({shown(reason)})" if reason else ""))


def check_signing_certificate(certificate, others, anchors, work):
    """What sign-exe checks before it signs, on the certificate its key belongs to, with the other
    certificates the key came with: the policy's rules, anchored in ANCHORS, now. Returns the chain
    to put into the signature: its path, itself first and its anchor last."""
    with reading("the signing certificate, or one on its path, is not well-formed"):
        path = path_to_anchor(certificate, others, anchors, "the signing certificate")
        check_path(path, CODE_SIGNING)
        now = datetime.datetime.now(datetime.timezone.utc)
        check_validity(certificate, "now", now)
        verify_chain(path, now, "now", work, "the signing certificate")
    return path


# Signatures.

@dataclasses.dataclass
class Verdict:
    signer: Certificate
    path: list  # the signer's path, its anchor last
    anchors: Anchors  # the code-signing anchors it was checked against
    judged: str  # when its dates were judged, in words
    timestamped_at: datetime.datetime = None  # when its timestamp says it was signed, if it has one
    authority: list = None  # the time-stamping authority's path, its anchor last

    def timestamp_in_validity(self):
        return self.timestamped_at is not None and self.signer.valid_at(self.timestamped_at)


def check_signature(exe, work, code_signing, time_stamping):
    """Checks the Authenticode signature of the executable EXE (its bytes) against the policy, with
    trust from the Anchors CODE_SIGNING and TIME_STAMPING, and returns a Verdict. WORK is a
    workspace.Workspace for OpenSSL's files."""
    der = certificate_table.signature(exe)
    if der is None:
        refuse("structure", "it is not signed")
    with reading("its signature is not well-formed"):  # what a step below reads without naming it
        return _check_signature(exe, der, work, code_signing, time_stamping)


def _check_signature(exe, der, work, code_signing, time_stamping):
    signed = _signed_data(der, "its signature")
    # Anything that encodes the same signature otherwise would make another file that passes: a
    # length written longer than it need be, say, or a name in other letters (_resolve_signer).
    if not _one_encoding(der):
        refuse("structure", "its signature is not written as DER writes it (a length, an integer or a boolean in "
                            "a longer form)")
    signer_info, certificates = _check_signed_data(signed, SPC_INDIRECT_DATA, "its signature")
    token = _timestamp(signer_info)
    if len(_distinct(certificates)) != len(certificates):
        refuse("carried", "its signature carries a certificate twice")
    _check_content(signed, signer_info["digest_algorithm"]["algorithm"].native,
                   lambda algorithm: certificate_table.digest(exe, algorithm))
    signer = _resolve_signer(signer_info, certificates, "its signature")
    path = path_to_anchor(signer, certificates, code_signing, "its signature")
    check_carried(certificates, path, "its signature")
    check_path(path, CODE_SIGNING)
    _openssl_verifies_signer(der, signed, signer, work)
    verdict = Verdict(signer, path, code_signing, "")
    if token is not None:
        verdict.timestamped_at, verdict.authority = _check_timestamp(token, signer_info, work, time_stamping)
    moment, verdict.judged = _judged_at(verdict)
    check_validity(signer, verdict.judged, moment)
    verify_chain(path, moment, verdict.judged, work, "its signer's certificate")
    return verdict


def _one_encoding(der):
    """Whether every element of DER, however deep, is written as DER writes it: a definite length
    in its shortest form, an integer in its fewest bytes, a boolean as 00 or FF. (The order of a
    set's elements is left as the signing tools write it, which is not always DER's.)"""
    pending = [der]
    while pending:
        chunk, at = pending.pop(), 0
        while at < len(chunk):
            _, constructed, _, header, contents, trailer = parser.parse(chunk[at:])
            tag, length = header[0], header[1:]
            if trailer or tag & 0x1F == 0x1F or length[0] == 0x80:
                return False
            if length[0] > 0x80 and (length[1] == 0 or len(contents) < 0x80):
                return False
            if tag == 0x02 and len(contents) > 1 and (contents[0], contents[1] >> 7) in ((0, 0), (0xFF, 1)):
                return False
            if tag == 0x01 and contents not in (b"\x00", b"\xff"):
                return False
            if constructed:
                pending.append(contents)
            at += len(header) + len(contents)
    return True


def _judged_at(verdict):
    """(when the signature's dates are judged, that in words): at its timestamp where that lies
    within its certificate's validity, else now; now for a lifetime-signing certificate."""
    now = datetime.datetime.now(datetime.timezone.utc)
    if LIFETIME_SIGNING in (verdict.signer.extended_key_usage() or []):
        return now, "now (its certificate has the lifetime-signing usage, which ends with it)"
    if verdict.timestamped_at is None:
        return now, "now (the signature has no timestamp)"
    if not verdict.timestamp_in_validity():
        return now, "now (its timestamp lies outside its certificate's validity)"
    return verdict.timestamped_at, f"at its timestamp, {day(verdict.timestamped_at)}"


def _signed_data(der, whose):
    with reading(f"{whose} is not a well-formed PKCS#7 ContentInfo"):
        info = cms.ContentInfo.load(der, strict=True)
        kind = info["content_type"].native
        signed = info["content"]
    if kind != "signed_data":
        refuse("structure", f"{whose} is not PKCS#7 signed data")
    return signed


def _check_signed_data(signed, content_type, whose):
    """The rules every PKCS#7 SignedData here keeps, the signature's and its timestamp's: one
    digest algorithm, one signer, certificates and nothing else, nothing that can carry bytes
    unchecked. Returns (the signer's SignerInfo, the certificates)."""
    with reading(f"{whose} is not well-formed signed data"):
        version = signed["version"].native
        algorithms = list(signed["digest_algorithms"])
        kind = signed["encap_content_info"]["content_type"].dotted
        carried = signed["certificates"]
        crls = signed["crls"]
        signer_infos = list(signed["signer_infos"])
    if kind != content_type:
        refuse("structure", f"{whose} signs content of type {shown(kind)}, not {content_type}")
    if version != ("v1" if content_type == SPC_INDIRECT_DATA else "v3"):
        refuse("structure", f"{whose} is signed data of version {shown(str(version))}")
    if len(signer_infos) != 1:
        refuse("structure", f"{whose} holds {len(signer_infos)} signers; it must have one")
    if not isinstance(crls, core.Void):
        refuse("carried", f"{whose} carries revocation lists, which a release's never does")
    with reading(f"{whose} carries a set of certificates that is not well-formed"):
        choices = [] if isinstance(carried, core.Void) else list(carried)
    if not choices:
        refuse("carried", f"{whose} carries no certificate")
    if len(choices) > MAX_CERTIFICATES:
        refuse("carried", f"{whose} carries {len(choices)} certificates, far more than a chain")
    certificates = []
    for choice in choices:
        with reading(f"{whose} carries something in its set of certificates that is no certificate"):
            name, chosen = choice.name, choice.chosen
        if name != "certificate":
            refuse("carried", f"{whose} carries a {name.replace('_', ' ')}, which is no X.509 certificate")
        certificates.append(read_certificate(chosen.dump(), whose))
    signer_info = signer_infos[0]
    _check_signer_info(signer_info, algorithms, content_type, whose)
    return signer_info, certificates


def _check_signer_info(signer_info, algorithms, content_type, whose):
    with reading(f"{whose} has a signer that is not well-formed"):
        version = signer_info["version"].native
        sid = signer_info["sid"]
        sid.native  # noqa: B018 (reads it in full)
        digest = signer_info["digest_algorithm"]
        signature_algorithm = signer_info["signature_algorithm"]
        attributes = signer_info["signed_attrs"]
        signer_info["signature"].native  # noqa: B018
    if version != ("v1" if sid.name == "issuer_and_serial_number" else "v3"):
        refuse("structure", f"{whose} has a signer of version {shown(str(version))}")
    if content_type == SPC_INDIRECT_DATA and sid.name != "issuer_and_serial_number":
        refuse("structure", f"{whose} names its signer other than by issuer and serial number")
    if len(algorithms) != 1 or algorithms[0].dump() != digest.dump():
        refuse("structure", f"{whose} lists digest algorithms other than its signer's")
    name = digest["algorithm"].native
    if name not in STRONG_DIGESTS:
        refuse("algorithms", f"{whose} uses the digest {shown(str(name))}; digests must be SHA-256 or stronger")
    check_parameters(digest, f"{whose} (its digest algorithm)")
    check_parameters(signature_algorithm, f"{whose} (its signature algorithm)")
    signing = signature_algorithm["algorithm"].native
    if signing not in SIGNATURE_ALGORITHMS:
        refuse("algorithms", f"{whose} is signed with {shown(str(signing))}; signatures must be RSA or ECDSA with "
                             "SHA-256 or stronger")
    if isinstance(attributes, core.Void):
        refuse("structure", f"{whose} has no signed attributes")
    _check_signed_attributes(attributes, content_type, whose)


def _check_signed_attributes(attributes, content_type, whose):
    """Each signed attribute of a known type reads in full; one content type, naming the content,
    and one message digest."""
    kinds = []
    for attribute in attributes:
        with reading(f"{whose} has a malformed signed attribute"):
            kind = attribute["type"].dotted
            values = list(attribute["values"])
            for value in values:
                _read_attribute_value(kind, value)
        kinds.append(kind)
        if kind == CONTENT_TYPE_ATTRIBUTE and [value.dotted for value in values] != [content_type]:
            refuse("structure", f"{whose} names another content type in its signed attributes")
        if kind == MESSAGE_DIGEST_ATTRIBUTE and len(values) != 1:
            refuse("structure", f"{whose} has more than one message digest")
    if kinds.count(CONTENT_TYPE_ATTRIBUTE) != 1 or kinds.count(MESSAGE_DIGEST_ATTRIBUTE) != 1:
        refuse("structure", f"{whose} must have one content type and one message digest among its signed attributes")


def _read_attribute_value(kind, value):
    """Reads a signed attribute's value in full where its type is known: Authenticode's own by
    their structures here, the others by asn1crypto's. One of an unknown type stays as it is:
    the signer's key covers it."""
    structure = AUTHENTICODE_ATTRIBUTES.get(kind)
    if structure is not None:
        _read(value, structure)
    elif not isinstance(value, core.Any):
        value.native  # noqa: B018 (reads it in full)


def _read(value, structure, **params):
    """VALUE (an asn1crypto Any) read in full as STRUCTURE."""
    parsed = structure.load(value.dump(), strict=True, **params)
    parsed.native  # noqa: B018
    return parsed


def _indirect_data(signed):
    """The signed content: Authenticode's SpcIndirectDataContent, under its explicit tag."""
    content = signed["encap_content_info"]["content"]
    parsed = SpcIndirectDataContent.load(content.dump(), strict=True, explicit=0)
    parsed["message_digest"].native  # noqa: B018
    return parsed


def _check_content(signed, digest_name, exe_digest):
    """The signed content is Authenticode's for a PE image, and its digest is the file's."""
    not_authenticode = "its signature does not sign an Authenticode digest of a Windows executable"
    with reading(not_authenticode):
        content = _indirect_data(signed)
        kind = content["data"]["type"].dotted
        _read(content["data"]["value"], SpcPeImageData)
        algorithm = content["message_digest"]["digest_algorithm"]
        digest = content["message_digest"]["digest"].native
    if kind != SPC_PE_IMAGE_DATA:
        refuse("structure", not_authenticode)
    if algorithm["algorithm"].native != digest_name:
        refuse("structure", "its signature signs a digest of another algorithm than its own")
    check_parameters(algorithm, "its signed digest")
    if exe_digest(digest_name) != digest:
        refuse("signer", "it was changed after it was signed: its signature does not match it")


def _resolve_signer(signer_info, certificates, whose):
    """The one certificate answering to the SignerInfo's issuer and serial number (or key
    identifier): its issuer's name byte for byte, as the signing tool copies it, so that nothing
    can ride in another spelling of it."""
    sid = signer_info["sid"]
    if sid.name == "issuer_and_serial_number":
        issuer, serial = sid.chosen["issuer"].dump(), sid.chosen["serial_number"].dump()
        matches = [c for c in certificates
                   if c.asn1["tbs_certificate"]["serial_number"].dump() == serial and c.issuer_der == issuer]
    else:
        identifier = sid.chosen.native
        matches = [c for c in certificates if c.asn1.key_identifier == identifier]
    matches = _distinct(matches)
    if not matches:
        refuse("signer", f"{whose} does not carry its signer's certificate")
    if len(matches) > 1:
        refuse("signer", f"{whose} carries {len(matches)} certificates that answer to its signer")
    return matches[0]


def _timestamp(signer_info):
    """The RFC 3161 timestamp token among the unauthenticated attributes, or None; nothing else
    may be there."""
    with reading("its signature has unauthenticated attributes that are not well-formed"):
        unsigned = signer_info["unsigned_attrs"]
        attributes = [] if isinstance(unsigned, core.Void) else list(unsigned)
        kinds = [attribute["type"].dotted for attribute in attributes]
    if not isinstance(unsigned, core.Void) and not attributes:
        refuse("structure", "its signature has an empty set of unauthenticated attributes, which CMS does not allow")
    tokens = []
    for attribute, kind in zip(attributes, kinds):
        if kind == NESTED_SIGNATURE:
            refuse("structure", "a second signature is nested in its signature")
        if kind != RFC3161_TIMESTAMP:
            refuse("structure", f"its signature carries an unauthenticated attribute ({shown(kind)}) other than an "
                                "RFC 3161 timestamp")
        with reading("the timestamp on its signature is not a ContentInfo"):
            values = list(attribute["values"])
            for value in values:
                value["content_type"].native  # noqa: B018
        if not values:
            refuse("structure", "its signature has a timestamp attribute with no value")
        tokens += values
    if len(tokens) > 1:
        refuse("timestamp", f"its signature carries {len(tokens)} timestamps; it may have one")
    return tokens[0] if tokens else None


def _openssl_verifies_signer(der, signed, signer, work):
    """OpenSSL looks for the signer among SIGNER alone (no certificate of the signature), and its
    key verifies the signed attributes and, through their digest, the content."""
    folder = work.path
    (folder / "signature.der").write_bytes(der)
    # Authenticode signs the content without its outer header.
    (folder / "content.der").write_bytes(_indirect_data(signed).contents)
    (folder / "signer.pem").write_bytes(signer.pem())
    done = _openssl(work, "smime", "-verify", "-binary", "-inform", "DER", "-in", folder / "signature.der",
                    "-content", folder / "content.der", "-noverify", "-nointern", "-certfile", folder / "signer.pem",
                    "-out", "/dev/null")
    if done.returncode != 0:
        refuse("signer", f"its signature was not made by the key of {signer.subject} (the signed data or the "
                         "signature was altered)")


def _check_timestamp(token, signer_info, work, anchors):
    """(when the timestamp says the signature was made, its authority's path), once it is shown to
    be a timestamp of this signature by an authority under a time-stamping anchor."""
    whose = "the timestamp on its signature"
    signed = _signed_data(token.dump(), whose)
    authority_info, carried = _check_signed_data(signed, TST_INFO, whose)
    with reading(f"{whose} does not hold a well-formed RFC 3161 TSTInfo"):
        if not isinstance(authority_info["unsigned_attrs"], core.Void):
            refuse("timestamp", f"{whose} carries unauthenticated attributes")
        tst = tsp.TSTInfo.load(signed["encap_content_info"]["content"].contents, strict=True)
        tst.native  # noqa: B018 (reads it in full)
        imprint = tst["message_imprint"]
        algorithm = imprint["hash_algorithm"]["algorithm"].native
        signed_at = tst["gen_time"].native
    if signed_at.tzinfo is None:
        refuse("timestamp", f"{whose} gives its time in no time zone (DER asks for UTC)")
    if algorithm not in STRONG_DIGESTS:
        refuse("algorithms", f"{whose} uses the digest {shown(str(algorithm))}; digests must be SHA-256 or stronger")
    check_parameters(imprint["hash_algorithm"], whose)
    imprinted = hashes.Hash(HASHES[algorithm]())
    imprinted.update(signer_info["signature"].native)
    digest = imprinted.finalize()
    if imprint["hashed_message"].native != digest:
        refuse("timestamp", f"{whose} is for another signature")
    # A time-stamping authority may carry its certificate twice, byte for byte (osslsigncode's does).
    certificates = _distinct(carried)
    authority = _resolve_signer(authority_info, certificates, whose)
    path = path_to_anchor(authority, certificates, anchors, whose)
    check_carried(certificates, path, whose)
    check_path(path, TIME_STAMPING)
    folder = work.path
    (folder / "token.der").write_bytes(token.dump())
    (folder / "tsa-anchor.pem").write_bytes(path[-1].pem())
    (folder / "tsa-chain.pem").write_bytes(b"".join(c.pem() for c in path))
    done = _openssl(work, "ts", "-verify", "-token_in", "-in", folder / "token.der", "-digest", digest.hex(),
                    "-CAfile", folder / "tsa-anchor.pem", "-untrusted", folder / "tsa-chain.pem", "-partial_chain",
                    "-attime", str(int(signed_at.timestamp())))
    if done.returncode != 0:
        refuse("timestamp", f"{whose} does not verify against its anchor {path[-1].subject} at its own time, "
                            f"{day(signed_at)}")
    return signed_at, path


def _openssl(work, *args):
    return workspace.run(["openssl", *args], env=work.environment(), timeout=OPENSSL_SECONDS)
