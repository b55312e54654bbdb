# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""Where trust in a signature comes from: the anchors the checkout names in trust/ (or that
verify-release is given), of two kinds that never stand in for each other. One table of
signatures by who carries what, each judged by the signing policy that sign-exe, release-package
and verify-release share; where an attack plants bytes, the row shows first that they are there.
Then the anchors' absence and verify-release's two options, and a time is judged as it should be."""

import dataclasses
import datetime
import re
import subprocess

import pytest
from asn1crypto import parser
from asn1crypto import x509 as asn1_x509
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization

from conftest import ARCHIVE, CA, CARRYING_ARCHIVE, CODE_SIGNING, PACKAGE, ROOT, make_certificate
from release import Refused, certificate_table, signing_policy
from test_verify_release import (bomb, certificate_choice, maker, policy, policy_verdict, resigned,  # noqa: F401
                                 run_verify, spliced, tlv, token_of)  # (bomb, maker and policy are fixtures)

ARCHIVE_OID = x509.ObjectIdentifier(CARRYING_ARCHIVE.split("=")[0])
LIFETIME_SIGNING = "1.3.6.1.4.1.311.10.3.13"


def load(path):
    return x509.load_pem_x509_certificate(path.read_bytes())


def forged(genuine, issuer, signing_key):
    """A CA certificate with the name and public key of the certificate GENUINE, issued in the name
    ISSUER with SIGNING_KEY (an attacker's), carrying ARCHIVE: what anyone can make without the
    genuine key."""
    now = datetime.datetime.now(datetime.timezone.utc)
    built = (x509.CertificateBuilder().subject_name(genuine.subject).issuer_name(issuer)
             .public_key(genuine.public_key()).serial_number(x509.random_serial_number())
             .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=7))
             .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
             .add_extension(x509.UnrecognizedExtension(ARCHIVE_OID, ARCHIVE), critical=False)
             .sign(signing_key, hashes.SHA256()))
    return asn1_x509.Certificate.load(built.public_bytes(serialization.Encoding.DER))


class Pki:
    """The folder of the certificates below (pki / "root.pem"), and the forged ones."""

    def __init__(self, folder):
        self.folder = folder

    def __truediv__(self, name):
        return self.folder / name


@pytest.fixture(scope="module")
def pki(authority, tmp_path_factory):
    """A publisher under an issuing CA under a root, signing with both its certificates as
    commercial PKCS#12 files do; an attacker's root and what it forges; and signers that break a
    rule of trust: one under the time-stamping root, one with the lifetime-signing usage, one
    under a root that allows no intermediate."""
    folder = tmp_path_factory.mktemp("pki")
    for name in ("tsa-root", "publisher-ca"):
        for suffix in (".pem", ".key"):
            (folder / f"{name}{suffix}").write_bytes((authority.folder / f"{name}{suffix}").read_bytes())
    make_certificate(folder, "root", "/CN=Test Root CA", *CA)
    make_certificate(folder, "issuing", "/CN=Test Issuing CA", *CA, issuer="root")
    make_certificate(folder, "chained", "/CN=Chained Publisher", *CODE_SIGNING, issuer="issuing", chain=("issuing",))
    make_certificate(folder, "mallory-root", "/CN=Mallory Root", *CA)
    make_certificate(folder, "mallory", "/CN=Mallory Ltd", *CODE_SIGNING, issuer="tsa-root")
    make_certificate(folder, "lifetime", "/CN=Lifetime Publisher", f"extendedKeyUsage=codeSigning,{LIFETIME_SIGNING}",
                     "keyUsage=digitalSignature", issuer="publisher-ca", dates=("20200101000000Z", "20201231000000Z"))
    make_certificate(folder, "no-intermediates", "/CN=No Intermediates Root", "basicConstraints=critical,CA:TRUE,"
                     "pathlen:0", "keyUsage=critical,keyCertSign,cRLSign")
    make_certificate(folder, "too-deep-ca", "/CN=Too Deep CA", *CA, issuer="no-intermediates")
    make_certificate(folder, "too-deep", "/CN=Too Deep Publisher", *CODE_SIGNING, issuer="too-deep-ca",
                     chain=("too-deep-ca",))
    mallory_key = serialization.load_pem_private_key((folder / "mallory-root.key").read_bytes(), None)
    root, issuing = load(folder / "root.pem"), load(folder / "issuing.pem")
    made = Pki(folder)
    made.forged_root = forged(root, load(folder / "mallory-root.pem").subject, mallory_key)
    made.root_copy = forged(root, root.subject, mallory_key)
    made.cross = forged(issuing, load(folder / "mallory-root.pem").subject, mallory_key)
    return made


def carrying(*certificates):
    """An edit that has the signature carry CERTIFICATES too, as anyone can without a key."""
    def edit(signed, signer_info):
        for certificate in certificates:
            signed["certificates"].append(certificate_choice(certificate))
    return edit


def token_carrying_its_certificate_twice(maker, pki):
    """A time-stamped signature whose timestamp carries its authority's certificate twice, byte for
    byte, as osslsigncode's own authority writes it."""
    exe = maker.timestamped(pki / "chained.pfx")
    carried = token_of(exe)["content"]["certificates"].dump()
    _, _, _, header, contents, _ = parser.parse(carried)
    first = token_of(exe)["content"]["certificates"][0].chosen.dump()
    return resigned(exe, spliced(certificate_table.signature(exe), carried, tlv(header[0], contents + first)))


@dataclasses.dataclass
class Row:
    name: str
    make: object  # (Maker, the pki folder) -> the signed executable
    code_signing: object  # (Maker, pki) -> the code-signing anchors' files
    reason: str = None  # what the refusal says; None: the signature passes
    rule: str = None
    planted: bytes = None  # what the attack plants, found first in the signed file
    osslsigncode: bool = None  # osslsigncode verify's verdict with the same anchors, where it agrees


def authority_files(maker):
    return [maker.authority.folder / "tsa-root.pem"]


TRUST = [
    Row("a publisher and its issuing CA, the issuing CA the anchor", lambda m, p: m.sign(p / "chained.pfx"),
        lambda m, p: [p / "issuing.pem"]),
    Row("a publisher and its issuing CA, the root the anchor", lambda m, p: m.sign(p / "chained.pfx"),
        lambda m, p: [p / "root.pem"], osslsigncode=True),
    Row("a forged root above the anchor", lambda m, p: m.edited_exe(m.sign(p / "chained.pfx"), carrying(p.forged_root)),
        lambda m, p: [p / "issuing.pem"], "its signature carries a certificate above its anchor: CN=Test Root CA",
        "carried", ARCHIVE),
    Row("a self-issued copy of the anchor", lambda m, p: m.edited_exe(m.sign(p / "chained.pfx"), carrying(p.root_copy)),
        lambda m, p: [p / "root.pem"], "its signature carries a copy of its anchor CN=Test Root CA with other bytes",
        "carried", ARCHIVE),
    Row("a forged cross-certificate under an attacker's root",
        lambda m, p: m.edited_exe(m.sign(p / "chained.pfx"), carrying(p.cross)), lambda m, p: [p / "issuing.pem"],
        "its signature carries a copy of its anchor CN=Test Issuing CA with other bytes", "carried", ARCHIVE),
    Row("a forged cross-certificate, the root the anchor",
        lambda m, p: m.edited_exe(m.sign(p / "chained.pfx"), carrying(p.cross)), lambda m, p: [p / "root.pem"],
        "the chain of CN=Chained Publisher is ambiguous", "anchored", ARCHIVE),
    Row("a certificate beside the path", lambda m, p: m.edited_exe(m.sign(p / "chained.pfx"), carrying(
        asn1_x509.Certificate.load(load(p / "mallory-root.pem").public_bytes(serialization.Encoding.DER)))),
        lambda m, p: [p / "root.pem"], "its signature carries a certificate beside its path: CN=Mallory Root",
        "carried"),
    Row("a timestamp minted by an authority of one's own, dated 2031",
        lambda m, p: m.timestamped(authority="rogue", clock="2031-01-01 00:00:00"),
        lambda m, p: [m.authority.folder / "publisher-ca.pem"],
        "the timestamp on its signature does not chain to a time stamping anchor", "anchored", ARCHIVE),
    Row("the time-stamping root as the signer's anchor", lambda m, p: m.timestamped(p / "mallory.pfx"),
        lambda m, p: [m.authority.folder / "publisher-ca.pem"],
        "its signature does not chain to a code signing anchor: CN=Mallory Ltd", "anchored", osslsigncode=False),
    Row("a lifetime-signing certificate, expired, time-stamped while it was valid",
        lambda m, p: m.timestamped(p / "lifetime.pfx", clock="2020-06-01 12:00:00"),
        lambda m, p: [m.authority.folder / "publisher-ca.pem"],
        "the certificate of CN=Lifetime Publisher had expired now (its certificate has the lifetime-signing usage",
        "dates-and-chain"),
    Row("a timestamp carrying its certificate twice", token_carrying_its_certificate_twice,
        lambda m, p: [p / "root.pem"], osslsigncode=True),
    Row("a root that allows no intermediate CA", lambda m, p: m.sign(p / "too-deep.pfx"),
        lambda m, p: [p / "no-intermediates.pem"],
        "its signer's certificate does not verify against its anchor CN=No Intermediates Root now",
        "dates-and-chain", osslsigncode=False),
]


def osslsigncode_verify(exe, folder, code_signing, time_stamping):
    """osslsigncode verify on EXE with the anchors CODE_SIGNING and TIME_STAMPING: (whether it
    accepts it, what it said)."""
    (folder / "exe.exe").write_bytes(exe)
    (folder / "ca.pem").write_bytes(b"".join(path.read_bytes() for path in code_signing))
    command = ["osslsigncode", "verify", "-in", folder / "exe.exe", "-CAfile", folder / "ca.pem",
               "-TSA-CAfile", time_stamping[0]]
    done = subprocess.run(command, capture_output=True, text=True)
    return done.returncode == 0, done.stdout + done.stderr


@pytest.mark.parametrize("row", TRUST, ids=[row.name for row in TRUST])
def test_who_carries_what(maker, pki, tmp_path, row):
    maker.folder = tmp_path
    exe = row.make(maker, pki)
    if row.planted is not None:
        assert row.planted in exe, "the attack planted nothing"
    code_signing, time_stamping = row.code_signing(maker, pki), authority_files(maker)
    if row.reason is None:
        policy_verdict(exe, code_signing, time_stamping)
    else:
        with pytest.raises(Refused) as refused:
            policy_verdict(exe, code_signing, time_stamping)
        assert row.reason in refused.value.reason and refused.value.rule == row.rule, str(refused.value)
    if row.osslsigncode is not None:
        accepts, said = osslsigncode_verify(exe, tmp_path, code_signing, time_stamping)
        assert accepts == row.osslsigncode, said


def test_the_readme_names_every_rule():
    """A refusal's "(rule: ...)" is found in the README's list of what the policy checks, and every
    rule the code refuses under is in the policy's table."""
    readme = (ROOT / "README.md").read_text()
    listed = re.findall(r"^- \*\*([\w-]+)\*\*:", readme.split("#### What it guarantees")[1], re.M)
    assert listed == list(signing_policy.RULES)
    code = (ROOT / "tools" / "release" / "signing_policy.py").read_text()
    used = set(re.findall(r'refuse\("([\w-]+)"', code)) | {certificate_table.CONTAINER}
    assert used == set(signing_policy.RULES)


# The anchors' absence, and verify-release's two options.

def test_the_anchors_come_from_the_checkout_or_the_two_options(authority, timestamped_release, checkout, tmp_path):
    """A signed package where there is no anchor of its kind is FAILED, naming the option that
    gives one; --ca and --tsa-ca give each kind, and the verdict says where they came from.
    Nothing is fetched to check it: no revocation list, no OCSP answer."""
    package_path = timestamped_release.folder / f"{PACKAGE}.zip"
    assert any(request[:2] == ("POST", "/tsa") for request in authority.requests)  # signing asked for it
    authority.requests.clear()
    ca, tsa_ca = authority.folder / "publisher-ca.pem", authority.folder / "tsa-root.pem"
    runs = [
        ((), ROOT, "there is no code signing anchor in trust/code-signing.pem of this checkout; give --ca FILE"),
        (("--ca", ca), ROOT, "there is no time stamping anchor in trust/time-stamping.pem of this checkout; give "
                             "--tsa-ca FILE"),
        (("--ca", tsa_ca, "--tsa-ca", ca), ROOT, "its signature does not chain to a code signing anchor"),
        (("--ca", ca, "--tsa-ca", tsa_ca), ROOT, None),
        ((), checkout, None),
    ]
    for args, where, reason in runs:
        verdict = run_verify(package_path, *args, tmp_path=tmp_path, checkout=where)
        if reason is None:
            assert verdict.status == 0, verdict.line
            assert f"chains to CN=Test Publisher CA ({'--ca' if args else 'trust/code-signing.pem'})" in verdict.line
            origin = f"--ca {ca}" if args else "trust/code-signing.pem of this checkout"
            assert f"code-signing anchor: CN=Test Publisher CA ({origin})" in verdict.stdout.decode()
            tsa_origin = f"--tsa-ca {tsa_ca}" if args else "trust/time-stamping.pem of this checkout"
            assert f"time-stamping anchor: CN=Test Time-Stamping Root ({tsa_origin})" in verdict.stdout.decode()
        else:
            assert verdict.status == 1 and reason in verdict.line, verdict.line
    assert authority.requests == []


def test_an_unsigned_package_needs_no_anchor(unsigned_package, checkout, tmp_path):
    """It passes from a checkout that names a publisher too, saying that its releases are signed;
    --ca asks for a signature it does not have."""
    verdict = run_verify(unsigned_package, tmp_path=tmp_path, checkout=checkout)
    assert verdict.status == 0, verdict.line
    assert "unsigned (this checkout names a publisher in trust/code-signing.pem: its releases are signed)" in verdict.line
    verdict = run_verify(unsigned_package, "--tsa-ca", checkout / "trust" / "time-stamping.pem", tmp_path=tmp_path)
    assert verdict.status == 1 and "is not signed, but --ca or --tsa-ca asks for a signature" in verdict.line


# When a signature is judged.

@pytest.mark.parametrize("clock, reason", [
    ("2020-06-01 12:00:00", None),
    ("2021-06-01 12:00:00", "the certificate of CN=Past Publisher had expired now (its timestamp lies outside its "
                            "certificate's validity)"),
])
def test_dates_are_judged_at_the_timestamp_within_the_validity(authority, maker, tmp_path, clock, reason):
    """A certificate long expired, but valid when the timestamp says it signed, is accepted; one
    whose timestamp lies after it expired is judged now, and has expired."""
    maker.folder = tmp_path
    exe = maker.timestamped(authority.folder / "past-publisher.pfx", clock=clock)
    anchors = ([authority.folder / "publisher-ca.pem"], [authority.folder / "tsa-root.pem"])
    if reason is None:
        verdict = policy_verdict(exe, *anchors)
        assert verdict.timestamped_at == datetime.datetime(2020, 6, 1, 12, tzinfo=datetime.timezone.utc)
    else:
        with pytest.raises(Refused) as refused:
            policy_verdict(exe, *anchors)
        assert reason in str(refused.value) and refused.value.rule == "dates-and-chain"


def mount_namespaces():
    return subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode == 0


@pytest.mark.skipif(not mount_namespaces(), reason="this machine makes no mount namespace (unshare --mount)")
def test_ca_trusts_the_file_alone(maker, certificates, tmp_path):
    """A signer under a root of the machine's own store is not taken for one under --ca's file: with
    an extra root in a private /etc/ssl/certs (a mount namespace of its own), OpenSSL's default
    paths would trust it, and verify-release does not."""
    maker.folder = tmp_path
    store = tmp_path / "store"
    store.mkdir()
    make_certificate(tmp_path, "machine-root", "/CN=A Root Of The Machine", *CA)
    make_certificate(tmp_path, "under-machine-root", "/CN=Test Publisher", *CODE_SIGNING, issuer="machine-root")
    (store / "machine-root.pem").write_bytes((tmp_path / "machine-root.pem").read_bytes())
    (store / "ca-certificates.crt").write_bytes((tmp_path / "machine-root.pem").read_bytes())
    subprocess.run(["openssl", "rehash", store], check=True)
    private_store = ["unshare", "--mount", "sh", "-c", f'mount --bind "{store}" /etc/ssl/certs && exec "$@"', "sh"]
    trusted_by_default = subprocess.run([*private_store, "openssl", "verify", tmp_path / "under-machine-root.pem"],
                                        capture_output=True, text=True)
    assert trusted_by_default.returncode == 0, trusted_by_default.stdout + trusted_by_default.stderr
    package_path = maker.with_exe(maker.sign(tmp_path / "under-machine-root.pfx"))
    verdict = run_verify(package_path, "--ca", certificates / "publisher.pem", tmp_path=tmp_path, prefix=private_store)
    assert verdict.status == 1
    assert "its signature does not chain to a code signing anchor" in verdict.line, verdict.line
