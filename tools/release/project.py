# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""The names the release uses, and the one environment its tools run in."""

NAME = "enable-tcp-timestamps"
EXE = NAME + ".exe"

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
LICENCE_URL = "https://spdx.org/licenses/MIT.html"

# Written by CMake into a release build folder: what the packager needs to know of the build.
FACTS = "release-package.txt"


def package_name(version):
    """The package's file name without .zip, which is also the folder inside it."""
    return f"{NAME}-{version}-win64"


def zip_name(version):
    return package_name(version) + ".zip"


# Debian's tools, found where Debian installs them, and nothing of the caller's environment: a
# compiler flag, a CMake variable or a tool earlier in PATH would change what they make.
TOOL_PATH = "/usr/bin:/bin"


def environment(**extra):
    """The environment every tool of the release runs in: Debian's tools, the C locale (ld writes
    its map, and openssl its messages, in English), and EXTRA."""
    return {"PATH": TOOL_PATH, "LC_ALL": "C", **extra}


class PackageError(Exception):
    """The package cannot be made; the message says why, in one line."""


# The package catalogues: winget's identifier (its first part names the publisher) and manifest
# version, and the locale its manifests are written in.
WINGET_ID = "EnableTcpTimestamps.EnableTcpTimestamps"
WINGET_MANIFEST_VERSION = "1.28.0"
WINGET_LOCALE = "en-US"
