# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""Runs a command under a limit of processor time and reports what it took, measured from here.

    measured.py REPORT SECONDS COMMAND [ARGS...]

Linux counts a child's peak memory from the process it was forked from (a child's high-water mark
starts at its parent's), so a command started straight from the tests' own large process would
seem as large. Started from this small one, it is measured as itself. REPORT gets
{"maxrss": KiB, "cpu": seconds}; the exit status is COMMAND's.
"""

import json
import os
import resource
import sys


def main(report, seconds, command):
    pid = os.fork()
    if pid == 0:
        resource.setrlimit(resource.RLIMIT_CPU, (seconds, seconds))
        os.execvp(command[0], command)
    _, status, usage = os.wait4(pid, 0)
    with open(report, "w", encoding="utf-8") as out:
        json.dump({"maxrss": usage.ru_maxrss, "cpu": usage.ru_utime + usage.ru_stime}, out)
    return os.waitstatus_to_exitcode(status)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], int(sys.argv[2]), sys.argv[3:]))
