# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""catalog-manifests: the winget and Scoop manifests of a release package, made from the zip as it
was published, once it is published:

    tools/catalog-manifests ZIP URL OUT_DIR

ZIP is the package, URL the https address it is published at, which must name that very file.
Everything the manifests say comes from the zip: the version (its name, its folder, its SBOM), the
SHA-256 of the zip itself, the executable's path in its folder and its processor (its PE header),
the licence (LICENSE.txt, which must be the MIT licence's text) and its holder, the description
(the SBOM), and the release's date and notes (its changelog entry). It writes

    OUT_DIR/winget/manifests/<letter>/<Publisher>/<Package>/<version>/  (version, installer, defaultLocale)
    OUT_DIR/scoop/enable-tcp-timestamps.json

once they pass the catalogues' own schemas and the rules of catalog_rules.py. A URL that is not
https or names another file, or a zip that is not a release package, is refused in one line, and
nothing is written. Never publish another file under a URL a manifest names: its hash is in them.
"""

import argparse
import dataclasses
import hashlib
import json
import pathlib
import re
import sys
import urllib.parse

import yaml

from . import authenticode, catalog_rules, changelog, package, project
from .display import shown

CHECKOUT = pathlib.Path(__file__).resolve().parents[2]
PACKAGE_FILE = re.compile(re.escape(project.NAME) + r"-(?P<version>\d+\.\d+\.\d+)-win64\.zip")
GITHUB_RELEASE = re.compile(r"https://github\.com/(?P<owner>[^/]+)/(?P<repository>[^/]+)/releases/download/.+")


class Refused(Exception):
    """The zip or the URL cannot be made into manifests; the message says why, in one line."""


@dataclasses.dataclass(frozen=True)
class Release:
    """What the manifests say of a release, every word of it read from its zip (and its URL)."""
    name: str
    version: str
    url: str
    sha256: str
    folder: str  # the zip's top folder
    executable: str  # the program's file name in it
    architecture: str  # as winget names it: x64
    publisher: str  # the copyright holder LICENSE.txt names
    copyright: str  # its copyright line
    description: str
    date: str  # YYYY-MM-DD
    notes: str  # the changelog entry's text


def read_release(zip_path, url):
    """The Release of the package at ZIP_PATH, published at URL."""
    named = PACKAGE_FILE.fullmatch(zip_path.name)
    if not named:
        raise Refused(f"{shown(zip_path.name)} is not named as a release package ({project.zip_name('X.Y.Z')})")
    version = named["version"]
    check_url(url, zip_path.name)
    try:
        data = package.read_download(zip_path)
        members = package.read(data, version)
        architecture = authenticode.machine(members[project.EXE])
        bom = json.loads(members[project.SBOM])["metadata"]["component"]
        entry = changelog.entry(members[project.CHANGELOG].decode("utf-8"), version)
    except (package.NotThePackage, authenticode.Malformed, changelog.NoEntry) as error:
        raise Refused(f"{shown(zip_path.name)} is not a release package: {error}") from None
    except (ValueError, KeyError, TypeError, RecursionError):
        raise Refused(f"{shown(zip_path.name)} is not a release package: its SBOM is not this project's") from None
    if bom.get("version") != version or bom.get("name") != project.NAME:
        raise Refused(f"{shown(zip_path.name)} is not a release package: its SBOM is of another program or version")
    holder, line = licence_holder(members[project.LICENCE])
    return Release(project.NAME, version, url, hashlib.sha256(data).hexdigest(), project.package_name(version),
                   project.EXE, architecture, holder, line, str(bom.get("description", "")),
                   entry.date.strftime("%Y-%m-%d"), entry.notes)


def check_url(url, file_name):
    """An https URL whose path names FILE_NAME, and nothing that could make it name another."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme != "https" or not parts.hostname:
        raise Refused(f"{shown(url)} is not an https URL; catalogues download over https only")
    if parts.username or parts.password or parts.query or parts.fragment:
        raise Refused(f"{shown(url)} carries a user, a query or a fragment; give the file's plain address")
    if urllib.parse.unquote(parts.path.rsplit("/", 1)[-1]) != file_name:
        raise Refused(f"{shown(url)} names another file than {file_name}")


def licence_holder(data):
    """(the copyright holder, the copyright line) of LICENSE.txt, once it is the MIT licence's
    text, word for word but for that line (LICENSES/MIT.txt holds the text)."""
    text = data.decode("utf-8", "replace").replace("\r\n", "\n")
    found = re.fullmatch(r"MIT License\n\n(?P<line>Copyright \(c\) [0-9, -]+ (?P<holder>[^\n]+))\n\n(?P<terms>.*)",
                         text, re.S)
    reference = (CHECKOUT / "LICENSES" / "MIT.txt").read_text(encoding="utf-8").split("\n\n", 2)[2]
    if not found or found["terms"].split() != reference.split():
        raise Refused(f"its {project.LICENCE} is not the MIT licence")
    return found["holder"], found["line"]


# The manifests.

class _YamlDumper(yaml.SafeDumper):
    """PyYAML's safe writer, which quotes whatever another type would be read from, with text of
    several lines as a literal block."""


def _text(dumper, value):
    return dumper.represent_scalar("tag:yaml.org,2002:str", value, style="|" if "\n" in value else None)


_YamlDumper.add_representer(str, _text)


def winget_manifests(release):
    """{path under OUT_DIR: text} of the three winget manifests."""
    common = {"PackageIdentifier": project.WINGET_ID, "PackageVersion": release.version}
    folder = catalog_rules.winget_folder(project.WINGET_ID, release.version)
    version = {**common, "DefaultLocale": project.WINGET_LOCALE, "ManifestType": "version"}
    installer = {**common, "InstallerType": "zip", "NestedInstallerType": "portable",
                 "NestedInstallerFiles": [{"RelativeFilePath": f"{release.folder}\\{release.executable}",
                                           "PortableCommandAlias": release.name}],
                 "ReleaseDate": release.date,
                 "Installers": [{"Architecture": release.architecture, "InstallerUrl": release.url,
                                 "InstallerSha256": release.sha256.upper()}],
                 "ManifestType": "installer"}
    locale = {**common, "PackageLocale": project.WINGET_LOCALE, "Publisher": release.publisher,
              "PackageName": release.name, "License": project.LICENCE_ID, "LicenseUrl": project.LICENCE_URL,
              "Copyright": release.copyright, "ShortDescription": release.description,
              "Moniker": release.name, "Tags": ["tcp", "timestamps", "rfc1323", "netsh"],
              "ReleaseNotes": release.notes, "InstallationNotes": installation_notes(release),
              "ManifestType": "defaultLocale"}
    manifests = {}
    for kind, manifest in (("version", version), ("installer", installer), ("defaultLocale", locale)):
        manifest["ManifestVersion"] = project.WINGET_MANIFEST_VERSION
        path = folder + "/" + catalog_rules.winget_file_name(project.WINGET_ID, kind, project.WINGET_LOCALE)
        manifests[path] = (f"# yaml-language-server: $schema={catalog_rules.winget_schema(kind)['$id']}\n\n"
                           + yaml.dump(manifest, Dumper=_YamlDumper, sort_keys=False, allow_unicode=True, width=100))
    return manifests


def installation_notes(release):
    return (f"When run, {release.executable} asks twice for administrator rights: two User Account Control "
            "prompts for Windows PowerShell. Its licence is LICENSE.txt, and the licences of the code from other "
            "projects in it THIRD-PARTY-NOTICES.txt, both beside it.")


def scoop_manifest(release):
    """{path under OUT_DIR: text} of the Scoop manifest."""
    templated_url = release.url.replace(release.version, "$version")
    templated_folder = release.folder.replace(release.version, "$version")
    architecture = catalog_rules.SCOOP_ARCHITECTURES[release.architecture]
    manifest = {
        "version": release.version,
        "description": release.description,
        "homepage": homepage(release),
        "license": {"identifier": project.LICENCE_ID, "url": project.LICENCE_URL},
        "notes": [installation_notes(release).replace("both beside it", "both in $dir")],
        "architecture": {architecture: {"url": release.url, "hash": release.sha256, "extract_dir": release.folder}},
        "bin": release.executable,
        "checkver": checkver(release),
        "autoupdate": {"architecture": {architecture: {"url": templated_url, "extract_dir": templated_folder}}},
    }
    return {f"scoop/{release.name}.json": json.dumps(manifest, indent=4, ensure_ascii=False) + "\n"}


def homepage(release):
    """The project's page: a GitHub release's repository; elsewhere, the folder above the first one
    named for this version, or else the folder the zip is in."""
    github = GITHUB_RELEASE.fullmatch(release.url)
    if github:
        return f"https://github.com/{github['owner']}/{github['repository']}"
    folders = release.url.split("/")[3:-1]
    kept = next((i for i, folder in enumerate(folders) if release.version in folder), len(folders))
    return "/".join(release.url.split("/")[:3] + folders[:kept]) + "/"


def checkver(release):
    """Where Scoop looks for newer versions: the GitHub repository's releases, or the page above."""
    if GITHUB_RELEASE.fullmatch(release.url):
        return {"github": homepage(release)}
    return {"url": homepage(release), "regex": catalog_rules.package_file_pattern(release.name)}


def main(argv):
    parser = argparse.ArgumentParser(prog="tools/catalog-manifests", description=__doc__.split("\n\n")[0])
    parser.add_argument("zip", metavar="ZIP", type=pathlib.Path, help="the release package, as published")
    parser.add_argument("url", metavar="URL", help="the https address it is published at")
    parser.add_argument("out", metavar="OUT_DIR", type=pathlib.Path, help="where the manifests go")
    args = parser.parse_args(argv)  # exits 2 on a mistake
    if not args.zip.is_file():
        print(f"catalog-manifests: ZIP {shown(str(args.zip))}: no such file", file=sys.stderr)
        return 2
    try:
        release = read_release(args.zip, args.url)
        manifests = {**winget_manifests(release), **scoop_manifest(release)}
        catalog_rules.check(manifests, release)
    except (Refused, catalog_rules.Broken) as error:
        print(f"catalog-manifests: {error}; nothing written", file=sys.stderr)
        return 1
    for path, text in manifests.items():
        target = args.out / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text, encoding="utf-8")
        print(f"catalog-manifests: wrote {target}")
    return 0
