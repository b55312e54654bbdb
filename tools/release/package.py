# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""The release package as a whole: made from a release build (the packager's command line,
tools/release-package), and read back from a download that may be hostile.

The package is a zip of one folder, NAME-VERSION-win64/, holding project.MEMBERS in that order:
the executable (signed, where the release is), the README for its user, the changelog, the
licence, the notices and the SBOM made from this very build, and SHA256SUMS over all the others.
The text people read has CR LF line ends. The same source on the same toolchain gives the same
zip, byte for byte: its date comes from the changelog (or SOURCE_DATE_EPOCH).
"""

import argparse
import hashlib
import os
import pathlib
import re
import sys

from . import authenticode, build, codesigning, notices, project, sbom, signing, workspace, ziparchive
from .display import shown
from .project import EXE, MEMBERS, SUMS, PackageError

# Far above anything a release holds (about 400 KiB in seven members), far below what would cost
# a verifier memory or time.
MAX_PACKAGE = 4 << 20
MAX_MEMBER = 2 << 20
MAX_ENTRIES = 64
MAX_SUMS = 4 << 10
MAX_SUMS_LINE = 200


def crlf(text):
    """TEXT (str) with CR LF line ends, as bytes."""
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode("utf-8")


def sha256sums(files):
    """SHA256SUMS of FILES (name -> bytes), in their order, as sha256sum writes it."""
    return "".join(f"{hashlib.sha256(data).hexdigest()}  {name}\n" for name, data in files.items()).encode()


def make(facts, exe):
    """(the package's file name, its bytes) for a build (build.Facts) and the executable EXE as
    shipped, signed or not."""
    files = {EXE: exe}
    for member, path in project.FROM_SOURCE.items():
        files[member] = (facts.source / path).read_bytes()
    files[project.NOTICES] = notices.notices(facts).encode("utf-8")
    files[project.SBOM] = sbom.sbom(facts, exe).encode("utf-8")
    for member in project.FOR_PEOPLE:
        files[member] = crlf(files[member].decode("utf-8"))
    files[SUMS] = sha256sums(files)
    folder = project.package_name(facts.version)
    return project.zip_name(facts.version), ziparchive.write(folder, {m: files[m] for m in MEMBERS}, facts.date)


# Reading a package from elsewhere.

class NotThePackage(Exception):
    """The download is not a release package, or not an intact one; the message says how."""


def read(data, version):
    """The members of the package of VERSION in DATA, once the zip is plain, holds just the
    package's members, and every line of SHA256SUMS holds."""
    if len(data) > MAX_PACKAGE:
        raise NotThePackage(f"it is {len(data)} bytes, far larger than a release package")
    try:
        members = ziparchive.read(data, project.package_name(version), MAX_ENTRIES, MAX_MEMBER, shown)
    except ziparchive.Malformed as error:
        raise NotThePackage(str(error)) from None
    missing = [m for m in MEMBERS if m not in members]
    extra = [shown(m) for m in members if m not in MEMBERS]
    if missing or extra:
        raise NotThePackage(f"the package should hold just {', '.join(MEMBERS)}"
                            + (f"; it also holds {', '.join(extra)}" if extra else "")
                            + (f"; it lacks {', '.join(missing)}" if missing else ""))
    check_sums(members)
    return members


SUMS_LINE = re.compile(r"(?P<digest>[0-9a-f]{64}) [ *](?P<name>.+)")


def check_sums(members):
    """SHA256SUMS lists every other member once, each with its SHA-256."""
    data = members[SUMS]
    if len(data) > MAX_SUMS:
        raise NotThePackage(f"{SUMS} is {len(data)} bytes, far larger than the sums of seven files")
    listed = {}
    for line in data.decode("utf-8", "surrogateescape").splitlines():
        found = SUMS_LINE.fullmatch(line) if len(line) <= MAX_SUMS_LINE else None
        if not found:
            raise NotThePackage(f"{SUMS} has a line that is not one file's SHA-256: {shown(line)}")
        if found["name"] in listed:
            raise NotThePackage(f"{SUMS} lists {shown(found['name'])} twice")
        listed[found["name"]] = found["digest"]
    expected = [m for m in MEMBERS if m != SUMS]
    if sorted(listed) != sorted(expected):
        raise NotThePackage(f"{SUMS} should list {', '.join(expected)}; it lists "
                            f"{shown(', '.join(listed)) or 'nothing'}")
    for member, digest in listed.items():
        if hashlib.sha256(members[member]).hexdigest() != digest:
            raise NotThePackage(f"the SHA-256 of {member} does not match its line in {SUMS}")


# The packager's command line.

def check_hand_signed(exe, built, work):
    """An executable signed by hand is this build plus one signature the policy accepts. Returns
    the policy's verdict."""
    try:
        signature = authenticode.signature(exe)
        if signature is None:
            raise PackageError("--executable: it is not signed; for an unsigned package, leave --executable out")
        if authenticode.strip(exe) != built:
            raise PackageError("--executable: it is not this build plus a signature: removing its signature "
                               "does not give back the build's executable")
        return codesigning.check_signature(lambda algorithm: authenticode.digest(exe, algorithm), signature, work)
    except (authenticode.Malformed, codesigning.Refused) as refusal:
        raise PackageError(f"--executable: {refusal}") from None


def signed_state(verdict):
    """How the release is signed, in the words of the packager's last line."""
    if verdict is None:
        return "UNSIGNED"
    if verdict.timestamped_at is None:
        return (f"signed by {verdict.signer.subject}, NOT time-stamped: without a timestamp the signature stops "
                "being valid when the certificate expires (set CODE_SIGNING_TIMESTAMP_URL)")
    return f"signed by {verdict.signer.subject} and time-stamped"


def package_build(build_dir, executable=None, paths_from=None, environ=os.environ):
    """Makes the package in BUILD_DIR; returns its path, how it is signed (signed_state) and its
    SHA-256. EXECUTABLE: a file signed by hand to package instead of the build's own; PATHS_FROM:
    the folder relative paths in ENVIRON are taken from (the current one by default)."""
    facts = build.read_facts(build_dir)
    target = pathlib.Path(build_dir) / project.zip_name(facts["version"])
    # A package left from an earlier run must not pass for this run's if this one fails.
    target.unlink(missing_ok=True)
    described = build.describe(build_dir, environ)
    built = pathlib.Path(facts["executable"]).read_bytes()
    with workspace.Workspace("release-package-") as work:
        verdict = None
        if executable is not None:
            try:
                exe = pathlib.Path(executable).read_bytes()
            except OSError as error:
                raise PackageError(f"--executable {executable}: {error.strerror}") from None
            verdict = check_hand_signed(exe, built, work)
        elif "CODE_SIGNING_PKCS12" in environ:
            exe = _signed(work, built, environ, paths_from or os.getcwd())
            verdict = codesigning.check_signature(lambda algorithm: authenticode.digest(exe, algorithm),
                                                  authenticode.signature(exe), work)
        else:
            exe = built
        name, data = make(described, exe)
    partial = target.with_name(name + ".partial")
    partial.write_bytes(data)
    partial.replace(target)
    return target, signed_state(verdict), hashlib.sha256(data).hexdigest()


def _signed(work, built, environ, paths_from):
    """The executable signed by sign-exe's code with the CODE_SIGNING_* certificate."""
    path = work.path / EXE
    path.write_bytes(built)
    try:
        pkcs12, password, url, timeout = signing.settings(environ, paths_from)
        signing.sign(path, project.NAME, pkcs12, password, url, timeout)
    except signing.Failed as error:
        raise PackageError(f"sign-exe: {error}; {EXE} was not signed, so no package was made") from None
    return path.read_bytes()


def _readable(path):
    return os.path.isfile(path) and os.access(path, os.R_OK)


def main(argv, environ=os.environ):
    parser = argparse.ArgumentParser(
        prog="tools/release-package", description="Makes the release package from a release build folder "
        "(cmake --workflow --preset release runs it). Signs the executable when CODE_SIGNING_PKCS12 names a "
        "certificate (see tools/sign-exe --help).")
    parser.add_argument("build", metavar="BUILD_DIR", help="the release build folder, build/release")
    parser.add_argument("--executable", metavar="FILE",
                        help="package FILE, this build's executable signed by hand, instead of the build's own")
    parser.add_argument("--paths-from", metavar="DIR",
                        help="take relative paths in the environment from DIR (default: the current folder)")
    args = parser.parse_args(argv)  # exits 2 on a mistake
    if not _readable(pathlib.Path(args.build) / project.FACTS):
        print(f"release-package: {shown(args.build)} is no release build folder (it has no {project.FACTS}): "
              "configure with the release preset first", file=sys.stderr)
        return 2
    if args.executable is not None and not _readable(args.executable):
        print(f"release-package: --executable {shown(args.executable)}: no such file that can be read",
              file=sys.stderr)
        return 2
    try:
        target, state, digest = package_build(args.build, args.executable, args.paths_from, environ)
    except PackageError as error:
        print(f"release-package: {error}", file=sys.stderr)
        return 1
    except workspace.Interrupted as signal_name:
        print(f"release-package: interrupted by {signal_name}; no package made", file=sys.stderr)
        return 1
    print(f"release-package: {target}: {state}; SHA-256 {digest}")
    return 0
