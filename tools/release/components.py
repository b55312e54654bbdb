# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""What the program is made of and what it needs of Windows: each component the linker may take
code from (by the names linkmap.RULES give them), and the parts of Windows it uses at run time."""

import dataclasses
import re

from . import Refused
from .project import NAME


@dataclasses.dataclass(frozen=True)
class Component:
    upstream: str  # the project that makes it
    url: str
    description: str
    # For a package whose copyright record is not machine-readable: the licence, the record's
    # paragraphs (first line of the first and of the last) to quote, and other licence texts.
    licence: str = None
    quote: tuple = ()
    texts: tuple = ()
    notice: str = None  # what the licence asks of us, where that is less than a notice


GCC_RUNTIME = dict(
    licence="GPL-3.0-or-later WITH GCC-exception-3.1",
    quote=(("GCC is Copyright (C)", "GCC is Copyright (C)"), ("GCC is free software;", " - libgcc (libgcc/,")),
    texts=(("GPL-3", "/usr/share/common-licenses/GPL-3"),
           ("GCC RUNTIME LIBRARY EXCEPTION", ("GCC RUNTIME LIBRARY EXCEPTION", "The availability of this Exception"))),
    notice="None: the GCC Runtime Library Exception lets a program compiled with GCC be conveyed under terms of "
           "its own choosing. Listed for completeness.")
COMPONENTS = {
    "libstdc++": Component("GCC", "https://gcc.gnu.org/", "The C++ standard library: strings and exceptions.",
                           **GCC_RUNTIME),
    "libgcc": Component("GCC", "https://gcc.gnu.org/", "GCC's runtime support: stack probes, unwinding, "
                        "thread-local storage, start-up and shut-down.", **GCC_RUNTIME),
    "mingw-w64-crt": Component("mingw-w64", "https://www.mingw-w64.org/", "The C runtime: process start-up, "
                               "printf and the glue to msvcrt.dll."),
    "gdtoa": Component("mingw-w64", "https://www.mingw-w64.org/", "David M. Gay's gdtoa, as mingw-w64 carries it: "
                       "the number formatting behind printf."),
    "winpthreads": Component("mingw-w64", "https://www.mingw-w64.org/", "POSIX threads for Windows, which "
                             "GCC's runtime uses for thread-local storage."),
}

# What the program needs of Windows at run time: imported DLLs and the programs it starts.
WINDOWS = {
    "KERNEL32.dll": ("library", "Windows base services: the error code of a failed launch, the system folder, "
                                "process start-up."),
    "SHELL32.dll": ("library", "The Windows shell: ShellExecuteExA, which starts PowerShell with administrator "
                               "rights."),
    "ADVAPI32.dll": ("library", "Windows advanced services: RtlGenRandom (SystemFunction036), which seeds the "
                                "stack protector's canary."),
    "msvcrt.dll": ("library", "The C runtime that comes with Windows: printf, system()."),
    "cmd.exe": ("application", "The command interpreter that system() hands the display command line to."),
    "powershell.exe": ("application", "Started twice with administrator rights and a hidden window to run netsh, "
                                      "and once by the display command line."),
    "netsh.exe": ("application", "Run by PowerShell: switches TCP timestamps on, and lists the TCP global "
                                 "settings."),
    "findstr.exe": ("application", 'Filters the listing for the line "RFC 1323" in the display command line.'),
}
STARTS = {NAME: ["cmd.exe", "powershell.exe"], "cmd.exe": ["powershell.exe", "findstr.exe"],
          "powershell.exe": ["netsh.exe"]}


def licence_files():
    """The files of Debian packages whose licence texts the notices quote whole."""
    return sorted({origin for component in COMPONENTS.values() for _, origin in component.texts
                   if isinstance(origin, str)})


# The copyright records' own licence names, as SPDX identifiers.
SPDX = {"ZPL-2.1": "ZPL-2.1", "expat": "MIT", "public-domain": "LicenseRef-public-domain",
        "Lucent": "LicenseRef-Lucent", "David-Gay": "LicenseRef-David-Gay", "Keith-Marshall": "LicenseRef-Keith-Marshall",
        "BSD-3-clause-Lockless": "BSD-3-Clause"}


def spdx(licence):
    """A record's licence field ("A and B", "A or B") as an SPDX expression."""
    names = re.split(r"\s+(and|or)\s+", licence)
    try:
        return " ".join(SPDX[name] if i % 2 == 0 else name.upper() for i, name in enumerate(names))
    except KeyError as unknown:
        raise Refused(f"no SPDX identifier for the licence {unknown.args[0]!r}: add it to SPDX in "
                      "tools/release/components.py") from None


def all_of(expressions):
    """One SPDX expression that requires each of EXPRESSIONS: code under several licences is under
    all of them at once."""
    unique = list(dict.fromkeys(expressions))
    if len(unique) == 1:
        return unique[0]
    return " AND ".join(f"({e})" if " OR " in e else e for e in unique)
