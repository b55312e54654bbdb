# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""Debian's records of what is installed here: which package a file came from, the exact version
of a package, and its copyright record (/usr/share/doc/PACKAGE/copyright), read with Debian's own
python3-debian where it is machine-readable (DEP-5)."""

import dataclasses
import functools
import pathlib
import re
import subprocess

from debian import copyright as dep5
from debian.debian_support import Version

from . import Refused, workspace


@dataclasses.dataclass(frozen=True)
class Package:
    name: str
    version: str
    architecture: str

    @property
    def upstream_version(self):
        """Debian's version without its epoch and revision."""
        return Version(self.version).upstream_version

    @property
    def purl(self):
        return f"pkg:deb/debian/{_quote(self.name)}@{_quote(self.version)}?arch={_quote(self.architecture)}"


def _quote(text):
    """TEXT as a package URL component: anything but letters, digits and .-_~ percent-encoded."""
    return re.sub(r"[^A-Za-z0-9.\-_~]", lambda found: f"%{ord(found.group()):02X}", text)


def _dpkg_query(*args):
    return subprocess.run(["dpkg-query", *args], capture_output=True, text=True, env=workspace.environment()).stdout


def installed(names):
    """{name: Package} of each of NAMES installed here; a name that is not installed is left out."""
    names = sorted(set(names))
    if not names:
        return {}
    found = {}
    for line in _dpkg_query("-W", "-f", "${Package}\t${Version}\t${Architecture}\n", "--", *names).splitlines():
        name, version, architecture = line.split("\t")
        if version:
            found[name] = Package(name, version, architecture)
    return found


def packages(names):
    """{name: Package} with the exact versions installed here; every one of NAMES must be."""
    found = installed(names)
    missing = [name for name in sorted(set(names)) if name not in found]
    if missing:
        raise Refused(f"dpkg knows no installed version of {', '.join(missing)}")
    return found


def owners(paths):
    """{path: Debian package name} for files installed from Debian packages."""
    paths = sorted(set(paths))
    if not paths:
        return {}
    found = {}
    for line in _dpkg_query("-S", "--", *paths).splitlines():
        names, _, path = line.partition(": ")
        if path in paths and "diversion" not in names:
            found[path] = names.split(", ")[0].split(":")[0]
    missing = [path for path in paths if path not in found]
    if missing:
        raise Refused(f"not installed from a Debian package, so its licence is unknown: {', '.join(missing)}")
    return found


# Copyright records.

@dataclasses.dataclass(frozen=True)
class Terms:
    """One paragraph of a copyright record: who holds the copyright, and under which licence."""
    copyright: str
    licence: str  # the record's own name for it
    text: str  # the licence's text


def _record_path(package):
    return pathlib.Path("/usr/share/doc") / package / "copyright"


@functools.lru_cache(maxsize=None)  # several components come from one package
def record_text(package):
    path = _record_path(package)
    try:
        return path.read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as error:
        raise Refused(f"cannot read {path}, the copyright record of {package}: {error}") from None


@functools.lru_cache(maxsize=None)
def _machine_readable(package):
    try:
        return dep5.Copyright(record_text(package).splitlines(keepends=True), strict=False)
    except (dep5.NotMachineReadableError, ValueError):
        raise Refused(f"the copyright record of {package} is not machine-readable (DEP-5)") from None


@functools.lru_cache(maxsize=None)
def _files_paragraphs(package):
    """The record's Files paragraphs as (their compiled Files pattern, their Terms), read once:
    python3-debian's find_files_paragraph compiles every pattern anew at every lookup. A licence
    with no text of its own takes that of a stand-alone License paragraph."""
    record = _machine_readable(package)
    texts = {paragraph.license.synopsis: paragraph.license.text for paragraph in record.all_license_paragraphs()}
    paragraphs = []
    for paragraph in record.all_files_paragraphs():
        licence = paragraph.license
        text = licence.text or texts.get(licence.synopsis, "") if licence else ""
        terms = Terms(paragraph.copyright.strip(), licence.synopsis, text) if licence else None
        paragraphs.append((paragraph.files_pattern(), terms))
    return paragraphs


def terms(package, sources):
    """{source: Terms} from the package's machine-readable record: the last Files paragraph that
    matches a source holds, as find_files_paragraph has it."""
    found = {}
    for source in sources:
        matching = [terms for pattern, terms in _files_paragraphs(package) if pattern and pattern.match(source)]
        if not matching or matching[-1] is None or not matching[-1].text:
            raise Refused(f"the copyright record of {package} gives no licence text for {source}")
        found[source] = matching[-1]
    return found


def paragraphs(text):
    return [block.strip("\n") for block in re.split(r"\n[ \t]*\n", text) if block.strip()]


def quote(package, first, last):
    """The paragraphs of a free-form record, from the one starting with FIRST to the one with LAST."""
    blocks = paragraphs(record_text(package))
    try:
        start = next(i for i, block in enumerate(blocks) if block.startswith(first))
        end = next(i for i in range(start, len(blocks)) if blocks[i].startswith(last))
    except StopIteration:
        raise Refused(f"the copyright record of {package} no longer has the paragraphs from {first!r} "
                      f"to {last!r}: the notice table needs a look") from None
    return "\n\n".join(blocks[start:end + 1])


@functools.lru_cache(maxsize=None)  # GCC's components share their texts
def licence_file(path):
    """The text of a licence in a file of a Debian package."""
    try:
        return pathlib.Path(path).read_text(encoding="utf-8")
    except OSError as error:
        raise Refused(f"cannot read {path}: {error.strerror}") from None
