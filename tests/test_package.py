# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""The release package: its members and the zip around them, its licence and notices, its SBOM,
and that the same commit always makes the same bytes. What the package says is checked against
the linker's map, Debian's records and CPython's zipfile, read here on their own, not through the
packager's code."""

import datetime
import hashlib
import json
import os
import pathlib
import re
import subprocess
import time
import zipfile

import pefile
import pytest
from debian import copyright as dep5

from conftest import (BUILD, PACKAGE, PASSWORD, ROOT, VERSION, package_files, project, release_build, run_tool,
                      source)
from release import Refused, changelog, components, package_format, workspace

SBOM_CHECK = BUILD / "sbom-check" / "node_modules"
CHANGELOG_DATE = re.search(rf"^## \[{re.escape(VERSION)}\] - (\d{{4}}-\d{{2}}-\d{{2}})$",
                           (ROOT / "CHANGELOG.md").read_text(), re.M).group(1)
GCC_RECORD = pathlib.Path("/usr/share/doc/g++-mingw-w64-x86-64-posix/copyright")
MINGW_RECORD = pathlib.Path("/usr/share/doc/mingw-w64-x86-64-dev/copyright")


def dpkg(field, package_name):
    return subprocess.run(["dpkg-query", "-W", "-f", "${" + field + "}", package_name], capture_output=True,
                          text=True, check=True).stdout


def owner(path):
    return subprocess.run(["dpkg-query", "-S", path], capture_output=True, text=True,
                          check=True).stdout.split(":")[0]


def test_reuse_lint_is_clean(tmp_path):
    """Every file of the source states its copyright and licence (checked on a clean copy, so that
    build output and installed npm packages don't count)."""
    source.copy_tree(ROOT, tmp_path / "source")
    done = subprocess.run(["reuse", "lint"], cwd=tmp_path / "source", capture_output=True, text=True)
    assert done.returncode == 0, done.stdout


# The members, and the zip around them.

def test_package_holds_exactly_its_members(unsigned_package):
    files = package_files(unsigned_package)  # just these, in this order, in the package's folder
    source_text = {name: (ROOT / path).read_text() for name, path in project.FROM_SOURCE.items()}
    readme = source_text["README.txt"].replace("<version>", VERSION).replace(
        "<release page>", "you downloaded it from.").replace(
        "<signature>", "This release is not signed: its program carries no signature.")
    assert files["README.txt"] == readme.replace("\n", "\r\n").encode()
    assert files["LICENSE.txt"] == source_text["LICENSE.txt"].replace("\n", "\r\n").encode()
    # The changelog without the licence tags it opens with in the source.
    changelog_text = source_text["CHANGELOG.md"]
    assert files["CHANGELOG.md"] == changelog_text[changelog_text.index("# Changelog"):].replace("\n", "\r\n").encode()
    assert files["SHA256SUMS"] == package_format.sha256sums({m: files[m] for m in project.MEMBERS[:-1]})
    # Text for people has CR LF line ends, which Notepad before Windows 10 1809 needs; what tools
    # read keeps LF.
    for name in ("README.txt", "CHANGELOG.md", "LICENSE.txt", "THIRD-PARTY-NOTICES.txt"):
        assert files[name].count(b"\n") == files[name].count(b"\r\n") > 10, name
    for name in ("enable-tcp-timestamps.cdx.json", "SHA256SUMS"):
        assert b"\r" not in files[name], name


def test_zip_is_stored_plain_and_dated(unsigned_package):
    """Read with CPython's zipfile: every member stored, with fixed Unix permissions, the release's
    date, no extra field, no comment, one after the other from the first byte."""
    year, month, day = map(int, CHANGELOG_DATE.split("-"))
    with zipfile.ZipFile(unsigned_package) as z:
        assert z.comment == b"" and z.testzip() is None
        expected_offset = 0
        for info in z.infolist():
            program = info.filename.endswith(".exe")
            assert (info.compress_type, info.create_system, info.flag_bits) == (zipfile.ZIP_STORED, 3, 0)
            assert info.external_attr >> 16 == (0o100755 if program else 0o100644), info.filename
            assert (info.extra, info.comment) == (b"", b""), info.filename
            assert info.date_time == (year, month, day, 0, 0, 0)
            assert info.header_offset == expected_offset
            expected_offset += 30 + len(info.filename) + info.compress_size
        assert z.start_dir == expected_offset


def test_package_readme_is_for_the_user(unsigned_package, signed_package):
    """The user's README says what they need, true on every Windows it names, with the zip's real
    name, in plain text that Notepad shows well, and points only at files the package holds or at
    full URLs."""
    readme = package_files(unsigned_package)["README.txt"].decode("utf-8").replace("\r\n", "\n")
    for said in ("Windows PowerShell", "RFC 1323 Timestamps                 : enabled", "Exec failed: <code>",
                 "1223", "may still say \"disabled\"", "SHA256SUMS", "Get-AuthenticodeSignature",
                 "timestamps=disabled", "LICENSE.txt", "THIRD-PARTY-NOTICES.txt", f"Version {VERSION}.",
                 # Vista has no PowerShell of its own: where the Windows versions are named, and under code 2.
                 "on Vista, install Windows PowerShell 2.0 first", "2     PowerShell could not be found (on Vista",
                 # certutil works on every Windows; Get-FileHash needs PowerShell 4; the zip's real name.
                 f"certutil -hashfile {PACKAGE}.zip SHA256", f"Get-FileHash .\\{PACKAGE}.zip",
                 "the folder the zip was saved to", "on the release page\n  you downloaded it from.\n",
                 "This release is not signed", "Vista and 7 show \"Open File - Security\nWarning\"",
                 ".\\enable-tcp-timestamps.exe"):
        assert said in readme, said
    assert readme.index("certutil") < readme.index("Get-FileHash")
    assert "<" not in readme.replace("Exec failed: <code>", ""), "a placeholder left"
    assert max(len(line) for line in readme.splitlines()) <= 80
    assert readme.isascii() and "](" not in readme and "`" not in readme  # plain text, not Markdown
    named = set(re.findall(r"\b[\w.-]+\.(?:txt|md|json|exe)\b|\bSHA256SUMS\b", readme))
    assert named - {"powershell.exe"} <= set(project.MEMBERS), named - set(project.MEMBERS)
    for link in re.findall(r"\b\w+://\S+", readme):
        assert link.startswith("https://"), link
    signed_readme = package_files(signed_package)["README.txt"].decode()
    assert "This release is signed: its program carries its publisher's signature." in signed_readme


@pytest.mark.parametrize("homepage, page", [
    ("", "on the release page\n  you downloaded it from.\n"),
    ("https://github.com/someone/enable-tcp-timestamps", "on the release page\n  "
     "https://github.com/someone/enable-tcp-timestamps/releases/tag/v1.2.3\n"),
    ("https://example.org/enable-tcp-timestamps/", "on the release page\n  you downloaded it from.\n"),
], ids=["no home named", "a GitHub repository", "another home, which is no release's page"])
def test_the_readme_names_the_release_page_where_the_project_names_its_home(homepage, page):
    """project(... HOMEPAGE_URL ...) in CMakeLists.txt, where it is set, gives the address."""
    readme = package_format.readme((ROOT / "package" / "README.txt").read_text(), "1.2.3", homepage, False)
    assert page in readme and "enable-tcp-timestamps-1.2.3-win64.zip" in readme


# The notices, against the linker's own map of the build and Debian's records.

def map_inputs(build):
    """(archive, member) for every archive member the map lists, and every object loaded whole:
    read from the map directly, not with the packager's reader."""
    text = (build / "enable-tcp-timestamps.map").read_text()
    members = {(os.path.basename(m[1]), m[2]) for m in re.finditer(r"^((?:\S| )+\.a)\(([^()]+)\)", text, re.M)}
    objects = {(os.path.basename(p), None) for p in re.findall(r"^LOAD (.+\.o)$", text, re.M)}
    return members | objects


def sbom_of(package_path):
    return json.loads(package_files(package_path)[project.SBOM])


def linked_components(bom):
    return [c for c in bom["components"] if c["bom-ref"].startswith("linked:")]


def members_of(component):
    """(archive, member) of every archive member, and (object, None) of every object, it holds."""
    held = set()
    for prop in component["properties"]:
        archive, _, members = prop["value"].partition(": ")
        held |= {(archive, m) for m in members.split()} if members else {(archive, None)}
    return held


IMPORT_MEMBER = re.compile(r"lib(kernel32|shell32|advapi32)(h|t|s\d+)\.o|libmsvcrt_def(h|t|s\d+)\.o")


def notices_section(notices, component):
    """The part of the notices about one component, down to the next component's rule line."""
    return notices.split(f"\n{component['name']} {component['version']} (")[1].split("\n" + "-" * 79 + "\n")[1]


def test_notices_cover_exactly_what_the_map_holds(release_folder, unsigned_package):
    """Every archive member and object in the map is in a component (or is ours, or an import of a
    Windows DLL); every component named holds code from the map; the DLLs are the ones the
    executable imports; each component names its Debian package at the version installed."""
    bom = sbom_of(unsigned_package)
    linked = linked_components(bom)
    listed = set().union(*(members_of(c) for c in linked))
    in_map = map_inputs(release_folder)
    own = {i for i in in_map if i[0] == "objects.a"}
    imports = {i for i in in_map if IMPORT_MEMBER.fullmatch(i[1] or "")}
    assert own and imports
    assert listed == in_map - own - imports
    assert {c["name"] for c in linked} == {"libstdc++", "libgcc", "mingw-w64-crt", "gdtoa", "winpthreads"}

    pe = pefile.PE(data=package_files(unsigned_package)[project.EXE])
    imported = [e.dll.decode() for e in pe.DIRECTORY_ENTRY_IMPORT]
    windows = {c["name"] for c in bom["components"] if c["bom-ref"].startswith("windows:") and c["type"] == "library"}
    assert windows == set(imported)

    notices = package_files(unsigned_package)[project.NOTICES].decode().replace("\r\n", "\n")
    assert set(re.search(r"^  imported:  (.*)$", notices, re.M).group(1).split(", ")) == set(imported)
    text = (release_folder / "enable-tcp-timestamps.map").read_text()
    for component in linked:
        section = notices_section(notices, component)
        members = sum(len(p["value"].partition(": ")[2].split()) or 1 for p in component["properties"])
        assert re.search(rf"Linked from: +.*\({members} members?\)", section), section[:300]
        archive = component["properties"][0]["value"].partition(":")[0]
        path = os.path.normpath(re.search(rf"^(?:LOAD )?(\S*/{re.escape(archive)})", text, re.M).group(1))
        debian_package = owner(path)
        assert f"Debian package:  {debian_package} {dpkg('Version', debian_package)}\n" in section


def record_paragraph(record, first, last):
    """The text of a Debian record from the line starting with FIRST to the end of the paragraph
    that holds the line starting with LAST."""
    start = record.index(first)
    end = record.index("\n\n", record.index(last, start))
    return record[start:end]


def test_notices_quote_the_debian_records(unsigned_package):
    """The licence texts and copyright lines are the Debian packages' own, word for word: GCC's
    licence statement down to the last library the runtime exception covers, the exception and
    the GPL; each of mingw-w64's licences."""
    notices = package_files(unsigned_package)[project.NOTICES].decode().replace("\r\n", "\n")
    gcc_record = GCC_RECORD.read_text()
    assert pathlib.Path("/usr/share/common-licenses/GPL-3").read_text().strip() in notices
    assert record_paragraph(gcc_record, "GCC RUNTIME LIBRARY EXCEPTION", "requirements of the license of GCC.") \
        in notices
    statement = record_paragraph(gcc_record, "GCC is free software;", " - libvtv")
    assert " - libstdc++-v3" in statement and " - libgcc (" in statement
    for component in ("libstdc++", "libgcc"):
        assert statement in notices.split(f"\n{component} 12.")[1].split("\n" + "=" * 79 + "\n")[0], component
    assert re.search(r"GCC is Copyright \(C\) 1986, .*\nFree Software Foundation, Inc\.", notices, re.S)
    mingw_record = MINGW_RECORD.read_text()
    for licence in ("ZPL-2.1", "Lucent", "expat", "public-domain", "Keith-Marshall", "BSD-3-clause-Lockless"):
        stanza = re.search(rf"^License: {re.escape(licence)}\n((?: .*\n)+)", mingw_record, re.M).group(1)
        text = "\n".join("" if line == " ." else line[1:] for line in stanza.splitlines())
        assert f"{licence} (quoted from the copyright record of mingw-w64-x86-64-dev)" in notices
        assert text.strip() in notices, licence
    assert "Copyright: 1997-2001 Lucent Technologies" in notices
    assert "Copyright: 2010 Lockless Inc." in notices


def test_licences_and_copyright_of_each_component(unsigned_package):
    """A component's licence expression requires every licence its files are under (AND, never
    OR), and is the same in the notices and the SBOM; its copyright lines are those of every
    paragraph of Debian's record that covers one of its files (read with python3-debian here)."""
    files = package_files(unsigned_package)
    notices = files[project.NOTICES].decode().replace("\r\n", "\n")
    with MINGW_RECORD.open() as record:
        mingw = dep5.Copyright(record, strict=False)
    for component in linked_components(json.loads(files[project.SBOM])):
        expression = component["licenses"][0]["expression"]
        section = notices_section(notices, component)
        licence_field = re.search(r"^Licence: +(.*(?:\n {17}.*)*)", section, re.M).group(1)
        assert " ".join(licence_field.split()) == expression
        if component["name"] in ("libstdc++", "libgcc"):
            assert expression == "GPL-3.0-or-later WITH GCC-exception-3.1"
            continue
        named = set(re.findall(r"^License: (\S+) \(text below\)$", section, re.M))
        assert " OR " not in expression and len(set(expression.split(" AND "))) == len(named), (expression, named)
        sources = " ".join(re.findall(r"^Files: (.*(?:\n {7}.*)*)", section, re.M)).split()
        assert sources
        for source_file in sources:
            for line in mingw.find_files_paragraph(source_file).copyright.splitlines():
                assert line.strip() in component["copyright"], (component["name"], source_file, line)


def package_with_facts(release_folder, tmp_path, changes=(), env=None, stale=None):
    """tools/release-package run on a folder of its own that holds the release build's facts, with
    CHANGES ((pattern, replacement) on its lines) made to them; ENV: more of the environment;
    STALE: the name of a package left there by an earlier run."""
    facts = (release_folder / project.FACTS).read_text()
    for pattern, replacement in changes:
        facts = re.sub(pattern, replacement, facts, flags=re.M)
    folder = tmp_path / "build"
    folder.mkdir()
    (folder / project.FACTS).write_text(facts)
    if stale:
        (folder / stale).write_bytes(b"a package from an earlier run")
    return folder, run_tool([ROOT / "tools" / "release-package", folder], tmp_path, env=dict(os.environ, **(env or {})))


def test_a_member_no_rule_covers_stops_the_release(release_folder, tmp_path):
    """A toolchain that brings in new code never ships it unaccounted: the packager names it and
    makes no package."""
    fixture = ROOT / "tests" / "data" / "unaccounted-member.map"
    folder, done = package_with_facts(release_folder, tmp_path, [(r"^map=.*$", f"map={fixture}")])
    assert done.status == 1
    assert "libmingwex.a(lib64_libmingwex_a-s_erf.o)" in done.stderr
    assert "no rule of RULES" in done.stderr and len(done.stderr.splitlines()) == 1
    assert list(folder.iterdir()) == [folder / project.FACTS]


@pytest.mark.parametrize("licences, expression", [
    (["MIT"], "MIT"),
    (["ZPL-2.1", "MIT", "ZPL-2.1"], "ZPL-2.1 AND MIT"),
    (["MIT", "GPL-2.0-or-later OR Artistic-1.0"], "MIT AND (GPL-2.0-or-later OR Artistic-1.0)"),
], ids=["one", "several, once each", "a choice among them"])
def test_licence_expression_requires_them_all(licences, expression):
    assert components.all_of(licences) == expression


# The SBOM.

def test_sbom_is_valid_cyclonedx(unsigned_package, signed_package, tmp_path):
    """Checked with the CycloneDX project's own JavaScript library and the schema it carries."""
    if not SBOM_CHECK.exists():
        pytest.fail(f"{SBOM_CHECK} is missing: 'make test' installs it with npm")
    for package_path in (unsigned_package, signed_package):
        (tmp_path / "bom.json").write_bytes(package_files(package_path)[project.SBOM])
        done = subprocess.run(["node", ROOT / "tests" / "sbom" / "validate.js", tmp_path / "bom.json"],
                              env=dict(os.environ, NODE_PATH=str(SBOM_CHECK)), capture_output=True, text=True)
        assert (done.returncode, done.stdout) == (0, "valid\n"), done.stdout + done.stderr


def test_sbom_tells_the_truth(unsigned_package, signed_package, release_folder):
    for package_path in (unsigned_package, signed_package):
        files = package_files(package_path)
        bom = json.loads(files[project.SBOM])
        root = bom["metadata"]["component"]
        exe = files[project.EXE]
        assert (root["name"], root["version"], root["licenses"]) == (
            "enable-tcp-timestamps", VERSION, [{"license": {"id": "MIT"}}])
        assert root["supplier"] == {"name": "The enable-tcp-timestamps authors"}
        assert root["hashes"] == [{"alg": "SHA-256", "content": hashlib.sha256(exe).hexdigest()},
                                  {"alg": "SHA-512", "content": hashlib.sha512(exe).hexdigest()}]
        assert bom["metadata"]["timestamp"] == f"{CHANGELOG_DATE}T00:00:00Z"

    bom = sbom_of(unsigned_package)
    toolchain = {c["name"]: c for c in bom["components"] if c["bom-ref"].startswith("toolchain:")}
    assert {"g++-mingw-w64-x86-64-posix", "gcc-mingw-w64-x86-64-posix", "binutils-mingw-w64-x86-64",
            "mingw-w64-common", "mingw-w64-x86-64-dev", "cmake"} <= set(toolchain)
    for name, component in toolchain.items():
        assert component["version"] == dpkg("Version", name)
        assert component["scope"] == "excluded"
        assert component["purl"].startswith(f"pkg:deb/debian/{name.replace('+', '%2B')}@")

    # Each linked component names the Debian package its archives came from, at its exact version,
    # and the upstream version the toolchain itself reports.
    text = (release_folder / "enable-tcp-timestamps.map").read_text()
    # Debian's mingw-w64 GCC calls itself "12-posix"; Debian's version holds the release it was built from.
    gcc_major = subprocess.run(["x86_64-w64-mingw32-g++-posix", "-E", "-P", "-xc++", "-"], input="__GNUC__\n",
                               capture_output=True, text=True, check=True).stdout.strip()
    mingw = subprocess.run(["x86_64-w64-mingw32-g++-posix", "-E", "-P", "-include", "_mingw_mac.h", "-xc++", "-"],
                           input="__MINGW64_VERSION_STR\n", capture_output=True, text=True, check=True).stdout
    mingw = "".join(re.findall(r'"([^"]*)"', mingw))  # "10" "." "0" "." "0"
    for component in linked_components(bom):
        archive = component["properties"][0]["value"].partition(":")[0]
        path = os.path.normpath(re.search(rf"^(?:LOAD )?(\S*/{re.escape(archive)})", text, re.M).group(1))
        debian_package = owner(path)
        version = dpkg("Version", debian_package)
        assert component["purl"] == (f"pkg:deb/debian/{debian_package.replace('+', '%2B')}@"
                                     f"{version.replace('+', '%2B')}?arch={dpkg('Architecture', debian_package)}")
        upstream = re.fullmatch(r"(?:\d+:)?(.+)-[^-]+", version).group(1)
        assert component["version"] == upstream
        if debian_package.startswith(("g++", "gcc")):
            assert upstream.split(".")[0] == gcc_major
        else:
            assert upstream == mingw


DLLS = {"libkernel32.a": "KERNEL32.dll", "libshell32.a": "SHELL32.dll", "libadvapi32.a": "ADVAPI32.dll",
        "libmsvcrt.a": "msvcrt.dll"}


def map_references(build):
    """(archive or object, member) -> the (archive or object, member) whose reference pulled it
    in, for every archive member the map lists, read from the map directly."""
    text = (build / "enable-tcp-timestamps.map").read_text().split("\n\n", 2)[1]
    found = {}
    for included, by in re.findall(r"^(\S.*)\n +(\S.*) \([^()]*\)$", text, re.M):
        found[_input(included)] = _input(by)
    return found


def _input(text):
    member = re.fullmatch(r"(.+\.a)\(([^()]+)\)", text)
    return (os.path.basename(member[1]), member[2]) if member else (os.path.basename(text), None)


def test_sbom_relationships(unsigned_package, release_folder):
    """The dependency graph holds every component once, and every edge the map shows: a component
    whose code pulled in another's, or a Windows DLL's import, depends on it."""
    bom = sbom_of(unsigned_package)
    refs = [c["bom-ref"] for c in bom["components"]]
    assert len(refs) == len(set(refs))
    graph = {d["ref"]: d["dependsOn"] for d in bom["dependencies"]}
    assert set(graph) == {"enable-tcp-timestamps", *refs}
    assert set(graph["enable-tcp-timestamps"]) == set(refs) - {"windows:netsh.exe", "windows:findstr.exe"}
    assert {r for targets in graph.values() for r in targets} <= set(refs)
    assert graph["windows:cmd.exe"] == ["windows:findstr.exe", "windows:powershell.exe"]
    assert graph["windows:powershell.exe"] == ["windows:netsh.exe"]

    holder = {member: c["bom-ref"] for c in linked_components(bom) for member in members_of(c)}
    edges = set()
    for included, by in map_references(release_folder).items():
        if by not in holder:
            continue
        if IMPORT_MEMBER.fullmatch(included[1] or ""):
            edges.add((holder[by], f"windows:{DLLS[included[0]]}"))
        elif included in holder and holder[included] != holder[by]:
            edges.add((holder[by], holder[included]))
    assert any(target.startswith("windows:") for _, target in edges)
    assert edges == {(ref, target) for ref in holder.values() for target in graph[ref]}


def test_sbom_serial_number_is_the_release_s(unsigned_package, signed_package):
    """Not random and not from the clock (the zip it is in is the same from every build of the
    commit, test_package_is_reproducible...), and another executable (the signed one) gives
    another."""
    serial = sbom_of(unsigned_package)["serialNumber"]
    assert re.fullmatch(r"urn:uuid:[0-9a-f-]{36}", serial)
    assert sbom_of(signed_package)["serialNumber"] != serial


# The same commit makes the same package, dated by its own changelog entry.

def zip_dates(package_path):
    with zipfile.ZipFile(package_path) as z:
        return {info.date_time for info in z.infolist()}


def test_package_is_reproducible_whatever_the_build_s_surroundings(release_folder, tmp_path):
    """Builds in other folders, under other clocks, time zones and umasks, one of them in a French
    locale (whose ld writes its map in French) with compiler, linker and resource flags in the
    environment, make the same zip."""
    variants = [("an-odd folder name", "2031-05-06 07:08:09", "Pacific/Kiritimati", "077", {}),
                ("other", "2001-02-03 04:05:06", "America/St_Johns", "000",
                 {"LC_ALL": "fr_FR.UTF-8", "LANGUAGE": "fr", "CXXFLAGS": "-O0 -g -DEVIL", "CFLAGS": "-O0",
                  "LDFLAGS": "-Wl,--build-id -Wl,-s", "RCFLAGS": "-DEVIL"})]
    digests = {hashlib.sha256((release_folder / f"{PACKAGE}.zip").read_bytes()).hexdigest()}
    for folder, clock, zone, umask, environment in variants:
        source.copy_tree(ROOT, tmp_path / folder)
        wrapper = ["sh", "-c", f'umask {umask} && exec "$@"', "sh", "faketime", "-f", f"@{clock}"]
        built = release_build(tmp_path / folder, environment={"TZ": zone, **environment}, wrapper=wrapper)
        digests.add(hashlib.sha256((built.folder / f"{PACKAGE}.zip").read_bytes()).hexdigest())
    assert len(digests) == 1
    year, month, day = map(int, CHANGELOG_DATE.split("-"))
    assert zip_dates(release_folder / f"{PACKAGE}.zip") == {(year, month, day, 0, 0, 0)}


def test_source_date_epoch_overrides_the_changelog(release_folder, tmp_path):
    """In UTC, whatever the time zone it is packaged in."""
    folder, done = package_with_facts(release_folder, tmp_path, env={"SOURCE_DATE_EPOCH": "1700000000",
                                                                     "TZ": "Pacific/Kiritimati"})
    assert done.status == 0, done.stderr
    package_path = folder / f"{PACKAGE}.zip"
    assert zip_dates(package_path) == {(2023, 11, 14, 22, 13, 20)}
    assert sbom_of(package_path)["metadata"]["timestamp"] == "2023-11-14T22:13:20Z"
    assert package_files(package_path)[project.EXE] == package_files(release_folder / package_path.name)[project.EXE]


UTC = datetime.timezone.utc
CHANGELOG = """# Changelog

## [Unreleased]

- Something not yet released.

## [1.1.0] - 2027-03-04

- A newer release.

## [1.0.0] - 2026-12-12

- The first release.
"""


@pytest.mark.parametrize("text, version, environ, expected", [
    (CHANGELOG, "1.1.0", {}, datetime.datetime(2027, 3, 4, tzinfo=UTC)),
    (CHANGELOG, "1.0.0", {}, datetime.datetime(2026, 12, 12, tzinfo=UTC)),
    (CHANGELOG.replace("## [1.1.0]", "## [1.0.0-rc1]"), "1.0.0", {}, datetime.datetime(2026, 12, 12, tzinfo=UTC)),
    (CHANGELOG, "1.0.0", {"SOURCE_DATE_EPOCH": "1700000000"}, datetime.datetime(2023, 11, 14, 22, 13, 20, tzinfo=UTC)),
    (CHANGELOG, "2.0.0", {}, "CHANGELOG.md has no entry for version 2.0.0"),
    (CHANGELOG.replace("2026-12-12", "2026-13-40"), "1.0.0", {}, "the entry for 1.0.0 has no real date: 2026-13-40"),
    (CHANGELOG, "1.0.0", {"SOURCE_DATE_EPOCH": "soon"}, "SOURCE_DATE_EPOCH=soon is not a number of seconds"),
], ids=["the newest entry", "an entry below a newer one", "below another of the same prefix", "SOURCE_DATE_EPOCH",
        "no entry", "no real date", "SOURCE_DATE_EPOCH not a number"])
def test_release_date(text, version, environ, expected, monkeypatch):
    """A release is dated by its own version's entry, or by SOURCE_DATE_EPOCH, in UTC, in any
    time zone the tools run in."""
    monkeypatch.setenv("TZ", "Pacific/Kiritimati")
    time.tzset()
    try:
        if isinstance(expected, str):
            with pytest.raises(Refused) as refused:
                changelog.release_date(text, version, environ)
            assert expected in str(refused.value)
        else:
            assert changelog.release_date(text, version, environ) == expected
    finally:
        monkeypatch.undo()
        time.tzset()


def test_changelog_entry_notes():
    assert changelog.entry(CHANGELOG, "1.1.0").notes == "- A newer release."
    assert changelog.entry(CHANGELOG, "1.0.0").notes == "- The first release."


def test_no_changelog_entry_no_package(release_folder, tmp_path):
    """Not even one left from an earlier run."""
    folder, done = package_with_facts(release_folder, tmp_path, [(r"^version=.*$", "version=9.8.7")],
                                      stale=project.zip_name("9.8.7"))
    assert (done.status, done.stderr) == (1, "release-package: CHANGELOG.md has no entry for version 9.8.7 "
                                             "(a line '## [9.8.7] - YYYY-MM-DD')\n")
    assert list(folder.iterdir()) == [folder / project.FACTS]


def user_namespaces():
    """Whether this process may make a user namespace (not inside a chroot, for one)."""
    return subprocess.run(["unshare", "--user", "--map-root-user", "--uts", "true"], capture_output=True).returncode == 0


def test_reprotest_finds_the_package_reproducible(release_folder, tmp_path):
    """Debian's reprotest varies the build path, environment, clock (faketime), time zone, locale,
    umask, file order (disorderfs), home, kernel name, ASLR, host and domain name and CPU count.
    Not the user and group: that needs sudo and a second user account, which the tests do not
    make on the machine they run on. The host and domain name only where a user namespace can be
    made: not inside a chroot, which Linux forbids it (and bookworm's reprotest calls sudo in a
    way bookworm's sudo refuses)."""
    tree = tmp_path / "source"
    source.copy_tree(ROOT, tree)
    env = workspace.environment(HOME=str(tmp_path), PATH="/usr/sbin:/usr/bin:/sbin:/bin", TMPDIR=str(tmp_path),
                              CMAKE_BUILD_PARALLEL_LEVEL=str(os.cpu_count()))
    variations = "+all,-user_group" + ("" if user_namespaces() else ",-domain_host")
    done = subprocess.run(["reprotest", "--verbosity", "1", f"--variations={variations}",
                           "--store-dir", tmp_path / "store",
                           "cmake --workflow --preset release", f"build/release/{PACKAGE}.zip", "--", "null"],
                          cwd=tree, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert done.returncode == 0, done.stdout[-6000:]
    assert "Reproduction successful" in done.stdout
    for variation in ("vary build_path", "vary time", "vary timezone", "vary locales", "vary umask",
                      "vary fileordering", "vary home", "vary num_cpus", "vary environment"):
        assert variation in done.stdout, variation
    digest = hashlib.sha256((release_folder / f"{PACKAGE}.zip").read_bytes()).hexdigest()
    assert f"{digest}  ./build/release/{PACKAGE}.zip" in done.stdout


# The package of an executable signed by hand.

def signed_by_hand(exe, pfx, folder):
    """EXE signed by osslsigncode with the PKCS#12 file PFX, as a maintainer would by hand."""
    (folder / "in.exe").write_bytes(exe)
    subprocess.run(["osslsigncode", "sign", "-pkcs12", pfx, "-pass", PASSWORD, "-h", "sha256", "-in", folder / "in.exe",
                    "-out", folder / "out.exe"], check=True, capture_output=True)
    return (folder / "out.exe").read_bytes()


HAND_SIGNED = [
    ("the build, signed", lambda built, signed, c, a, folder: signed, None),
    ("the build, unsigned", lambda built, signed, c, a, folder: built,
     "--executable build/signed.exe: it is not signed; for an unsigned package, leave --executable out"),
    ("another build, signed", lambda built, signed, c, a, folder: signed_by_hand(
        built.replace(b"timestamps=enabled", b"timestamps=Enabled"), c / "publisher.pfx", folder),
     "--executable build/signed.exe: it is not this build plus a signature"),
    ("an expired certificate, no timestamp", lambda built, signed, c, a, folder: signed_by_hand(
        built, a.folder / "past-publisher.pfx", folder),
     "--executable build/signed.exe: the certificate of CN=Past Publisher had expired now (the signature has no "
     "timestamp)"),
]


@pytest.mark.parametrize("make, error", [row[1:] for row in HAND_SIGNED], ids=[row[0] for row in HAND_SIGNED])
def test_a_hand_signed_executable(release_folder, signed_package, certificates, authority, tmp_path, make, error):
    """As the README shows it, from the source tree: the build signed by hand makes the same package
    as the workflow signing it itself; anything but this build plus a signature the policy accepts,
    anchored in the checkout, makes none."""
    tree = release_folder.parent.parent
    package_path = release_folder / signed_package.name
    unsigned = package_path.read_bytes()
    (tree / "build" / "signed.exe").write_bytes(make((release_folder / project.EXE).read_bytes(),
                                                     package_files(signed_package)[project.EXE], certificates,
                                                     authority, tmp_path))
    try:
        done = run_tool(["tools/release-package", "build/release", "--executable", "build/signed.exe"], tmp_path,
                        cwd=tree)
        made = package_path.read_bytes() if package_path.exists() else None
    finally:  # the session's unsigned package, which this run replaced or removed, is put back
        (tree / "build" / "signed.exe").unlink()
        package_path.write_bytes(unsigned)
    assert done.left == []
    if error is not None:
        assert (done.status, made) == (1, None)
        assert done.stderr.startswith(f"release-package: {error}"), done.stderr
        return
    assert done.status == 0, done.stderr
    assert done.line == (f"release-package: build/release/{PACKAGE}.zip: signed by CN=Test Publisher, NOT "
                         "time-stamped: without a timestamp the signature stops being valid when the certificate "
                         f"expires (set CODE_SIGNING_TIMESTAMP_URL); SHA-256 "
                         f"{hashlib.sha256(signed_package.read_bytes()).hexdigest()}")
    assert made == signed_package.read_bytes()
