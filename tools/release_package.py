#!/usr/bin/python3
# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""The release package, made from a release build folder:

    tools/release_package.py BUILD_DIR [--executable FILE]

It reads what the linker put into the executable from the linker's map, matches every object and
archive member to a component and licence (RULES, below), and writes BUILD_DIR/NAME.zip holding the
executable (signed first when CODE_SIGNING_PKCS12 is set), the README, the changelog, the licence,
THIRD-PARTY-NOTICES.txt, the CycloneDX SBOM and SHA256SUMS. With --executable, FILE goes in instead
of the build's own executable: one signed by hand (a key on a hardware token, say). The same
source on the same toolchain
gives the same zip, byte for byte: its date comes from the changelog (or SOURCE_DATE_EPOCH), and
the zip is written here, member by member, with nothing that varies.

tools/verify-release makes the package it compares a download with by calling make_package() on
its own rebuild. Needs Python's standard library and dpkg: licence records and versions come from
the Debian packages the toolchain was installed from.
"""

import dataclasses
import datetime
import functools
import hashlib
import json
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import textwrap
import uuid
import zlib

NAME = "enable-tcp-timestamps"
EXE = NAME + ".exe"
SBOM = NAME + ".cdx.json"
NOTICES = "THIRD-PARTY-NOTICES.txt"
SUMS = "SHA256SUMS"
AUTHORS = "The enable-tcp-timestamps authors"
FACTS = "release-package.txt"  # written by CMake into the build folder (see CMakeLists.txt)
# The package's members, in the zip's order; SHA256SUMS covers all the others.
MEMBERS = (EXE, "README.md", "CHANGELOG.md", "LICENSE.txt", NOTICES, SBOM, SUMS)
SIGN_EXE = pathlib.Path(__file__).resolve().parent / "sign-exe"
# The release is built with Debian's toolchain, found where Debian installs it, and nothing of the
# caller's environment: compiler flags, CMake variables or a tool earlier in PATH would change it.
TOOL_PATH = "/usr/bin:/bin"


class PackageError(Exception):
    """The package cannot be made; the message says why, in one line."""


# What the linker may put into the executable. Each input of the link map is matched by the first
# rule whose archive (or object) and member fit; an input that no rule covers stops the release, so
# that a new toolchain never ships code nobody has accounted for. "{stem}" in a source stands for
# the member's name without its prefix and ".o": the upstream file it was compiled from, which is
# what the Debian copyright record is looked up by; a rule may name more than one source.
#   (archive or object, member pattern, component, upstream sources)
RULES = [
    ("objects.a", r"main\.cpp\.obj|enable-tcp-timestamps\.rc\.res", NAME, None),
    ("crt2.o", None, "mingw-w64-crt", "mingw-w64-crt/crt/crtexe.c"),
    ("libmingw32.a", r"lib64_libmingw32_a-(?P<stem>[\w-]+)\.o", "mingw-w64-crt", "mingw-w64-crt/crt/{stem}.c"),
    ("libmingwex.a", r"lib64_libmingwex_a-(?P<stem>mingw_matherr|strnlen|wcsnlen)\.o", "mingw-w64-crt",
     "mingw-w64-crt/misc/{stem}.c"),
    ("libmingwex.a", r"lib64_libmingwex_a-(?P<stem>mingw_vfprintf|mingw_vsprintf|mingw_pformat)\.o",
     "mingw-w64-crt", "mingw-w64-crt/stdio/{stem}.c"),
    ("libmingwex.a", r"lib64_libmingwex_a-(?P<stem>dmisc|gdtoa|gmisc|misc)\.o", "gdtoa",
     "mingw-w64-crt/gdtoa/{stem}.c"),
    ("libmsvcrt.a", r"lib64_libmsvcrt_(extra|common)_a-(?P<stem>__p__fmode|__p__commode|__p__acmdln|"
     r"invalid_parameter_handler|wcrtomb|mbrtowc)\.o", "mingw-w64-crt", "mingw-w64-crt/misc/{stem}.c"),
    ("libmsvcrt.a", r"lib64_libmsvcrt_(extra|common)_a-(?P<stem>mingw_lock|acrt_iob_func)\.o", "mingw-w64-crt",
     "mingw-w64-crt/stdio/{stem}.c"),
    ("libmsvcrt.a", r"lib64_libmsvcrt_extra_a-(?P<stem>rand_s)\.o", "mingw-w64-crt", "mingw-w64-crt/secapi/{stem}.c"),
    ("libpthread.a", r"libwinpthread_la-(?P<stem>mutex|thread|misc|rwlock|spinlock|cond|sched)\.o", "winpthreads",
     ("mingw-w64-libraries/winpthreads/src/{stem}.c", "mingw-w64-libraries/winpthreads/include/pthread.h")),
    ("libstdc++.a", r"[\w+-]+\.o", "libstdc++", None),
    ("libssp.a", r"ssp\.o", "libssp", None),
    ("libgcc.a", r"[\w+-]+\.o", "libgcc", None),
    ("libgcc_eh.a", r"[\w+-]+\.o", "libgcc", None),
    ("crtbegin.o", None, "libgcc", None),
    ("crtend.o", None, "libgcc", None),
    # Import libraries: no code of theirs ships, only the names of Windows' own DLLs' functions.
    ("libkernel32.a", r"libkernel32(h|t|s\d+)\.o", "KERNEL32.dll", None),
    ("libshell32.a", r"libshell32(h|t|s\d+)\.o", "SHELL32.dll", None),
    ("libadvapi32.a", r"libadvapi32(h|t|s\d+)\.o", "ADVAPI32.dll", None),
    ("libmsvcrt.a", r"libmsvcrt_def(h|t|s\d+)\.o", "msvcrt.dll", None),
]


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
    "libssp": Component("GCC", "https://gcc.gnu.org/", "GCC's stack protector: the canary and what happens "
                        "when it is found overwritten.", **GCC_RUNTIME),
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
    "ADVAPI32.dll": ("library", "Windows advanced services: CryptGenRandom, for the stack protector's random "
                                "canary."),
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

# The copyright records' own licence names, as SPDX identifiers.
SPDX = {"ZPL-2.1": "ZPL-2.1", "expat": "MIT", "public-domain": "LicenseRef-public-domain",
        "Lucent": "LicenseRef-Lucent", "David-Gay": "LicenseRef-David-Gay", "Keith-Marshall": "LicenseRef-Keith-Marshall",
        "BSD-3-clause-Lockless": "BSD-3-Clause"}


# The build folder and the release's date.

def read_facts(build):
    """What CMake wrote about the build (FACTS): paths of the executable, map, tools and sources."""
    path = pathlib.Path(build) / FACTS
    try:
        lines = path.read_text().splitlines()
    except OSError as error:
        raise PackageError(f"{path}: {error.strerror}: configure with the release preset first") from None
    facts = dict(line.split("=", 1) for line in lines if "=" in line)
    missing = {"version", "source", "executable", "map", "objects", "compiler", "rc-compiler", "cmake"} - set(facts)
    if missing:
        raise PackageError(f"{path} lacks {', '.join(sorted(missing))}")
    return facts


CHANGELOG_ENTRY = re.compile(r"## \[(?P<version>[^\]]+)\] - (?P<date>\d{4}-\d{2}-\d{2})")


def release_date(source, version, environ=os.environ):
    """The release's date: SOURCE_DATE_EPOCH where set, else its changelog entry's date (midnight UTC)."""
    epoch = environ.get("SOURCE_DATE_EPOCH")
    if epoch is not None:
        if not re.fullmatch(r"\d{1,12}", epoch):
            raise PackageError(f"SOURCE_DATE_EPOCH={epoch!r} is not a number of seconds")
        date = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc)
    else:
        changelog = pathlib.Path(source) / "CHANGELOG.md"
        dates = [m["date"] for m in map(CHANGELOG_ENTRY.fullmatch, changelog.read_text().splitlines())
                 if m and m["version"] == version]
        if not dates:
            raise PackageError(f"CHANGELOG.md has no entry for version {version} "
                               f"(a line '## [{version}] - YYYY-MM-DD'): no package made")
        try:
            date = datetime.datetime.strptime(dates[0], "%Y-%m-%d").replace(tzinfo=datetime.timezone.utc)
        except ValueError:
            raise PackageError(f"CHANGELOG.md: the entry for {version} has no real date: {dates[0]}") from None
    if not 1980 <= date.year <= 2107:  # what a zip's timestamps can hold
        raise PackageError(f"the release date {date:%Y-%m-%d} is outside 1980-2107, which a zip cannot record")
    return date


# The link map.

@dataclasses.dataclass(frozen=True)
class Input:
    path: str  # the object or archive, as the linker names it
    member: str = None  # the archive member, or None for an object linked whole

    @property
    def name(self):
        base = os.path.basename(self.path)
        return f"{base}({self.member})" if self.member else base


ARCHIVE_MEMBER = re.compile(r"(?P<path>.+\.a)\((?P<member>[^()]+)\)")
REFERENCE = re.compile(r"(?P<by>.+?) \((?P<symbol>[^()]*)\)")


def as_input(text):
    found = ARCHIVE_MEMBER.fullmatch(text)
    return Input(found["path"], found["member"]) if found else Input(text)


def parse_map(text):
    """Every input that went into the executable, in the map's order, and what each archive member
    was included for: {input: the input whose reference pulled it in, or None}."""
    lines = text.splitlines()
    included, loaded = {}, []
    try:
        at = lines.index("Archive member included to satisfy reference by file (symbol)") + 1
    except ValueError:
        raise PackageError("the link map has no list of archive members (is it GNU ld's -Map output, in English?)") from None
    while at < len(lines) and (not lines[at] or lines[at][0].isspace() or ARCHIVE_MEMBER.match(lines[at])):
        line = lines[at]
        at += 1
        if not line.strip() or line[0].isspace():
            continue
        # "archive(member)", then the reference on the same line (short names) or on the next
        head, _, rest = line.partition("  ")
        member = as_input(head.strip())
        if not rest.strip() and at < len(lines) and lines[at][:1].isspace():
            rest = lines[at]
            at += 1
        rest = rest.strip()
        reference = REFERENCE.fullmatch(rest)
        included[member] = as_input(reference["by"]) if reference and reference["by"] else None
    for line in lines:
        if line.startswith("LOAD "):
            path = line[5:]
            if path not in ("dll stuff", "linker stubs") and not path.endswith(".a"):
                loaded.append(Input(path))
    if not included:
        raise PackageError("the link map lists no archive members")
    objects = list(dict.fromkeys(loaded))
    return objects + list(included), {**{o: None for o in objects}, **included}


def classify(inputs):
    """{input: (component, upstream source or None)}; every input must be covered by a rule."""
    found, unaccounted = {}, []
    for item in inputs:
        base = os.path.basename(item.path)
        for archive, members, component, source in RULES:
            if base != archive or (members is None) != (item.member is None):
                continue
            match = re.fullmatch(members, item.member) if members else True
            if match:
                stem = match.groupdict().get("stem") if members else None
                sources = (source,) if isinstance(source, str) else source or ()
                found[item] = (component, tuple(s.format(stem=stem) for s in sources))
                break
        else:
            unaccounted.append(item)
    if unaccounted:
        names = ", ".join(f"{i.name} (from {i.path})" for i in unaccounted)
        raise PackageError(f"the link map holds code that no rule of RULES in tools/release_package.py covers: "
                           f"{names}. Account for it (component and licence) before shipping")
    return found


# Debian's records: which package a file came from, its version, its copyright record.

@dataclasses.dataclass(frozen=True)
class Package:
    name: str
    version: str
    architecture: str

    @property
    def upstream_version(self):
        """Debian's version without its epoch and revision."""
        version = self.version.split(":", 1)[-1]
        return version.rsplit("-", 1)[0] if "-" in version else version

    @property
    def purl(self):
        quote = lambda text: re.sub(r"[^A-Za-z0-9.\-_~]", lambda m: "%%%02X" % ord(m.group()), text)  # noqa: E731
        return f"pkg:deb/debian/{quote(self.name)}@{quote(self.version)}?arch={quote(self.architecture)}"


def owners(paths):
    """{path: Debian package name} for files installed from Debian packages."""
    paths = sorted(set(paths))
    if not paths:
        return {}
    done = subprocess.run(["dpkg-query", "-S", "--", *paths], capture_output=True, text=True, env=tool_environment())
    found = {}
    for line in done.stdout.splitlines():
        names, _, path = line.partition(": ")
        if path in paths and "diversion" not in names:
            found[path] = names.split(", ")[0].split(":")[0]
    missing = [p for p in paths if p not in found]
    if missing:
        raise PackageError(f"not installed from a Debian package, so its licence is unknown: {', '.join(missing)}")
    return found


def packages(names):
    """{name: Package} with the exact versions installed here."""
    names = sorted(set(names))
    done = subprocess.run(["dpkg-query", "-W", "-f", "${Package}\t${Version}\t${Architecture}\n", "--", *names],
                          capture_output=True, text=True, env=tool_environment())
    found = {}
    for line in done.stdout.splitlines():
        name, version, architecture = line.split("\t")
        if version:
            found[name] = Package(name, version, architecture)
    missing = [n for n in names if n not in found]
    if missing:
        raise PackageError(f"dpkg knows no installed version of {', '.join(missing)}")
    return found


def tool_environment(**extra):
    """The environment a tool of the release runs in: Debian's tools, the C locale, and EXTRA."""
    return {"PATH": TOOL_PATH, "LC_ALL": "C", **extra}


def paragraphs(text):
    return [p.strip("\n") for p in re.split(r"\n[ \t]*\n", text) if p.strip()]


def dep5_fields(paragraph):
    """A DEP-5 paragraph's fields: {name: (first line, text of the continuation lines)}."""
    fields, name = {}, None
    for line in paragraph.splitlines():
        if line[:1] in (" ", "\t") and name:
            first, body = fields[name]
            line = line[1:] if line[:1] == " " else line.lstrip("\t")
            fields[name] = (first, body + ["" if line.strip() == "." else line])
        elif ":" in line:
            name, value = line.split(":", 1)
            fields[name] = (value.strip(), [])
    return {k: (first, "\n".join(body)) for k, (first, body) in fields.items()}


def dep5_glob(pattern):
    """A Files: pattern as a regular expression: * and ? match any characters, slashes included."""
    return re.compile("".join(".*" if c == "*" else "." if c == "?" else re.escape(c) for c in pattern))


@dataclasses.dataclass(frozen=True)
class Terms:
    """One stanza of a copyright record: who holds the copyright, and under which licence."""
    copyright: str
    licence: str  # the record's own name for it
    text: str  # the licence's text


@functools.lru_cache(maxsize=None)  # several components come from one package
def copyright_record(package):
    path = pathlib.Path("/usr/share/doc") / package / "copyright"
    try:
        return path.read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as error:
        raise PackageError(f"cannot read {path}, the copyright record of {package}: {error}") from None


@functools.lru_cache(maxsize=None)
def dep5_record(package):
    """The package's machine-readable record, read once: its Files stanzas as (compiled patterns,
    Terms), in the record's order."""
    stanzas = [dep5_fields(p) for p in paragraphs(copyright_record(package))]
    if not stanzas or not stanzas[0].get("Format", ("",))[0].startswith("http"):
        raise PackageError(f"the copyright record of {package} is not machine-readable (DEP-5)")
    texts = {f["License"][0]: f["License"][1] for f in stanzas if "License" in f and "Files" not in f}
    files = []
    for stanza in stanzas[1:]:
        if "Files" in stanza:
            licence, text = stanza["License"]
            copyright_ = "\n".join(filter(None, stanza["Copyright"])).strip()
            patterns = [dep5_glob(p) for p in " ".join(stanza["Files"]).split()]
            files.append((patterns, Terms(copyright_, licence, text or texts.get(licence, ""))))
    return files


def dep5_terms(package, sources):
    """{source: Terms} from the package's machine-readable record; the last stanza that matches wins."""
    found = {}
    for source in sources:
        terms = None
        for patterns, stanza_terms in dep5_record(package):
            if any(pattern.fullmatch(source) for pattern in patterns):
                terms = stanza_terms
        if terms is None or not terms.text:
            raise PackageError(f"the copyright record of {package} gives no licence text for {source}")
        found[source] = terms
    return found


def quote_record(package, first, last):
    """The paragraphs of a free-form record from the one starting with FIRST to the one with LAST."""
    blocks = paragraphs(copyright_record(package))
    try:
        start = next(i for i, b in enumerate(blocks) if b.startswith(first))
        end = next(i for i in range(start, len(blocks)) if blocks[i].startswith(last))
    except StopIteration:
        raise PackageError(f"the copyright record of {package} no longer has the paragraphs from {first!r} "
                           f"to {last!r}: the notice table needs a look") from None
    return "\n\n".join(blocks[start:end + 1])


def spdx(licence):
    """A record's licence field ("A and B") as an SPDX expression."""
    names = re.split(r"\s+(and|or)\s+", licence)
    try:
        return " ".join(SPDX[n] if i % 2 == 0 else n.upper() for i, n in enumerate(names))
    except KeyError as unknown:
        raise PackageError(f"no SPDX identifier for the licence {unknown.args[0]!r}: add it to SPDX in "
                           "tools/release_package.py") from None


# What went into this build.

@dataclasses.dataclass
class Linked:
    """One statically linked component as found in the map."""
    name: str
    component: Component
    package: Package
    archives: dict  # archive or object file -> its members linked (empty for an object)
    sources: dict  # upstream source -> Terms
    licence: str
    copyright: str
    texts: list  # (name, origin, text)
    uses: set  # the components and DLLs its code was linked for


@dataclasses.dataclass
class Facts:
    """Everything the package says about a build, but for the executable's own bytes."""
    version: str
    date: datetime.datetime
    source: pathlib.Path
    linked: list
    dlls: list  # the Windows DLLs it imports
    toolchain: dict  # package name -> (Package, what of it the build used)


def depfile_headers(objects):
    """The files each object's compiler depfile (OBJECT.d) names."""
    names = []
    for obj in objects:
        depfile = pathlib.Path(obj + ".d")
        if depfile.exists():
            text = depfile.read_text().replace("\\\n", " ")
            for word in re.split(r"(?<!\\)\s+", text.split(":", 1)[-1]):
                if word:
                    names.append(word.replace("\\ ", " "))
    if not names:
        raise PackageError("the build left no compiler dependency files, so its headers cannot be accounted for")
    return names


def tool_path(name):
    found = shutil.which(name, path=TOOL_PATH) if "/" not in name else name
    if not found:
        raise PackageError(f"cannot find the build's tool {name}")
    return os.path.normpath(found)


def describe_build(build, environ=os.environ):
    """Facts about a release build folder, from its link map, depfiles and Debian's records."""
    build = pathlib.Path(build)
    facts = read_facts(build)
    version, source = facts["version"], pathlib.Path(facts["source"])
    date = release_date(source, version, environ)
    try:
        inputs, included_for = parse_map(pathlib.Path(facts["map"]).read_text())
    except OSError as error:
        raise PackageError(f"cannot read the link map {facts['map']}: {error.strerror}") from None
    rules = classify(inputs)

    def file_of(item):
        path = item.path if os.path.isabs(item.path) else str(build / item.path)
        return os.path.normpath(path)

    shipped = {i: file_of(i) for i in inputs if rules[i][0] != NAME}
    compiler = tool_path(facts["compiler"])
    tools = {compiler: "compiler", tool_path(facts["rc-compiler"]): "resource compiler",
             tool_path(facts["cmake"]): "build system"}
    for program, role in (("cc1plus", "compiler"), ("as", "assembler"), ("ld", "linker")):
        printed = subprocess.run([compiler, f"-print-prog-name={program}"], capture_output=True, text=True,
                                 env=tool_environment()).stdout
        tools[tool_path(printed.strip())] = role
    own = (str(source.resolve()) + os.sep, str(build.resolve()) + os.sep)
    headers = [os.path.normpath(h if os.path.isabs(h) else str(build / h))
               for h in depfile_headers(facts["objects"].split(";"))]
    headers = [h for h in headers if not os.path.realpath(h).startswith(own)]
    owner = owners([*shipped.values(), *tools, *headers])
    installed = packages(owner.values())

    used = {}  # package -> what of it the build used
    for path, role in tools.items():
        used.setdefault(owner[path], []).append(f"{os.path.basename(path)} ({role})")
    for kind, paths in (("headers", headers), ("libraries", set(shipped.values()))):
        for package_name in sorted({owner[p] for p in paths}):
            count = len({p for p in paths if owner[p] == package_name})
            used.setdefault(package_name, []).append(f"{count} {kind}" if count > 1 else os.path.basename(
                next(p for p in paths if owner[p] == package_name)))
    toolchain = {name: (installed[name], ", ".join(what)) for name, what in sorted(used.items())}

    linked = {}
    for item in inputs:
        component, upstream_source = rules[item]
        if component in WINDOWS or component == NAME:
            continue
        entry = linked.get(component)
        if entry is None:
            package = installed[owner[shipped[item]]]
            entry = linked[component] = Linked(component, COMPONENTS[component], package, {}, {}, "", "", [], set())
        elif entry.package.name != owner[shipped[item]]:
            raise PackageError(f"{component} comes from two Debian packages: {entry.package.name} and "
                               f"{owner[shipped[item]]}")
        entry.archives.setdefault(shipped[item], []).extend([item.member] if item.member else [])
        entry.sources.update(dict.fromkeys(upstream_source))
    for item in inputs:  # what each component's code was linked for, DLLs included
        referrer = included_for.get(item)
        if referrer in rules and rules[referrer][0] in linked and rules[item][0] != rules[referrer][0]:
            linked[rules[referrer][0]].uses.add(rules[item][0])

    for entry in linked.values():
        license_terms(entry)
    in_order = [linked[name] for name in COMPONENTS if name in linked]
    dlls = sorted({rules[i][0] for i in inputs if rules[i][0] in WINDOWS})
    return Facts(version, date, source, in_order, dlls, toolchain)


def license_terms(entry):
    """Fills in an entry's licence, copyright and licence texts from its package's copyright record."""
    component, package = entry.component, entry.package.name
    if component.licence:  # a free-form record: quote it
        entry.licence = component.licence
        entry.copyright = "\n\n".join(quote_record(package, first, last) for first, last in component.quote)
        for name, origin in component.texts:
            if isinstance(origin, str):
                entry.texts.append((name, *licence_file(origin)))
            else:
                entry.texts.append((name, f"the copyright record of {package}", quote_record(package, *origin)))
        return
    if not entry.sources:
        raise PackageError(f"RULES name no upstream source for {entry.name}, so its licence cannot be looked up")
    entry.sources = dep5_terms(package, entry.sources)
    stanzas = list(dict.fromkeys(entry.sources.values()))
    entry.licence = " AND ".join(dict.fromkeys(spdx(t.licence) for t in stanzas))
    entry.copyright = "\n".join(dict.fromkeys(line for t in stanzas for line in t.copyright.splitlines()))
    for terms in stanzas:
        entry.texts.append((terms.licence, f"the copyright record of {package}", terms.text))


@functools.lru_cache(maxsize=None)  # GCC's components share their texts
def licence_file(path):
    """(where it comes from, the text) of a licence text in a file of a Debian package."""
    try:
        text = pathlib.Path(path).read_text()
    except OSError as error:
        raise PackageError(f"cannot read {path}: {error.strerror}") from None
    base = owners([path])[path]
    return f"{path}, from the Debian package {base} {packages([base])[base].version}", text


# The package's members.

RULE_LINE = "-" * 79


def field(label, text):
    """A labelled field, wrapped to the width of the notices."""
    return textwrap.wrap(text, 79, initial_indent=f"{label:<17}", subsequent_indent=" " * 17,
                         break_on_hyphens=False)


def notices(facts):
    """THIRD-PARTY-NOTICES.txt."""
    out = [f"Third-party notices for {NAME} {facts.version}", "=" * 79, "",
           *textwrap.wrap(f"{EXE} is statically linked. Besides the program's own code (MIT, see LICENSE.txt), "
                          "it holds code from the components below. This list is made from the linker's map of "
                          "this very build. Each component's copyright lines and licence texts are quoted from "
                          "the copyright record of the Debian package it came from "
                          "(/usr/share/doc/PACKAGE/copyright).", 79), ""]
    rows = [(e.name, f"{e.component.upstream} {e.package.upstream_version}", e.licence) for e in facts.linked]
    widths = [max(len(row[i]) for row in rows) for i in range(2)]
    out += [f"  {a:<{widths[0]}}  {b:<{widths[1]}}  {c}" for a, b, c in rows]
    out += ["", "At run time it uses parts of Windows, which are not in this package:",
            f"  imported:  {', '.join(facts.dlls)}",
            "  started:   " + ", ".join(n for n, (kind, _) in WINDOWS.items() if kind == "application"), ""]
    texts = {}
    for e in facts.linked:
        members = sum(max(len(m), 1) for m in e.archives.values())
        out += [RULE_LINE, f"{e.name} {e.package.upstream_version} ({e.component.upstream})", RULE_LINE,
                *field("What it is:", e.component.description),
                *field("Linked from:", f"{', '.join(os.path.basename(a) for a in e.archives)} ({members} "
                                       f"{'member' if members == 1 else 'members'})"),
                *field("Debian package:", f"{e.package.name} {e.package.version}"),
                *field("Licence:", e.licence)]
        if e.component.notice:
            out += field("Notice duty:", e.component.notice)
        out.append("")
        if e.sources:
            by_terms = {}
            for source, terms in e.sources.items():
                by_terms.setdefault(terms, []).append(source)
            for terms, sources in by_terms.items():
                out += [*textwrap.wrap("Files: " + " ".join(sources), 79, subsequent_indent="       ",
                                       break_on_hyphens=False),
                        f"Copyright: {terms.copyright}", f"License: {terms.licence} (text below)", ""]
        else:
            out += [e.copyright, "", "Licence texts: " + ", ".join(n for n, _, _ in e.texts) + " (below)", ""]
        for name, origin, text in e.texts:
            texts.setdefault((name, text), origin)
    out += ["=" * 79, "Licence texts", "=" * 79, ""]
    for (name, text), origin in texts.items():
        out += [RULE_LINE, f"{name} (quoted from {origin})", RULE_LINE, "", text.strip("\n"), ""]
    return "\n".join(out).encode()


def reference(kind, name):
    """A bom-ref: the kind of component and its name."""
    return f"{kind}:{name}"


def sbom(facts, exe):
    """The CycloneDX 1.6 SBOM: the program, what is linked into it, what it needs of Windows, and the
    toolchain that built it, with their relationships. Its serial number is derived from its content."""
    author = {"name": AUTHORS}
    root = {"bom-ref": NAME, "type": "application", "supplier": author, "authors": [author], "name": NAME,
            "version": facts.version, "description": "Switches on TCP timestamps (RFC 1323) and shows the setting.",
            "licenses": [{"license": {"id": "MIT"}}],
            "hashes": [{"alg": "SHA-256", "content": hashlib.sha256(exe).hexdigest()},
                       {"alg": "SHA-512", "content": hashlib.sha512(exe).hexdigest()}],
            "properties": [{"name": "file", "value": EXE}]}
    components, dependencies = [], {NAME: []}
    for e in facts.linked:
        ref = reference("linked", e.name)
        components.append({
            "bom-ref": ref, "type": "library", "supplier": {"name": f"the {e.component.upstream} project",
                                                            "url": [e.component.url]},
            "publisher": "Debian", "name": e.name, "version": e.package.upstream_version,
            "description": e.component.description, "scope": "required",
            "licenses": [{"expression": e.licence}], "copyright": e.copyright, "purl": e.package.purl,
            "properties": [{"name": "linked-from", "value": f"{os.path.basename(a)}: {' '.join(m)}".rstrip(": ")}
                           for a, m in e.archives.items()]})
        dependencies[NAME].append(ref)
        dependencies[ref] = [reference("windows" if u in WINDOWS else "linked", u) for u in e.uses]
    windows = [n for n in WINDOWS if n in facts.dlls or WINDOWS[n][0] == "application"]
    for name in windows:
        kind, description = WINDOWS[name]
        components.append({"bom-ref": reference("windows", name), "type": kind,
                           "supplier": {"name": "Microsoft Corporation", "url": ["https://www.microsoft.com/"]},
                           "name": name, "description": description + " Part of Windows; not in the package.",
                           "scope": "required", "properties": [{"name": "provided-by", "value": "Windows"}]})
        dependencies[reference("windows", name)] = [reference("windows", n) for n in STARTS.get(name, [])]
    dependencies[NAME] += [reference("windows", n) for n in [*facts.dlls, *STARTS[NAME]]]
    for name, (package, used) in facts.toolchain.items():
        ref = reference("toolchain", name)
        components.append({"bom-ref": ref, "type": "application", "supplier": {"name": "Debian",
                                                                                "url": ["https://www.debian.org/"]},
                           "name": name, "version": package.version,
                           "description": f"Debian package of the toolchain that built the executable: {used}.",
                           "scope": "excluded", "purl": package.purl,
                           "properties": [{"name": "role", "value": "toolchain"}]})
        dependencies[NAME].append(ref)
        dependencies[ref] = []
    bom = {"bomFormat": "CycloneDX", "specVersion": "1.6", "serialNumber": None, "version": 1,
           "metadata": {"timestamp": facts.date.strftime("%Y-%m-%dT%H:%M:%SZ"), "lifecycles": [{"phase": "build"}],
                        "tools": {"components": [{"type": "application", "name": "release_package.py",
                                                  "version": facts.version, "supplier": author}]},
                        "authors": [author], "supplier": author, "component": root},
           "components": components,
           "dependencies": [{"ref": ref, "dependsOn": sorted(set(on))} for ref, on in dependencies.items()]}
    content = json.dumps(bom, sort_keys=True).encode()
    bom["serialNumber"] = f"urn:uuid:{uuid.uuid5(uuid.NAMESPACE_URL, 'urn:sha256:' + hashlib.sha256(content).hexdigest())}"
    return (json.dumps(bom, indent=2, ensure_ascii=False) + "\n").encode()


def sha256sums(files):
    return "".join(f"{hashlib.sha256(data).hexdigest()}  {name}\n" for name, data in files.items()).encode()


def zip_bytes(folder, files, date):
    """A zip of FILES (name -> bytes) in FOLDER/, in the order given: stored, with the release's date
    and fixed permissions, no extra fields and no comment, so that the same files give the same bytes."""
    dos_time = (date.hour << 11) | (date.minute << 5) | (date.second // 2)
    dos_date = ((date.year - 1980) << 9) | (date.month << 5) | date.day
    local, central = bytearray(), bytearray()
    for name, data in files.items():
        path = f"{folder}/{name}".encode("ascii")
        crc = zlib.crc32(data)
        mode = 0o100755 if name.endswith(".exe") else 0o100644
        fields = struct.pack("<HHHHHIII", 10, 0, 0, dos_time, dos_date, crc, len(data), len(data))
        central += struct.pack("<IH", 0x02014B50, 3 << 8 | 20) + fields + struct.pack(
            "<HHHHHII", len(path), 0, 0, 0, 0, mode << 16, len(local)) + path
        local += struct.pack("<I", 0x04034B50) + fields + struct.pack("<HH", len(path), 0) + path + data
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(files), len(files), len(central), len(local), 0)
    return bytes(local + central + end)


def package_name(version):
    """The package's file name without .zip, which is also the folder inside it."""
    return f"{NAME}-{version}-win64"


def make_package(facts, exe):
    """The package's name and bytes, for the executable EXE as shipped (signed or not)."""
    source = facts.source
    files = {EXE: exe}
    for member, path in (("README.md", "README.md"), ("CHANGELOG.md", "CHANGELOG.md"), ("LICENSE.txt", "LICENSE")):
        files[member] = (source / path).read_bytes()
    files[NOTICES] = notices(facts)
    files[SBOM] = sbom(facts, exe)
    files[SUMS] = sha256sums(files)
    name = package_name(facts.version)
    return name + ".zip", zip_bytes(name, {m: files[m] for m in MEMBERS}, facts.date)


def sign(exe):
    """The executable signed by tools/sign-exe with the CODE_SIGNING_* certificate."""
    with tempfile.TemporaryDirectory(prefix="release-package-") as work:
        path = pathlib.Path(work) / EXE
        path.write_bytes(exe)
        if subprocess.run([SIGN_EXE, path, NAME]).returncode != 0:
            raise PackageError(f"{EXE} was not signed, so no package was made")
        return path.read_bytes()


def main(argv):
    if len(argv) not in (2, 4) or len(argv) == 4 and argv[2] != "--executable":
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    build = pathlib.Path(argv[1])
    try:
        facts = read_facts(build)
        # A package left from an earlier run must not pass for this run's if this one fails.
        (build / (package_name(facts["version"]) + ".zip")).unlink(missing_ok=True)
        described = describe_build(build)
        if len(argv) == 4:
            try:
                exe = pathlib.Path(argv[3]).read_bytes()
            except OSError as error:
                raise PackageError(f"--executable {argv[3]}: {error.strerror}") from None
        else:
            exe = pathlib.Path(facts["executable"]).read_bytes()
            if "CODE_SIGNING_PKCS12" in os.environ:
                exe = sign(exe)
        name, data = make_package(described, exe)
        partial = build / (name + ".partial")
        partial.write_bytes(data)
        partial.replace(build / name)
    except PackageError as error:
        print(f"release_package: {error}", file=sys.stderr)
        return 1
    print(f"release_package: {build / name}: {hashlib.sha256(data).hexdigest()}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
