"""The node's event stream, one object per line of its standard output.

parse_line turns each line into an Event: a class of its own for every kind
the node emits (Stored, Pulled, ...), UnknownEvent for a JSON event of
another kind or of an unexpected shape, and TextLine for a line that is no
event at all (the WebRTC stack writes its own diagnostics to the same
stream). Nothing is dropped: every line becomes exactly one Event, and
every Event keeps the line it came from and, for JSON events, the decoded
object."""

import dataclasses
import json
from dataclasses import dataclass, field
from typing import ClassVar


@dataclass(frozen=True)
class Event:
    """What every event carries besides its own fields."""
    # The line as the node wrote it, line end included.
    line: str = field(default="", repr=False, compare=False, kw_only=True)
    # The decoded JSON object, every key included (empty for a TextLine).
    fields: dict = field(default_factory=dict, repr=False, compare=False, kw_only=True)

    @property
    def name(self):
        """The event's name ("stored", ...); None for a TextLine."""
        return self.fields.get("event")


@dataclass(frozen=True)
class Ready(Event):
    """The control API listens on addr; always the first event."""
    KIND: ClassVar[str] = "ready"
    addr: str
    roles: tuple[str, ...]
    version: str


@dataclass(frozen=True)
class State(Event):
    """An upload session's connection changed state."""
    KIND: ClassVar[str] = "state"
    session_id: str
    state: str


@dataclass(frozen=True)
class SessionClosed(Event):
    KIND: ClassVar[str] = "session_closed"
    reason: str
    session_id: str


@dataclass(frozen=True)
class Stored(Event):
    """An uploaded chunk is on disk under its final name."""
    KIND: ClassVar[str] = "stored"
    chunk_id: str
    session_id: str
    sha256: str
    size: int


@dataclass(frozen=True)
class Rejected(Event):
    """An upload message or chunk was refused; chunk_id is "-" when the
    message named no usable one."""
    KIND: ClassVar[str] = "rejected"
    chunk_id: str
    code: str
    session_id: str


@dataclass(frozen=True)
class LinkState(Event):
    """A link's connection changed state, or the link closed."""
    KIND: ClassVar[str] = "link_state"
    link_id: str
    role: str
    state: str


@dataclass(frozen=True)
class Served(Event):
    """A chunk was sent in full on a serving link."""
    KIND: ClassVar[str] = "served"
    chunk_id: str
    link_id: str
    size: int


@dataclass(frozen=True)
class ServeRefused(Event):
    KIND: ClassVar[str] = "serve_refused"
    chunk_id: str
    code: str
    link_id: str


@dataclass(frozen=True)
class Pulled(Event):
    """A chunk fetched with Control.pull_chunk is stored."""
    KIND: ClassVar[str] = "pulled"
    chunk_id: str
    link_id: str
    size: int


@dataclass(frozen=True)
class UnknownEvent(Event):
    """A JSON event this library has no class for, or a known kind whose
    keys do not fit its class; everything is in fields."""
    event: str


@dataclass(frozen=True)
class TextLine(Event):
    """A line of standard output that is not a JSON event."""

    @property
    def text(self):
        return self.line.rstrip("\r\n")


KINDS = {cls.KIND: cls for cls in (Ready, State, SessionClosed, Stored, Rejected, LinkState, Served,
                                   ServeRefused, Pulled)}


def _convert(kind, value):
    """value as the field type kind wants, or None when it does not fit."""
    if kind is str:
        return value if isinstance(value, str) else None
    if kind is int:
        # bool is an int to Python, but true is no size.
        return value if type(value) is int else None
    if kind == tuple[str, ...]:
        if isinstance(value, list) and all(isinstance(v, str) for v in value):
            return tuple(value)
        return None
    raise TypeError("no conversion for %r" % kind)


def _typed(cls, obj, line):
    values = {}
    for f in dataclasses.fields(cls):
        if f.kw_only:
            continue  # line and fields, which every event has
        value = _convert(f.type, obj.get(f.name))
        if value is None:
            return None
        values[f.name] = value
    return cls(**values, line=line, fields=obj)


def parse_line(line):
    """The Event for one line of the node's standard output (str, with or
    without its line end)."""
    try:
        obj = json.loads(line)
    except ValueError:
        return TextLine(line=line)
    if not isinstance(obj, dict) or not isinstance(obj.get("event"), str):
        return TextLine(line=line)
    cls = KINDS.get(obj["event"])
    event = _typed(cls, obj, line) if cls else None
    return event or UnknownEvent(obj["event"], line=line, fields=obj)
