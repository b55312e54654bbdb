# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""Runs a command and waits until every process it started has ended, detached ones included.

    subreaper.py REPORT COMMAND [ARGS...]

As a child subreaper (Linux's PR_SET_CHILD_SUBREAPER), this process becomes the parent of any
descendant whose own parent ends first, as the stand-in shell's detached launches do. Once COMMAND
has ended, it waits for each of those in turn, so that a late start cannot go unseen, and writes
REPORT: a JSON list of {"pid", "status"} of every such process (status as subprocess gives it:
negative for a signal). It exits with COMMAND's own status.
"""

import ctypes
import json
import os
import subprocess
import sys

PR_SET_CHILD_SUBREAPER = 36


def main():
    report, command = sys.argv[1], sys.argv[2:]
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit(f"subreaper: prctl: {os.strerror(ctypes.get_errno())}")
    status = subprocess.run(command).returncode  # standard streams pass straight through
    ended = []
    while True:
        try:
            pid, wait_status = os.wait()
        except ChildProcessError:
            break
        ended.append({"pid": pid, "status": os.waitstatus_to_exitcode(wait_status)})
    with open(report, "w") as out:
        json.dump(ended, out)
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main())
