# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""What the whole project knows of its releases: the program's name, what a version is, the
package's file name and members, the licence, and where the checkout keeps its signing anchors."""

import re

NAME = "enable-tcp-timestamps"
EXE = NAME + ".exe"

# A version, as project(... VERSION ...) in CMakeLists.txt gives it and every name below holds it.
VERSION = r"\d+\.\d+\.\d+"

# The package's members, in the zip's order; SHA256SUMS covers all the others.
README = "README.txt"
CHANGELOG = "CHANGELOG.md"
LICENCE = "LICENSE.txt"
NOTICES = "THIRD-PARTY-NOTICES.txt"
SBOM = NAME + ".cdx.json"
SUMS = "SHA256SUMS"
MEMBERS = (EXE, README, CHANGELOG, LICENCE, NOTICES, SBOM, SUMS)
# The members copied from the source tree, and where they are there.
FROM_SOURCE = {README: "package/README.txt", CHANGELOG: "CHANGELOG.md", LICENCE: "LICENSE"}
# The members people read: with CR LF line ends, which every Notepad shows as lines.
FOR_PEOPLE = (README, CHANGELOG, LICENCE, NOTICES)

LICENCE_ID = "MIT"

# Written by CMake into a release build folder: what the packager needs to know of the build.
FACTS = "release-package.txt"

# The certificates that anchor trust in this project's signed releases, one PEM file a kind, in
# the checkout: the CAs that issue the publisher's code-signing certificate, and the roots of the
# time-stamping authorities it uses. Empty files: the releases are unsigned.
CODE_SIGNING_ANCHORS = "trust/code-signing.pem"
TIME_STAMPING_ANCHORS = "trust/time-stamping.pem"


def package_name(version):
    """The package's file name without .zip, which is also the folder inside it."""
    return f"{NAME}-{version}-win64"


def zip_name(version):
    return package_name(version) + ".zip"


def zip_name_pattern():
    """A regular expression that finds a package's file name, its version the first group."""
    return re.escape(NAME) + "-(" + VERSION + r")-win64\.zip"


def version_of(package_name_or_zip):
    """The version a package's folder or file name names, or None where it names none."""
    found = re.fullmatch(re.escape(NAME) + "-(" + VERSION + r")-win64(?:\.zip)?", package_name_or_zip)
    return found[1] if found else None
