# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""What makes and checks a release of enable-tcp-timestamps, one module per job:

    project       the names the release uses, and the one environment its tools run in
    workspace     a private temporary folder, and the tools run in it, that no signal leaves behind
    display       text taken from a package, made safe to print
    source        the source tree: its version, its files, its commit
    changelog     the changelog's entry of a version: its date and notes
    build         the release build, run in isolation, and what its folder says
    linkmap       GNU ld's map: what went into the executable, and by which rule
    debian        Debian's records: packages, versions, copyright records
    components    what the program is made of and what it needs of Windows
    notices       THIRD-PARTY-NOTICES.txt
    sbom          the CycloneDX SBOM
    ziparchive    the zip: its writer and its strict reader, side by side
    authenticode  a Windows executable's signature: where it is, what it covers
    codesigning   the one code-signing policy
    package       the package as a whole: make it, read it
    packager      release-package: package a build, signed by the environment's certificate or by hand
    signing       sign-exe: sign the executable with the certificate the environment names
    verify        verify-release: check a downloaded package against this source
    catalog       winget and Scoop manifests made from a published package

The programs in tools/ are thin entry points over these modules.
"""
