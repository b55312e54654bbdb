# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""release-package: makes the release package from a release build folder, as the release preset
runs it (CMakeLists.txt), or around an executable signed by hand:

    tools/release-package BUILD_DIR [--executable FILE] [--paths-from DIR]

It signs the build's executable first when CODE_SIGNING_PKCS12 names a certificate (signing.py),
and packages a FILE signed by hand only if it is this build plus a signature the code-signing
policy accepts. Its last line says how the package is signed, and its SHA-256.
"""

import argparse
import hashlib
import os
import pathlib
import sys

from . import authenticode, build, codesigning, package, project, signing, workspace
from .display import shown
from .project import EXE, PackageError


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
        return codesigning.check_signature(exe, work)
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
            exe, verdict = _signed(work, built, environ, paths_from or os.getcwd())
        else:
            exe = built
        name, data = package.make(described, exe)
    partial = target.with_name(name + ".partial")
    with workspace.signals_held():  # no part of a package is left behind
        partial.write_bytes(data)
        partial.replace(target)
    return target, signed_state(verdict), hashlib.sha256(data).hexdigest()


def _signed(work, built, environ, paths_from):
    """(the executable signed by sign-exe's code with the CODE_SIGNING_* certificate, the
    code-signing policy's verdict on its signature)."""
    path = work.path / EXE
    path.write_bytes(built)
    try:
        pkcs12, password, url, timeout = signing.settings(environ, paths_from)
        verdict = signing.sign(path, project.NAME, pkcs12, password, url, timeout)
    except signing.Failed as error:
        raise PackageError(f"sign-exe: {error}; {EXE} was not signed, so no package was made") from None
    return path.read_bytes(), verdict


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
