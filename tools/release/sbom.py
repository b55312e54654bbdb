# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""The CycloneDX 1.6 SBOM: the program, what is linked into it, what it needs of Windows, and the
toolchain that built it, with how they depend on one another; and, for a package from elsewhere,
a bounded reading of the toolchain it records."""

import hashlib
import json
import os
import re
import uuid

from . import Refused
from .components import STARTS, WINDOWS
from .project import EXE, LICENCE_ID, NAME, SBOM

# Far above what this project's SBOM holds (about 20 KiB, nested 6 deep).
MAX_SIZE = 256 << 10
MAX_DEPTH = 16
MAX_TOOLCHAIN = 50


def _reference(kind, name):
    """A bom-ref: the kind of component and its name."""
    return f"{kind}:{name}"


def sbom(facts, exe):
    """The SBOM of a build (build.Facts) whose executable as shipped is EXE, as text. Its serial
    number is derived from its content, and its timestamp is the release's date."""
    author = {"name": facts.authors}
    program = {"bom-ref": NAME, "type": "application", "supplier": author, "authors": [author], "name": NAME,
               "version": facts.version, "description": facts.description + ".",
               "licenses": [{"license": {"id": LICENCE_ID}}],
               "hashes": [{"alg": "SHA-256", "content": hashlib.sha256(exe).hexdigest()},
                          {"alg": "SHA-512", "content": hashlib.sha512(exe).hexdigest()}],
               "properties": [{"name": "file", "value": EXE}]}
    components, dependencies = [], {NAME: []}
    for entry in facts.linked:
        components.append(_linked(entry))
        ref = _reference("linked", entry.name)
        dependencies[NAME].append(ref)
        dependencies[ref] = [_reference("windows" if used in WINDOWS else "linked", used) for used in entry.uses]
    for name in (n for n in WINDOWS if n in facts.dlls or WINDOWS[n][0] == "application"):
        components.append(_windows(name))
        dependencies[_reference("windows", name)] = [_reference("windows", n) for n in STARTS.get(name, [])]
    dependencies[NAME] += [_reference("windows", n) for n in [*facts.dlls, *STARTS[NAME]]]
    for name, (package, used) in facts.toolchain.items():
        components.append(_toolchain(name, package, used))
        dependencies[NAME].append(_reference("toolchain", name))
        dependencies[_reference("toolchain", name)] = []
    bom = {"bomFormat": "CycloneDX", "specVersion": "1.6", "serialNumber": None, "version": 1,
           "metadata": {"timestamp": facts.date.strftime("%Y-%m-%dT%H:%M:%SZ"), "lifecycles": [{"phase": "build"}],
                        "tools": {"components": [{"type": "application", "name": "release-package",
                                                  "version": facts.version, "supplier": author}]},
                        "authors": [author], "supplier": author, "component": program},
           "components": components,
           "dependencies": [{"ref": ref, "dependsOn": sorted(set(on))} for ref, on in dependencies.items()]}
    content = hashlib.sha256(json.dumps(bom, sort_keys=True).encode()).hexdigest()
    bom["serialNumber"] = f"urn:uuid:{uuid.uuid5(uuid.NAMESPACE_URL, 'urn:sha256:' + content)}"
    return json.dumps(bom, indent=2, ensure_ascii=False) + "\n"


def _linked(entry):
    linked_from = [f"{os.path.basename(archive)}: {' '.join(members)}".rstrip(": ")
                   for archive, members in entry.archives.items()]
    return {"bom-ref": _reference("linked", entry.name), "type": "library",
            "supplier": {"name": f"the {entry.component.upstream} project", "url": [entry.component.url]},
            "publisher": "Debian", "name": entry.name, "version": entry.package.upstream_version,
            "description": entry.component.description, "scope": "required",
            "licenses": [{"expression": entry.licence}], "copyright": entry.copyright, "purl": entry.package.purl,
            "properties": [{"name": "linked-from", "value": value} for value in linked_from]}


def _windows(name):
    kind, description = WINDOWS[name]
    return {"bom-ref": _reference("windows", name), "type": kind,
            "supplier": {"name": "Microsoft Corporation", "url": ["https://www.microsoft.com/"]},
            "name": name, "description": description + " Part of Windows; not in the package.",
            "scope": "required", "properties": [{"name": "provided-by", "value": "Windows"}]}


def _toolchain(name, package, used):
    return {"bom-ref": _reference("toolchain", name), "type": "application",
            "supplier": {"name": "Debian", "url": ["https://www.debian.org/"]},
            "name": name, "version": package.version,
            "description": f"Debian package of the toolchain that built the executable: {used}.",
            "scope": "excluded", "purl": package.purl, "properties": [{"name": "role", "value": "toolchain"}]}


# Reading an SBOM from a package that may be hostile.

DEBIAN_NAME = re.compile(r"[a-z0-9][a-z0-9+.-]{1,99}")
DEBIAN_VERSION = re.compile(r"[A-Za-z0-9.+~:-]{1,100}")


def recorded_toolchain(data):
    """{Debian package: version} of the toolchain an SBOM records, read within bounds: its size,
    its nesting and the number of packages."""
    if len(data) > MAX_SIZE:
        raise Refused(f"{SBOM}: it is {len(data)} bytes, far larger than an SBOM of this project")
    try:
        bom = json.loads(data)
    except (ValueError, RecursionError):
        raise Refused(f"{SBOM}: it is not JSON") from None
    if _depth(bom) > MAX_DEPTH:
        raise Refused(f"{SBOM}: it is nested more than {MAX_DEPTH} deep")
    try:
        toolchain = {component["name"]: component["version"] for component in bom["components"]
                     if {"name": "role", "value": "toolchain"} in component.get("properties", [])}
    except (KeyError, TypeError, AttributeError):
        raise Refused(f"{SBOM}: it is not an SBOM this project writes") from None
    if not toolchain:
        raise Refused(f"{SBOM}: it records no toolchain a release is built with")
    if len(toolchain) > MAX_TOOLCHAIN:
        raise Refused(f"{SBOM}: it records {len(toolchain)} toolchain packages, far more than a release is built with")
    for name, version in toolchain.items():
        if not (isinstance(name, str) and isinstance(version, str) and DEBIAN_NAME.fullmatch(name)
                and DEBIAN_VERSION.fullmatch(version)):
            raise Refused(f"{SBOM}: it names a toolchain package that is no Debian package")
    return toolchain


def _depth(value):
    """How deep VALUE's lists and objects nest, found without recursion."""
    deepest, pending = 0, [(value, 1)]
    while pending:
        item, depth = pending.pop()
        children = item.values() if isinstance(item, dict) else item if isinstance(item, list) else None
        if children is None:
            continue
        deepest = max(deepest, depth)
        pending += [(child, depth + 1) for child in children]
    return deepest
