# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""The one code-signing policy: what a certificate must be to sign a release, and what an
Authenticode signature must be to pass. sign-exe applies it to the certificate its key belongs to
before signing and to the signature after; the packaging of a hand-signed executable and
verify-release apply it to the signature they are given.

A signature passes only if:
- it is one signer's, identified by issuer and serial number in the one certificate that answers
  to them (compared as OpenSSL compares names), and OpenSSL finds that certificate's key verified
  the signature, and the signed digest is the file's;
- the signer's certificate is an end entity with the Code Signing extended key usage (by its
  object identifier, 1.3.6.1.5.5.7.3.3), and digitalSignature where it has a key usage; every
  issuer on its path that limits its extended key usage allows code signing;
- every key on the path is RSA of at least 2048 bits or ECDSA on P-256 or P-384, and every digest
  and every certificate signature on the path uses SHA-256 or stronger (a root's on itself aside);
- it holds the signer's chain and nothing else: no other certificate, no revocation list, no
  algorithm parameters beyond NULL, and as its only unauthenticated attribute at most one RFC 3161
  timestamp token, read in full, whose message imprint is the hash of this signature's value,
  which holds its time-stamping authority's chain and nothing else, and which OpenSSL verifies.
With a CA file, the signer's path (and the time-stamping authority's) must reach a certificate of
that file, and OpenSSL must verify it against that certificate alone, at the time of the timestamp
(or now, without one), with no other store and no default path. All of it is offline.

Where the signature lies in the file, its padding, and that no zip record rides in it, the
extraction checks first (authenticode.signature). ASN.1 is read with asn1crypto, keys and
certificate signatures checked with python3-cryptography, and the signatures of the signer and
the timestamp verified by OpenSSL.
"""

import dataclasses
import datetime

from asn1crypto import algos, cms, core, pem, tsp
from asn1crypto import x509 as asn1_x509
from cryptography import x509
from cryptography.exceptions import InvalidSignature, UnsupportedAlgorithm
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa

from . import authenticode, workspace
from .display import shown

CODE_SIGNING = "1.3.6.1.5.5.7.3.3"
TIME_STAMPING = "1.3.6.1.5.5.7.3.8"
ANY_EXTENDED_KEY_USAGE = "2.5.29.37.0"
SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
SPC_PE_IMAGE_DATA = "1.3.6.1.4.1.311.2.1.15"
SPC_SP_OPUS_INFO = "1.3.6.1.4.1.311.2.1.12"
SPC_STATEMENT_TYPE = "1.3.6.1.4.1.311.2.1.11"
RFC3161_TIMESTAMP = "1.3.6.1.4.1.311.3.3.1"
NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1"
TST_INFO = "1.2.840.113549.1.9.16.1.4"

STRONG_DIGESTS = ("sha256", "sha384", "sha512")
CURVES = ("secp256r1", "secp384r1")
MIN_RSA_BITS = 2048
# A real signature carries three or four certificates of a few KiB; a timestamp as many again.
MAX_CERTIFICATES = 8
MAX_CERTIFICATE = 16 << 10
OPENSSL_SECONDS = 30

HASHES = {"md5": hashes.MD5, "sha1": hashes.SHA1, "sha224": hashes.SHA224, "sha256": hashes.SHA256,
          "sha384": hashes.SHA384, "sha512": hashes.SHA512}


class Refused(Exception):
    """The signature or certificate breaks a rule of the policy; the message names the rule."""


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
MALFORMED = (ValueError, TypeError, KeyError, IndexError, RecursionError, OverflowError, UnicodeError)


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
    def valid_from(self):
        return self.asn1["tbs_certificate"]["validity"]["not_before"].native

    @property
    def valid_until(self):
        return self.asn1["tbs_certificate"]["validity"]["not_after"].native

    def self_issued(self):
        return self.asn1.issuer == self.asn1.subject

    def extended_key_usage(self):
        """The object identifiers of its extended key usage, or None where it has none."""
        usage = self.asn1.extended_key_usage_value
        return None if usage is None else [purpose.dotted for purpose in usage]

    def issued(self, child):
        """Whether this certificate's key made CHILD's signature."""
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

    def pem(self):
        return pem.armor("CERTIFICATE", self.der)

    def is_root(self):
        """Self-issued, and its own key made its signature."""
        return self.self_issued() and self.issued(self)


def read_certificate(der, whose):
    """One certificate read in full; its signature's algorithm identifier, which its signature does
    not cover, carries nothing."""
    if len(der) > MAX_CERTIFICATE:
        raise Refused(f"{whose} carries a certificate of {len(der)} bytes, far larger than a real one")
    try:
        certificate = Certificate(der)
    except MALFORMED:
        raise Refused(f"{whose} carries a malformed certificate") from None
    check_parameters(certificate.asn1["signature_algorithm"], f"the signature on the certificate of "
                     f"{certificate.subject}")
    return certificate


def path_of(leaf, carried, trusted=()):
    """The certificates from LEAF up: each issued (by name and by key) by the next, taken from
    CARRIED and, once those end, from TRUSTED, up to a root or to one of TRUSTED. Two candidates
    for one issuer are refused: there must be one path."""
    path, pending = [leaf], [c for c in carried if c.der != leaf.der]
    while not path[-1].is_root() and not _among(path[-1], trusted):
        issuers = _issuers_of(path[-1], pending) or _issuers_of(path[-1], trusted)
        if not issuers:
            break
        if len(issuers) > 1:
            raise Refused(f"the chain of {leaf.subject} is ambiguous: several certificates could have issued "
                          f"{path[-1].subject}")
        path.append(issuers[0])
        pending = [c for c in pending if c.der != issuers[0].der]
    return path


def _among(certificate, certificates):
    return any(certificate.der == other.der for other in certificates)


def _issuers_of(certificate, candidates):
    """The distinct CANDIDATES whose name and key issued CERTIFICATE."""
    found = {}
    for candidate in candidates:
        if candidate.asn1.subject == certificate.asn1.issuer and candidate.issued(certificate):
            found.setdefault(candidate.der, candidate)
    return list(found.values())


def check_path(path, purpose, purpose_name):
    """The rules for the signer (PATH[0]) and every certificate on its path, for PURPOSE (the
    extended key usage the signer needs: code signing, or time stamping for a timestamp's)."""
    signer = path[0]
    constraints = signer.asn1.basic_constraints_value
    if constraints is not None and constraints["ca"].native:
        raise Refused(f"the certificate of {signer.subject} is a CA certificate, not an end entity")
    usage = signer.extended_key_usage()
    if usage is None or purpose not in usage:
        raise Refused(f"the certificate of {signer.subject} is not for {purpose_name}: its extended key usage "
                      f"lacks {purpose}")
    key_usage = signer.asn1.key_usage_value
    if key_usage is not None and "digital_signature" not in key_usage.native:
        raise Refused(f"the certificate of {signer.subject} is not for {purpose_name}: its key usage lacks "
                      "digitalSignature")
    for certificate in path:
        check_key(certificate)
    for child, issuer in zip(path, path[1:]):
        check_certificate_signature(child)
        usage = issuer.extended_key_usage()
        if usage is not None and purpose not in usage and ANY_EXTENDED_KEY_USAGE not in usage:
            raise Refused(f"{issuer.subject}, which issued {child.subject}, does not allow {purpose_name}")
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
    raise Refused(f"the key of {certificate.subject} is {size}; keys must be RSA of at least {MIN_RSA_BITS} bits "
                  "or ECDSA on P-256 or P-384")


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
        raise Refused(f"the certificate of {certificate.subject} is signed with {digest}/{name}; every certificate "
                      "signature on the path must be RSA or ECDSA with SHA-256 or stronger")


def check_parameters(algorithm, what):
    """An algorithm identifier is encoded as DER encodes it with no parameters, or NULL: nothing
    can ride there (asn1crypto reads a NULL that holds bytes as an empty one, so its encoding is
    what is compared)."""
    name = algorithm["algorithm"].dotted
    allowed = (type(algorithm)({"algorithm": name}).dump(), type(algorithm)({"algorithm": name,
                                                                             "parameters": core.Null()}).dump())
    if algorithm.dump() not in allowed:
        raise Refused(f"{what} carries algorithm parameters, which no signature of a release has")


def check_validity(certificate, when, moment):
    """The certificate was valid at MOMENT (an aware datetime), said as WHEN."""
    if moment < certificate.valid_from:
        raise Refused(f"the certificate of {certificate.subject} was not yet valid {when}: valid from "
                      f"{_day(certificate.valid_from)}")
    if moment > certificate.valid_until:
        raise Refused(f"the certificate of {certificate.subject} had expired {when}: valid until "
                      f"{_day(certificate.valid_until)}")


def _day(moment):
    return moment.astimezone(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")


def check_signing_certificate(certificate, others, moment):
    """What sign-exe checks before it signs, on the certificate its key belongs to, with the other
    certificates the key came with: the policy's rules, and validity at MOMENT. Returns the chain
    to put into the signature: the certificate's path among OTHERS, itself first."""
    path = path_of(certificate, others)
    check_path(path, CODE_SIGNING, "code signing")
    check_validity(certificate, "now", moment)
    return path


# Signatures.

@dataclasses.dataclass
class Verdict:
    signer: Certificate
    timestamped_at: datetime.datetime = None  # when its timestamp says it was signed, if it has one


def check_signature(exe, work, ca_file=None):
    """Checks the Authenticode signature of the executable EXE (its bytes) against the policy, and
    returns a Verdict. WORK is a workspace.Workspace for OpenSSL's files; with CA_FILE, trust
    comes from that file alone. Where the signature lies wrong in the file, authenticode.Malformed."""
    der = authenticode.signature(exe)
    if der is None:
        raise Refused("it is not signed")
    signed = _signed_data(der, "its signature")
    signer_info, certificates = _check_signed_data(signed, SPC_INDIRECT_DATA, "its signature")
    _check_content(signed, signer_info["digest_algorithm"]["algorithm"].native,
                   lambda algorithm: authenticode.digest(exe, algorithm))
    signer = _resolve_signer(signer_info, certificates, "its signature")
    _check_chain(signer, certificates, CODE_SIGNING, "its signature", "its signer's chain")
    _openssl_verifies_signer(der, signed, signer, work)
    verdict = Verdict(signer)
    token = _timestamp(signer_info)
    if token is not None:
        verdict.timestamped_at = _check_timestamp(token, signer_info, work, ca_file)
    if ca_file is not None:
        _check_trust(signer, certificates, ca_file, verdict.timestamped_at, work)
    return verdict


def _signed_data(der, whose):
    try:
        info = cms.ContentInfo.load(der, strict=True)
        kind = info["content_type"].native
        signed = info["content"]
    except MALFORMED:
        raise Refused(f"{whose} is not well-formed PKCS#7") from None
    if kind != "signed_data":
        raise Refused(f"{whose} is not PKCS#7 signed data")
    return signed


def _check_signed_data(signed, content_type, whose):
    """The rules every PKCS#7 SignedData here keeps, the signature's and its timestamp's: one
    digest algorithm, one signer, certificates and nothing else, nothing that can carry bytes
    unchecked. Returns (the signer's SignerInfo, the certificates)."""
    try:
        version = signed["version"].native
        algorithms = list(signed["digest_algorithms"])
        kind = signed["encap_content_info"]["content_type"].dotted
        carried = signed["certificates"]
        crls = signed["crls"]
        signer_infos = list(signed["signer_infos"])
    except MALFORMED:
        raise Refused(f"{whose} is not well-formed signed data") from None
    if kind != content_type:
        raise Refused(f"{whose} signs content of type {shown(kind)}, not {content_type}")
    if version != ("v1" if content_type == SPC_INDIRECT_DATA else "v3"):
        raise Refused(f"{whose} is signed data of version {shown(str(version))}")
    if len(signer_infos) != 1:
        raise Refused(f"{whose} holds {len(signer_infos)} signers; it must have one")
    if not isinstance(crls, core.Void):
        raise Refused(f"{whose} carries revocation lists, which a release's never does")
    if isinstance(carried, core.Void) or not len(carried):
        raise Refused(f"{whose} carries no certificate")
    if len(carried) > MAX_CERTIFICATES:
        raise Refused(f"{whose} carries {len(carried)} certificates, far more than a chain")
    certificates = []
    for choice in carried:
        if choice.name != "certificate":
            raise Refused(f"{whose} carries a {choice.name.replace('_', ' ')}, which is no X.509 certificate")
        certificates.append(read_certificate(choice.chosen.dump(), whose))
    signer_info = signer_infos[0]
    _check_signer_info(signer_info, algorithms, content_type, whose)
    return signer_info, certificates


def _check_signer_info(signer_info, algorithms, content_type, whose):
    try:
        version = signer_info["version"].native
        sid = signer_info["sid"]
        sid.native  # noqa: B018 (reads it in full)
        digest = signer_info["digest_algorithm"]
        signature_algorithm = signer_info["signature_algorithm"]
        attributes = signer_info["signed_attrs"]
        unsigned = signer_info["unsigned_attrs"]
        signer_info["signature"].native  # noqa: B018
    except MALFORMED:
        raise Refused(f"{whose} is not well-formed signed data") from None
    if version != ("v1" if sid.name == "issuer_and_serial_number" else "v3"):
        raise Refused(f"{whose} has a signer of version {shown(str(version))}")
    if content_type == SPC_INDIRECT_DATA and sid.name != "issuer_and_serial_number":
        raise Refused(f"{whose} names its signer other than by issuer and serial number")
    if len(algorithms) != 1 or algorithms[0].dump() != digest.dump():
        raise Refused(f"{whose} lists digest algorithms other than its signer's")
    name = digest["algorithm"].native
    if name not in STRONG_DIGESTS:
        raise Refused(f"{whose} uses the digest {shown(str(name))}; digests must be SHA-256 or stronger")
    check_parameters(digest, f"{whose} (its digest algorithm)")
    check_parameters(signature_algorithm, f"{whose} (its signature algorithm)")
    signing = signature_algorithm["algorithm"].native
    if signing not in SIGNATURE_ALGORITHMS:
        raise Refused(f"{whose} is signed with {shown(str(signing))}; signatures must be RSA or ECDSA with "
                      "SHA-256 or stronger")
    if isinstance(attributes, core.Void):
        raise Refused(f"{whose} has no signed attributes")
    _check_signed_attributes(attributes, content_type, whose)
    if content_type == TST_INFO and not isinstance(unsigned, core.Void):
        raise Refused(f"{whose} carries unauthenticated attributes")


SIGNATURE_ALGORITHMS = ("rsassa_pkcs1v15", "ecdsa", *(f"{d}_rsa" for d in STRONG_DIGESTS),
                        *(f"{d}_ecdsa" for d in STRONG_DIGESTS))
CONTENT_TYPE_ATTRIBUTE = "1.2.840.113549.1.9.3"
MESSAGE_DIGEST_ATTRIBUTE = "1.2.840.113549.1.9.4"


def _check_signed_attributes(attributes, content_type, whose):
    """Each signed attribute of a known type reads in full; one content type, naming the content,
    and one message digest."""
    kinds = []
    for attribute in attributes:
        try:
            kind = attribute["type"].dotted
            values = list(attribute["values"])
            for value in values:
                _read_attribute_value(kind, value)
        except MALFORMED:
            raise Refused(f"{whose} has a malformed signed attribute") from None
        kinds.append(kind)
        if kind == CONTENT_TYPE_ATTRIBUTE and [value.dotted for value in values] != [content_type]:
            raise Refused(f"{whose} names another content type in its signed attributes")
        if kind == MESSAGE_DIGEST_ATTRIBUTE and len(values) != 1:
            raise Refused(f"{whose} has more than one message digest")
    if kinds.count(CONTENT_TYPE_ATTRIBUTE) != 1 or kinds.count(MESSAGE_DIGEST_ATTRIBUTE) != 1:
        raise Refused(f"{whose} must have one content type and one message digest among its signed attributes")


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
    try:
        content = _indirect_data(signed)
        kind = content["data"]["type"].dotted
        _read(content["data"]["value"], SpcPeImageData)
        algorithm = content["message_digest"]["digest_algorithm"]
        digest = content["message_digest"]["digest"].native
    except MALFORMED:
        raise Refused("its signature does not sign an Authenticode digest of a Windows executable") from None
    if kind != SPC_PE_IMAGE_DATA:
        raise Refused("its signature does not sign an Authenticode digest of a Windows executable")
    if algorithm["algorithm"].native != digest_name:
        raise Refused("its signature signs a digest of another algorithm than its own")
    check_parameters(algorithm, "its signed digest")
    if exe_digest(digest_name) != digest:
        raise Refused("it was changed after it was signed: its signature does not match it")


def _resolve_signer(signer_info, certificates, whose):
    """The one certificate answering to the SignerInfo's issuer and serial number (or key
    identifier), with names compared as OpenSSL compares them: case and spacing aside."""
    sid = signer_info["sid"]
    if sid.name == "issuer_and_serial_number":
        issuer, serial = sid.chosen["issuer"], sid.chosen["serial_number"].native
        matches = [c for c in certificates if c.asn1.serial_number == serial and c.asn1.issuer == issuer]
    else:
        identifier = sid.chosen.native
        matches = [c for c in certificates if c.asn1.key_identifier == identifier]
    if not matches:
        raise Refused(f"{whose} does not carry its signer's certificate")
    if len(matches) > 1:
        raise Refused(f"{whose} carries {len(matches)} certificates that answer to its signer")
    return matches[0]


def _check_chain(leaf, certificates, purpose, whose, chain):
    """The certificates carried are LEAF's path and nothing else, and the path keeps the rules."""
    path = path_of(leaf, certificates)
    outside = [c for c in certificates if not _among(c, path)]
    if outside:
        raise Refused(f"{whose} carries certificates that are not in {chain}: {outside[0].subject}")
    check_path(path, purpose, PURPOSES[purpose])
    return path


PURPOSES = {CODE_SIGNING: "code signing", TIME_STAMPING: "time stamping"}


def _timestamp(signer_info):
    """The RFC 3161 timestamp token among the unauthenticated attributes, or None; nothing else
    may be there."""
    unsigned = signer_info["unsigned_attrs"]
    if isinstance(unsigned, core.Void):
        return None
    tokens = []
    for attribute in unsigned:
        kind = attribute["type"].dotted
        if kind == NESTED_SIGNATURE:
            raise Refused("a second signature is nested in its signature")
        if kind != RFC3161_TIMESTAMP:
            raise Refused(f"its signature carries an unauthenticated attribute ({shown(kind)}) other than an "
                          "RFC 3161 timestamp")
        tokens += list(attribute["values"])
    if len(tokens) != 1:
        raise Refused("its signature carries more than one timestamp")
    return tokens[0]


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
        raise Refused(f"its signature was not made by the key of {signer.subject} (the signed data or the signature "
                      "was altered)")


def _check_timestamp(token, signer_info, work, ca_file):
    """When the timestamp says the signature was made, once it is shown to be a timestamp of this
    signature by its time-stamping authority."""
    whose = "the timestamp on its signature"
    try:
        signed = _signed_data(token.dump(), whose)
    except MALFORMED:
        raise Refused(f"{whose} is malformed") from None
    authority_info, certificates = _check_signed_data(signed, TST_INFO, whose)
    try:
        tst = tsp.TSTInfo.load(signed["encap_content_info"]["content"].contents, strict=True)
        tst.native  # noqa: B018 (reads it in full)
        imprint = tst["message_imprint"]
        algorithm = imprint["hash_algorithm"]["algorithm"].native
        signed_at = tst["gen_time"].native
    except MALFORMED:
        raise Refused(f"{whose} is malformed") from None
    if algorithm not in STRONG_DIGESTS:
        raise Refused(f"{whose} uses the digest {shown(str(algorithm))}; digests must be SHA-256 or stronger")
    check_parameters(imprint["hash_algorithm"], whose)
    imprinted = hashes.Hash(HASHES[algorithm]())
    imprinted.update(signer_info["signature"].native)
    digest = imprinted.finalize()
    if imprint["hashed_message"].native != digest:
        raise Refused(f"{whose} is for another signature")
    authority = _resolve_signer(authority_info, certificates, whose)
    path = _check_chain(authority, certificates, TIME_STAMPING, whose, "its authority's chain")
    moment = ["-no_check_time"]
    if ca_file is not None:
        path = _anchored(authority, certificates, ca_file, TIME_STAMPING, whose)
        moment = ["-attime", str(int(signed_at.timestamp()))]
    folder = work.path
    (folder / "token.der").write_bytes(token.dump())
    (folder / "tsa-anchor.pem").write_bytes(path[-1].pem())
    (folder / "tsa-chain.pem").write_bytes(b"".join(c.pem() for c in path))
    done = _openssl(work, "ts", "-verify", "-token_in", "-in", folder / "token.der", "-digest", digest.hex(),
                    "-CAfile", folder / "tsa-anchor.pem", "-untrusted", folder / "tsa-chain.pem", "-partial_chain",
                    *moment)
    if done.returncode != 0:
        raise Refused(f"{whose} does not verify" + (f" against {ca_file}" if ca_file is not None else ""))
    return signed_at


def _trusted(ca_file):
    """The certificates of the CA file (PEM), read in full."""
    try:
        blocks = [der for kind, _, der in pem.unarmor(ca_file.read_bytes(), multiple=True) if kind == "CERTIFICATE"]
    except (OSError, ValueError):
        blocks = []
    if not blocks:
        raise Refused(f"{ca_file} holds no PEM certificate")
    return [read_certificate(der, str(ca_file)) for der in blocks]


def _anchored(leaf, carried, ca_file, purpose, whose):
    """LEAF's path through the CARRIED certificates into the CA file, which it must reach; the
    rules hold for the certificates it takes from the file too."""
    path = path_of(leaf, carried, _trusted(ca_file))
    if not _among(path[-1], _trusted(ca_file)):
        raise Refused(f"{whose} does not chain to {ca_file}")
    check_path(path, purpose, PURPOSES[purpose])
    return path


def _check_trust(signer, certificates, ca_file, timestamped_at, work):
    """The signer's path reaches the CA file, and OpenSSL verifies it against the certificate it
    reaches, at the time of the timestamp or now, with no store and no default path of its own."""
    path = _anchored(signer, certificates, ca_file, CODE_SIGNING, "its signer's certificate")
    if timestamped_at is None:
        moment, when = datetime.datetime.now(datetime.timezone.utc), "now (the signature has no timestamp)"
    else:
        moment, when = timestamped_at, f"at its timestamp, {_day(timestamped_at)}"
    check_validity(signer, when, moment)
    folder = work.path
    (folder / "anchor.pem").write_bytes(path[-1].pem())
    (folder / "chain.pem").write_bytes(b"".join(c.pem() for c in path))
    (folder / "signer.pem").write_bytes(signer.pem())
    done = _openssl(work, "verify", "-no-CApath", "-no-CAstore", "-CAfile", folder / "anchor.pem", "-partial_chain",
                    "-untrusted", folder / "chain.pem", "-attime", str(int(moment.timestamp())), folder / "signer.pem")
    if done.returncode != 0:
        lines = (done.stdout + done.stderr).decode(errors="replace").strip().splitlines()
        reason = next((line for line in lines if line.startswith("error ")), "")
        raise Refused(f"its signer's certificate does not verify against {ca_file} {when}"
                      + (f" ({shown(reason)})" if reason else ""))


def _openssl(work, *args):
    return workspace.run(["openssl", *args], env=work.environment(), timeout=OPENSSL_SECONDS)
