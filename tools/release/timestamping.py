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
import threading
import urllib.parse

from asn1crypto import cms, tsp

from . import Mistake, Refused, signing_policy
from .display import shown

# A token is a few KiB: the authority's signature and chain.
MAX_ANSWER = 64 << 10


def plain(url):
    """URL as it is said in a message: without whatever may be a user name or password, all that
    lies between "://" and its last "@" (the address is refused if that is not all it is)."""
    scheme, separator, rest = url.partition("://")
    return shown(scheme + separator + rest.rsplit("@", 1)[-1])


def check_url(url):
    """A Mistake unless URL is a plain http or https address of a host, with a user and password,
    where there are any, whose "/", "?", "#" and "@" are percent-encoded."""
    said = plain(url)
    try:
        parts = urllib.parse.urlsplit(url)
        parts.port  # noqa: B018 (a port that is no number shows here)
    except ValueError:
        raise Mistake(f"CODE_SIGNING_TIMESTAMP_URL={said} is not a well-formed address") from None
    if parts.scheme not in ("http", "https") or not parts.hostname:
        raise Mistake(f"CODE_SIGNING_TIMESTAMP_URL={said} is not an http or https address")
    if not url.isascii() or "@" in url.partition("://")[2] and "@" not in parts.netloc:
        raise Mistake(f"CODE_SIGNING_TIMESTAMP_URL={said} holds characters to percent-encode (in its user, "
                      "password or path)")


def timestamped(signature, url, timeout):
    """The Authenticode signature SIGNATURE (DER) with a timestamp of its signature value from the
    authority at URL, within TIMEOUT seconds in all."""
    info = cms.ContentInfo.load(signature)
    signer_info = info["content"]["signer_infos"][0]
    digest_name = signer_info["digest_algorithm"]["algorithm"].native
    token = request_token(url, signer_info["signature"].native, digest_name, timeout)
    signer_info["unsigned_attrs"] = cms.CMSAttributes([cms.CMSAttribute({"type": signing_policy.RFC3161_TIMESTAMP,
                                                                         "values": [token]})])
    return info.dump()


def request_token(url, value, digest_name, timeout):
    """The timestamp token (a cms.ContentInfo) the authority at URL gives for VALUE, hashed with
    DIGEST_NAME, once it answers this very request."""
    imprint = {"hash_algorithm": {"algorithm": digest_name}, "hashed_message": hashlib.new(digest_name, value).digest()}
    nonce = secrets.randbits(63)
    query = tsp.TimeStampReq({"version": "v1", "message_imprint": imprint, "nonce": nonce, "cert_req": True})
    answer = _post(url, query.dump(), timeout)
    try:
        reply = tsp.TimeStampResp.load(answer, strict=True)
        status = reply["status"]["status"].native
        granted = status in ("granted", "granted_with_mods")
        if granted:
            token = reply["time_stamp_token"]
            info = tsp.TSTInfo.load(token["content"]["encap_content_info"]["content"].contents, strict=True)
            answered = (info["nonce"].native, info["message_imprint"]["hashed_message"].native)
    except signing_policy.MALFORMED:
        raise Refused(f"the time-stamping server {plain(url)} answered with something other than a timestamp") from None
    if not granted:
        raise Refused(f"the time-stamping server {plain(url)} did not grant a timestamp ({shown(str(status))})")
    if answered != (nonce, imprint["hashed_message"]):
        raise Refused(f"the time-stamping server {plain(url)} answered with a timestamp of another request")
    return token


def _post(url, body, timeout):
    """The body of the authority's answer to BODY, read within TIMEOUT seconds in all and at most
    MAX_ANSWER bytes; no redirect is followed (it would take the credentials elsewhere). The
    deadline holds however slowly the server answers: at it, the connection is shut."""
    parts = urllib.parse.urlsplit(url)
    kind = http.client.HTTPSConnection if parts.scheme == "https" else http.client.HTTPConnection
    headers = {"Content-Type": "application/timestamp-query", "Accept": "application/timestamp-reply"}
    if parts.username is not None:
        user = urllib.parse.unquote(parts.username) + ":" + urllib.parse.unquote(parts.password or "")
        headers["Authorization"] = "Basic " + base64.b64encode(user.encode()).decode()
    path = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
    connection = kind(parts.hostname, parts.port, timeout=timeout)
    expired = threading.Event()
    deadline = threading.Timer(timeout, _expire, (connection, expired))
    deadline.start()
    try:
        connection.request("POST", path, body=body, headers=headers)
        response = connection.getresponse()
        if response.status != 200:
            raise Refused(f"the time-stamping server {plain(url)} answered HTTP {response.status} "
                          f"{shown(response.reason, 80)}")
        answer = response.read(MAX_ANSWER + 1)
        if len(answer) > MAX_ANSWER:
            raise Refused(f"the time-stamping server {plain(url)} answered with more than {MAX_ANSWER >> 10} KiB")
        if expired.is_set():
            raise TimeoutError
        return answer
    except (socket.timeout, TimeoutError, OSError, http.client.HTTPException, ValueError, UnicodeError) as error:
        if expired.is_set() or isinstance(error, (socket.timeout, TimeoutError)):
            raise Refused(f"the time-stamping server {plain(url)} did not answer within {timeout} s "
                          "(CODE_SIGNING_TIMESTAMP_TIMEOUT)") from None
        reason = getattr(error, "strerror", None) or type(error).__name__
        raise Refused(f"the time-stamping server {plain(url)} could not be reached: {shown(str(reason), 80)}") from None
    finally:
        deadline.cancel()
        connection.close()


def _expire(connection, expired):
    """At the deadline: whatever the connection is waiting for, it waits no more."""
    expired.set()
    sock = connection.sock
    if sock is not None:
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
