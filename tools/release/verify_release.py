# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""Checks a downloaded release package against the source it claims to be built from, treating
every byte of it as hostile.

Use the tools of a checkout of the version the package is of (git checkout v1.2.3, or the source
archive of that version): it checks against that checkout, whichever folder it runs in. It reads
the zip defensively and checks its SHA256SUMS; if the executable is signed, it checks the
signature against the signing policy, trusting only the anchors this checkout names in trust/ (or
those --ca and --tsa-ca give), offline. It then builds the same
version from the checkout, isolated from this environment, makes the package from that build as
the release does (attaching the download's signature, if any), and requires the download to be
that package, byte for byte. The last line is the verdict, OK or FAILED.

Needs cmake, the mingw-w64 cross-compiler, dpkg, openssl and osslsigncode ('make test' installs
them all), and diffoscope for a report on a package that differs. The build must use the
toolchain the package's SBOM records (Debian 12's mingw-w64): another compiler gives other bytes.
"""

import argparse
import hashlib
import json
import os
import re
import resource
import shutil
import tempfile

from . import Refused, certificate_table, cli, package_format, project, sbom, source, workspace
from .display import say, shown
from .project import EXE, MEMBERS, SBOM

VERDICT = "FAILED: "
EXIT_STATUSES = {0: "OK: the package is, byte for byte, what this checkout makes (and its signature passes)",
                 1: "FAILED: the line says what failed"}
CODE_SIGNING_REMEDY = "give --ca FILE with the CA that issued the publisher's certificate"
TIME_STAMPING_REMEDY = "give --tsa-ca FILE with the root of its time-stamping authority"
# The names in the verdict are cut here, so that it stays one line.
SHORT = 80


def anchor_file(kind, option, remedy):
    """An argument type: a PEM file holding anchors of KIND ("CODE_SIGNING" or "TIME_STAMPING"),
    read once, as signing_policy.Anchors."""
    def read(text):
        from . import signing_policy  # only where anchors are given: a package refused early is refused at once
        path = cli.readable_file(text)
        try:
            anchors = signing_policy.read_anchors(getattr(signing_policy, kind), path, f"{option} {shown(text)}",
                                                  remedy)
        except Refused as refusal:
            raise argparse.ArgumentTypeError(refusal.reason) from None
        if not anchors.certificates:
            raise argparse.ArgumentTypeError(f"{shown(text)} holds no PEM certificate")
        return anchors
    return read


def add_arguments(parser):
    parser.add_argument("zip", metavar="ZIP", type=cli.readable_file, help="the downloaded release package")
    parser.add_argument("--ca", metavar="FILE", type=anchor_file("CODE_SIGNING", "--ca", CODE_SIGNING_REMEDY),
                        help="trust the signer only where its path ends at a certificate of FILE (PEM), in place of "
                             f"this checkout's {project.CODE_SIGNING_ANCHORS}")
    parser.add_argument("--tsa-ca", metavar="FILE", type=anchor_file("TIME_STAMPING", "--tsa-ca", TIME_STAMPING_REMEDY),
                        help="trust a timestamp only where its authority's path ends at a certificate of FILE (PEM), "
                             f"in place of this checkout's {project.TIME_STAMPING_ANCHORS}")


def run(args):
    with workspace.Workspace("verify-release-") as work:
        verdict = verify(args.zip, args.ca, args.tsa_ca, work)
    say(f"verify-release: OK: {verdict}")
    return 0


def verify(path, ca, tsa_ca, work):
    """The verdict on the package at PATH (the OK line's text), or Refused."""
    version = source.version()
    data = package_format.read_download(path)
    try:
        package_version, members = package_format.read(data)
    except Refused as refusal:
        raise Refused(f"{shown(path.name)} is not a release package: {refusal}") from None
    named = [other for other in re.findall(project.VERSION, path.name) if other != package_version]
    if named:
        raise Refused(f"{shown(path.name)} is named for version {named[0]}, but holds the package of version "
                      f"{package_version}")
    if package_version != version:
        raise Refused(f"{shown(path.name)} holds the package of version {package_version}, and this checkout is of "
                      f"version {version}: check out the source of version {package_version}")
    published = project.zip_name(version)
    if path.name != published:
        say(f"note: {shown(path.name)} holds the package published as {published}")
    recorded = sbom.recorded_toolchain(members[SBOM])
    try:
        signature = certificate_table.signature(members[EXE])
    except Refused as refusal:
        raise refusal.about(EXE) from None
    toolchain = _toolchain_differences(recorded)
    if toolchain:
        say("note: this machine's toolchain differs from the one the package records: " + "; ".join(toolchain))
    signed = _check_signature(members[EXE], signature, ca, tsa_ca, work)

    described = source.describe()
    say(f"building {project.package_name(version)} from {described} ({source.CHECKOUT}) in a temporary folder...")
    facts, unsigned = _rebuild(work)
    exe = unsigned if signature is None else certificate_table.attach(unsigned, signature)
    _, expected = package_format.make(facts, exe)
    if data != expected:
        _explain(work, members, package_format.read(expected)[1], unsigned, toolchain, data, expected)
    return (f"{shown(path.name)} is {project.NAME} {version}, {signed}, byte for byte the package this checkout makes "
            f"({described}); SHA-256 {hashlib.sha256(data).hexdigest()}")


def _toolchain_differences(recorded):
    """Each recorded toolchain package whose version here differs, in words."""
    from . import debian
    here = debian.installed(recorded)
    return [f"{name} {here[name].version if name in here else 'not installed'} here, {version} in the package"
            for name, version in sorted(recorded.items()) if name not in here or here[name].version != version]


def _check_signature(exe, signature, ca, tsa_ca, work):
    """How the package is signed, in the verdict's words, once the signature passes the policy."""
    # Imported here, as the rebuild's modules are below: a package refused early is refused at once.
    from . import signing_policy
    code_signing = ca or signing_policy.checkout_anchors(signing_policy.CODE_SIGNING, CODE_SIGNING_REMEDY)
    if signature is None:
        if ca is not None or tsa_ca is not None:
            raise Refused(f"{EXE} is not signed, but --ca or --tsa-ca asks for a signature")
        if code_signing.certificates:
            return (f"unsigned (this checkout names a publisher in {project.CODE_SIGNING_ANCHORS}: its releases are "
                    "signed)")
        return "unsigned"
    time_stamping = tsa_ca or signing_policy.checkout_anchors(signing_policy.TIME_STAMPING, TIME_STAMPING_REMEDY)
    try:
        verdict = signing_policy.check_signature(exe, work, code_signing, time_stamping)
    except Refused as refusal:
        raise refusal.about(EXE) from None
    anchor = verdict.path[-1]
    say(f"signed by: {verdict.signer.subject}")
    say(f"code-signing anchor: {anchor.subject} ({code_signing.origin})")
    if verdict.timestamped_at is not None:
        say(f"time-stamped: {signing_policy.day(verdict.timestamped_at)} by {verdict.authority[0].subject}, "
            f"time-stamping anchor: {verdict.authority[-1].subject} ({time_stamping.origin})")
    say(f"dates judged: {verdict.judged}, offline")
    given = "--ca" if ca is not None else project.CODE_SIGNING_ANCHORS
    return f"signed by {_short(verdict.signer.subject)}, whose certificate chains to {_short(anchor.subject)} ({given})"


def _short(text):
    """TEXT (already shown) cut for the verdict line."""
    return text if len(text) <= SHORT else text[:SHORT] + "..."


def _rebuild(work):
    """This checkout's release build, made in the workspace from the files git tracks, in a clean
    environment: the facts the package is made from, and the unsigned executable."""
    from . import build
    tree = work.path / "source"
    source.copy_tree(source.CHECKOUT, tree)
    folder = build.build_executable(tree, work)
    facts = build.describe(build.read_facts(folder), environ={})
    return facts, facts.executable.read_bytes()


def _explain(work, members, expected, unsigned, toolchain, data, package_bytes):
    """Refuses, saying in one line why the download is not the package this checkout makes."""
    differing = [m for m in MEMBERS if members[m] != expected[m]]
    if not differing:
        reason = ("its files are those this checkout makes, but the zip around them is not (another zip tool, or "
                  "other dates, permissions or order)")
        compared = ("package.zip", data, package_bytes)
    else:
        reason = _first_difference(differing[0], members, expected, unsigned)
        compared = (differing[0], members[differing[0]], expected[differing[0]])
    dated = json.loads(expected[SBOM])["metadata"]["timestamp"]
    claimed = _claimed_date(members[SBOM], dated)
    if claimed != dated:
        reason += f"; the package is dated {shown(str(claimed))}, this checkout's CHANGELOG.md {dated}"
    if toolchain:
        raise Refused(reason + "; likely cause: the toolchain differs: " + "; ".join(toolchain))
    report = _diffoscope(work, *compared)
    if report is not None:
        reason += f"; diffoscope's report: {report}"
    raise Refused(reason)


def _first_difference(member, members, expected, unsigned):
    shipped, built, what = members[member], expected[member], member
    skip = range(0)
    if member == EXE:
        skip = certificate_table.checksum_span(shipped)
        if certificate_table.signature(shipped) is not None:
            shipped, built, what = certificate_table.remove(shipped), unsigned, f"{EXE} (signature removed)"
    at = next((i for i, (a, b) in enumerate(zip(shipped, built)) if a != b and i not in skip),
              min(len(shipped), len(built)))
    return f"{what} differs from this checkout's build (first at byte {at}): it is not what this source builds"


def _claimed_date(data, fallback):
    try:
        return json.loads(data)["metadata"]["timestamp"]
    except (ValueError, KeyError, TypeError, RecursionError):
        return fallback


# diffoscope, run only on what passed every check above and still differs, is bounded from
# outside: it checks its own limits too late (a 72 MB report of one objdump block, or an
# executable of overlapping sections, grow past any of them). So it compares the one member that
# differs (at most 2 MiB a side), without objdump's disassembly, on one processor for at most
# DIFFOSCOPE_SECONDS in all, in 400 MiB, and its report is read through a pipe and cut at 1 MiB.
DIFFOSCOPE_SECONDS = 9
DIFFOSCOPE_REPORT = 1 << 20
DIFFOSCOPE_LIMITS = {resource.RLIMIT_AS: 400 << 20, resource.RLIMIT_CPU: DIFFOSCOPE_SECONDS + 1,
                     resource.RLIMIT_FSIZE: 64 << 20, resource.RLIMIT_CORE: 0}
CUT = b"\n[report cut at 1 MiB]\n"


def _diffoscope(work, name, downloaded, expected):
    """The path of diffoscope's report on NAME as downloaded and as this checkout makes it, in a
    file of its own in TMPDIR (the one file verify-release leaves); None without diffoscope, or
    where it failed or ran out of time."""
    if shutil.which("diffoscope", path=workspace.TOOL_PATH) is None:
        return None
    for side, data in (("downloaded", downloaded), ("expected", expected)):
        (work.path / side).mkdir()
        (work.path / side / name).write_bytes(data)
    (work.path / "home").mkdir(exist_ok=True)
    command = ["diffoscope", "--text", "-", "--text-color", "never", "--no-progress", "--exclude-command", "^objdump",
               "--max-diff-input-lines", "20000", "--max-diff-block-lines-saved", "2000",
               "--max-text-report-size", DIFFOSCOPE_REPORT, f"downloaded/{name}", f"expected/{name}"]
    report, status = workspace.capped(command, work.environment(LC_ALL="C.UTF-8", HOME=str(work.path / "home")),
                                      work.path, DIFFOSCOPE_SECONDS, DIFFOSCOPE_REPORT + 1, DIFFOSCOPE_LIMITS)
    if len(report) > DIFFOSCOPE_REPORT:
        report = report[:DIFFOSCOPE_REPORT - len(CUT)] + CUT
    elif status != 1:  # diffoscope's status for "they differ": anything else is no report
        return None
    with workspace.signals_held():  # the report is kept whole, or not at all
        handle, kept = tempfile.mkstemp(prefix="verify-release-report-", suffix=".txt")
        with os.fdopen(handle, "wb") as file:
            file.write(report)
    return kept
