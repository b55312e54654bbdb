#!/usr/bin/python3
# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""The program behind every tool in tools/, each a link to this file: it runs the tool it is
called as (release/cli.py)."""

import pathlib
import sys

sys.dont_write_bytecode = True  # leave nothing behind in the checkout
# tools/, in place of this file's own folder, whose modules would pass for others (debian.py).
sys.path[0] = str(pathlib.Path(__file__).resolve().parent.parent)

from release import cli  # noqa: E402

sys.exit(cli.main(pathlib.Path(sys.argv[0]).name, sys.argv[1:]))
