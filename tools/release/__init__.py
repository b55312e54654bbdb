# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""What makes and checks a release of enable-tcp-timestamps, one module per job:

    cli                the tools' one front door: arguments, help, exit statuses, one line a refusal
    project            what the whole project knows: names, versions, the package's members, anchors
    workspace          a private temporary folder, and Debian's tools run in it, that no signal leaves behind
    display            text taken from a package, made safe to print
    source             the checkout: its version, its files, its commit
    changelog          the changelog's entry of a version: its date and notes
    build              the release build, run in isolation, and what its folder says
    linkmap            GNU ld's map: what went into the executable, and by which rule
    debian             Debian's records: packages, versions, copyright records
    components         what the program is made of, and what it needs of Windows
    licences           the licence terms of each linked component, from its Debian package's record
    notices            THIRD-PARTY-NOTICES.txt
    sbom               the CycloneDX SBOM
    ziparchive         the zip: its writer and its strict reader, side by side
    package_format     the package: its members made from a build, and read back from a download
    certificate_table  where an executable's Authenticode signature lies, what it covers, attached and removed
    signing_policy     who may sign a release and what its signature must be: the one policy
    timestamping       an RFC 3161 timestamp asked of a time-stamping authority
    sign_exe           tools/sign-exe: signs an executable with the certificate the environment names
    release_package    tools/release-package: the packaging step, signed or not
    verify_release     tools/verify-release: checks a downloaded package against this checkout
    catalog_manifests  tools/catalog-manifests: winget's and Scoop's manifests of a published package

The programs in tools/ are thin entry points into cli.
"""


class Refused(Exception):
    """An input or a request is refused: the message is its one-line reason, ending with the rule
    it breaks where a table of rules names one (signing_policy.RULES)."""

    def __init__(self, reason, rule=None):
        super().__init__(f"{reason} (rule: {rule})" if rule else reason)
        self.reason, self.rule = reason, rule

    def about(self, subject):
        """The same refusal, said of SUBJECT (a file, say)."""
        return type(self)(f"{subject}: {self.reason}", self.rule)


class Mistake(Refused):
    """A refusal of what the tool was asked: an argument, or a setting of the environment, that
    cannot be used as it is (exit status 2, where other refusals are 1)."""
