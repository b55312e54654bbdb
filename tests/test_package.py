# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""The release package: its licence and notices, its SBOM, its members, and that the same commit
always makes the same bytes."""

import hashlib
import json
import os
import pathlib
import re
import subprocess
import zipfile

import pefile
import pytest

from conftest import BUILD, PACKAGE, ROOT, VERSION, package_files, release_build, release_package

SBOM_CHECK = BUILD / "sbom-check" / "node_modules"
CHANGELOG_DATE = re.search(rf"^## \[{re.escape(VERSION)}\] - (\d{{4}}-\d{{2}}-\d{{2}})$",
                           (ROOT / "CHANGELOG.md").read_text(), re.M).group(1)


def dpkg_version(package):
    return subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], capture_output=True, text=True,
                          check=True).stdout


def owner(path):
    return subprocess.run(["dpkg-query", "-S", path], capture_output=True, text=True,
                          check=True).stdout.split(":")[0]


def test_reuse_lint_is_clean(tmp_path):
    """Every file of the source states its copyright and licence (checked on a clean copy, so that
    build output and installed npm packages don't count)."""
    release_build.copy_source_tree(ROOT, tmp_path / "source")
    done = subprocess.run(["reuse", "lint"], cwd=tmp_path / "source", capture_output=True, text=True)
    assert done.returncode == 0, done.stdout


def test_package_holds_exactly_its_members(unsigned_package):
    files = package_files(unsigned_package)  # just these, in this order, in the package's folder
    assert files["LICENSE.txt"] == (ROOT / "LICENSE").read_bytes()
    assert files["README.md"] == (ROOT / "README.md").read_bytes()
    assert files["CHANGELOG.md"] == (ROOT / "CHANGELOG.md").read_bytes()
    assert files["SHA256SUMS"].decode() == "".join(
        f"{hashlib.sha256(files[m]).hexdigest()}  {m}\n" for m in release_package.MEMBERS[:-1])


# The notices, against the linker's own map of the build.

def map_inputs(build):
    """(archive, member) for every archive member the map lists, and every object loaded whole:
    read from the map directly, not with the packager's reader."""
    text = (build / "enable-tcp-timestamps.map").read_text()
    members = {(os.path.basename(m[1]), m[2]) for m in re.finditer(r"^((?:\S| )+\.a)\(([^()]+)\)", text, re.M)}
    objects = {(os.path.basename(p), None) for p in re.findall(r"^LOAD (.+\.o)$", text, re.M)}
    return members | objects


def sbom_of(package):
    return json.loads(package_files(package)[release_package.SBOM])


def test_notices_cover_exactly_what_the_map_holds(release_builds, unsigned_package):
    """Every archive member and object in the map is in a component (or is ours, or an import of a
    Windows DLL); every component named holds code from the map; the DLLs are the ones the
    executable imports."""
    bom = sbom_of(unsigned_package)
    linked = [c for c in bom["components"] if c["bom-ref"].startswith("linked:")]
    listed = set()
    for component in linked:
        for prop in component["properties"]:
            archive, _, members = prop["value"].partition(": ")
            listed |= {(archive, m) for m in members.split()} if members else {(archive, None)}
    in_map = map_inputs(release_builds[0])
    own = {i for i in in_map if i[0] == "objects.a"}
    imports = {i for i in in_map
               if re.fullmatch(r"lib(kernel32|shell32|advapi32)(h|t|s\d+)\.o|libmsvcrt_def(h|t|s\d+)\.o", i[1] or "")}
    assert own and imports
    assert listed == in_map - own - imports
    assert {c["name"] for c in linked} == {"libstdc++", "libgcc", "libssp", "mingw-w64-crt", "gdtoa", "winpthreads"}

    pe = pefile.PE(data=package_files(unsigned_package)[release_package.EXE])
    imported = [e.dll.decode() for e in pe.DIRECTORY_ENTRY_IMPORT]
    windows = {c["name"] for c in bom["components"] if c["bom-ref"].startswith("windows:") and c["type"] == "library"}
    assert windows == set(imported)

    notices = package_files(unsigned_package)[release_package.NOTICES].decode()
    assert set(re.search(r"^  imported:  (.*)$", notices, re.M).group(1).split(", ")) == set(imported)
    for component in linked:
        section = notices.split(f"\n{component['name']} {component['version']} (")[1].split("\n" + "-" * 79 + "\n")[1]
        members = sum(len(p["value"].partition(": ")[2].split()) or 1 for p in component["properties"])
        assert re.search(rf"Linked from: +.*\({members} members?\)", section), section[:300]
        assert f"Debian package:  {component['purl'].split('/')[2].split('@')[0].replace('%2B', '+')}" in section


def test_notices_quote_the_debian_records(unsigned_package):
    """The licence texts and copyright lines are the Debian packages' own, word for word."""
    notices = package_files(unsigned_package)[release_package.NOTICES].decode()
    gcc_record = (pathlib.Path("/usr/share/doc/g++-mingw-w64-x86-64-posix/copyright")).read_text()
    mingw_record = (pathlib.Path("/usr/share/doc/mingw-w64-x86-64-dev/copyright")).read_text()
    gpl3 = (pathlib.Path("/usr/share/common-licenses/GPL-3")).read_text()
    assert gpl3.strip() in notices
    exception = gcc_record[gcc_record.index("GCC RUNTIME LIBRARY EXCEPTION"):]
    exception = exception[:exception.index("requirements of the license of GCC.") + 35]
    assert exception in notices
    assert re.search(r"GCC is Copyright \(C\) 1986, .*\nFree Software Foundation, Inc\.", notices, re.S)
    for licence in ("ZPL-2.1", "Lucent", "expat", "public-domain", "Keith-Marshall", "BSD-3-clause-Lockless"):
        stanza = re.search(rf"^License: {re.escape(licence)}\n((?: .*\n)+)", mingw_record, re.M).group(1)
        text = "\n".join("" if line == " ." else line[1:] for line in stanza.splitlines())
        assert f"{licence} (quoted from the copyright record of mingw-w64-x86-64-dev)" in notices
        assert text.strip() in notices, licence
    assert "Copyright: 1997-2001 Lucent Technologies" in notices
    assert "Copyright: 2010 Lockless Inc." in notices


def test_a_member_no_rule_covers_stops_the_release(release_builds, tmp_path):
    """A toolchain that brings in new code never ships it unaccounted: the packager names it and
    makes no package."""
    facts = (release_builds[0] / release_package.FACTS).read_text()
    facts = re.sub(r"^map=.*$", f"map={ROOT / 'tests' / 'data' / 'unaccounted-member.map'}", facts, flags=re.M)
    (tmp_path / release_package.FACTS).write_text(facts)
    done = subprocess.run(["/usr/bin/python3", ROOT / "tools" / "release_package.py", tmp_path],
                          capture_output=True, text=True)
    assert done.returncode == 1
    assert "libmingwex.a(lib64_libmingwex_a-s_erf.o)" in done.stderr
    assert "no rule of RULES" in done.stderr and len(done.stderr.splitlines()) == 1
    assert list(tmp_path.iterdir()) == [tmp_path / release_package.FACTS]


# The SBOM.

def test_sbom_is_valid_cyclonedx(unsigned_package, signed_package, tmp_path):
    """Checked with the CycloneDX project's own JavaScript library and the schema it carries."""
    if not SBOM_CHECK.exists():
        pytest.fail(f"{SBOM_CHECK} is missing: 'make test' installs it with npm")
    for package in (unsigned_package, signed_package):
        (tmp_path / "bom.json").write_bytes(package_files(package)[release_package.SBOM])
        done = subprocess.run(["node", ROOT / "tests" / "sbom" / "validate.js", tmp_path / "bom.json"],
                              env=dict(os.environ, NODE_PATH=str(SBOM_CHECK)), capture_output=True, text=True)
        assert (done.returncode, done.stdout) == (0, "valid\n"), done.stdout + done.stderr


def test_sbom_tells_the_truth(unsigned_package, signed_package, release_builds):
    for package in (unsigned_package, signed_package):
        files = package_files(package)
        bom = json.loads(files[release_package.SBOM])
        root = bom["metadata"]["component"]
        exe = files[release_package.EXE]
        assert (root["name"], root["version"], root["licenses"]) == (
            "enable-tcp-timestamps", VERSION, [{"license": {"id": "MIT"}}])
        assert root["hashes"] == [{"alg": "SHA-256", "content": hashlib.sha256(exe).hexdigest()},
                                  {"alg": "SHA-512", "content": hashlib.sha512(exe).hexdigest()}]
        assert bom["metadata"]["timestamp"] == f"{CHANGELOG_DATE}T00:00:00Z"

    bom = sbom_of(unsigned_package)
    toolchain = {c["name"]: c for c in bom["components"] if c["bom-ref"].startswith("toolchain:")}
    assert {"g++-mingw-w64-x86-64-posix", "gcc-mingw-w64-x86-64-posix", "binutils-mingw-w64-x86-64",
            "mingw-w64-common", "mingw-w64-x86-64-dev", "cmake"} <= set(toolchain)
    for name, component in toolchain.items():
        assert component["version"] == dpkg_version(name)
        assert component["scope"] == "excluded"
        assert component["purl"].startswith(f"pkg:deb/debian/{name.replace('+', '%2B')}@")

    # Each linked component names the Debian package its archives came from, at its exact version,
    # and the upstream version the toolchain itself reports.
    text = (release_builds[0] / "enable-tcp-timestamps.map").read_text()
    # Debian's mingw-w64 GCC calls itself "12-posix"; Debian's version holds the release it was built from.
    gcc_major = subprocess.run(["x86_64-w64-mingw32-g++-posix", "-E", "-P", "-xc++", "-"], input="__GNUC__\n",
                               capture_output=True, text=True, check=True).stdout.strip()
    mingw = subprocess.run(["x86_64-w64-mingw32-g++-posix", "-E", "-P", "-include", "_mingw_mac.h", "-xc++", "-"],
                           input="__MINGW64_VERSION_STR\n", capture_output=True, text=True, check=True).stdout
    mingw = "".join(re.findall(r'"([^"]*)"', mingw))  # "10" "." "0" "." "0"
    for component in (c for c in bom["components"] if c["bom-ref"].startswith("linked:")):
        archive = component["properties"][0]["value"].partition(":")[0]
        path = os.path.normpath(re.search(rf"^(?:LOAD )?(\S*/{re.escape(archive)})", text, re.M).group(1))
        package = owner(path)
        assert component["purl"] == (f"pkg:deb/debian/{package.replace('+', '%2B')}@"
                                     f"{dpkg_version(package).replace('+', '%2B')}?arch="
                                     + subprocess.run(["dpkg-query", "-W", "-f", "${Architecture}", package],
                                                      capture_output=True, text=True).stdout)
        upstream = re.fullmatch(r"(?:\d+:)?(.+)-[^-]+", dpkg_version(package)).group(1)
        assert component["version"] == upstream
        if package.startswith(("g++", "gcc")):
            assert upstream.split(".")[0] == gcc_major
        else:
            assert upstream == mingw
        assert component["licenses"][0]["expression"]


def test_sbom_relationships(unsigned_package):
    bom = sbom_of(unsigned_package)
    refs = [c["bom-ref"] for c in bom["components"]]
    assert len(refs) == len(set(refs))
    graph = {d["ref"]: d["dependsOn"] for d in bom["dependencies"]}
    assert set(graph) == {"enable-tcp-timestamps", *refs}
    assert set(graph["enable-tcp-timestamps"]) == set(refs) - {"windows:netsh.exe", "windows:findstr.exe"}
    assert {r for targets in graph.values() for r in targets} <= set(refs)
    assert graph["windows:cmd.exe"] == ["windows:findstr.exe", "windows:powershell.exe"]
    assert graph["windows:powershell.exe"] == ["windows:netsh.exe"]
    assert "linked:libgcc" in graph["linked:libstdc++"]


def test_sbom_serial_number_is_the_release_s(release_builds, signed_package):
    """Not random and not from the clock: the same build gives the same one; another executable
    (the signed one) another."""
    first, second = (sbom_of(b / f"{PACKAGE}.zip")["serialNumber"] for b in release_builds)
    assert first == second and re.fullmatch(r"urn:uuid:[0-9a-f-]{36}", first)
    assert sbom_of(signed_package)["serialNumber"] != first


# The same commit makes the same package, and dates it from the changelog.

def zip_dates(package):
    with zipfile.ZipFile(package) as z:
        return {info.date_time for info in z.infolist()}


def test_package_is_reproducible_under_other_clocks_zones_and_umasks(release_builds, tmp_path):
    """Two builds in differently named folders, under different clocks, time zones and umasks."""
    variants = [("an-odd folder name", "2031-05-06 07:08:09", "Pacific/Kiritimati", "077"),
                ("other", "2001-02-03 04:05:06", "America/St_Johns", "000")]
    digests = {hashlib.sha256((release_builds[0] / f"{PACKAGE}.zip").read_bytes()).hexdigest()}
    for folder, clock, zone, umask in variants:
        release_build.copy_source_tree(ROOT, tmp_path / folder)
        build = release_build.build_release(tmp_path / folder, environment={"TZ": zone}, wrapper=[
            "sh", "-c", f'umask {umask} && exec "$@"', "sh", "faketime", "-f", f"@{clock}"])
        digests.add(hashlib.sha256((build / f"{PACKAGE}.zip").read_bytes()).hexdigest())
    assert len(digests) == 1
    year, month, day = map(int, CHANGELOG_DATE.split("-"))
    assert zip_dates(release_builds[0] / f"{PACKAGE}.zip") == {(year, month, day, 0, 0, 0)}


def test_source_date_epoch_overrides_the_changelog(release_builds, tmp_path):
    release_build.copy_source_tree(ROOT, tmp_path / "source")
    build = release_build.build_release(tmp_path / "source", environment={"SOURCE_DATE_EPOCH": "1700000000"})
    package = build / f"{PACKAGE}.zip"
    assert package.read_bytes() != (release_builds[0] / f"{PACKAGE}.zip").read_bytes()
    assert zip_dates(package) == {(2023, 11, 14, 22, 13, 20)}
    assert sbom_of(package)["metadata"]["timestamp"] == "2023-11-14T22:13:20Z"
    assert package_files(package)[release_package.EXE] == package_files(release_builds[0] / package.name)[
        release_package.EXE]


def test_no_changelog_entry_no_package(tmp_path):
    source = tmp_path / "source"
    release_build.copy_source_tree(ROOT, source)
    cmakelists = source / "CMakeLists.txt"
    cmakelists.write_text(cmakelists.read_text().replace(f"VERSION {VERSION}", "VERSION 9.8.7"))
    stale = source / "build" / "release" / f"{release_package.package_name('9.8.7')}.zip"
    stale.parent.mkdir(parents=True)
    stale.write_bytes(b"a package from an earlier run")
    with pytest.raises(release_build.BuildFailed) as failed:
        release_build.build_release(source)
    lines = [line for line in failed.value.output.splitlines() if line.startswith("release_package:")]
    assert lines == ["release_package: CHANGELOG.md has no entry for version 9.8.7 "
                     "(a line '## [9.8.7] - YYYY-MM-DD'): no package made"]
    assert not list(stale.parent.glob("*.zip"))


def user_namespaces():
    """Whether this process may make a user namespace (not inside a chroot, for one)."""
    return subprocess.run(["unshare", "--user", "--map-root-user", "--uts", "true"], capture_output=True).returncode == 0


def test_reprotest_finds_the_package_reproducible(release_builds, tmp_path):
    """Debian's reprotest varies the build path, environment, clock (faketime), time zone, locale,
    umask, file order (disorderfs), home, kernel name, ASLR, host and domain name and CPU count.
    Not the user and group: that needs sudo and a second user account, which the tests do not
    make on the machine they run on. The host and domain name only where a user namespace can be
    made: not inside a chroot, which Linux forbids it (and bookworm's reprotest calls sudo in a
    way bookworm's sudo refuses)."""
    source = tmp_path / "source"
    release_build.copy_source_tree(ROOT, source)
    env = release_build.clean_environment(tmp_path, {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
    variations = "+all,-user_group" + ("" if user_namespaces() else ",-domain_host")
    done = subprocess.run(["reprotest", "--verbosity", "1", f"--variations={variations}",
                           "--store-dir", tmp_path / "store",
                           "cmake --workflow --preset release", f"build/release/{PACKAGE}.zip", "--", "null"],
                          cwd=source, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert done.returncode == 0, done.stdout[-6000:]
    assert "Reproduction successful" in done.stdout
    for variation in ("vary build_path", "vary time", "vary timezone", "vary locales", "vary umask",
                      "vary fileordering", "vary home", "vary num_cpus", "vary environment"):
        assert variation in done.stdout, variation
    digest = hashlib.sha256((release_builds[0] / f"{PACKAGE}.zip").read_bytes()).hexdigest()
    assert f"{digest}  ./build/release/{PACKAGE}.zip" in done.stdout


def test_a_hand_signed_executable_makes_the_same_package(signed_tree, tmp_path):
    """--executable, for a key the release workflow cannot use: the same package as the workflow's."""
    source, package = signed_tree
    signed = tmp_path / "signed.exe"
    signed.write_bytes(package_files(package)[release_package.EXE])
    build = source / "build" / "release"
    done = subprocess.run(["/usr/bin/python3", ROOT / "tools" / "release_package.py", build, "--executable", signed],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert (build / package.name).read_bytes() == package.read_bytes()
