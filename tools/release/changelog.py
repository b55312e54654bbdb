# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""CHANGELOG.md (Keep a Changelog): the entry of a version, its date and its notes. A release is
dated by its own entry, whatever entries stand above it."""

import dataclasses
import datetime
import re

from . import Refused
from .display import shown

HEADING = re.compile(r"## \[(?P<version>[^\]]+)\] - (?P<date>\S+)")


@dataclasses.dataclass(frozen=True)
class Entry:
    version: str
    date: datetime.datetime  # midnight UTC
    notes: str  # the entry's text below its heading


def entry(text, version):
    """The entry of VERSION in the changelog TEXT."""
    lines = text.splitlines()
    for number, line in enumerate(lines):
        found = HEADING.fullmatch(line.rstrip())
        if not found or found["version"] != version:
            continue
        following = [at for at in range(number + 1, len(lines)) if lines[at].startswith("## ")]
        end = following[0] if following else len(lines)
        return Entry(version, _date(found["date"], version), "\n".join(lines[number + 1:end]).strip("\n"))
    raise Refused(f"CHANGELOG.md has no entry for version {version} (a line '## [{version}] - YYYY-MM-DD')")


def _date(text, version):
    try:
        day = datetime.datetime.strptime(text, "%Y-%m-%d")
    except ValueError:
        raise Refused(f"CHANGELOG.md: the entry for {version} has no real date: {shown(text)}") from None
    return day.replace(tzinfo=datetime.timezone.utc)


def release_date(text, version, environ):
    """The release's date: SOURCE_DATE_EPOCH where ENVIRON sets it (the reproducible-builds
    convention), else the date of VERSION's entry in the changelog TEXT."""
    epoch = environ.get("SOURCE_DATE_EPOCH")
    if epoch is None:
        return entry(text, version).date
    if not re.fullmatch(r"\d{1,12}", epoch):
        raise Refused(f"SOURCE_DATE_EPOCH={shown(epoch)} is not a number of seconds")
    return datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc)
