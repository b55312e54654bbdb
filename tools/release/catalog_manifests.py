# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""Writes the winget and Scoop manifests of a release package, made from the zip as it was
published, once it is published.

ZIP is the package (under any name: it is read by what it holds), URL the https address it is
published at, which must name the package's file and, where a release tag or folder in it names
a version, this one. Everything the manifests say comes from the zip and the URL: the version, the
zip's own SHA-256, the executable's path in its folder, the licence (LICENSE.txt, which must be
the MIT licence's text) and its holder, the description (the SBOM), the release's date and notes
(its changelog entry), and, for a GitHub release, the addresses of the repository, the release
and the licence at its tag. It writes

  OUT_DIR/winget/manifests/e/EnableTcpTimestamps/EnableTcpTimestamps/<version>/  (three files)
  OUT_DIR/scoop/enable-tcp-timestamps.json

all four or none. Submit the first to microsoft/winget-pkgs, the second to a Scoop bucket (the
README tells how). Never publish another file under a URL a manifest names: its hash is in them.
The package's licence is held to LICENSES/MIT.txt of the checkout this tool is in.
"""

import dataclasses
import hashlib
import json
import os
import pathlib
import re
import shutil
import tempfile
import urllib.parse

import yaml

from . import Mistake, Refused, certificate_table, changelog, cli, package_format, project, source
from .display import say, shown

EXIT_STATUSES = {0: "the four manifests are written: a line names each", 1: "nothing is written: the line says why"}
INTERRUPTED = "nothing written"
# winget's identifier (its first part names the publisher), the manifests' version and locale.
WINGET_ID = "EnableTcpTimestamps.EnableTcpTimestamps"
WINGET_MANIFEST_VERSION = "1.28.0"
WINGET_LOCALE = "en-US"
WINGET_FOLDER = "/".join(["winget", "manifests", WINGET_ID[0].lower(), *WINGET_ID.split(".")])
WINGET_FILES = {"version": f"{WINGET_ID}.yaml", "installer": f"{WINGET_ID}.installer.yaml",
                "defaultLocale": f"{WINGET_ID}.locale.{WINGET_LOCALE}.yaml"}
SCOOP_FILE = f"scoop/{project.NAME}.json"
# The executable's processor, as winget and Scoop name it: certificate_table lets only x64 through.
WINGET_ARCHITECTURE, SCOOP_ARCHITECTURE = "x64", "64bit"
GITHUB_RELEASE = re.compile(r"https://github\.com/(?P<owner>[^/]+)/(?P<repository>[^/]+)/releases/download/"
                            r"(?P<tag>[^/]+)/[^/]+")
GITHUB_HOSTS = ("github.com", "www.github.com")
# The README's example address, which names no real repository.
PLACEHOLDERS = ("OWNER", "REPOSITORY")


def _prefixes(relative):
    parts = relative.split("/")
    return ["/".join(parts[:count]) for count in range(1, len(parts) + 1)]


def add_arguments(parser):
    parser.add_argument("zip", metavar="ZIP", type=cli.readable_file, help="the release package, as published")
    parser.add_argument("url", metavar="URL",
                        help="the https address the zip is published at; for a GitHub release, "
                             "https://github.com/<owner>/<repository>/releases/download/<tag>/<the zip's name>")
    parser.add_argument("out", metavar="OUT_DIR", type=cli.output_folder,
                        help="where the manifests go (made where it does not exist)")


def run(args):
    release = read_release(args.zip, args.url)
    manifests = {**winget_manifests(release), **scoop_manifest(release)}
    write(args.out, manifests)
    for path in manifests:
        say(f"catalog-manifests: wrote {shown(str(args.out / path))}")
    return 0


@dataclasses.dataclass(frozen=True)
class Addresses:
    """What a release's URL tells of where things are, where it tells it (a GitHub release's)."""
    home: str  # the project's page
    release: str = None  # the release's own page
    licence: str = None  # LICENSE as of the release
    support: str = None  # where to ask


@dataclasses.dataclass(frozen=True)
class Release:
    """What the manifests say of a release, every word of it read from its zip and its URL."""
    version: str
    url: str
    sha256: str
    folder: str  # the zip's top folder
    publisher: str  # the copyright holder LICENSE.txt names
    copyright: str  # its copyright line
    description: str
    date: str  # YYYY-MM-DD
    notes: str  # the changelog entry, as plain text
    addresses: Addresses


def read_release(zip_path, url):
    """The Release of the package at ZIP_PATH, published at URL."""
    data = package_format.read_download(zip_path)
    try:
        version, members = package_format.read(data)
        certificate_table.check_executable(members[project.EXE])
        bom = json.loads(members[project.SBOM])["metadata"]["component"]
        entry = changelog.entry(members[project.CHANGELOG].decode("utf-8"), version)
    except Refused as refusal:
        raise Refused(f"{shown(zip_path.name)} is not a release package: {refusal}") from None
    except (ValueError, KeyError, TypeError, RecursionError):
        raise Refused(f"{shown(zip_path.name)} is not a release package: its SBOM or changelog is not this "
                      "project's") from None
    if not isinstance(bom, dict) or bom.get("version") != version or bom.get("name") != project.NAME:
        raise Refused(f"{shown(zip_path.name)} is not a release package: its SBOM is of another program or version")
    addresses = check_url(url, version)
    holder, line = licence_holder(members[project.LICENCE])
    return Release(version, url, hashlib.sha256(data).hexdigest(), project.package_name(version), holder, line,
                   shown(str(bom.get("description", "")), 256), entry.date.strftime("%Y-%m-%d"),
                   plain_text(entry.notes), addresses)


def check_url(url, version):
    """The Addresses of an https URL that names the package of VERSION, and nothing that could
    make it name another file or version, now or once a newer one is out. A URL that does not is a
    Mistake."""
    parts = urllib.parse.urlsplit(url)
    said = shown(url)
    if parts.scheme != "https" or not parts.hostname:
        raise Mistake(f"{said} is not an https URL; catalogues download over https only")
    if parts.username or parts.password or parts.query or parts.fragment:
        raise Mistake(f"{said} carries a user, a query or a fragment; give the file's plain address")
    folders = [urllib.parse.unquote(part) for part in parts.path.split("/")[1:]]
    if any(placeholder in folders for placeholder in PLACEHOLDERS):
        raise Mistake(f"{said} is the README's example; give the address the zip is published at")
    if folders[-1] != project.zip_name(version):
        raise Mistake(f"{said} names another file than {project.zip_name(version)}")
    if "latest" in folders:
        raise Mistake(f"{said} is the address of whatever release is the latest; give this release's own")
    for folder in folders[:-1]:
        named = re.findall(project.VERSION, folder)
        if any(other != version for other in named):
            raise Mistake(f"{said} names version {named[0]} in its path; the zip is of version {version}")
    github = GITHUB_RELEASE.fullmatch(url)
    if parts.hostname in GITHUB_HOSTS and github is None:
        raise Mistake(f"{said} is not a GitHub release's download address (https://github.com/<owner>/<repository>/"
                      "releases/download/<tag>/<file>)")
    if github is None:
        return Addresses(_home(url, version))
    if version not in github["tag"]:
        raise Mistake(f"{said}: its release tag {shown(github['tag'])} does not name version {version}")
    repository = f"https://github.com/{github['owner']}/{github['repository']}"
    return Addresses(repository, f"{repository}/releases/tag/{github['tag']}",
                     f"{repository}/blob/{github['tag']}/LICENSE", f"{repository}/issues")


def _home(url, version):
    """The project's page at another host: the folder above the first one named for this version,
    or else the folder the zip is in."""
    folders, at = _version_folder(url, version)
    return "/".join(url.split("/")[:3] + folders[:at]) + "/"


def _version_folder(url, version):
    """(the folders of URL's path, the place of the first one named for VERSION, or their count)."""
    folders = url.split("/")[3:-1]
    return folders, next((at for at, folder in enumerate(folders) if version in folder), len(folders))


def licence_holder(data):
    """(the copyright holder, the copyright line) of LICENSE.txt, once it is the MIT licence's
    text, word for word but for that line (LICENSES/MIT.txt holds the text)."""
    text = data.decode("utf-8", "replace").replace("\r\n", "\n")
    found = re.fullmatch(r"MIT License\n\n(?P<line>Copyright \(c\) [0-9, -]+ (?P<holder>[^\n]+))\n\n(?P<terms>.*)",
                         text, re.S)
    reference = (source.CHECKOUT / "LICENSES" / "MIT.txt").read_text(encoding="utf-8").split("\n\n", 2)[2]
    if not found or found["terms"].split() != reference.split():
        raise Refused(f"its {project.LICENCE} is not the MIT licence")
    return shown(found["holder"]), shown(found["line"])


def plain_text(markdown):
    """A changelog entry's Markdown as plain text, for a catalogue's release notes: headings as
    lines of their own, an item's lines as one, links as their text, code in quotes."""
    text = re.sub(r"^#+\s*(.*)$", r"\1:", markdown, flags=re.M)
    text = re.sub(r"\n[ \t]+(?=\S)", " ", text)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    return re.sub(r"`([^`]*)`", r'"\1"', text)


# The manifests.

class _YamlDumper(yaml.SafeDumper):
    """PyYAML's safe writer, which quotes whatever another type would be read from, with text of
    several lines as a literal block."""


def _text(dumper, value):
    return dumper.represent_scalar("tag:yaml.org,2002:str", value, style="|" if "\n" in value else None)


_YamlDumper.add_representer(str, _text)


def winget_manifests(release):
    """{path under OUT_DIR: text} of the three winget manifests."""
    common = {"PackageIdentifier": WINGET_ID, "PackageVersion": release.version}
    addresses = release.addresses
    version = {**common, "DefaultLocale": WINGET_LOCALE, "ManifestType": "version"}
    installer = {**common, "InstallerType": "zip", "NestedInstallerType": "portable",
                 "NestedInstallerFiles": [{"RelativeFilePath": f"{release.folder}\\{project.EXE}",
                                           "PortableCommandAlias": project.NAME}],
                 "ReleaseDate": release.date,
                 "Installers": [{"Architecture": WINGET_ARCHITECTURE, "InstallerUrl": release.url,
                                 "InstallerSha256": release.sha256.upper()}],
                 "ManifestType": "installer"}
    locale = {**common, "PackageLocale": WINGET_LOCALE, "Publisher": release.publisher,
              "PublisherUrl": addresses.home, "PublisherSupportUrl": addresses.support,
              "PackageName": project.NAME, "PackageUrl": addresses.home, "License": project.LICENCE_ID,
              "LicenseUrl": addresses.licence, "Copyright": release.copyright,
              "ShortDescription": release.description, "Moniker": project.NAME,
              "Tags": ["tcp", "timestamps", "rfc1323", "netsh"], "ReleaseNotes": release.notes,
              "ReleaseNotesUrl": addresses.release, "InstallationNotes": installation_notes(),
              "ManifestType": "defaultLocale"}
    manifests = {}
    for kind, manifest in (("version", version), ("installer", installer), ("defaultLocale", locale)):
        manifest = {key: value for key, value in manifest.items() if value is not None}
        manifest["ManifestVersion"] = WINGET_MANIFEST_VERSION
        header = f"# yaml-language-server: $schema=https://aka.ms/winget-manifest.{kind.lower()}." \
                 f"{WINGET_MANIFEST_VERSION}.schema.json\n\n"
        path = f"{WINGET_FOLDER}/{release.version}/{WINGET_FILES[kind]}"
        manifests[path] = header + yaml.dump(manifest, Dumper=_YamlDumper, sort_keys=False, allow_unicode=True,
                                             width=100)
    return manifests


def installation_notes(beside="both in the folder it is installed to"):
    return (f"When run, {project.EXE} asks twice for administrator rights: two User Account Control prompts for "
            f"Windows PowerShell. Its licence is {project.LICENCE}, and the licences of the code from other projects "
            f"in it {project.NOTICES}, {beside}.")


def scoop_manifest(release):
    """{path under OUT_DIR: text} of the Scoop manifest."""
    templated_url = release.url.replace(release.version, "$version")
    templated_folder = release.folder.replace(release.version, "$version")
    licence = {"identifier": project.LICENCE_ID, "url": release.addresses.licence}
    manifest = {
        "version": release.version,
        "description": release.description,
        "homepage": release.addresses.home,
        "license": {key: value for key, value in licence.items() if value is not None},
        "notes": [installation_notes("both in $dir")],
        "architecture": {SCOOP_ARCHITECTURE: {"url": release.url, "hash": release.sha256,
                                              "extract_dir": release.folder}},
        "bin": project.EXE,
        "checkver": checkver(release),
        "autoupdate": {"architecture": {SCOOP_ARCHITECTURE: {"url": templated_url, "extract_dir": templated_folder}}},
    }
    return {SCOOP_FILE: json.dumps(manifest, indent=4, ensure_ascii=False) + "\n"}


def checkver(release):
    """Where Scoop looks for newer versions: the GitHub repository's releases; elsewhere the page
    above the version's own folder, for the folders it lists, or the zip's, for the zips."""
    if release.addresses.release is not None:
        return {"github": release.addresses.home}
    folders, at = _version_folder(release.url, release.version)
    if at < len(folders):
        return {"url": release.addresses.home,
                "regex": re.escape(folders[at]).replace(re.escape(release.version), f"({project.VERSION})") + "/"}
    return {"url": release.addresses.home, "regex": project.zip_name_pattern()}


def write(out_dir, manifests):
    """Writes MANIFESTS ({path under OUT_DIR: text}) all, or none: once nothing stands where they
    go (a Mistake), into a folder of their own first, then each moved into place."""
    for path in manifests:
        for above in [out_dir / part for part in _prefixes(path)[:-1]]:
            if above.exists() and not above.is_dir():
                raise Mistake(f"{shown(str(above))} is a file, where a folder of manifests goes")
        if (out_dir / path).is_dir():
            raise Mistake(f"{shown(str(out_dir / path))} is a folder, where a manifest goes")
    out_dir.mkdir(parents=True, exist_ok=True)
    staging = pathlib.Path(tempfile.mkdtemp(prefix=".catalog-manifests-", dir=out_dir))
    try:
        for path, text in manifests.items():
            (staging / path).parent.mkdir(parents=True, exist_ok=True)
            (staging / path).write_text(text, encoding="utf-8")
        for path in manifests:
            (out_dir / path).parent.mkdir(parents=True, exist_ok=True)
        for path in manifests:
            os.replace(staging / path, out_dir / path)
    except OSError as error:
        raise Refused(f"cannot write {shown(str(error.filename or out_dir))}: {error.strerror}") from None
    finally:
        shutil.rmtree(staging, ignore_errors=True)
