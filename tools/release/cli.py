# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""The tools' one front door. Each tool is a module with a docstring (its --help), EXIT_STATUSES
(what 0 and 1 mean for it), add_arguments(parser) and run(args), which returns 0 or raises. Here,
for every tool alike:

- it runs under Debian's Python, whose packages it imports, whatever python3 comes first on PATH;
- arguments are parsed with argparse; a mistake, or an argument that cannot be read or written
  (argparse's, or Mistake), is one line and exit status 2;
- a refusal (Refused) is one line and exit status 1, and so is an interruption;
- nothing reaches the terminal unescaped, and no traceback at all.
"""

import argparse
import importlib
import os
import pathlib
import sys

from . import Mistake, Refused, workspace
from .display import say, shown

DEBIAN_PYTHON = "/usr/bin/python3"
# The tools, by the names of their programs in tools/.
MODULES = {"release-package": "release_package", "sign-exe": "sign_exe", "verify-release": "verify_release",
           "catalog-manifests": "catalog_manifests"}
# What the tools import beyond Python's own library, and the Debian packages that hold it.
DEBIAN_PACKAGES = {"asn1crypto": "python3-asn1crypto", "cryptography": "python3-cryptography",
                   "debian": "python3-debian", "yaml": "python3-yaml"}
MISTAKE = 2


class Parser(argparse.ArgumentParser):
    """argparse's parser, saying a mistake in one line, as the tool's other lines begin."""

    def error(self, message):
        say(f"{self.prog.removeprefix('tools/')}: {message} (--help tells more)", sys.stderr)
        sys.exit(MISTAKE)


def main(tool, argv):
    """Runs the tool named TOOL (as in tools/) with the arguments ARGV; returns its exit status."""
    _under_debian_python()
    if tool not in MODULES:
        say(f"{shown(tool)}: run one of {', '.join('tools/' + name for name in MODULES)}", sys.stderr)
        return MISTAKE
    try:
        module = importlib.import_module(f".{MODULES[tool]}", __package__)
    except ImportError as error:
        return _missing(tool, error)
    parser = Parser(prog=f"tools/{tool}", description=module.__doc__, epilog=_exit_statuses(module),
                    formatter_class=argparse.RawDescriptionHelpFormatter)
    module.add_arguments(parser)
    options = argv[:argv.index("--")] if "--" in argv else argv
    if "-h" in options or "--help" in options:  # before any argument is looked at
        parser.print_help()
        return 0
    args = parser.parse_args(argv)
    verdict = getattr(module, "VERDICT", None)  # verify-release: a refusal is its FAILED verdict
    try:
        return module.run(args)
    except Mistake as mistake:
        say(f"{tool}: {mistake}", sys.stderr)
        return MISTAKE
    except Refused as refusal:
        _refused(tool, verdict, str(refusal))
    except (workspace.Interrupted, KeyboardInterrupt) as interruption:
        name = str(interruption) if isinstance(interruption, workspace.Interrupted) else "SIGINT"
        _refused(tool, verdict, f"interrupted by {name}" + ("" if verdict else f"; {module.INTERRUPTED}"))
    except ImportError as error:
        return _missing(tool, error)
    except Exception as error:  # a fault of ours still ends in one line, never a traceback
        _refused(tool, verdict, f"internal error ({type(error).__name__}: {shown(str(error))})")
    return 1


def _refused(tool, verdict, reason):
    if verdict:
        say(f"{tool}: {verdict}{reason}")
    else:
        say(f"{tool}: {reason}", sys.stderr)


def _exit_statuses(module):
    statuses = {**module.EXIT_STATUSES, MISTAKE: "a mistake on the command line or in the environment, or an "
                                                 "argument that cannot be read or written"}
    return "exit status:\n" + "".join(f"  {status}  {meaning}\n" for status, meaning in statuses.items())


def _under_debian_python():
    """Starts the tool anew under Debian's Python where another one runs it (python3 tools/... with
    a Python of one's own first on PATH): Debian's packages are Debian's Python's."""
    if os.path.realpath(sys.executable) == os.path.realpath(DEBIAN_PYTHON) or not os.access(DEBIAN_PYTHON, os.X_OK):
        return
    os.execv(DEBIAN_PYTHON, [DEBIAN_PYTHON, *sys.argv])


def _missing(tool, error):
    module = (error.name or "").split(".")[0]
    package = DEBIAN_PACKAGES.get(module, f"the one that holds the Python module {module}")
    say(f"{tool}: needs the Debian package {package} ('make test' installs it)", sys.stderr)
    return MISTAKE


# Argument types: a path that cannot be used is a mistake on the command line, said by argparse.

def readable_file(text):
    """A file that can be read."""
    path = pathlib.Path(text)
    if not path.exists():
        raise argparse.ArgumentTypeError(f"{shown(text)}: no such file")
    if not path.is_file() or not os.access(path, os.R_OK):
        raise argparse.ArgumentTypeError(f"{shown(text)}: not a file that can be read")
    return path


def writable_file(text):
    """A file that can be read and written in place."""
    path = readable_file(text)
    if not os.access(path, os.W_OK):
        raise argparse.ArgumentTypeError(f"{shown(text)}: a file that cannot be written")
    return path


def folder(text):
    """A folder that exists."""
    path = pathlib.Path(text)
    if not path.is_dir():
        raise argparse.ArgumentTypeError(f"{shown(text)}: no such folder")
    return path


def output_folder(text):
    """A folder to write into: one that exists and can be written, or can be made."""
    path = pathlib.Path(text)
    existing = path
    while not existing.exists() and existing != existing.parent:
        existing = existing.parent
    if not existing.is_dir():
        raise argparse.ArgumentTypeError(f"{shown(str(existing))} is a file, not a folder")
    if not os.access(existing, os.W_OK | os.X_OK):
        raise argparse.ArgumentTypeError(f"{shown(str(existing))}: a folder that cannot be written")
    return path
