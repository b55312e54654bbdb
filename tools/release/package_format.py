# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""The release package: made from a release build (release_package.py is the step that does it),
and read back from a download that may be hostile.

The package is a zip of one folder, NAME-VERSION-win64/, holding project.MEMBERS in that order:
the executable (signed, where the release is), the README for its user (with the version and the
release's page filled in), the changelog (without its licence tags), the licence, the notices and
the SBOM made from this very build, and SHA256SUMS over all the others. The text people read has
CR LF line ends. The same source on the same toolchain gives the same zip, byte for byte: its
date comes from the changelog (or SOURCE_DATE_EPOCH).
"""

import hashlib
import os
import pathlib
import re

from . import Refused, certificate_table, notices, project, sbom, ziparchive
from .display import shown
from .project import EXE, MEMBERS, SUMS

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


def readme(template, version, homepage, signed):
    """The user's README.txt: package/README.txt (TEMPLATE) with the version, the release's page
    (where the project's home, HOMEPAGE, is a GitHub repository, its release there; else the page it
    was downloaded from) and whether this executable is SIGNED filled in."""
    page = "you downloaded it from."
    if re.fullmatch(r"https://github\.com/[^/]+/[^/]+", homepage.rstrip("/")):
        page = f"{homepage.rstrip('/')}/releases/tag/v{version}"
    signature = ("This release is signed: its program carries its publisher's signature." if signed else
                 "This release is not signed: its program carries no signature.")
    return (template.replace("<version>", version).replace("<release page>", page)
            .replace("<signature>", signature))


def without_licence_tags(text):
    """TEXT without the SPDX comments it opens with: for REUSE in the source, not for the reader."""
    lines = text.splitlines(keepends=True)
    while lines and (re.fullmatch(r"<!-- SPDX-[\w-]+: .* -->\s*", lines[0]) or not lines[0].strip()):
        lines.pop(0)
    return "".join(lines)


def make(facts, exe):
    """(the package's file name, its bytes) for a build (build.Facts) and the executable EXE as
    shipped, signed or not."""
    files = {EXE: exe}
    for member, path in project.FROM_SOURCE.items():
        files[member] = (facts.source / path).read_bytes()
    files[project.README] = readme(files[project.README].decode("utf-8"), facts.version, facts.homepage,
                                   certificate_table.has_table(exe)).encode()
    files[project.CHANGELOG] = without_licence_tags(files[project.CHANGELOG].decode("utf-8")).encode()
    files[project.NOTICES] = notices.notices(facts).encode("utf-8")
    files[project.SBOM] = sbom.sbom(facts, exe).encode("utf-8")
    for member in project.FOR_PEOPLE:
        files[member] = crlf(files[member].decode("utf-8"))
    files[SUMS] = sha256sums(files)
    folder = project.package_name(facts.version)
    return project.zip_name(facts.version), ziparchive.write(folder, {m: files[m] for m in MEMBERS}, facts.date)


# Reading a package from elsewhere.

def read_download(path):
    """The bytes of the file at PATH, a download that may be anything: never more are read than a
    package's bound."""
    with open(path, "rb") as download:
        data = download.read(MAX_PACKAGE + 1)
    if len(data) > MAX_PACKAGE:
        raise Refused(f"{shown(pathlib.Path(path).name)} is {os.stat(path).st_size} bytes, far larger than "
                      "a release package")
    return data


def read(data):
    """(the version of the package DATA, its members), once the zip is plain, its folder is a
    package's, it holds just the package's members, and every line of SHA256SUMS holds."""
    if len(data) > MAX_PACKAGE:
        raise Refused(f"it is {len(data)} bytes, far larger than a release package")
    folder, members = ziparchive.read(data, MAX_ENTRIES, MAX_MEMBER)
    version = project.version_of(folder)
    if version is None:
        raise Refused(f"the package's folder {shown(folder)} is not a release package's "
                      f"({project.package_name('X.Y.Z')})")
    missing = [m for m in MEMBERS if m not in members]
    extra = [shown(m) for m in members if m not in MEMBERS]
    if missing or extra:
        raise Refused(f"the package should hold just {', '.join(MEMBERS)}"
                      + (f"; it also holds {', '.join(extra)}" if extra else "")
                      + (f"; it lacks {', '.join(missing)}" if missing else ""))
    check_sums(members)
    return version, members


SUMS_LINE = re.compile(r"(?P<digest>[0-9a-f]{64}) [ *](?P<name>.+)")


def check_sums(members):
    """SHA256SUMS lists every other member once, each with its SHA-256."""
    data = members[SUMS]
    if len(data) > MAX_SUMS:
        raise Refused(f"{SUMS} is {len(data)} bytes, far larger than the sums of seven files")
    listed = {}
    for line in data.decode("utf-8", "surrogateescape").splitlines():
        found = SUMS_LINE.fullmatch(line) if len(line) <= MAX_SUMS_LINE else None
        if not found:
            raise Refused(f"{SUMS} has a line that is not one file's SHA-256: {shown(line)}")
        if found["name"] in listed:
            raise Refused(f"{SUMS} lists {shown(found['name'])} twice")
        listed[found["name"]] = found["digest"]
    expected = [m for m in MEMBERS if m != SUMS]
    if sorted(listed) != sorted(expected):
        raise Refused(f"{SUMS} should list {', '.join(expected)}; it lists "
                      f"{shown(', '.join(listed)) or 'nothing'}")
    for member, digest in listed.items():
        if hashlib.sha256(members[member]).hexdigest() != digest:
            raise Refused(f"the SHA-256 of {member} does not match its line in {SUMS}")
