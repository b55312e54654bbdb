# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""The release build: run in a folder of its own, shielded from the caller's environment, and what
its build folder says: the facts CMake wrote, the link map, the compiler's depfiles, and the Debian
packages of everything it used."""

import dataclasses
import datetime
import os
import pathlib
import re
import shutil
import subprocess

from . import changelog, components, debian, linkmap, project, workspace
from .project import NAME, PackageError

# What CMake writes into FACTS (see CMakeLists.txt), one "key=value" a line.
FACT_KEYS = {"version", "description", "authors", "source", "executable", "map", "objects",
             "compiler", "rc-compiler", "cmake"}


class BuildFailed(Exception):
    """The release workflow failed; the exception holds its output."""

    @property
    def output(self):
        return self.args[0]


@dataclasses.dataclass(frozen=True)
class Built:
    folder: pathlib.Path  # the build folder, build/release
    output: str  # what the workflow printed, standard error with it


def build_release(source, signing=None, environment=None, wrapper=(), executable_only=False):
    """Runs the release workflow in a source tree and returns what it Built. It sees none of the
    caller's environment: only the CODE_SIGNING_* variables in SIGNING and whatever ENVIRONMENT
    adds. WRAPPER is a command to run the workflow under (faketime, say). EXECUTABLE_ONLY: the
    release preset's build of the executable, without the package, for one who makes it."""
    source = pathlib.Path(source)
    home = source.parent / (source.name + ".home")
    home.mkdir(exist_ok=True)
    # As many compilers at once as there are processors: the bytes do not depend on it.
    env = project.environment(HOME=str(home), CMAKE_BUILD_PARALLEL_LEVEL=str(os.cpu_count() or 1),
                              **(signing or {}), **(environment or {}))
    steps = [["cmake", "--workflow", "--preset", "release"]]
    if executable_only:
        steps = [["cmake", "--preset", "release"], ["cmake", "--build", "--preset", "release", "--target", NAME]]
    output = ""
    for step in steps:
        done = workspace.run([*wrapper, *step], env=env, cwd=source, stderr=subprocess.STDOUT)
        output += done.stdout.decode(errors="replace")
        if done.returncode != 0:
            raise BuildFailed(output)
    return Built(source / "build" / "release", output)


def read_facts(build):
    """What CMake wrote about the build: paths of the executable, map, tools and sources."""
    path = pathlib.Path(build) / project.FACTS
    try:
        lines = path.read_text(encoding="utf-8").splitlines()
    except OSError as error:
        raise PackageError(f"{path}: {error.strerror}: configure with the release preset first") from None
    facts = dict(line.split("=", 1) for line in lines if "=" in line)
    missing = FACT_KEYS - set(facts)
    if missing:
        raise PackageError(f"{path} lacks {', '.join(sorted(missing))}: configure with the release preset again")
    return facts


@dataclasses.dataclass
class Facts:
    """Everything the package says about a build, but for the executable's own bytes."""
    version: str
    description: str
    authors: str
    date: datetime.datetime
    source: pathlib.Path
    linked: list  # Linked, in the order of components.COMPONENTS
    dlls: list  # the Windows DLLs it imports
    toolchain: dict  # package name -> (debian.Package, what of it the build used)


def describe(build, environ):
    """Facts about a release build folder, from its link map, depfiles and Debian's records; the
    release's date from its changelog, or from SOURCE_DATE_EPOCH in ENVIRON."""
    build = pathlib.Path(build)
    facts = read_facts(build)
    version, source = facts["version"], pathlib.Path(facts["source"])
    try:
        date = changelog.release_date((source / "CHANGELOG.md").read_text(encoding="utf-8"), version, environ)
    except changelog.NoEntry as error:
        raise PackageError(f"{error}: no package made") from None
    try:
        inputs, included_for = linkmap.parse(pathlib.Path(facts["map"]).read_text(encoding="utf-8"))
    except OSError as error:
        raise PackageError(f"cannot read the link map {facts['map']}: {error.strerror}") from None
    rules = linkmap.classify(inputs)

    shipped = {item: _file_of(build, item.path) for item in inputs if rules[item][0] != NAME}
    tools = _tools(facts)
    headers = _headers(facts, build, source)
    # One query of dpkg's file database (each reads all of it) for every file the build used, and
    # for the licence texts the notices quote from files of their own.
    owner = debian.owners([*shipped.values(), *tools, *headers, *components.licence_files()])
    installed = debian.packages(owner.values())
    toolchain = _toolchain(tools, headers, set(shipped.values()), owner, installed)
    linked = _linked(inputs, included_for, rules, shipped, owner, installed)
    dlls = sorted({rules[item][0] for item in inputs if rules[item][0] in components.WINDOWS})
    return Facts(version, facts["description"], facts["authors"], date, source, linked, dlls, toolchain)


def _file_of(build, path):
    return os.path.normpath(path if os.path.isabs(path) else str(build / path))


def _tool_path(name):
    found = shutil.which(name, path=project.TOOL_PATH) if "/" not in name else name
    if not found:
        raise PackageError(f"cannot find the build's tool {name}")
    return os.path.normpath(found)


def _tools(facts):
    """{path: role} of the programs that made the executable."""
    compiler = _tool_path(facts["compiler"])
    tools = {compiler: "compiler", _tool_path(facts["rc-compiler"]): "resource compiler",
             _tool_path(facts["cmake"]): "build system"}
    for program, role in (("cc1plus", "compiler"), ("as", "assembler"), ("ld", "linker")):
        printed = subprocess.run([compiler, f"-print-prog-name={program}"], capture_output=True, text=True,
                                 env=project.environment()).stdout
        tools[_tool_path(printed.strip())] = role
    return tools


def _headers(facts, build, source):
    """The toolchain's headers the compiler read, from its depfiles (OBJECT.d): none of ours."""
    names = []
    for obj in facts["objects"].split(";"):
        depfile = pathlib.Path(obj + ".d")
        if depfile.exists():
            text = depfile.read_text(encoding="utf-8").replace("\\\n", " ")
            names += [word.replace("\\ ", " ") for word in re.split(r"(?<!\\)\s+", text.split(":", 1)[-1]) if word]
    if not names:
        raise PackageError("the build left no compiler dependency files, so its headers cannot be accounted for")
    own = (str(source.resolve()) + os.sep, str(build.resolve()) + os.sep)
    headers = [_file_of(build, name) for name in names]
    return [header for header in headers if not os.path.realpath(header).startswith(own)]


def _toolchain(tools, headers, libraries, owner, installed):
    """{package name: (debian.Package, what of it the build used, in words)}."""
    used = {}
    for path, role in tools.items():
        used.setdefault(owner[path], []).append(f"{os.path.basename(path)} ({role})")
    for kind, paths in (("headers", headers), ("libraries", libraries)):
        for name in sorted({owner[path] for path in paths}):
            own = sorted({path for path in paths if owner[path] == name})
            used.setdefault(name, []).append(f"{len(own)} {kind}" if len(own) > 1 else os.path.basename(own[0]))
    return {name: (installed[name], ", ".join(what)) for name, what in sorted(used.items())}


def _linked(inputs, included_for, rules, shipped, owner, installed):
    """The components linked into the executable, with their licence terms."""
    linked = {}
    for item in inputs:
        component, upstream_sources = rules[item]
        if component in components.WINDOWS or component == NAME:
            continue
        package = owner[shipped[item]]
        entry = linked.get(component)
        if entry is None:
            entry = linked[component] = Linked(component, components.COMPONENTS[component],
                                                          installed[package], {}, {}, set())
        elif entry.package.name != package:
            raise PackageError(f"{component} comes from two Debian packages: {entry.package.name} and {package}")
        entry.archives.setdefault(shipped[item], []).extend([item.member] if item.member else [])
        entry.sources.update(dict.fromkeys(upstream_sources))
    for item in inputs:  # what each component's code was linked for, DLLs included
        referrer = included_for.get(item)
        if referrer in rules and rules[referrer][0] in linked and rules[item][0] != rules[referrer][0]:
            linked[rules[referrer][0]].uses.add(rules[item][0])
    for entry in linked.values():
        add_licence_terms(entry, owner, installed)
    return [linked[name] for name in components.COMPONENTS if name in linked]


# What the copyright records say of each linked component.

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
    (and files of its own for some texts, whose OWNER and INSTALLED package describe() has found)."""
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
        raise PackageError(f"RULES name no upstream source for {entry.name}, so its licence cannot be looked up")
    entry.sources = debian.terms(package, entry.sources)
    paragraphs = list(dict.fromkeys(entry.sources.values()))
    entry.licence = components.all_of(components.spdx(terms.licence) for terms in paragraphs)
    entry.copyright = "\n".join(dict.fromkeys(line for terms in paragraphs for line in terms.copyright.splitlines()))
    for terms in paragraphs:
        entry.texts.append((terms.licence, f"the copyright record of {package}", terms.text))
