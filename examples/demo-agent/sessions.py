"""The agent's record of the upload sessions it opened: each session's
permit key, which never leaves the agent except to the node, and the node's
events about it, kept for the page that watches them."""

import collections
import hashlib
import hmac
import re
import threading

MAX_CHUNK = 9437184
# Enough for the events of a long upload; older ones are of no use to a page.
EVENTS_KEPT = 1000
# Closed sessions stay visible to a page that reconnects, but not forever.
CLOSED_KEPT = 32

CHUNK_ID = re.compile(r"^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$")
SHA256 = re.compile(r"^[0-9a-fA-F]{64}$")


class BadChunk(ValueError):
    pass


def parse_chunk(body):
    """The (chunk id, size, SHA-256) a page announces, checked as the node
    would check them."""
    chunk_id, size, sha256 = body.get("chunk_id"), body.get("size"), body.get("sha256")
    if not isinstance(chunk_id, str) or not CHUNK_ID.match(chunk_id):
        raise BadChunk("chunk_id must be a UUID (8-4-4-4-12 hexadecimal digits)")
    # bool is an int in Python, but true is no size.
    if type(size) is not int or not 1 <= size <= MAX_CHUNK:
        raise BadChunk("size must be an integer from 1 to %d" % MAX_CHUNK)
    if not isinstance(sha256, str) or not SHA256.match(sha256):
        raise BadChunk("sha256 must be 64 hexadecimal digits")
    return chunk_id.lower(), size, sha256.lower()


def permit(key, chunk_id, size, sha256):
    message = "%s|%d|%s" % (chunk_id.lower(), size, sha256.lower())
    return hmac.new(key, message.encode(), hashlib.sha256).hexdigest()


class Session:
    def __init__(self, session_id, permit_key):
        self.id = session_id
        self.permit_key = permit_key
        self.closed = False
        self.events = collections.deque(maxlen=EVENTS_KEPT)


class Sessions:
    def __init__(self):
        self._cond = threading.Condition()
        self._sessions = collections.OrderedDict()
        self._seq = 0

    def add(self, session_id, permit_key):
        with self._cond:
            self._sessions[session_id] = Session(session_id, permit_key)
            closed = [s.id for s in self._sessions.values() if s.closed]
            for old in closed[:max(0, len(closed) - CLOSED_KEPT)]:
                del self._sessions[old]

    def drop(self, session_id):
        with self._cond:
            self._sessions.pop(session_id, None)

    def get(self, session_id):
        with self._cond:
            return self._sessions.get(session_id)

    def record(self, event):
        """Files a node event under its session, if this agent opened it."""
        with self._cond:
            session = self._sessions.get(event.get("session_id"))
            if session is None:
                return
            self._seq += 1
            session.events.append((self._seq, event))
            if event.get("event") == "session_closed":
                session.closed = True
            self._cond.notify_all()

    def events_after(self, session_id, seq, timeout):
        """The session's events numbered above seq, waiting up to timeout
        seconds for the first; [] when none came, None when the session is
        not (or no longer) known."""
        with self._cond:
            session = self._sessions.get(session_id)
            if session is None:
                return None
            self._cond.wait_for(lambda: session.events and session.events[-1][0] > seq, timeout)
            return [(n, e) for n, e in session.events if n > seq]
