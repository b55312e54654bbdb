# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""The licence terms of each component linked into the executable, as the copyright record of the
Debian package it came from gives them: quoted where the record is free-form, looked up by the
upstream files it was built from where the record is machine-readable (DEP-5)."""

import dataclasses

from . import Refused, components, debian


@dataclasses.dataclass
class Linked:
    """One statically linked component as found in the link map, with its licence terms."""
    name: str
    component: components.Component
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
    entry.licence = components.all_of(components.spdx(terms.licence) for terms in paragraphs)
    entry.copyright = "\n".join(dict.fromkeys(line for terms in paragraphs for line in terms.copyright.splitlines()))
    for terms in paragraphs:
        entry.texts.append((terms.licence, f"the copyright record of {package}", terms.text))
