"""The agent's side of zbnode, on Python's standard library.

Node runs the node as a child process and hands over its events; Control
(node.api) calls its control API, one method per route; permit and new_key
make what the node checks before it moves a chunk.

A minimal agent: two nodes, and a chunk that b pulls from a over a link.

    import hashlib, os, uuid, zbnode

    data = b"a chunk of some file"
    chunk = dict(chunk_id=str(uuid.uuid4()), size=len(data), sha256=hashlib.sha256(data).hexdigest())
    for folder in ("var/a", "var/b"):
        os.makedirs(folder, exist_ok=True)
    with open("var/a/%s.bin" % chunk["chunk_id"], "wb") as f:
        f.write(data)  # as if uploaded to a
    with zbnode.Node("build/zbnode", "var/a") as a, zbnode.Node("build/zbnode", "var/b") as b:
        key = zbnode.new_key()  # stays with the agent and node a
        offer = b.api.open_pull_link("L1")["offer"]
        b.api.answer_link("L1", a.api.open_serve_link("L1", offer, key)["answer"])
        with a.events() as events:
            b.api.pull_chunk("L1", **chunk, permit=zbnode.permit(key, **chunk))
            print(events.wait_for(zbnode.Served, chunk_id=chunk["chunk_id"]))
"""

from .control import Control, Reply
from .errors import ApiError, NodeError, StreamEnded
from .events import (Event, LinkState, Pulled, Ready, Rejected, Served, ServeRefused, SessionClosed, State,
                     Stored, TextLine, UnknownEvent, parse_line)
from .permits import new_key, permit
from .process import Node
from .stream import EventQueue

__all__ = [
    "ApiError", "Control", "Event", "EventQueue", "LinkState", "Node", "NodeError", "Pulled", "Ready",
    "Rejected", "Reply", "Served", "ServeRefused", "SessionClosed", "State", "StreamEnded", "Stored",
    "TextLine", "UnknownEvent", "new_key", "parse_line", "permit",
]
