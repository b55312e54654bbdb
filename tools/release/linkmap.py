# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""GNU ld's map of the link (-Wl,-Map, written in the C locale): every input that went into the
executable, what pulled each archive member in, and the rule that accounts for each."""

import dataclasses
import os
import re

from . import Refused
from .project import NAME

# What the linker may put into the executable. Each input of the link map is matched by the first
# rule whose archive (or object) and member fit; an input that no rule covers stops the release, so
# that a new toolchain never ships code nobody has accounted for. "{stem}" in a source stands for
# the member's name without its prefix and ".o": the upstream file it was compiled from, which is
# what the Debian copyright record is looked up by; a rule may name more than one source.
#   (archive or object, member pattern, component, upstream sources)
RULES = [
    ("objects.a", r"[\w-]+\.cpp\.obj|enable-tcp-timestamps\.rc\.res", NAME, None),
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
class Input:
    path: str  # the object or archive, as the linker names it
    member: str = None  # the archive member, or None for an object linked whole

    @property
    def name(self):
        base = os.path.basename(self.path)
        return f"{base}({self.member})" if self.member else base


ARCHIVE_MEMBER = re.compile(r"(?P<path>.+\.a)\((?P<member>[^()]+)\)")
REFERENCE = re.compile(r"(?P<by>.+?) \((?P<symbol>[^()]*)\)")
MEMBERS_HEADING = "Archive member included to satisfy reference by file (symbol)"


def _as_input(text):
    found = ARCHIVE_MEMBER.fullmatch(text)
    return Input(found["path"], found["member"]) if found else Input(text)


def parse(text):
    """Every input that went into the executable, in the map's order, and what each archive member
    was included for: {input: the input whose reference pulled it in, or None}."""
    lines = text.splitlines()
    try:
        at = lines.index(MEMBERS_HEADING) + 1
    except ValueError:
        raise Refused("the link map has no list of archive members (is it GNU ld's -Map output, in "
                      "English?)") from None
    included = {}
    while at < len(lines) and (not lines[at] or lines[at][0].isspace() or ARCHIVE_MEMBER.match(lines[at])):
        line = lines[at]
        at += 1
        if not line.strip() or line[0].isspace():
            continue
        # "archive(member)", then the reference on the same line (short names) or on the next
        head, _, rest = line.partition("  ")
        member = _as_input(head.strip())
        if not rest.strip() and at < len(lines) and lines[at][:1].isspace():
            rest = lines[at]
            at += 1
        reference = REFERENCE.fullmatch(rest.strip())
        included[member] = _as_input(reference["by"]) if reference and reference["by"] else None
    if not included:
        raise Refused("the link map lists no archive members")
    loaded = []
    for line in lines:
        if line.startswith("LOAD "):
            path = line[len("LOAD "):]
            if path not in ("dll stuff", "linker stubs") and not path.endswith(".a"):
                loaded.append(Input(path))
    objects = list(dict.fromkeys(loaded))
    return objects + list(included), {**{o: None for o in objects}, **included}


def classify(inputs):
    """{input: (component, upstream sources)}; every input must be covered by a rule."""
    found, unaccounted = {}, []
    for item in inputs:
        rule = _rule_for(item)
        if rule is None:
            unaccounted.append(item)
        else:
            found[item] = rule
    if unaccounted:
        names = ", ".join(f"{item.name} (from {item.path})" for item in unaccounted)
        raise Refused(f"the link map holds code that no rule of RULES in tools/release/linkmap.py covers: "
                      f"{names}. Account for it (component and licence) before shipping")
    return found


def _rule_for(item):
    base = os.path.basename(item.path)
    for archive, members, component, source in RULES:
        if base != archive or (members is None) != (item.member is None):
            continue
        match = re.fullmatch(members, item.member) if members else None
        if members and not match:
            continue
        stem = match.groupdict().get("stem") if match else None
        sources = (source,) if isinstance(source, str) else source or ()
        return component, tuple(s.format(stem=stem) for s in sources)
    return None
