"""The agent's record of the upload sessions it opened: each session's
permit key, which never leaves the agent except to node a; the chunks the
session stored and whether node b has them; and the messages a page
watching the session is shown: the nodes' events about it and the agent's
own reports on its chunks, each tagged with where it came from ("a", "b"
or "agent")."""

import collections
import re
import threading

MAX_CHUNK = 9437184
# Enough for the messages of a long upload; older ones are of no use to a page.
MESSAGES_KEPT = 2000
# Closed sessions stay visible to a page that reconnects or downloads, but
# not forever.
CLOSED_KEPT = 32

CHUNK_ID = re.compile(r"^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$")
SHA256 = re.compile(r"^[0-9a-fA-F]{64}$")


class BadChunk(ValueError):
    pass


class NotOnB(LookupError):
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


class Chunk:
    def __init__(self, size, sha256):
        self.size = size
        self.sha256 = sha256
        self.on_b = False


class Session:
    def __init__(self, session_id, permit_key):
        self.id = session_id
        self.permit_key = permit_key
        self.closed = False
        self.chunks = {}  # chunk id -> Chunk, as node a stored them
        self.messages = collections.deque(maxlen=MESSAGES_KEPT)


class Sessions:
    def __init__(self):
        self._cond = threading.Condition()  # guards everything below
        self._sessions = collections.OrderedDict()
        self._owner = {}  # chunk id -> the session that stored it
        self._seq = 0

    def add(self, session_id, permit_key):
        with self._cond:
            self._sessions[session_id] = Session(session_id, permit_key)
            closed = [s for s in self._sessions.values() if s.closed]
            for old in closed[:max(0, len(closed) - CLOSED_KEPT)]:
                self._forget(old)

    def drop(self, session_id):
        with self._cond:
            session = self._sessions.get(session_id)
            if session:
                self._forget(session)

    def _forget(self, session):
        del self._sessions[session.id]
        for chunk_id in session.chunks:
            if self._owner.get(chunk_id) is session:
                del self._owner[chunk_id]

    def get(self, session_id):
        with self._cond:
            return self._sessions.get(session_id)

    def record(self, source, message):
        """Files a node's event (source "a" or "b") or an agent's report
        (source "agent") under the sessions it concerns: the one it names,
        the one whose chunk it names, or, for a link's state, every one."""
        with self._cond:
            name = message.get("event")
            session = self._sessions.get(message.get("session_id"))
            if session and source == "a" and name == "stored":
                session.chunks[message["chunk_id"]] = Chunk(message["size"], message["sha256"])
                self._owner[message["chunk_id"]] = session
            if session and name == "session_closed":
                session.closed = True
            if session is None:
                session = self._owner.get(message.get("chunk_id"))
            if session and source == "b" and name == "pulled":
                session.chunks[message["chunk_id"]].on_b = True
            targets = [session] if session else list(self._sessions.values()) if name == "link_state" else []
            for s in targets:
                self._seq += 1
                s.messages.append((self._seq, source, message))
            if targets:
                self._cond.notify_all()

    def messages_after(self, session_id, seq, timeout):
        """The session's messages (number, source, message) numbered above
        seq, waiting up to timeout seconds for the first; [] when none came,
        None when the session is not (or no longer) known."""
        with self._cond:
            session = self._sessions.get(session_id)
            if session is None:
                return None
            self._cond.wait_for(lambda: session.messages and session.messages[-1][0] > seq, timeout)
            return [m for m in session.messages if m[0] > seq]

    def on_b(self, session, chunk_ids):
        """(chunk id, size, SHA-256) of each of the session's chunks, in the
        order asked; raises NotOnB for the first that the session did not
        store or that node b does not have yet."""
        with self._cond:
            found = []
            for chunk_id in chunk_ids:
                chunk = session.chunks.get(chunk_id)
                if chunk is None:
                    raise NotOnB("chunk %s is not one of this session's" % chunk_id)
                if not chunk.on_b:
                    raise NotOnB("chunk %s is not on node b yet" % chunk_id)
                found.append((chunk_id, chunk.size, chunk.sha256))
            return found
