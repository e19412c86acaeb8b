"""Control: a client of one node's control API.

Each route has a method that returns the node's decoded JSON reply and
raises ApiError when the node refused (any status but 200, and a pull that
failed). Every call uses a connection of its own, so one Control may be
used from several threads at once; a pull holds its connection until its
chunk is stored or failed, and closing that connection would abandon it."""

import http.client
import json
import urllib.parse
from typing import NamedTuple

from .errors import ApiError

SECRET_HEADER = "X-ZB-P2P-Secret"
# A pull waits this long at the node when the request names no timeout.
NODE_PULL_TIMEOUT_S = 120
# A reply to a pull comes when the node's own wait has ended; this much on
# top of it covers the rest of the request.
PULL_MARGIN_S = 30


class Reply(NamedTuple):
    status: int
    headers: dict  # names in lower case
    body: bytes


def _segment(value):
    """An id as one path segment: the node decodes percent escapes."""
    return urllib.parse.quote(value, safe="")


def _optional(**values):
    return {k: v for k, v in values.items() if v is not None}


class Control:
    def __init__(self, addr, secret, timeout=30):
        """addr: host:port as in the ready event ("[::1]:port" for IPv6);
        secret: the node's control secret (str, sent as UTF-8, or bytes), or
        None to send none; timeout: seconds per request."""
        host, port = addr.rsplit(":", 1)
        self.addr = addr
        self.host = host.strip("[]")
        self.port = int(port)
        self.timeout = timeout
        self._secret = secret.encode() if isinstance(secret, str) else secret

    def connect(self, timeout=None):
        """A new HTTP connection to the node, for requests of one's own."""
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout or self.timeout)

    def request(self, method, path, body=None, headers=None, timeout=None):
        """One request as it is: a dict or list body is sent as JSON, bytes
        as they are. Returns the Reply whatever its status."""
        sent = {}
        if self._secret is not None:
            sent[SECRET_HEADER] = self._secret
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            sent["Content-Type"] = "application/json"
        sent.update(headers or {})
        conn = self.connect(timeout)
        try:
            cut = None
            try:
                conn.request(method, path, body=body, headers=sent)
            except (BrokenPipeError, ConnectionResetError) as e:
                # The node refuses some requests (a wrong secret) as soon as
                # their header is in, closing without reading the body: the
                # refusal is the answer, when it is there to read.
                cut = e
            try:
                reply = conn.getresponse()
            except (OSError, http.client.HTTPException):
                if cut is None:
                    raise
                raise cut from None
            data = reply.read()
            return Reply(reply.status, {k.lower(): v for k, v in reply.getheaders()}, data)
        finally:
            conn.close()

    def call(self, method, path, body=None, timeout=None):
        """A request whose success is a JSON object: returns it, or raises
        ApiError with the status and the node's error text."""
        reply = self.request(method, path, body, timeout=timeout)
        try:
            decoded = json.loads(reply.body)
        except ValueError:
            decoded = None
        if reply.status == 200 and isinstance(decoded, dict) and decoded.get("ok") is not False:
            return decoded
        if isinstance(decoded, dict):
            raise ApiError(method, path, reply.status, str(decoded.get("error", "")), decoded.get("code"), decoded)
        # The router's own 404, 405 and 301 replies are plain text.
        text = reply.body.decode("utf-8", "replace").strip() or http.client.responses.get(reply.status, "")
        raise ApiError(method, path, reply.status, text)

    # Routes, in the order of the node's route table.

    def health(self):
        """{"sessions": n, "version": ...}"""
        return self.call("GET", "/health")

    def open_session(self, session_id, offer, *, chunks=None, permit_key=None, expires_at=None,
                     budget_bytes=None, ice_servers=None):
        """Opens an upload session for an uploader's offer ({"type", "sdp"});
        returns {"answer": ...}. chunks: allowances, each {"chunk_id",
        "size", "sha256"}; permit_key: bytes (see new_key); expires_at: Unix
        seconds; ice_servers: [{"urls": [...]}] (STUN only)."""
        return self.call("POST", "/sessions", _optional(
            session_id=session_id, offer=offer, chunks=chunks,
            permit_key=permit_key.hex() if permit_key is not None else None,
            expires_at=expires_at, budget_bytes=budget_bytes, ice_servers=ice_servers))

    def expect_chunks(self, session_id, chunks):
        """Allows more chunks in a session."""
        return self.call("POST", "/sessions/%s/expect" % _segment(session_id), {"chunks": list(chunks)})

    def close_session(self, session_id):
        return self.call("DELETE", "/sessions/%s" % _segment(session_id))

    def open_pull_link(self, link_id, *, ice_servers=None):
        """Creates a pulling link; returns {"offer": ...} for the serving node."""
        return self.call("POST", "/links/pull", _optional(link_id=link_id, ice_servers=ice_servers))

    def open_serve_link(self, link_id, offer, permit_key, *, ice_servers=None):
        """Creates a serving link from the puller's offer; permit_key (bytes)
        checks the permits of the requests. Returns {"answer": ...}."""
        return self.call("POST", "/links/serve", _optional(
            link_id=link_id, offer=offer, permit_key=permit_key.hex(), ice_servers=ice_servers))

    def answer_link(self, link_id, answer):
        """Gives a pulling link the serving node's answer."""
        return self.call("POST", "/links/%s/answer" % _segment(link_id), {"answer": answer})

    def pull_chunk(self, link_id, chunk_id, size, sha256, permit, *, timeout_s=None):
        """Pulls one chunk over a pulling link and returns {"ok": true} once
        it is stored. A failed transfer raises ApiError with the node's code
        (TIMEOUT, CLOSED, BUSY, MISSING, NOT_ALLOWED, HASH, SIZE, ...)."""
        wait = timeout_s if timeout_s and 0 < timeout_s <= 600 else NODE_PULL_TIMEOUT_S
        body = _optional(chunk_id=chunk_id, size=size, sha256=sha256, permit=permit, timeout_s=timeout_s)
        return self.call("POST", "/links/%s/get" % _segment(link_id), body, timeout=wait + PULL_MARGIN_S)

    def link_state(self, link_id):
        """{"role": "pull" or "serve", "state": ...}"""
        return self.call("GET", "/links/%s" % _segment(link_id))

    def close_link(self, link_id):
        return self.call("DELETE", "/links/%s" % _segment(link_id))
