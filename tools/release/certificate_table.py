# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""The Authenticode container: where an x64 Windows executable's signature lies (its certificate
table, which must end the file), what the signature covers (the file but for its checksum, the
table's directory entry and the table itself), and how it is attached and removed, as osslsigncode
does both."""

import hashlib
import struct

from asn1crypto import parser

from . import Refused

# A real signature is a few KiB (a signer's chain of three or four certificates and a timestamp).
MAX_TABLE = 64 << 10
MACHINE_X64 = 0x8664
WIN_CERT_REVISION_2_0 = 0x0200
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 2
# The signing policy's rule these refusals are made under (signing_policy.RULES).
CONTAINER = "container"
# The records a zip reader looks for: none may ride in a signature, or the file is also a zip.
ZIP_RECORDS = (b"PK\x03\x04", b"PK\x01\x02", b"PK\x05\x06", b"PK\x06\x06", b"PK\x06\x07")


def _layout(exe):
    """(offset of the checksum field, offset of the certificate table's directory entry)."""
    try:
        pe = struct.unpack_from("<I", exe, 0x3C)[0]
        if exe[:2] != b"MZ" or exe[pe:pe + 4] != b"PE\0\0":
            raise Refused("it is not a Windows executable")
        optional = pe + 24
        machine, = struct.unpack_from("<H", exe, pe + 4)
        magic, = struct.unpack_from("<H", exe, optional)
        if machine != MACHINE_X64 or magic != 0x20B:
            raise Refused("it is not an x64 Windows executable")
        optional_size, = struct.unpack_from("<H", exe, pe + 20)
        count, = struct.unpack_from("<I", exe, optional + 108)
        entry = optional + 112 + 4 * 8
        if count < 5 or entry + 8 > optional + optional_size or entry + 8 > len(exe):
            raise Refused("it has no certificate table entry in its headers")
    except struct.error:
        raise Refused("it is cut short: its headers are incomplete") from None
    return optional + 64, entry


def check_executable(exe):
    """Refused unless EXE is an x64 Windows executable with a certificate table entry."""
    _layout(exe)


def has_table(exe):
    """Whether the executable has a certificate table, as a signed file has, whatever it holds."""
    _, entry = _layout(exe)
    return struct.unpack_from("<II", exe, entry) != (0, 0)


def signature(exe):
    """The DER of the signature the executable carries, or None if it carries none. The certificate
    table must end the file and hold one PKCS#7 signature, padded to 8 bytes with zeros, and no
    record of a zip."""
    _, entry = _layout(exe)
    offset, size = struct.unpack_from("<II", exe, entry)
    if offset == 0 and size == 0:
        return None
    if size < 8 or offset + size != len(exe) or offset % 8:
        raise Refused("its certificate table is not at the end of the file", CONTAINER)
    if size > MAX_TABLE:
        raise Refused(f"its certificate table is {size} bytes, far larger than a signature", CONTAINER)
    length, revision, kind = struct.unpack_from("<IHH", exe, offset)
    if length != size or revision != WIN_CERT_REVISION_2_0 or kind != WIN_CERT_TYPE_PKCS_SIGNED_DATA:
        raise Refused("its certificate table holds something other than one Authenticode signature", CONTAINER)
    table = exe[offset + 8:]
    try:
        _, _, _, header, contents, trailer = parser.parse(table)
    except ValueError:
        raise Refused("its signature is not a well-formed Authenticode signature", CONTAINER) from None
    end = len(header) + len(contents) + len(trailer)
    padding = table[end:]
    if len(padding) >= 8 or padding.strip(b"\0"):
        raise Refused(f"{len(padding)} bytes follow its signature inside the certificate table "
                      "(the padding trick behind CVE-2013-3900)", CONTAINER)
    if any(record in table for record in ZIP_RECORDS):
        raise Refused("its signature holds a zip record, so the file would also open as a zip", CONTAINER)
    return table[:end]


def checksum(data, field):
    """The PE checksum of DATA, whose checksum field is at FIELD."""
    padded = data + b"\0" * (len(data) % 2)
    total = 0
    for (word,) in struct.iter_unpack("<H", padded[:field] + b"\0\0\0\0" + padded[field + 4:]):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return ((total & 0xFFFF) + (total >> 16) + len(data)) & 0xFFFFFFFF


def attach(unsigned, der):
    """The executable with the signature DER attached as osslsigncode attaches it: the file padded
    to 8 bytes, then one certificate table entry holding DER padded to 8, and the checksum anew."""
    checksum_at, entry = _layout(unsigned)
    body = bytearray(unsigned + b"\0" * (-len(unsigned) % 8))
    table = der + b"\0" * (-len(der) % 8)
    struct.pack_into("<II", body, entry, len(body), 8 + len(table))
    body += struct.pack("<IHH", 8 + len(table), WIN_CERT_REVISION_2_0, WIN_CERT_TYPE_PKCS_SIGNED_DATA) + table
    struct.pack_into("<I", body, checksum_at, checksum(bytes(body), checksum_at))
    return bytes(body)


def remove(exe):
    """The executable without its certificate table, as before signing."""
    checksum_at, entry = _layout(exe)
    offset, _ = struct.unpack_from("<II", exe, entry)
    if offset == 0:
        return exe
    body = bytearray(exe[:offset])
    struct.pack_into("<II", body, entry, 0, 0)
    struct.pack_into("<I", body, checksum_at, checksum(bytes(body), checksum_at))
    return bytes(body)


def digest(exe, algorithm):
    """The digest Authenticode signs, with the hashlib ALGORITHM: the file without its checksum
    field, its certificate table's directory entry and the certificate table itself."""
    checksum_at, entry = _layout(exe)
    offset = struct.unpack_from("<I", exe, entry)[0] or len(exe)
    hashed = hashlib.new(algorithm)
    hashed.update(exe[:checksum_at])
    hashed.update(exe[checksum_at + 4:entry])
    hashed.update(exe[entry + 8:offset])
    return hashed.digest()


def checksum_span(exe):
    """The offsets of the checksum field, which differs wherever anything else does."""
    checksum_at, _ = _layout(exe)
    return range(checksum_at, checksum_at + 4)
