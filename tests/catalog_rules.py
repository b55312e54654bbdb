# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""The rules a catalogue manifest of a release keeps, checked on what tools/catalog-manifests
writes: the catalogue's own JSON schema (vendored in catalog_schemas/, checked with
python3-jsonschema), and what a schema cannot check:

- winget reads YAML its own way: every value a string, but for the fields its schema types as
  integer or boolean; the manifest is validated as winget reads it, and must mean the same to any
  YAML reader. No key unknown to the schema, none in other letters (winget only warns of them).
- winget's three files agree with each other, carry the schema header, and lie where winget's
  repository wants them: manifests/<first letter>/<Publisher>/<Package>/<version>/.
- Scoop's bucket tests: no byte-order mark, a final newline, no trailing blanks, no tabs.
- Both agree with the zip they describe: its SHA-256 (the zip's, not the executable's), version,
  the executable's path inside the zip's folder, its processor (x64: the only one the tools let
  through), and the licence; Scoop's checkver and autoupdate give back the same address and
  folder for this version.
"""

import functools
import json
import pathlib
import re

import jsonschema
import yaml

from release import project
from release.catalog_manifests import WINGET_ID, WINGET_LOCALE, WINGET_MANIFEST_VERSION

SCHEMAS = pathlib.Path(__file__).resolve().parent / "catalog_schemas"
WINGET_SCHEMAS = {"version": "manifest.version.{}.json", "installer": "manifest.installer.{}.json",
                  "defaultLocale": "manifest.defaultLocale.{}.json"}
ARCHITECTURE = {"winget": "x64", "scoop": "64bit"}


class Broken(Exception):
    """A manifest breaks a rule; the message names the file and the rule."""


@functools.lru_cache(maxsize=None)
def _schema(relative):
    return json.loads((SCHEMAS / relative).read_text(encoding="utf-8"))


def winget_schema(kind):
    return _schema("winget/" + WINGET_SCHEMAS[kind].format(WINGET_MANIFEST_VERSION))


def scoop_schema():
    return _schema("scoop/schema.json")


def winget_folder(identifier, version):
    """Where winget's repository keeps a version's manifests."""
    return "/".join(["winget", "manifests", identifier[0].lower(), *identifier.split("."), version])


def winget_file_name(identifier, kind, locale):
    return {"version": f"{identifier}.yaml", "installer": f"{identifier}.installer.yaml",
            "defaultLocale": f"{identifier}.locale.{locale}.yaml"}[kind]


def check(manifests, release):
    """MANIFESTS ({path under OUT_DIR: text}) keep every rule, for RELEASE (catalog.Release)."""
    winget = {path: text for path, text in manifests.items() if path.startswith("winget/")}
    scoop = {path: text for path, text in manifests.items() if path.startswith("scoop/")}
    if len(winget) + len(scoop) != len(manifests):
        raise Broken(f"a manifest lies outside winget/ and scoop/: {sorted(set(manifests) - set(winget) - set(scoop))}")
    check_winget(winget, release)
    check_scoop(scoop, release)


# winget.

def check_winget(files, release):
    documents = _winget_layout(files)
    version, installer, locale = (documents[kind] for kind in ("version", "installer", "defaultLocale"))
    for kind, document in documents.items():
        for key in ("PackageIdentifier", "PackageVersion"):
            if document.get(key) != version.get(key):
                raise Broken(f"the {kind} manifest's {key} is not the version manifest's")
        if document.get("ManifestVersion") != WINGET_MANIFEST_VERSION or document.get("ManifestType") != kind:
            raise Broken(f"the {kind} manifest is not a {kind} manifest of version {WINGET_MANIFEST_VERSION}")
    if version.get("DefaultLocale") != locale.get("PackageLocale"):
        raise Broken("the version manifest's DefaultLocale is not the defaultLocale manifest's PackageLocale")
    _winget_against_zip(installer, locale, release)


def _winget_layout(files):
    """{kind: the manifest as winget reads it}, once the files lie where winget's repository wants
    them and each keeps its schema."""
    by_name = {path.rsplit("/", 1)[-1]: (path, text) for path, text in files.items()}
    identifier = WINGET_ID
    documents = {}
    for kind in WINGET_SCHEMAS:
        name = winget_file_name(identifier, kind, WINGET_LOCALE)
        if name not in by_name:
            raise Broken(f"there is no winget {kind} manifest {name}")
        path, text = by_name.pop(name)
        documents[kind] = read_winget(path, text, kind)
        folder = winget_folder(identifier, documents[kind].get("PackageVersion", "?"))
        if path != f"{folder}/{name}":
            raise Broken(f"{path} is not where winget keeps it: {folder}/{name}")
        if documents[kind].get("PackageIdentifier") != identifier:
            raise Broken(f"{path} is not the manifest of {identifier}")
    if by_name:
        raise Broken(f"winget/ holds a file that is no manifest of this package: {sorted(by_name)[0]}")
    return documents


def read_winget(path, text, kind):
    """The manifest as winget reads it, once it keeps its schema and means the same to any YAML
    reader."""
    schema = winget_schema(kind)
    header = f"# yaml-language-server: $schema={schema['$id']}"
    if text.splitlines()[:1] != [header]:
        raise Broken(f"{path} does not start with the schema header {header}")
    as_text = yaml.load(text, Loader=yaml.BaseLoader)  # every value a string, as winget reads YAML
    if not isinstance(as_text, dict):
        raise Broken(f"{path} is not a YAML mapping")
    _known_keys(path, as_text, schema, schema)
    document = _typed(as_text, schema, schema)
    if yaml.safe_load(text) != document:
        raise Broken(f"{path} means something else to other YAML readers than to winget: quote its values")
    _valid(path, document, schema)
    return document


def _resolve(schema, root):
    while "$ref" in schema:
        schema = root["definitions"][schema["$ref"].rsplit("/", 1)[-1]]
    return schema


def _known_keys(path, value, schema, root, where=""):
    """Every key is one the schema names, in its very letters."""
    schema = _resolve(schema, root)
    if isinstance(value, dict):
        properties = schema.get("properties", {})
        for key, item in value.items():
            if key not in properties:
                near = [name for name in properties if name.lower() == key.lower()]
                hint = f" (the schema's is {near[0]})" if near else ""
                raise Broken(f"{path}: {where}{key} is not a key of the schema{hint}")
            _known_keys(path, item, properties[key], root, f"{where}{key}.")
    elif isinstance(value, list):
        for item in value:
            _known_keys(path, item, schema.get("items", {}), root, where)


def _typed(value, schema, root):
    """VALUE read from YAML as text, with the fields the schema types as integer or boolean read as
    such, as winget reads them."""
    schema = _resolve(schema, root)
    if isinstance(value, dict):
        properties = schema.get("properties", {})
        return {key: _typed(item, properties.get(key, {}), root) for key, item in value.items()}
    if isinstance(value, list):
        return [_typed(item, schema.get("items", {}), root) for item in value]
    types = schema.get("type", "string")
    types = types if isinstance(types, list) else [types]
    if "integer" in types and re.fullmatch(r"-?\d+", value):
        return int(value)
    if "boolean" in types and value in ("true", "false"):
        return value == "true"
    return value


def _valid(path, document, schema):
    validator = jsonschema.Draft7Validator(schema, format_checker=jsonschema.FormatChecker())
    error = next(iter(sorted(validator.iter_errors(document), key=lambda e: list(e.path))), None)
    if error is not None:
        where = ".".join(str(part) for part in error.path) or "the manifest"
        raise Broken(f"{path}: {where}: {error.message} (its schema)")


def _winget_against_zip(installer, locale, release):
    if installer.get("PackageVersion") != release.version:
        raise Broken(f"the winget manifests are of version {installer.get('PackageVersion')}, the zip of "
                     f"{release.version}")
    installers = installer.get("Installers", [])
    if len(installers) != 1:
        raise Broken("the winget installer manifest must list the one zip")
    entry = installers[0]
    if entry.get("InstallerUrl") != release.url:
        raise Broken("the winget installer manifest's InstallerUrl is not where the zip is published")
    if str(entry.get("InstallerSha256", "")).lower() != release.sha256:
        raise Broken("the winget installer manifest's InstallerSha256 is not the SHA-256 of the zip")
    if entry.get("Architecture") != ARCHITECTURE["winget"]:
        raise Broken(f"the winget installer manifest's Architecture is not the executable's, {ARCHITECTURE['winget']}")
    if (installer.get("InstallerType"), installer.get("NestedInstallerType")) != ("zip", "portable"):
        raise Broken("the winget installer manifest must install the zip's program as a portable one")
    files = installer.get("NestedInstallerFiles") or []
    paths = [str(item.get("RelativeFilePath", "")).replace("\\", "/") for item in files]
    if paths != [f"{release.folder}/{project.EXE}"]:
        raise Broken(f"the winget installer manifest's NestedInstallerFiles must name {release.folder}\\"
                     f"{project.EXE}, the program in the zip's folder")
    if installer.get("ReleaseDate") != release.date:
        raise Broken(f"the winget installer manifest's ReleaseDate is not the changelog's, {release.date}")
    if locale.get("License") != project.LICENCE_ID:
        raise Broken(f"the winget defaultLocale manifest must name the licence, {project.LICENCE_ID}")


# Scoop.

def check_scoop(files, release):
    path = f"scoop/{project.NAME}.json"
    if list(files) != [path]:
        raise Broken(f"scoop/ must hold just {path}")
    text = files[path]
    if text.startswith("\ufeff"):
        raise Broken(f"{path} starts with a byte-order mark")
    if not text.endswith("\n") or text.endswith("\n\n"):
        raise Broken(f"{path} must end with one line break")
    for number, line in enumerate(text.split("\n"), 1):
        if line != line.rstrip() or "\t" in line:
            raise Broken(f"{path}, line {number}: trailing blanks or a tab")
    try:
        manifest = json.loads(text)
    except ValueError as error:
        raise Broken(f"{path} is not JSON: {error}") from None
    _valid(path, manifest, scoop_schema())
    _scoop_against_zip(path, manifest, release)


def _scoop_against_zip(path, manifest, release):
    if manifest.get("version") != release.version:
        raise Broken(f"{path} is of version {manifest.get('version')}, the zip of {release.version}")
    architectures = manifest.get("architecture", {})
    if len(architectures) != 1:
        raise Broken(f"{path} must name the one processor the executable is for")
    (architecture, entry), = architectures.items()
    if architecture != ARCHITECTURE["scoop"]:
        raise Broken(f"{path} names the processor {architecture}; the executable is {ARCHITECTURE['scoop']}")
    if entry.get("url") != release.url:
        raise Broken(f"{path}: its url is not where the zip is published")
    if str(entry.get("hash", "")).lower().removeprefix("sha256:") != release.sha256:
        raise Broken(f"{path}: its hash is not the SHA-256 of the zip")
    if entry.get("extract_dir") != release.folder:
        raise Broken(f"{path}: its extract_dir must be the zip's folder, {release.folder}, or bin is not found")
    if manifest.get("bin") != project.EXE:
        raise Broken(f"{path}: its bin must be {project.EXE}")
    licence = manifest.get("license", {})
    if not isinstance(licence, dict) or licence.get("identifier") != project.LICENCE_ID:
        raise Broken(f"{path}: its license must name {project.LICENCE_ID}")
    update = manifest.get("autoupdate", {}).get("architecture", {}).get(architecture, {})
    for key, value in (("url", release.url), ("extract_dir", release.folder)):
        if "$version" not in str(update.get(key, "")):
            raise Broken(f"{path}: autoupdate's {key} must hold $version, or no later version is found")
        if str(update.get(key, "")).replace("$version", release.version) != value:
            raise Broken(f"{path}: autoupdate's {key} does not give back this version's")
    check_version = manifest.get("checkver", {})
    if "regex" in check_version:
        found = re.search(check_version["regex"], release.url.split("/", 3)[-1])
        if not found or found.group(1) != release.version:
            raise Broken(f"{path}: checkver's regex does not find this version in the zip's address")
    elif "github" not in check_version:
        raise Broken(f"{path}: checkver must follow the project's releases")
