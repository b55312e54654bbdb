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
import sys

from . import Refused, changelog, components, debian, licences, linkmap, project, workspace
from .display import say
from .project import NAME

# What CMake writes into FACTS (see CMakeLists.txt), one "key=value" a line.
FACT_KEYS = {"version", "description", "homepage", "authors", "source", "executable", "map", "objects",
             "compiler", "rc-compiler", "cmake"}


def build_executable(tree, work):
    """Builds the release preset's executable (not its package) in the source tree TREE, with
    none of the caller's environment, its temporary files in the workspace WORK; returns the
    build folder. Where it fails, its output goes to standard error and it is refused."""
    tree = pathlib.Path(tree)
    # As many compilers at once as there are processors: the bytes do not depend on it.
    env = work.environment(HOME=str(work.path / "home"), CMAKE_BUILD_PARALLEL_LEVEL=str(os.cpu_count() or 1))
    (work.path / "home").mkdir(exist_ok=True)
    for step in (["cmake", "--preset", "release"], ["cmake", "--build", "--preset", "release", "--target", NAME]):
        done = workspace.run(step, env=env, cwd=tree, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            for line in done.stdout.decode(errors="replace").splitlines():
                say(line, sys.stderr)
            raise Refused("the release build of this checkout failed (its output is above)")
    return tree / "build" / "release"


def read_facts(build):
    """What CMake wrote about the build: paths of the executable, map, tools and sources."""
    path = pathlib.Path(build) / project.FACTS
    try:
        lines = path.read_text(encoding="utf-8").splitlines()
    except OSError as error:
        raise Refused(f"{path}: {error.strerror}: configure with the release preset first") from None
    facts = dict(line.split("=", 1) for line in lines if "=" in line)
    missing = FACT_KEYS - set(facts)
    if missing:
        raise Refused(f"{path} lacks {', '.join(sorted(missing))}: configure with the release preset again")
    return facts


@dataclasses.dataclass
class Facts:
    """Everything the package says about a build, but for the executable's own bytes."""
    version: str
    description: str
    homepage: str  # project(... HOMEPAGE_URL ...), where the project names one
    authors: str
    date: datetime.datetime
    source: pathlib.Path
    executable: pathlib.Path  # the build's own, unsigned
    linked: list  # licences.Linked, in the order of components.COMPONENTS
    dlls: list  # the Windows DLLs it imports
    toolchain: dict  # package name -> (debian.Package, what of it the build used)


def describe(facts, environ):
    """Facts about a release build, from what CMake wrote of it (FACTS, read_facts()), its link
    map, depfiles and Debian's records; the release's date from its changelog, or from
    SOURCE_DATE_EPOCH in ENVIRON."""
    build = pathlib.Path(facts["executable"]).parent  # the build folder, which ld ran in
    version, source = facts["version"], pathlib.Path(facts["source"])
    changes = (source / project.FROM_SOURCE[project.CHANGELOG]).read_text(encoding="utf-8")
    date = changelog.release_date(changes, version, environ)
    try:
        inputs, included_for = linkmap.parse(pathlib.Path(facts["map"]).read_text(encoding="utf-8"))
    except OSError as error:
        raise Refused(f"cannot read the link map {facts['map']}: {error.strerror}") from None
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
    return Facts(version, facts["description"], facts["homepage"], facts["authors"], date, source,
                 pathlib.Path(facts["executable"]), linked, dlls, toolchain)


def _file_of(build, path):
    return os.path.normpath(path if os.path.isabs(path) else str(build / path))


def _tool_path(name):
    found = shutil.which(name, path=workspace.TOOL_PATH) if "/" not in name else name
    if not found:
        raise Refused(f"cannot find the build's tool {name}")
    return os.path.normpath(found)


def _tools(facts):
    """{path: role} of the programs that made the executable."""
    compiler = _tool_path(facts["compiler"])
    tools = {compiler: "compiler", _tool_path(facts["rc-compiler"]): "resource compiler",
             _tool_path(facts["cmake"]): "build system"}
    for program, role in (("cc1plus", "compiler"), ("as", "assembler"), ("ld", "linker")):
        printed = subprocess.run([compiler, f"-print-prog-name={program}"], capture_output=True, text=True,
                                 env=workspace.environment()).stdout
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
        raise Refused("the build left no compiler dependency files, so its headers cannot be accounted for")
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
            entry = linked[component] = licences.Linked(component, components.COMPONENTS[component], installed[package],
                                                      {}, {}, set())
        elif entry.package.name != package:
            raise Refused(f"{component} comes from two Debian packages: {entry.package.name} and {package}")
        entry.archives.setdefault(shipped[item], []).extend([item.member] if item.member else [])
        entry.sources.update(dict.fromkeys(upstream_sources))
    for item in inputs:  # what each component's code was linked for, DLLs included
        referrer = included_for.get(item)
        if referrer in rules and rules[referrer][0] in linked and rules[item][0] != rules[referrer][0]:
            linked[rules[referrer][0]].uses.add(rules[item][0])
    for entry in linked.values():
        licences.add_licence_terms(entry, owner, installed)
    return [linked[name] for name in components.COMPONENTS if name in linked]
