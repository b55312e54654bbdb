# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""What the program is made of and what it needs of Windows: each component the linker may take
code from (by the names linkmap.RULES give them), its licence terms as its Debian package's
copyright record gives them, and the parts of Windows it uses at run time."""

import dataclasses
import re

from . import Refused, debian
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


# What the copyright records say of each linked component.

@dataclasses.dataclass
class Linked:
    """One statically linked component as found in the link map, with its licence terms."""
    name: str
    component: Component
    package: object  # the debian.Package its archives came from
    archives: dict  # archive or object file -> its members linked (empty for an object)
    sources: dict  # upstream source -> debian.Terms
    uses: set  # the components and DLLs its code was linked for
    licence: str = ""
    copyright: str = ""
    texts: list = dataclasses.field(default_factory=list)  # (name, origin, text)


def add_licence_terms(entry, owner, installed):
    """Fills in an entry's licence, copyright and licence texts from its package's copyright record
    (and files of its own for some texts, whose OWNER and INSTALLED package build.describe() found)."""
    component, package = entry.component, entry.package.name
    if component.licence:  # a free-form record: quote it
        entry.licence = component.licence
        entry.copyright = "\n\n".join(debian.quote(package, first, last) for first, last in component.quote)
        for name, origin in component.texts:
            if isinstance(origin, str):
                holder = installed[owner[origin]]
                where = f"{origin}, from the Debian package {holder.name} {holder.version}"
                entry.texts.append((name, where, debian.licence_file(origin)))
            else:
                entry.texts.append((name, f"the copyright record of {package}", debian.quote(package, *origin)))
        return
    if not entry.sources:
        raise Refused(f"RULES name no upstream source for {entry.name}, so its licence cannot be looked up")
    entry.sources = debian.terms(package, entry.sources)
    paragraphs = list(dict.fromkeys(entry.sources.values()))
    entry.licence = all_of(spdx(terms.licence) for terms in paragraphs)
    entry.copyright = "\n".join(dict.fromkeys(line for terms in paragraphs for line in terms.copyright.splitlines()))
    for terms in paragraphs:
        entry.texts.append((terms.licence, f"the copyright record of {package}", terms.text))
