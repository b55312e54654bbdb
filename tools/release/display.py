# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""Text taken from a package, made safe to print: nothing in it can move the cursor, change the
terminal or pose as a line of ours."""

import sys

# Longer than any name or reason of ours; a hostile text is cut here, so a verdict stays one line.
MAX_SHOWN = 200


def shown(text, limit=MAX_SHOWN):
    """TEXT (str or bytes) with control characters, anything outside printable ASCII and the
    backslash itself escaped, cut to LIMIT characters of the original."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "surrogateescape")  # a byte that is no UTF-8 shows as \xNN
    cut = len(text) > limit
    escaped = "".join(_escape(character) for character in text[:limit])
    return escaped + ("..." if cut else "")


def _escape(character):
    code = ord(character)
    if character == "\\":
        return "\\\\"
    if 0x20 <= code < 0x7F:
        return character
    if 0xDC80 <= code <= 0xDCFF:  # a byte that was not UTF-8
        return f"\\x{code - 0xDC00:02x}"
    if code < 0x100:
        return f"\\x{code:02x}"
    if code < 0x10000:
        return f"\\u{code:04x}"
    return f"\\U{code:08x}"


def say(line, stream=sys.stdout):
    """Prints a line of ours; whatever slipped into it that a terminal would act on is escaped."""
    safe = "".join(character if _printable(character) else f"\\x{ord(character):02x}" for character in str(line))
    print(safe, file=stream, flush=True)


def _printable(character):
    code = ord(character)
    return character == "\t" or 0x20 <= code < 0x7F or (code > 0x9F and character.isprintable())
