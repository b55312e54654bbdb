# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""THIRD-PARTY-NOTICES.txt: each component linked into the executable, with its version, its
Debian package, its copyright lines and the full texts of its licences."""

import os
import textwrap

from .components import WINDOWS
from .project import EXE, LICENCE, NAME

WIDTH = 79
RULE_LINE = "-" * WIDTH
HEAVY_RULE = "=" * WIDTH


def _field(label, text):
    """A labelled field, wrapped to the width of the notices."""
    return textwrap.wrap(text, WIDTH, initial_indent=f"{label:<17}", subsequent_indent=" " * 17,
                         break_on_hyphens=False)


def notices(facts):
    """The notices of a build (build.Facts), as text with LF line ends."""
    lines = _summary(facts)
    texts = {}
    for entry in facts.linked:
        lines += _section(entry)
        for name, origin, text in entry.texts:
            texts.setdefault((name, text), origin)
    lines += [HEAVY_RULE, "Licence texts", HEAVY_RULE, ""]
    for (name, text), origin in texts.items():
        lines += [RULE_LINE, f"{name} (quoted from {origin})", RULE_LINE, "", text.strip("\n"), ""]
    return "\n".join(lines)


def _summary(facts):
    lines = [f"Third-party notices for {NAME} {facts.version}", HEAVY_RULE, "",
             *textwrap.wrap(f"{EXE} is statically linked. Besides the program's own code (MIT, see {LICENCE}), "
                            "it holds code from the components below. This list is made from the linker's map of "
                            "this very build. Each component's copyright lines and licence texts are quoted from "
                            "the copyright record of the Debian package it came from "
                            "(/usr/share/doc/PACKAGE/copyright).", WIDTH), ""]
    rows = [(e.name, f"{e.component.upstream} {e.package.upstream_version}", e.licence) for e in facts.linked]
    widths = [max(len(row[i]) for row in rows) for i in range(2)]
    lines += [f"  {name:<{widths[0]}}  {origin:<{widths[1]}}  {licence}" for name, origin, licence in rows]
    started = [name for name, (kind, _) in WINDOWS.items() if kind == "application"]
    lines += ["", "At run time it uses parts of Windows, which are not in this package:",
              f"  imported:  {', '.join(facts.dlls)}", f"  started:   {', '.join(started)}", ""]
    return lines


def _section(entry):
    members = sum(max(len(linked), 1) for linked in entry.archives.values())
    archives = ", ".join(os.path.basename(archive) for archive in entry.archives)
    lines = [RULE_LINE, f"{entry.name} {entry.package.upstream_version} ({entry.component.upstream})", RULE_LINE,
             *_field("What it is:", entry.component.description),
             *_field("Linked from:", f"{archives} ({members} {'member' if members == 1 else 'members'})"),
             *_field("Debian package:", f"{entry.package.name} {entry.package.version}"),
             *_field("Licence:", entry.licence)]
    if entry.component.notice:
        lines += _field("Notice duty:", entry.component.notice)
    lines.append("")
    if not entry.sources:
        names = ", ".join(name for name, _, _ in entry.texts)
        return lines + [entry.copyright, "", f"Licence texts: {names} (below)", ""]
    sources_by_terms = {}
    for source, terms in entry.sources.items():
        sources_by_terms.setdefault(terms, []).append(source)
    for terms, sources in sources_by_terms.items():
        lines += [*textwrap.wrap("Files: " + " ".join(sources), WIDTH, subsequent_indent="       ",
                                 break_on_hyphens=False),
                  f"Copyright: {terms.copyright}", f"License: {terms.licence} (text below)", ""]
    return lines
