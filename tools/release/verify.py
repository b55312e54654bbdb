# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""verify-release: checks a downloaded release package against the source it claims to be built
from, treating every byte of it as hostile.

Run it from a checkout of the version the package is for. It reads the zip defensively and checks
its SHA256SUMS; if the executable is signed, it checks the signature against the code-signing
policy (and, with --ca, the signer's trust in FILE alone, a PEM certificate or CA bundle, at the
time of its timestamp; offline). It then builds the same version from the checkout, isolated from
this environment, makes the package from that build as the release does (attaching the download's
signature, if any), and requires the download to be that package, byte for byte. The last line is
the verdict: exit status 0 for OK, 1 for FAILED, 2 for a mistake on the command line.

Needs cmake, the mingw-w64 cross-compiler, dpkg, openssl and osslsigncode (make test installs them
all), and diffoscope for a report on a package that differs. The build must use the toolchain the
package's SBOM records (Debian 12's mingw-w64): another compiler version gives other bytes.
"""

import argparse
import datetime
import hashlib
import json
import os
import pathlib
import re
import resource
import shutil
import sys
import tempfile

from . import authenticode, package, project, sbom, source, workspace
from .display import say, shown
from .project import EXE, MEMBERS, SBOM

CHECKOUT = pathlib.Path(__file__).resolve().parents[2]
# diffoscope, run only on a package that passed every check above it: bounded in time, memory and
# the size of what it writes.
DIFFOSCOPE_SECONDS = 120
DIFFOSCOPE_MEMORY = 2 << 30
DIFFOSCOPE_REPORT = 1 << 20


class Failed(Exception):
    """A check did not hold; the message is the one-line reason. REPORT: diffoscope's report, in
    the workspace, where one was made."""

    def __init__(self, reason, report=None):
        super().__init__(reason)
        self.report = report


class Usage(Exception):
    """An argument is wrong or cannot be read."""


def main(argv):
    parser = argparse.ArgumentParser(prog="tools/verify-release", description=__doc__.split("\n\n")[0])
    parser.add_argument("zip", metavar="ZIP", type=pathlib.Path, help="the downloaded release package")
    parser.add_argument("--ca", metavar="FILE", type=pathlib.Path,
                        help="require the signer's certificate to chain to this PEM certificate or CA bundle, "
                             "and trust nothing else")
    args = parser.parse_args(argv)  # exits 2 on a mistake
    try:
        _check_readable(args.zip, "ZIP")
        if args.ca is not None:
            _check_readable(args.ca, "--ca")
        with workspace.Workspace("verify-release-") as work:
            return _verdict(args, work)
    except Usage as error:
        say(f"verify-release: {error}", sys.stderr)
        return 2
    except workspace.Interrupted as signal_name:
        say(f"verify-release: FAILED: interrupted by {signal_name}")
        return 1
    except KeyboardInterrupt:  # before the workspace took the signals over
        say("verify-release: FAILED: interrupted by SIGINT")
        return 1


def _check_readable(path, what):
    if not path.exists():
        raise Usage(f"{what} {shown(str(path))}: no such file")
    if not path.is_file() or not os.access(path, os.R_OK):
        raise Usage(f"{what} {shown(str(path))}: not a file that can be read")


def _verdict(args, work):
    try:
        verdict = verify(args.zip, args.ca, work)
    except Failed as failure:
        with workspace.signals_held():
            reason = str(failure)
            if failure.report is not None:
                reason += f"; diffoscope's report: {_keep(failure.report)}"
            say(f"verify-release: FAILED: {reason}")
        return 1
    except workspace.Interrupted:
        raise
    except Exception as error:  # a fault of ours must still end in a verdict, never a traceback
        say(f"verify-release: FAILED: internal error ({type(error).__name__}: {shown(str(error))})")
        return 1
    say(f"verify-release: OK: {verdict}")
    return 0


def _keep(report):
    """Moves diffoscope's report out of the workspace, which goes, to a file of its own in TMPDIR."""
    handle, kept = tempfile.mkstemp(prefix="verify-release-report-", suffix=".txt")
    os.close(handle)
    shutil.move(report, kept)
    return kept


def verify(path, ca, work):
    """The verdict on the package at PATH (the OK line's text), or Failed."""
    version = source.version(CHECKOUT)
    expected_name = project.zip_name(version)
    try:
        data = package.read_download(path)
    except package.NotThePackage as error:
        raise Failed(str(error)) from None
    if path.name != expected_name:
        raise Failed(_misnamed(path.name, version, expected_name))
    try:
        members = package.read(data, version)
        recorded = sbom.recorded_toolchain(members[SBOM])
        signature = authenticode.signature(members[EXE])
    except package.NotThePackage as error:
        raise Failed(str(error)) from None
    except sbom.Unreadable as error:
        raise Failed(f"{SBOM}: {error}") from None
    except authenticode.Malformed as error:
        raise Failed(f"{EXE}: {error}") from None
    toolchain = _toolchain_differences(recorded)
    if toolchain:
        say("note: this machine's toolchain differs from the one the package records: " + "; ".join(toolchain))
    signed = _check_signature(members[EXE], signature, ca, work)

    described = source.describe(CHECKOUT)
    say(f"building {project.package_name(version)} from {described} ({CHECKOUT}) in a temporary folder...")
    facts, unsigned = _rebuild(work)
    exe = unsigned if signature is None else authenticode.attach(unsigned, signature)
    _, expected = package.make(facts, exe)
    if data != expected:
        _explain(work, members, package.read(expected, version), unsigned, toolchain, data, expected)
    return (f"{path.name} is {project.NAME} {version}, {signed}, byte for byte the package this checkout makes "
            f"({described}); SHA-256 {hashlib.sha256(data).hexdigest()}")


def _misnamed(name, version, expected_name):
    other = re.fullmatch(re.escape(project.NAME) + r"-(.+)-win64\.zip", name)
    if other:
        return (f"{shown(name)} is named as the package of version {shown(other[1])}, and this checkout is of "
                f"version {version}: check out the source of the version it names")
    return (f"{shown(name)} is not named {expected_name}, the name of the package of version {version} checked out "
            f"here; if it is that package saved under another name, renaming it to {expected_name} is fine: "
            "rename it and check it again")


def _toolchain_differences(recorded):
    """Each recorded toolchain package whose version here differs, in words."""
    # Imported here, as codesigning and build are below: a package refused early is refused at once.
    from . import debian
    here = debian.installed(recorded)
    return [f"{name} {here[name].version if name in here else 'not installed'} here, {version} in the package"
            for name, version in sorted(recorded.items()) if name not in here or here[name].version != version]


def _check_signature(exe, signature, ca, work):
    """How the package is signed, in the verdict's words, once the signature passes the policy."""
    if signature is None:
        if ca is not None:
            raise Failed(f"{EXE} is not signed, but --ca asks for a signature")
        return "unsigned"
    from . import codesigning
    try:
        verdict = codesigning.check_signature(exe, work, ca)
    except codesigning.Refused as refusal:
        raise Failed(f"{EXE}: {refusal}") from None
    signer = verdict.signer.subject
    say(f"signed by: {signer}")
    if verdict.timestamped_at is not None:
        say(f"time-stamped: {verdict.timestamped_at.astimezone(datetime.timezone.utc):%Y-%m-%d %H:%M:%S UTC}")
    if ca is None:
        say("note: the signer's name is not checked against anyone; give --ca with the publisher's certificate or "
            "CA to check it")
        return f"signed by {signer} (not checked against a CA)"
    say(f"certificate chain: verifies against {ca} alone, offline")
    return f"signed by {signer}, whose certificate chains to {ca}"


def _rebuild(work):
    """This checkout's release build, made in the workspace from the files git tracks, in a clean
    environment: the facts the package is made from, and the unsigned executable."""
    from . import build
    tree = work.path / "source"
    source.copy_tree(CHECKOUT, tree)
    try:
        built = build.build_release(tree, environment={"TMPDIR": str(work.path / "tmp")}, executable_only=True)
        folder = built.folder
        facts = build.describe(folder, environ={})
    except build.BuildFailed as failure:
        for line in failure.output.splitlines():
            say(line, sys.stderr)
        raise Failed("the release build of this checkout failed (its output is above)") from None
    except project.PackageError as error:
        raise Failed(f"the release build of this checkout could not make its package: {error}") from None
    return facts, (folder / EXE).read_bytes()


def _explain(work, members, expected, unsigned, toolchain, data, package_bytes):
    """Raises Failed saying, in one line, why the download is not the package this checkout makes."""
    differing = [m for m in MEMBERS if members[m] != expected[m]]
    if not differing:
        reason = ("its files are those this checkout makes, but the zip around them is not (another zip tool, or "
                  "other dates, permissions or order)")
    else:
        reason = _first_difference(differing[0], members, expected, unsigned)
    dated = json.loads(expected[SBOM])["metadata"]["timestamp"]
    claimed = _claimed_date(members[SBOM], dated)
    if claimed != dated:
        reason += f"; the package is dated {shown(str(claimed))}, this checkout's CHANGELOG.md {dated}"
    if toolchain:
        raise Failed(reason + "; likely cause: the toolchain differs: " + "; ".join(toolchain))
    raise Failed(reason, report=_diffoscope(work, data, package_bytes))


def _first_difference(member, members, expected, unsigned):
    shipped, built, what = members[member], expected[member], member
    skip = range(0)
    if member == EXE:
        skip = authenticode.checksum_span(shipped)
        if authenticode.signature(shipped) is not None:
            shipped, built, what = authenticode.strip(shipped), unsigned, f"{EXE} (signature removed)"
    at = next((i for i, (a, b) in enumerate(zip(shipped, built)) if a != b and i not in skip),
              min(len(shipped), len(built)))
    return f"{what} differs from this checkout's build (first at byte {at}): it is not what this source builds"


def _claimed_date(data, fallback):
    try:
        return json.loads(data)["metadata"]["timestamp"]
    except (ValueError, KeyError, TypeError, RecursionError):
        return fallback


def _diffoscope(work, data, package_bytes):
    """diffoscope's report on the two packages, in the workspace, or None without diffoscope (or
    when it ran out of time)."""
    if shutil.which("diffoscope", path=project.TOOL_PATH) is None:
        return None
    (work.path / "downloaded.zip").write_bytes(data)
    (work.path / "expected.zip").write_bytes(package_bytes)
    (work.path / "home").mkdir()
    report = work.path / "diffoscope.txt"
    command = ["diffoscope", "--text", report, "--no-progress", "--max-report-size", DIFFOSCOPE_REPORT,
               "--max-text-report-size", DIFFOSCOPE_REPORT, "--timeout", DIFFOSCOPE_SECONDS // 2,
               work.path / "downloaded.zip", work.path / "expected.zip"]
    try:
        workspace.run(command, env=work.environment(LC_ALL="C.UTF-8", HOME=str(work.path / "home")),
                      timeout=DIFFOSCOPE_SECONDS, limits={resource.RLIMIT_AS: DIFFOSCOPE_MEMORY})
    except workspace.TimedOut:
        return None
    return report if report.exists() else None
