# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""An RFC 3161 timestamp for a signature, asked of a time-stamping authority over HTTP or HTTPS,
and put into the signature as Authenticode keeps it (Microsoft's RFC 3161 attribute, unsigned).

Here rather than through osslsigncode's -ts, so that credentials in the authority's URL go into an
Authorization header, never onto a command line or into a message; and so that the whole exchange
has one deadline, and the answer a bound. Whether the token is one the signing policy accepts (its
authority under a time-stamping anchor, its time within the certificate's validity) is for the
policy to judge once it is in the signature."""

import base64
import hashlib
import http.client
import secrets
import socket
import time
import urllib.parse

from asn1crypto import cms, tsp

from . import Mistake, Refused
from .display import shown

# A token is a few KiB: the authority's signature and chain.
MAX_ANSWER = 64 << 10
RFC3161_TIMESTAMP = "1.3.6.1.4.1.311.3.3.1"
MALFORMED = (ValueError, TypeError, KeyError, IndexError, RecursionError, OverflowError, UnicodeError)


def plain(url):
    """URL without the user name and password it may carry: the form it is said in."""
    parts = urllib.parse.urlsplit(url)
    host = parts.hostname or ""
    if ":" in host:
        host = f"[{host}]"
    netloc = host + (f":{parts.port}" if _port(parts) else "")
    return shown(urllib.parse.urlunsplit((parts.scheme, netloc, parts.path, parts.query, "")))


def _port(parts):
    try:
        return parts.port
    except ValueError:
        return None


def check_url(url):
    """Refused unless URL is an http or https address of a host."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ("http", "https") or not parts.hostname:
        raise Mistake(f"CODE_SIGNING_TIMESTAMP_URL={plain(url)} is not an http or https address")
    try:
        parts.port  # noqa: B018 (a port that is no number shows here)
    except ValueError:
        raise Mistake(f"CODE_SIGNING_TIMESTAMP_URL={plain(url)} has a port that is no number") from None


def timestamped(signature, url, timeout):
    """The Authenticode signature SIGNATURE (DER) with a timestamp of its signature value from the
    authority at URL, within TIMEOUT seconds in all."""
    info = cms.ContentInfo.load(signature)
    signer_info = info["content"]["signer_infos"][0]
    digest_name = signer_info["digest_algorithm"]["algorithm"].native
    token = request_token(url, signer_info["signature"].native, digest_name, timeout)
    signer_info["unsigned_attrs"] = cms.CMSAttributes([cms.CMSAttribute({"type": RFC3161_TIMESTAMP,
                                                                         "values": [token]})])
    return info.dump()


def request_token(url, value, digest_name, timeout):
    """The timestamp token (a cms.ContentInfo) the authority at URL gives for VALUE, hashed with
    DIGEST_NAME, once it answers this very request."""
    imprint = {"hash_algorithm": {"algorithm": digest_name}, "hashed_message": _digest(digest_name, value)}
    nonce = secrets.randbits(63)
    query = tsp.TimeStampReq({"version": "v1", "message_imprint": imprint, "nonce": nonce, "cert_req": True})
    answer = _post(url, query.dump(), timeout)
    try:
        reply = tsp.TimeStampResp.load(answer, strict=True)
        status = reply["status"]["status"].native
        token = reply["time_stamp_token"]
        info = None if status not in ("granted", "granted_with_mods") else tsp.TSTInfo.load(
            token["content"]["encap_content_info"]["content"].contents, strict=True)
        said = info and (info["nonce"].native, info["message_imprint"]["hashed_message"].native)
    except MALFORMED:
        raise Refused(f"the time-stamping server {plain(url)} answered with something other than a timestamp") from None
    if info is None:
        raise Refused(f"the time-stamping server {plain(url)} did not grant a timestamp ({shown(str(status))})")
    if said != (nonce, imprint["hashed_message"]):
        raise Refused(f"the time-stamping server {plain(url)} answered with a timestamp of another request")
    return token


def _digest(name, value):
    return hashlib.new(name, value).digest()


def _post(url, body, timeout):
    """The body of the authority's answer to BODY, read within TIMEOUT seconds in all and at most
    MAX_ANSWER bytes; no redirect is followed (it would take the credentials elsewhere)."""
    parts = urllib.parse.urlsplit(url)
    deadline = time.monotonic() + timeout
    kind = http.client.HTTPSConnection if parts.scheme == "https" else http.client.HTTPConnection
    headers = {"Content-Type": "application/timestamp-query", "Accept": "application/timestamp-reply"}
    if parts.username is not None:
        user = urllib.parse.unquote(parts.username) + ":" + urllib.parse.unquote(parts.password or "")
        headers["Authorization"] = "Basic " + base64.b64encode(user.encode()).decode()
    path = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
    connection = kind(parts.hostname, parts.port, timeout=timeout)
    try:
        connection.request("POST", path, body=body, headers=headers)
        sock = connection.sock  # the answer is read through it, also once the connection lets it go
        sock.settimeout(_left(deadline))
        response = connection.getresponse()
        if response.status != 200:
            raise Refused(f"the time-stamping server {plain(url)} answered HTTP {response.status} "
                          f"{shown(response.reason, 80)}")
        answer = b""
        while len(answer) <= MAX_ANSWER:
            sock.settimeout(_left(deadline))
            chunk = response.read1(MAX_ANSWER + 1 - len(answer))
            if not chunk:
                return answer
            answer += chunk
        raise Refused(f"the time-stamping server {plain(url)} answered with more than {MAX_ANSWER >> 10} KiB")
    except (socket.timeout, TimeoutError):
        raise Refused(f"the time-stamping server {plain(url)} did not answer within {timeout} s "
                      "(CODE_SIGNING_TIMESTAMP_TIMEOUT)") from None
    except (OSError, http.client.HTTPException) as error:
        reason = getattr(error, "strerror", None) or type(error).__name__
        raise Refused(f"the time-stamping server {plain(url)} could not be reached: {shown(str(reason), 80)}") from None
    finally:
        connection.close()


def _left(deadline):
    left = deadline - time.monotonic()
    if left <= 0:
        raise TimeoutError
    return left
