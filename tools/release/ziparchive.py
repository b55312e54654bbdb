# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""The zip, written and read here rather than by CPython's zipfile: the writer so that the same
files always give the same bytes, the reader so that only a plain zip is read (zipfile reads
comments, leading bytes and more, which other tools may read otherwise)."""

import re
import struct
import zlib

from . import Refused
from .display import shown

LOCAL_HEADER = 0x04034B50
CENTRAL_HEADER = 0x02014B50
END_RECORD = 0x06054B50
STORED, DEFLATED = 0, 8
UNIX = 3
FILE_MODE, PROGRAM_MODE = 0o100644, 0o100755


def write(folder, files, date):
    """A zip of FILES (name -> bytes) in FOLDER/, in the order given: stored, with the date DATE
    and fixed permissions (programs, *.exe, executable), no extra fields and no comment."""
    if not 1980 <= date.year <= 2107:
        raise ValueError(f"the date {date:%Y-%m-%d} is outside 1980-2107, which a zip cannot record")
    dos_time = (date.hour << 11) | (date.minute << 5) | (date.second // 2)
    dos_date = ((date.year - 1980) << 9) | (date.month << 5) | date.day
    local, central = bytearray(), bytearray()
    for name, data in files.items():
        path = f"{folder}/{name}".encode("ascii")
        mode = PROGRAM_MODE if name.endswith(".exe") else FILE_MODE
        fields = struct.pack("<HHHHHIII", 10, 0, STORED, dos_time, dos_date, zlib.crc32(data), len(data), len(data))
        central += struct.pack("<IH", CENTRAL_HEADER, UNIX << 8 | 20) + fields + struct.pack(
            "<HHHHHII", len(path), 0, 0, 0, 0, mode << 16, len(local)) + path
        local += struct.pack("<I", LOCAL_HEADER) + fields + struct.pack("<HH", len(path), 0) + path + data
    end = struct.pack("<IHHHHIIH", END_RECORD, 0, 0, len(files), len(files), len(central), len(local), 0)
    return bytes(local + central + end)


PLAIN_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,99}")
EXTRA_FIELDS = {0x7075: "Info-ZIP Unicode Path", 0x5455: "extended timestamp", 0x7875: "Unix owner",
                0x000A: "NTFS times", 0x0001: "ZIP64"}


def read(data, max_entries, max_member):
    """(the one folder the zip DATA holds, its members as {name within it: bytes}). Only a plain
    zip is read: one central directory ending the file, no comment, no extra fields, no folder
    entries, no encryption, stored or deflated members with plain names in one folder, local
    headers that agree with the directory and no byte outside a member. Nothing is inflated past
    a member's declared size."""
    entries, directory_size, directory_at = _end_record(data, max_entries)
    members, spans, at, folder = {}, [], directory_at, None
    directory_end = directory_at + directory_size
    for _ in range(entries):
        if at + 46 > directory_end or struct.unpack_from("<I", data, at)[0] != CENTRAL_HEADER:
            raise Refused("the package's central directory is damaged")
        (flags, method, crc, packed_size, size, name_size, extra_size, comment_size,
         local_at) = struct.unpack_from("<8xHH4xIIIHHH8xI", data, at)
        raw_name = data[at + 46:at + 46 + name_size]
        fields = data[at + 4:at + 28]
        extra = data[at + 46 + name_size:at + 46 + name_size + extra_size]
        at += 46 + name_size + extra_size + comment_size
        if at > directory_end:
            raise Refused("the package's central directory is damaged")
        label = shown(raw_name)
        folder, member = _check_entry(raw_name, label, flags, method, extra, comment_size, folder)
        if member in members:
            raise Refused(f"the package holds {label} twice")
        if max(size, packed_size) > max_member:
            raise Refused(f"the package: {label} is declared {max(size, packed_size)} bytes, far larger than any "
                          "release file")
        start = _local_header(data, local_at, fields, raw_name, label, directory_at)
        if start + packed_size > directory_at:
            raise Refused(f"the package: the data of {label} runs into the central directory")
        spans.append((local_at, start + packed_size, label))
        members[member] = _unpack(data[start:start + packed_size], method, size, crc, label)
    if at != directory_end:
        raise Refused("the package's central directory holds more than its entries")
    _check_spans(spans, directory_at)
    return folder, members


def _end_record(data, max_entries):
    """(entries, central directory size, its offset), once the end record is the zip's last bytes."""
    if len(data) < 22 or struct.unpack_from("<I", data, len(data) - 22)[0] != END_RECORD:
        at = data.rfind(b"PK\x05\x06", max(0, len(data) - 22 - 0xFFFF))
        if at < 0:
            raise Refused("the package is not a zip file")
        if data[at + 20:at + 22] != b"\0\0":
            raise Refused("the package carries a zip comment")
        raise Refused(f"the package has {len(data) - at - 22} bytes after the end of its zip")
    disk, directory_disk, on_disk, entries, size, offset = struct.unpack_from("<HHHHII", data, len(data) - 18)
    if 0xFFFF in (disk, on_disk, entries) or 0xFFFFFFFF in (size, offset):
        raise Refused("the package uses ZIP64, which a release package never needs")
    if disk or directory_disk or on_disk != entries:
        raise Refused("the package claims to span several disks")
    if entries > max_entries:
        raise Refused(f"the package has {entries} entries, far more than a release package")
    if offset + size != len(data) - 22:
        raise Refused("the package has bytes between its central directory and its end")
    return entries, size, offset


def _check_entry(raw_name, label, flags, method, extra, comment_size, folder):
    """(the entry's folder, its name within it), once it is a plain file in FOLDER (the first
    entry's, where there was one)."""
    if flags & 0x41:
        raise Refused(f"the package: {label} is encrypted")
    if flags & ~0x806:
        raise Refused(f"the package: {label} uses zip features a release package never does (flags 0x{flags:04x})")
    if method not in (STORED, DEFLATED):
        raise Refused(f"the package: {label} is compressed with method {method}; only stored and deflated are read")
    if extra:
        raise Refused(f"the package: {label} has an extra field ({_extra_kinds(extra)}), which other zip tools may "
                      "read as another name or time")
    if comment_size:
        raise Refused(f"the package: {label} carries a comment")
    if raw_name.endswith(b"/"):
        raise Refused(f"the package has a folder entry {label}, which a release package never has")
    base, slash, member = raw_name.decode("utf-8", "replace").partition("/")
    plain = all(PLAIN_NAME.fullmatch(name) and ".." not in name for name in (base, member))
    if not plain or not slash or base != (folder or base):
        raise Refused(f"the package: {label} is not a plain file name in " + (f"the folder {folder}/" if folder
                                                                                 else "one folder"))
    return base, member


def _extra_kinds(extra):
    """The header ids of a zip extra field, named where they are known."""
    kinds, at = [], 0
    while at + 4 <= len(extra):
        kind, size = struct.unpack_from("<HH", extra, at)
        kinds.append(f"0x{kind:04x}" + (f" {EXTRA_FIELDS[kind]}" if kind in EXTRA_FIELDS else ""))
        at += 4 + size
    return ", ".join(kinds) or "malformed"


def _local_header(data, at, fields, raw_name, label, directory_at):
    """Where a member's data starts, once its local header agrees with the central directory."""
    if at + 30 > directory_at or struct.unpack_from("<I", data, at)[0] != LOCAL_HEADER:
        raise Refused(f"the package: the local header of {label} is missing or damaged")
    name_size, extra_size = struct.unpack_from("<HH", data, at + 26)
    if data[at + 4:at + 26] != fields[2:] or data[at + 30:at + 30 + name_size] != raw_name or extra_size:
        raise Refused(f"the package: the local header of {label} disagrees with the central directory")
    return at + 30 + name_size


def _check_spans(spans, directory_at):
    """The members, local headers and data, fill the zip up to its directory, without gap or overlap."""
    expected_at = 0
    for begin, end, label in sorted(spans):
        if begin != expected_at:
            kind = "overlapping members" if begin < expected_at else "stray bytes"
            raise Refused(f"the package has {kind} before {label}")
        expected_at = end
    if expected_at != directory_at:
        raise Refused("the package has stray bytes before its central directory")


def _unpack(raw, method, size, crc, label):
    """A member's bytes: never more than its declared size plus one byte is inflated."""
    if method == STORED:
        data = raw
        if len(raw) != size:
            raise Refused(f"the package: {label} is stored, but its sizes disagree")
    else:
        inflater = zlib.decompressobj(-15)
        try:
            data = inflater.decompress(raw, size + 1)
        except zlib.error:
            raise Refused(f"the package: the compressed data of {label} is damaged") from None
        if len(data) > size:
            raise Refused(f"the package: {label} inflates to more than its declared {size} bytes")
        if len(data) < size or not inflater.eof or inflater.unused_data or inflater.unconsumed_tail:
            raise Refused(f"the package: the compressed data of {label} does not hold its declared {size} bytes")
    if zlib.crc32(data) != crc:
        raise Refused(f"the package: {label} does not match its CRC")
    return data
