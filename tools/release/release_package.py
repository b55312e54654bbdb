# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""Makes the release package from a release build folder, as the release workflow does
(cmake --workflow --preset release runs it), or around an executable signed by hand.

With CODE_SIGNING_PKCS12 in the environment, it first signs the build's executable, as
tools/sign-exe does (see its --help; here CODE_SIGNING_PKCS12 must be an absolute path). With
--executable, it packages FILE instead, only if FILE is this build plus one signature that the
signing policy accepts. Either way the signature must chain to the anchors in trust/ of the
checkout this tool is in. Its last line says how the package is signed, and the package's SHA-256.
"""

import argparse
import hashlib
import os
import pathlib

from . import Refused, build, certificate_table, cli, package_format, project, sign_exe, signing_policy, workspace
from .display import say, shown

EXIT_STATUSES = {0: "the package is made: the last line says where, how it is signed, and its SHA-256",
                 1: "no package is made (an older one there is removed): the line says why"}
INTERRUPTED = "no package made"
REMEDIES = {signing_policy.CODE_SIGNING: sign_exe.SIGNING_REMEDY,
            signing_policy.TIME_STAMPING: sign_exe.TIME_STAMPING_REMEDY}


def release_build_folder(text):
    """A release build folder: one that holds the facts CMake writes there."""
    folder = cli.folder(text)
    if not os.access(folder / project.FACTS, os.R_OK):
        raise argparse.ArgumentTypeError(f"{shown(text)} is no release build folder (it has no {project.FACTS}): "
                                         "configure with the release preset first")
    return folder


def add_arguments(parser):
    parser.add_argument("build", metavar="BUILD_DIR", type=release_build_folder,
                        help="the release build folder: build/release")
    parser.add_argument("--executable", metavar="FILE", type=cli.readable_file,
                        help="package FILE, this build's executable signed by hand, instead of the build's own")


def run(args):
    target, state, digest = package_build(args.build, args.executable, os.environ)
    say(f"release-package: {target}: {state}; SHA-256 {digest}")
    return 0


def package_build(build_dir, executable, environ):
    """Makes the package in BUILD_DIR; returns its path, how it is signed (signed_state) and its
    SHA-256. EXECUTABLE: a file signed by hand to package instead of the build's own."""
    written = build.read_facts(build_dir)
    target = pathlib.Path(build_dir) / project.zip_name(written["version"])
    # A package left from an earlier run must not pass for this run's if this one fails.
    target.unlink(missing_ok=True)
    facts = build.describe(written, environ)
    built = facts.executable.read_bytes()
    with workspace.Workspace("release-package-") as work:
        verdict = None
        if executable is not None:
            exe = pathlib.Path(executable).read_bytes()
            verdict = check_hand_signed(exe, built, work, f"--executable {shown(str(executable))}")
        elif "CODE_SIGNING_PKCS12" in environ:
            signing = sign_exe.settings(environ)
            exe, verdict = sign_exe.sign(built, project.NAME, signing, work, name=shown(str(facts.executable)))
        else:
            exe = built
        name, data = package_format.make(facts, exe)
    partial = target.with_name(name + ".partial")
    with workspace.signals_held():  # no part of a package is left behind
        partial.write_bytes(data)
        partial.replace(target)
    return target, signed_state(verdict), hashlib.sha256(data).hexdigest()


def check_hand_signed(exe, built, work, name):
    """An executable signed by hand (NAME, in messages) is this build plus one signature the
    policy accepts, anchored in this checkout. Returns the policy's verdict."""
    try:
        if certificate_table.signature(exe) is None:
            raise Refused("it is not signed; for an unsigned package, leave --executable out")
        if certificate_table.remove(exe) != built:
            raise Refused("it is not this build plus a signature: removing its signature does not give back the "
                          "build's executable")
        code_signing, time_stamping = (signing_policy.checkout_anchors(purpose, remedy)
                                       for purpose, remedy in REMEDIES.items())
        return signing_policy.check_signature(exe, work, code_signing, time_stamping)
    except Refused as refusal:
        raise refusal.about(name) from None


def signed_state(verdict):
    """How the release is signed, in the words of the packager's last line."""
    if verdict is None:
        return "UNSIGNED"
    if verdict.timestamped_at is None:
        return (f"signed by {verdict.signer.subject}, NOT time-stamped: without a timestamp the signature stops "
                "being valid when the certificate expires (set CODE_SIGNING_TIMESTAMP_URL)")
    return f"signed by {verdict.signer.subject} and time-stamped"
