# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""tools/catalog-manifests: winget's and Scoop's manifests made from a real release zip are valid
under the catalogues' own schemas, true to the zip and to its URL (checked here, by
catalog_rules.py); a bad URL, zip or output folder is refused with nothing written; and the
mistakes hand-written manifests make, which the schemas let through, are caught."""

import hashlib
import json
import re
import shutil

import jsonschema
import pefile
import pytest
import yaml

import catalog_rules
from conftest import PACKAGE, ROOT, VERSION, package_files, project, run_tool
from release import catalog_manifests, changelog, package_format, ziparchive

CATALOG = ROOT / "tools" / "catalog-manifests"
SCHEMAS = ROOT / "tests" / "catalog_schemas"
REPOSITORY = "https://github.com/example/enable-tcp-timestamps"
GITHUB = f"{REPOSITORY}/releases/download/v{VERSION}/{PACKAGE}.zip"
ELSEWHERE = f"https://downloads.example.org/enable-tcp-timestamps/{VERSION}/{PACKAGE}.zip"
WINGET = f"winget/manifests/e/EnableTcpTimestamps/EnableTcpTimestamps/{VERSION}"
SCOOP = "scoop/enable-tcp-timestamps.json"


@pytest.fixture
def published(unsigned_package, tmp_path):
    """The release zip as downloaded from where it was published."""
    path = tmp_path / "downloads" / unsigned_package.name
    path.parent.mkdir()
    shutil.copy(unsigned_package, path)
    return path


def schema(relative):
    return json.loads((SCHEMAS / relative).read_text())


@pytest.mark.parametrize("url, addresses, checkver", [
    (GITHUB, {"PackageUrl": REPOSITORY, "PublisherUrl": REPOSITORY, "PublisherSupportUrl": f"{REPOSITORY}/issues",
              "ReleaseNotesUrl": f"{REPOSITORY}/releases/tag/v{VERSION}",
              "LicenseUrl": f"{REPOSITORY}/blob/v{VERSION}/LICENSE"},
     {"github": REPOSITORY}),
    (ELSEWHERE, {"PackageUrl": "https://downloads.example.org/enable-tcp-timestamps/",
                 "PublisherUrl": "https://downloads.example.org/enable-tcp-timestamps/"},
     {"url": "https://downloads.example.org/enable-tcp-timestamps/", "regex": r"(\d+\.\d+\.\d+)/"}),
    (f"https://downloads.example.org/tools/{PACKAGE}.zip", {"PackageUrl": "https://downloads.example.org/tools/",
                                                           "PublisherUrl": "https://downloads.example.org/tools/"},
     {"url": "https://downloads.example.org/tools/", "regex": project.zip_name_pattern()}),
], ids=["GitHub", "elsewhere, a folder a version", "elsewhere, one folder"])
def test_manifests_are_valid_and_true_to_the_zip(published, tmp_path, url, addresses, checkver):
    """Read here on their own: the YAML as winget reads it (text, bar its typed fields, of which
    these manifests use none), checked against the schemas and the rules they cannot express, and
    what they say against the zip and its URL. A GitHub release's URL tells where the repository,
    the release and the licence at its tag are; another one only where the project's folder is."""
    done = run_tool([CATALOG, published, url, tmp_path / "out"], tmp_path)
    assert done.status == 0, done.stderr
    written = {str(p.relative_to(tmp_path / "out")): p.read_text() for p in (tmp_path / "out").rglob("*")
               if p.is_file()}
    assert sorted(written) == sorted([SCOOP, f"{WINGET}/EnableTcpTimestamps.EnableTcpTimestamps.yaml",
                                      f"{WINGET}/EnableTcpTimestamps.EnableTcpTimestamps.installer.yaml",
                                      f"{WINGET}/EnableTcpTimestamps.EnableTcpTimestamps.locale.en-US.yaml"])
    catalog_rules.check(written, catalog_manifests.read_release(published, url))
    digest = hashlib.sha256(published.read_bytes()).hexdigest()
    files = package_files(published)
    machine = pefile.PE(data=files[project.EXE]).FILE_HEADER.Machine
    assert machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]

    manifests = {}
    for kind, name in (("version", ""), ("installer", ".installer"), ("defaultLocale", ".locale.en-US")):
        text = written[f"{WINGET}/EnableTcpTimestamps.EnableTcpTimestamps{name}.yaml"]
        winget_schema = schema(f"winget/manifest.{kind}.1.28.0.json")
        assert text.startswith(f"# yaml-language-server: $schema={winget_schema['$id']}\n")
        manifests[kind] = yaml.load(text, Loader=yaml.BaseLoader)
        jsonschema.validate(manifests[kind], winget_schema, format_checker=jsonschema.FormatChecker())
        assert yaml.safe_load(text) == manifests[kind]
    installer, locale = manifests["installer"], manifests["defaultLocale"]
    assert {m["PackageVersion"] for m in manifests.values()} == {VERSION}
    assert installer["Installers"] == [{"Architecture": "x64", "InstallerUrl": url, "InstallerSha256": digest.upper()}]
    assert installer["NestedInstallerFiles"] == [{"RelativeFilePath": f"{PACKAGE}\\enable-tcp-timestamps.exe",
                                                  "PortableCommandAlias": "enable-tcp-timestamps"}]
    assert installer["ReleaseDate"] == re.search(rf"## \[{VERSION}\] - (\S+)", files["CHANGELOG.md"].decode())[1]
    assert (locale["License"], locale["Publisher"]) == ("MIT", "The enable-tcp-timestamps authors")
    assert {key: locale[key] for key in locale if key.endswith("Url")} == addresses
    assert "asks twice for administrator rights" in locale["InstallationNotes"]
    assert "LICENSE.txt" in locale["InstallationNotes"] and "THIRD-PARTY-NOTICES.txt" in locale["InstallationNotes"]
    # What changed, for the people who install it: plain text, not the changelog's Markdown, an
    # item a line.
    notes = locale["ReleaseNotes"]
    assert notes and not re.search(r"`|^#|\]\(|^ ", notes, re.M), notes
    assert '"Exec failed: <code>"' in notes and all(line.startswith(("- ", "Added:")) for line in notes.splitlines()
                                                     if line)

    scoop = json.loads(written[SCOOP])
    jsonschema.validate(scoop, schema("scoop/schema.json"), format_checker=jsonschema.FormatChecker())
    assert scoop["architecture"] == {"64bit": {"url": url, "hash": digest, "extract_dir": PACKAGE}}
    assert (scoop["version"], scoop["bin"], scoop["homepage"], scoop["checkver"]) == (
        VERSION, "enable-tcp-timestamps.exe", addresses["PackageUrl"], checkver)
    assert scoop["license"] == {"identifier": "MIT", **({"url": addresses["LicenseUrl"]} if "LicenseUrl" in addresses
                                                        else {})}
    update = scoop["autoupdate"]["architecture"]["64bit"]
    assert (update["url"].replace("$version", VERSION), update["extract_dir"].replace("$version", VERSION)) == (
        url, PACKAGE)
    assert update["url"].replace("$version", "9.9.9") == url.replace(VERSION, "9.9.9")


def rezipped(published, files):
    """PUBLISHED made anew, as the release zips, around FILES."""
    date = changelog.entry((ROOT / "CHANGELOG.md").read_text(), VERSION).date
    published.write_bytes(ziparchive.write(PACKAGE, files, date))


def other_licence(files):
    licence = files["LICENSE.txt"].replace(b"Permission is hereby granted", b"Permission is hereby refused")
    files = {**files, "LICENSE.txt": licence}
    return {**files, "SHA256SUMS": package_format.sha256sums({m: files[m] for m in project.MEMBERS[:-1]})}


def changelog_dated(date):
    """A change of the zip's files: its changelog entry dated DATE (text), with SHA256SUMS anew."""
    def change(files):
        text = re.sub(rb"(## \[[0-9.]+\] - )\S+", lambda found: found[1] + date, files["CHANGELOG.md"], count=1)
        files = {**files, "CHANGELOG.md": text}
        return {**files, "SHA256SUMS": package_format.sha256sums({m: files[m] for m in project.MEMBERS[:-1]})}
    return change


def manifest_folder_in_the_way(out):
    """A folder where the Scoop manifest goes: found only once the others could have been written."""
    (out / SCOOP).mkdir(parents=True)


def file_in_the_way(out):
    """A file where a folder of winget's manifests goes."""
    (out / "winget" / "manifests").mkdir(parents=True)
    (out / "winget" / "manifests" / "e").write_text("not a folder\n")


@pytest.mark.parametrize("url, change, prepare, status, error", [
    (GITHUB.replace("https:", "http:"), None, None, 2, "is not an https URL"),
    (GITHUB.replace(PACKAGE, "enable-tcp-timestamps-9.9.9-win64"), None, None, 2,
     f"names another file than {PACKAGE}.zip"),
    (GITHUB + "?download=1", None, None, 2, "carries a user, a query or a fragment"),
    (GITHUB.replace("example/enable-tcp-timestamps", "OWNER/REPOSITORY"), None, None, 2,
     "is the README's example; give the address the zip is published at"),
    (GITHUB.replace(f"/v{VERSION}/", "/v1.2.3/"), None, None, 2,
     f"names version 1.2.3 in its path; the zip is of version {VERSION}"),
    (GITHUB.replace(f"/v{VERSION}/", "/stable/"), None, None, 2,
     f"its release tag stable does not name version {VERSION}"),
    (f"{REPOSITORY}/releases/latest/download/{PACKAGE}.zip", None, None, 2,
     "is the address of whatever release is the latest"),
    (GITHUB.replace("//github.com", "//www.github.com"), None, None, 2, "is not a GitHub release's download address"),
    (f"{REPOSITORY}/raw/main/{PACKAGE}.zip", None, None, 2, "is not a GitHub release's download address"),
    (GITHUB, lambda files: {**files, "setup.cmd": b"evil"}, None, 1,
     "is not a release package: the package should hold just"),
    (GITHUB, other_licence, None, 1, "its LICENSE.txt is not the MIT licence"),
    (GITHUB, changelog_dated(b"\x1b[2J\x1b[Hcatalog-manifests:wrote"), None, 1,
     "the entry for 1.0.0 has no real date: \\x1b[2J\\x1b[Hcatalog-manifests:wrote"),
    (GITHUB, None, manifest_folder_in_the_way, 2, f"{SCOOP} is a folder, where a manifest goes"),
    (GITHUB, None, file_in_the_way, 2, "winget/manifests/e is a file, where a folder of manifests goes"),
], ids=["http", "another file", "a query", "the README's example", "a tag of another version", "a tag of no version",
        "the latest release's address", "www.github.com", "not a release's download", "a file added",
        "another licence", "escape sequences in the changelog", "a folder where a manifest goes",
        "a file where a folder of manifests goes"])
def test_bad_input_is_refused_and_nothing_written(published, tmp_path, url, change, prepare, status, error):
    """One line, no byte of the package unescaped, and no manifest written: exit status 2 for a
    URL or an output that cannot be used, 1 for a zip that is not a release package."""
    if change is not None:
        rezipped(published, change(package_files(published)))
    out = tmp_path / "out"
    if prepare is not None:
        prepare(out)
    before = sorted(out.rglob("*"))
    done = run_tool([CATALOG, published, url, out], tmp_path)
    assert done.status == status and len(done.stderr.splitlines()) == 1, done.stderr
    assert done.stderr.startswith("catalog-manifests: ") and error in done.stderr, done.stderr
    assert "\x1b" not in done.stderr
    assert sorted(out.rglob("*")) == before and out.exists() == (prepare is not None)
    assert done.left == []


def test_a_zip_is_read_by_what_it_holds(published, tmp_path):
    """A download saved under another name is the same package; a README is none."""
    renamed = published.with_name(f"{PACKAGE} (1).zip")
    published.rename(renamed)
    done = run_tool([CATALOG, renamed, GITHUB, tmp_path / "out"], tmp_path)
    assert done.status == 0, done.stderr
    (tmp_path / "README.md").write_text("# enable-tcp-timestamps\n")
    done = run_tool([CATALOG, tmp_path / "README.md", GITHUB, tmp_path / "other"], tmp_path)
    assert (done.status, done.stderr) == (1, "catalog-manifests: README.md is not a release package: the package is not "
                                             "a zip file\n")


# What the schemas let through, and the rules catch.

INSTALLER = f"{WINGET}/EnableTcpTimestamps.EnableTcpTimestamps.installer.yaml"
LOCALE = f"{WINGET}/EnableTcpTimestamps.EnableTcpTimestamps.locale.en-US.yaml"
VERSION_MANIFEST = f"{WINGET}/EnableTcpTimestamps.EnableTcpTimestamps.yaml"


def scoop_edit(edit):
    def change(text, release):
        manifest = json.loads(text)
        edit(manifest, release)
        return json.dumps(manifest, indent=4) + "\n"
    return change


def exe_hash(published):
    """The SHA-256 of the executable in the zip: what a hand-written manifest may give instead."""
    return hashlib.sha256(package_files(published)[project.EXE]).hexdigest()


MISTAKES = [
    ("winget: the executable's hash for the zip's", INSTALLER,
     lambda text, r, p: text.replace(r.sha256.upper(), exe_hash(p).upper()), "InstallerSha256 is not the SHA-256 of the zip"),
    ("winget: no top folder in the path of the program", INSTALLER,
     lambda text, r, p: text.replace(f"{PACKAGE}\\", ""), "NestedInstallerFiles must name"),
    ("winget: LicenceUrl", LOCALE, lambda text, r, p: text.replace("LicenseUrl:", "LicenceUrl:"),
     "LicenceUrl is not a key of the schema"),
    ("winget: a key in other letters", LOCALE, lambda text, r, p: text.replace("LicenseUrl:", "LicenseURL:"),
     "LicenseURL is not a key of the schema (the schema's is LicenseUrl)"),
    ("winget: a date other YAML readers take for a date", INSTALLER,
     lambda text, r, p: text.replace(f"ReleaseDate: '{r.date}'", f"ReleaseDate: {r.date}"),
     "means something else to other YAML readers than to winget"),
    ("winget: files that disagree", VERSION_MANIFEST, lambda text, r, p: text.replace("DefaultLocale: en-US",
                                                                                      "DefaultLocale: en-GB"),
     "DefaultLocale is not the defaultLocale manifest's PackageLocale"),
    ("winget: no schema header", VERSION_MANIFEST, lambda text, r, p: text.split("\n", 2)[2],
     "does not start with the schema header"),
    ("Scoop: the executable's hash for the zip's", SCOOP,
     lambda text, r, p: text.replace(r.sha256, exe_hash(p)), "its hash is not the SHA-256 of the zip"),
    ("Scoop: no extract_dir", SCOOP, lambda text, r, p: scoop_edit(
        lambda m, _: m["architecture"]["64bit"].pop("extract_dir"))(text, r),
     "its extract_dir must be the zip's folder"),
    ("Scoop: autoupdate that gives another address", SCOOP, lambda text, r, p: text.replace("v$version/", "latest/"),
     "autoupdate's url does not give back this version's"),
    ("Scoop: autoupdate that stays at this version", SCOOP, lambda text, r, p: scoop_edit(
        lambda m, release: m["autoupdate"]["architecture"]["64bit"].update(url=release.url))(text, r),
     "autoupdate's url must hold $version"),
    ("Scoop: a byte-order mark", SCOOP, lambda text, r, p: "\ufeff" + text, "starts with a byte-order mark"),
    ("Scoop: a trailing blank", SCOOP, lambda text, r, p: text.replace(",\n", ", \n", 1),
     "trailing blanks or a tab"),
    ("Scoop: no final line break", SCOOP, lambda text, r, p: text.rstrip("\n"), "must end with one line break"),
]


def schema_passes(path, text):
    """Whether the catalogue's schema alone lets TEXT through, read as the catalogue reads it."""
    text = text.removeprefix("\ufeff")
    if path.endswith(".json"):
        document, relative = json.loads(text), "scoop/schema.json"
    else:
        document = yaml.load(text, Loader=yaml.BaseLoader)
        relative = f"winget/manifest.{document['ManifestType']}.1.28.0.json"
    errors = jsonschema.Draft7Validator(schema(relative), format_checker=jsonschema.FormatChecker()).iter_errors(
        document)
    return not list(errors)


@pytest.mark.parametrize("path, change, error", [row[1:] for row in MISTAKES], ids=[row[0] for row in MISTAKES])
def test_mistakes_the_schemas_let_through_are_caught(published, path, change, error):
    release = catalog_manifests.read_release(published, GITHUB)
    manifests = {**catalog_manifests.winget_manifests(release), **catalog_manifests.scoop_manifest(release)}
    catalog_rules.check(manifests, release)  # as made, they keep every rule
    manifests[path] = change(manifests[path], release, published)
    assert schema_passes(path, manifests[path])
    with pytest.raises(catalog_rules.Broken) as broken:
        catalog_rules.check(manifests, release)
    assert error in str(broken.value)


def test_a_file_uploaded_again_under_the_same_url(published, signed_package):
    """Manifests made for one zip do not pass for another published under the same address."""
    release = catalog_manifests.read_release(published, GITHUB)
    manifests = {**catalog_manifests.winget_manifests(release), **catalog_manifests.scoop_manifest(release)}
    shutil.copy(signed_package, published)
    with pytest.raises(catalog_rules.Broken) as broken:
        catalog_rules.check(manifests, catalog_manifests.read_release(published, GITHUB))
    assert "InstallerSha256 is not the SHA-256 of the zip" in str(broken.value)
